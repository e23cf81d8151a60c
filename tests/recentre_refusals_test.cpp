// Every reason a step of the header's reading refuses a map has words of its
// own, and no reason is left to a catch-all.
#include "map_refusals.h"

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
