// Headers found where GDAL's drivers look, read, and where a new one
// would go.
#include "formats/raw/lookup.h"

#include "georef_samples.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace georef_samples;

using HeaderLookup = HeaderFiles;

TEST_F(HeaderLookup, FoundWhereTheDriversLook)
{
    struct find_case {
        std::vector<std::pair<const char *, const std::string *>> files;
        const char *map;
        const char *found; // nullptr: none
        bool appended;
        const char *out_header; // for out.dem
    };
    const find_case cases[] = {
        {{{"w.map.hdr", &envi_text}, {"w.hdr", &envi_text}}, "w.map", "w.map.hdr", true, "out.dem.hdr"},
        {{{"w.map.HDR", &envi_text}}, "w.map", "w.map.HDR", true, "out.dem.HDR"},
        {{{"w.hdr", &envi_text}}, "w.map", "w.hdr", false, "out.hdr"},
        {{{"w.map.hdr", &esri_text}, {"w.hdr", &esri_text}}, "w.map", "w.hdr", false, "out.hdr"},
        {{{"W020N90.HDR", &esri_text}}, "W020N90.DEM", "W020N90.HDR", false, "out.HDR"},
        {{{"w.Hdr", &esri_text}}, "w.bil", "w.Hdr", false, "out.Hdr"},
        {{{"w", &envi_text}, {"w.hdr", &envi_text}}, "w", "w.hdr", false, "out.hdr"},
        {{{"w.map.hdr", &esri_text}}, "w.map", nullptr, false, ""},
        {{{"x.hdr", &esri_text}}, "w.map", nullptr, false, ""},
    };
    for (const find_case &c : cases) {
        SCOPED_TRACE(c.map);
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto &[name, text] : c.files) {
            write_file(dir / name, *text);
        }
        georef_lookup lookup;
        header_place h;
        const lookup_result result = header_find(lookup, at(c.map).c_str(), h).why;
        if (c.found == nullptr) {
            EXPECT_EQ(result, lookup_missing);
            continue;
        }
        ASSERT_EQ(result, lookup_ok);
        EXPECT_EQ(h.path, at(c.found));
        EXPECT_EQ(h.appended, c.appended);
        EXPECT_EQ(header_path_for(h, at("out.dem").c_str()), at(c.out_header));
        header_bytes bytes;
        ASSERT_EQ(header_read(h, bytes).why, lookup_ok);
        EXPECT_EQ(bytes.text, *c.files.back().second);
    }
}

TEST_F(HeaderLookup, NewHeaderHiddenByAnEarlierOne)
{
    write_file(dir / "w.hdr", envi_text);
    header_place h;
    georef_lookup lookup;
    ASSERT_EQ(header_find(lookup, at("w.map").c_str(), h).why, lookup_ok);
    // Each look a run of its own: a run lists a directory once.
    const auto hidden_by = [&h](const std::string &map, std::string &hidden) {
        georef_lookup run;
        return header_hidden_by(run, h, map.c_str(), hidden);
    };
    std::string hidden;
    EXPECT_EQ(hidden_by(at("out.map"), hidden), lookup_ok);
    EXPECT_EQ(hidden, "");
    // ENVI stops at NAME.ext.hdr whatever it holds, and the ESRI reader
    // finds no ESRI header in out.hdr: either hides it.
    write_file(dir / "out.map.Hdr", esri_text);
    EXPECT_EQ(hidden_by(at("out.map"), hidden), lookup_ok);
    EXPECT_EQ(hidden, at("out.map.Hdr"));
    fs::remove(dir / "out.map.Hdr");
    // The same name in another case: a reader may take either.
    write_file(dir / "out.HDR", envi_text);
    EXPECT_EQ(hidden_by(at("out.map"), hidden), lookup_ok);
    EXPECT_EQ(hidden, at("out.HDR"));
}

TEST_F(HeaderLookup, NewHeaderTakenForTheInputs)
{
    // w.map.out's header, by the rule that found w.hdr, is w.map.hdr: which
    // w.map itself would then be read with.
    EXPECT_TRUE(header_would_serve(at("w.map").c_str(), at("w.map.hdr")));
    EXPECT_TRUE(header_would_serve(at("w.map").c_str(), at("w.HdR")));
    EXPECT_TRUE(header_would_serve(at("w.map").c_str(), (dir / "." / "w.map.HDR").string()));
    EXPECT_FALSE(header_would_serve(at("w.map").c_str(), at("w.bil.hdr")));
    EXPECT_FALSE(header_would_serve(at("w.map").c_str(), at("x.hdr")));
    EXPECT_FALSE(header_would_serve(at("w.map").c_str(), fs::temp_directory_path() / "w.hdr"));
}

// GDAL tries NAME.prj as spelled, then the whole name in capitals, then in
// small letters: W.PRJ serves w.bil, w.PRJ does not.
TEST_F(HeaderLookup, ProjectionBesideTheMap)
{
    write_file(dir / "w.hdr", esri_text);
    struct prj_case {
        const char *file; // nullptr: none
        const char *found;
    };
    const prj_case cases[] = {{nullptr, ""}, {"w.PRJ", ""}, {"W.PRJ", "W.PRJ"}, {"w.prj", "w.prj"}};
    for (const prj_case &c : cases) {
        SCOPED_TRACE(c.found);
        for (const char *name : {"w.PRJ", "W.PRJ", "w.prj"}) {
            fs::remove(dir / name);
        }
        if (c.file != nullptr) {
            write_file(dir / c.file, "GEOGCS[]");
        }
        georef_lookup lookup;
        header_place h;
        ASSERT_EQ(header_find(lookup, at("w.bil").c_str(), h).why, lookup_ok);
        EXPECT_EQ(h.prj_path, *c.found == '\0' ? std::string{} : at(c.found));
    }
}

TEST_F(HeaderLookup, UnreadableOrFarTooLong)
{
    header_place h;
    header_bytes bytes;
    h.path = at("missing.hdr");
    EXPECT_EQ(header_read(h, bytes).why, lookup_unreadable);
    h.path = at("big.hdr");
    write_file(h.path, "ENVI\n" + std::string(std::size_t{2} << 20, ' '));
    const lookup_refusal refused = header_read(h, bytes);
    EXPECT_EQ(refused.why, lookup_too_long);
    EXPECT_EQ(refused.names, h.path);
    h.path = dir.string(); // a directory
    EXPECT_EQ(header_read(h, bytes).why, lookup_unreadable);
}

} // namespace
