// The files beside a new map: what goes along, and what is refused.
#include "formats/raw/lookup.h"
#include "formats/raw/parse.h"
#include "formats/raw/sidecars.h"

#include "georef_samples.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace georef_samples;

using Sidecars = HeaderFiles;

// The files beside a new map: the input's sidecars that stay true, under
// the output's names; anything else GDAL would read with it, refused by
// name, as is a sidecar the move would make false.
TEST_F(Sidecars, SidecarsGoAlongOrAreRefused)
{
    struct sidecar_case {
        const char *name;
        // Paths are relative to the scratch directory: a name under out/ is a file that lies
        // beside the output before the run.
        std::vector<std::pair<const char *, std::string>> files; // beside the input w.map or w.bil
        const char *map;
        bool in_place;
        sidecar_result expected;
        std::vector<const char *> written; // or, refused, the file named
    };
    // Holds no position, so it stays true wherever the map's columns go.
    const std::string aux = "<PAMDataset><Metadata><MDI key=\"a\">b</MDI></Metadata></PAMDataset>";
    // Starts at longitude 0 with cells of 45 degrees, so the 8 columns of the samples span 360.
    const std::string placed = "<PAMDataset><GeoTransform>0,45,0,90,0,-45</GeoTransform></PAMDataset>";
    // The same grid as a world file, which gives the centre of the first cell: 0 + 22.5 and 90 -
    // 22.5.
    const std::string world = "45\n0\n0\n-45\n22.5\n67.5\n";
    // A file beside the output is replaced when the input has its counterpart, and refused as
    // stale when it has none or is spelled otherwise, as O.PRJ is. An output header is refused
    // even with the same bytes as the input's. A placing file is moved only if unrotated and
    // global: 8 cells of 1 degree are not the globe, and a 1 as third number of the GeoTransform
    // turns the grid. In place, only files that change are listed, so w.stx is absent.
    const sidecar_case cases[] = {
        {"ENVI",
         {{"w.hdr", envi_text}, {"w.map.aux.xml", aux}, {"w.sta", "s"}},
         "w.map",
         false,
         sidecar_ok,
         {"out/o.map.aux.xml", "out/o.sta"}},
        {"ESRI",
         {{"w.hdr", esri_text}, {"W.PRJ", "GEOGCS[]"}, {"w.clr", "c"}, {"w.stx", "x"}},
         "w.bil",
         false,
         sidecar_ok,
         {"out/o.prj", "out/o.clr", "out/o.stx"}},
        {"namesake replaced",
         {{"w.hdr", envi_text}, {"w.map.aux.xml", aux}, {"out/o.map.aux.xml", placed}},
         "w.map",
         false,
         sidecar_ok,
         {"out/o.map.aux.xml"}},
        {"stale",
         {{"w.hdr", envi_text}, {"out/o.map.aux.xml", aux}},
         "w.map",
         false,
         sidecar_stale,
         {"out/o.map.aux.xml"}},
        {"stale spelling",
         {{"w.hdr", esri_text}, {"w.prj", "GEOGCS[]"}, {"out/O.PRJ", "PROJCS[]"}},
         "w.bil",
         false,
         sidecar_stale,
         {"out/O.PRJ"}},
        {"placed in aux, moved",
         {{"w.hdr", envi_text}, {"w.map.aux.xml", placed}},
         "w.map",
         false,
         sidecar_ok,
         {"out/o.map.aux.xml"}},
        {"placed in aux, turned",
         {{"w.hdr", envi_text}, {"w.map.aux.xml", "<GeoTransform>0,45,1,90,0,-45</GeoTransform>"}},
         "w.map",
         false,
         sidecar_false,
         {"w.map.aux.xml"}},
        {"world files, each kind moved",
         {{"w.hdr", esri_text}, {"w.blw", world}, {"w.bilw", world}, {"W.WLD", world}},
         "w.bil",
         false,
         sidecar_ok,
         {"out/o.WLD", "out/o.blw", "out/o.bilw"}},
        {"world file, not the globe",
         {{"w.hdr", esri_text}, {"w.blw", "1\n0\n0\n-1\n0.5\n89.5\n"}},
         "w.bil",
         false,
         sidecar_false,
         {"w.blw"}},
        {"world file, short",
         {{"w.hdr", esri_text}, {"w.blw", "45"}},
         "w.bil",
         false,
         sidecar_false,
         {"w.blw"}},
        {"in place, placing ones moved",
         {{"w.hdr", esri_text}, {"w.bil.aux.xml", placed}, {"w.blw", world}, {"w.stx", "x"}},
         "w.bil",
         true,
         sidecar_ok,
         {"w.bil.aux.xml", "w.blw"}},
        {"in place, overviews",
         {{"w.hdr", envi_text}, {"w.map.ovr", ""}},
         "w.map",
         true,
         sidecar_false,
         {"w.map.ovr"}},
        {"in place, true ones stay",
         {{"w.hdr", envi_text}, {"w.map.aux.xml", aux}},
         "w.map",
         true,
         sidecar_ok,
         {}},
        {"another grid's header",
         {{"w.hdr", envi_text}, {"out/o.hdr", envi_text}},
         "w.map",
         false,
         sidecar_output_header,
         {"out/o.hdr"}},
    };
    for (const sidecar_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a file left in out/ by one case would be refused as stale in the next.
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
        // An empty map will do: the grid's size comes from the header's text.
        write_file(dir / c.map, "");
        for (const auto &[name, text] : c.files) {
            write_file(dir / name, text);
        }
        // Goes into header_find and then into header_sidecars, and is made anew for each case
        // because the folder has been emptied and refilled.
        georef_lookup lookup;
        read_header h;
        // Each stage needs the one before: the place, then the bytes found there, then the grid
        // read from them. A failed ASSERT leaves the whole test, so the cases after it do not run.
        ASSERT_EQ(header_find(lookup, at(c.map).c_str(), h.place).why, lookup_ok);
        ASSERT_EQ(header_read(h.place, h.bytes).why, lookup_ok);
        ASSERT_EQ(header_parse(h.place, h.bytes, h.grid).why, parse_ok);
        // The extension follows the header's form, as the expected names are built on it:
        // o.map.aux.xml for ENVI, o.bilw for ESRI.
        const std::string out =
            c.in_place ? at(c.map) : at(h.grid.form == header_envi ? "out/o.map" : "out/o.bil");
        std::vector<header_file> files;
        const sidecar_refusal refused =
            header_sidecars(lookup, h.place, h.grid, 1, at(c.map).c_str(), out.c_str(), c.in_place, files);
        EXPECT_EQ(refused.why, c.expected);
        if (c.expected != sidecar_ok) {
            // For a refusal, `written` holds the one file to be named, and the list of files is
            // not looked at.
            EXPECT_EQ(refused.names, at(c.written.front()));
            continue;
        }
        // Has to stop the test on a mismatch, since the loop below indexes `written` by the
        // positions in `files`.
        ASSERT_EQ(files.size(), c.written.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            // Order counts too: the world files come as WLD, blw, bilw. W.PRJ goes out as o.prj,
            // but W.WLD keeps its capitals.
            EXPECT_EQ(files[i].path, at(c.written[i]));
        }
    }
}

} // namespace
