// Every reason a step of the header's reading refuses a map has words of its
// own, and no reason is left to a catch-all; every row of each tool's table
// of words has words of its own.
#include "front/map_refusals.h"
#include "front/map_shift_words.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace {

// Each of the `count` results of a step but the first, which is success,
// in words: each non-empty and unlike the others; success has none.
void each_its_own(const char *step, int count, const std::function<std::string(int)> &words)
{
    SCOPED_TRACE(step);
    std::set<std::string> seen;
    for (int why = 1; why < count; ++why) {
        SCOPED_TRACE(why);
        const std::string text = words(why);
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(seen.insert(text).second) << text;
    }
    EXPECT_EQ(words(0), "");
}

TEST(Refusals, EveryReasonHasItsOwnWords)
{
    header_grid grid;
    grid.width = 4321;
    grid.height = 2160;
    grid.cell_x = 1.0 / 12;
    each_its_own("parse", parse_results, [](int why) {
        return refusal_text({static_cast<parse_result>(why), "NAMED", "VALUE"});
    });
    each_its_own("lookup", lookup_results, [](int why) {
        return lookup_refusal_line({static_cast<lookup_result>(why), "NAMED", {}}, "in.map", "in.hdr");
    });
    each_its_own("globe", globe_results, [&grid](int why) {
        return globe_refusal_line(static_cast<globe_result>(why), "in.map", grid);
    });
    each_its_own("edge", edge_results, [](int why) {
        return edge_refusal_line(static_cast<edge_result>(why), "1e300", "out.map", "in.hdr");
    });
    each_its_own("sidecar", sidecar_results, [](int why) {
        return sidecar_refusal_line({static_cast<sidecar_result>(why), "NAMED", {}}, "in.map", "out.map");
    });
    each_its_own("name", name_results, [](int why) {
        return name_refusal_line({static_cast<name_result>(why), "NAMED", {}}, "in.map", "out.map");
    });
    each_its_own("netcdf", netcdf_results, [](int why) {
        return netcdf_refusal_line({static_cast<netcdf_why>(why), "NAMED", "DETAIL"}, "in.nc");
    });
}

// The rows with no words are those that need none: a step's success, and
// the reasons that a tool does not give.
void each_row_its_own(const char *tool, const word_row *table, int words, const std::set<int> &wordless)
{
    SCOPED_TRACE(tool);
    std::set<std::string> seen;
    for (int word = 0; word < words; ++word) {
        SCOPED_TRACE(word);
        const char *text = table[word].text;
        EXPECT_EQ(text == nullptr, wordless.count(word) == 1);
        if (text != nullptr) {
            EXPECT_NE(*text, '\0');
            EXPECT_TRUE(seen.insert(text).second) << text;
        }
    }
}

TEST(Words, EveryRowOfEachToolsTableHasItsOwnWords)
{
    each_row_its_own("map_shift", shift_table, shift_words,
                     {run_report_open_input_because, run_report_open_output_because, run_report_lock_failed,
                      run_report_link_refused, run_report_link_user, run_report_link_uid});
    each_row_its_own("map_recentre", recentre_table, recentre_words,
                     {recentre_parse_rows + parse_ok, recentre_lookup_rows + lookup_ok,
                      recentre_globe_rows + globe_ok, recentre_edge_rows + edge_ok,
                      recentre_sidecar_rows + sidecar_ok, recentre_name_rows + name_ok,
                      recentre_netcdf_rows + netcdf_ok});
    // The offsets refused without a key to name have words of their own.
    EXPECT_NE(refusal_text({parse_offset, {}, {}}), refusal_text({parse_offset, "NAMED", "VALUE"}));
}

// The run tail is handed each tool's words unchecked by the compiler: the
// check that stands in for it reads printf's conversions as printf does.
TEST(Words, TheRunsReportsAreCheckedAgainstWhatTheRunHandsThem)
{
    struct words_case {
        const char *text;
        const char *takes;
        bool fits;
    };
    const words_case cases[] = {
        {"plain", "", true},     {"%s and %s", "s s", true}, {"%s x %lld cells", "s lld", true},
        {"uid %lu", "lu", true}, {"100%% of %s", "s", true}, {"%-8.3s", "s", true},
        {"%d", "s", false},      {"%s", "", false},          {"plain", "s", false},
        {"%s %s", "s", false},   {"%ld", "lld", false},      {"%", "s", false},
    };
    for (const words_case &c : cases) {
        EXPECT_EQ(words_take(c.text, c.takes), c.fits) << c.text << " / " << c.takes;
    }
}

// A hint's names: quoted for the shell where they need it, never the input's.
TEST(Refusals, HintsNameFilesAsAShellReadsThem)
{
    EXPECT_EQ(shell_word("w.map"), "w.map");
    EXPECT_EQ(shell_word("it's a map"), "'it'\\''s a map'");
    EXPECT_EQ(converted_name("dir/w.map", ""), "dir/w-envi.map");
    EXPECT_EQ(converted_name("dir/w.nc", ""), "dir/w.map");
    EXPECT_EQ(converted_name("d.x/w", "-360"), "d.x/w-360.map");
}

} // namespace
