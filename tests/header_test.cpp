// Georeferencing headers: found where GIS readers look, read as they write
// them, refused unless a re-centring can keep them true, and rewritten with
// only the western number changed.
#include "map_header.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using map_shift_test::write_file;

// As gdal_translate -of ENVI writes it: a description over two lines, padded
// keys, and braces holding commas.
const std::string envi_text =
    "ENVI\n"
    "description = {\n"
    "/tmp/world.map}\n"
    "samples = 8\n"
    "lines   = 4\n"
    "bands   = 1\n"
    "header offset = 0\n"
    "file type = ENVI Standard\n"
    "data type = 2\n"
    "interleave = bsq\n"
    "byte order = 0\n"
    "map info = {Geographic Lat/Lon, 1, 1, 20, 90, 45, 45,WGS-84}\n"
    "coordinate system string = {GEOGCS[\"GCS_WGS_1984\",PRIMEM[\"Greenwich\",0.0]]}\n"
    "band names = {\n"
    "Band 1}\n";

// As gdal_translate -of EHdr writes it.
const std::string esri_text = "BYTEORDER      I\n"
                              "LAYOUT         BIL\n"
                              "NROWS          4\n"
                              "NCOLS          8\n"
                              "NBANDS         1\n"
                              "NBITS          16\n"
                              "BANDROWBYTES   16\n"
                              "TOTALROWBYTES  16\n"
                              "PIXELTYPE      SIGNEDINT\n"
                              "ULXMAP         42.5\n"
                              "ULYMAP         67.5\n"
                              "XDIM           45\n"
                              "YDIM           45\n";

// Makes a variant of a header by one edit, so that a case shows just what differs from the sample.
// The text comes by value and only the first match changes, so `from` has to be long enough to
// pick out the right place.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    const std::size_t at = text.find(from);
    // A sample edited later could leave `from` without a match, and the case would then test the
    // unchanged header. The failure shows that. It cannot be an ASSERT, which needs a function
    // returning void.
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Expects bare line feeds: a text that already has CRLF would get a second carriage return on each
// line.
std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return out;
}

// Parses `text` and checks the result in one step. The header comes back even when the result is
// not the expected one, so callers that go on to read its fields may report further failures after
// the first.
map_header parsed(const std::string &text, header_result expected = header_ok)
{
    map_header header;
    // header_parse works on the text held in the header, so no file or path is needed here.
    header.text = text;
    EXPECT_EQ(header_parse(header), expected);
    return header;
}

struct parse_case {
    const char *name;
    std::string text;
    header_form form;
    std::int64_t width, height;
    // x_value is the longitude the header states and x_column the column it applies to, counted in
    // cells from the western edge: 0 is the edge itself, 0.5 the centre of the first cell. An ENVI
    // reference pixel counts from 1, so 1 gives 0 and 1.5 gives 0.5.
    double cell_x, x_value, x_column;
    const char *x_text; // the number's bytes in the header
};

TEST(Header, ReadsWhatGisToolsWrite)
{
    const std::string gtopo30 = "BYTEORDER      M\r\nLAYOUT       BIL\r\nNROWS         6000\r\n"
                                "NCOLS         4800\r\nNBANDS        1\r\nNBITS         16\r\n"
                                "BANDROWBYTES         9600\r\nTOTALROWBYTES        9600\r\n"
                                "BANDGAPBYTES         0\r\nNODATA        -9999\r\n"
                                "ULXMAP        -179.99583333333334\r\nULYMAP        89.99583333333334\r\n"
                                "XDIM          0.00833333333333\r\nYDIM          0.00833333333333\r\n";
    // The ENVI and ESRI samples describe the same grid: 42.5 at column 0.5 with cells of 45 puts
    // the edge at 42.5 - 22.5 = 20, the number ENVI gives at column 0. The other rows vary line
    // ends, the case of keys, breaks inside braces, and a last line without a line end.
    const std::vector<parse_case> cases = {
        {"ENVI as GDAL writes it", envi_text, header_envi, 8, 4, 45, 20, 0, "20"},
        {"ENVI with CRLF", crlf(envi_text), header_envi, 8, 4, 45, 20, 0, "20"},
        {"ENVI keys in capitals, reference pixel centre",
         replaced(replaced(envi_text, "samples", "SAMPLES"), "map info = {Geographic Lat/Lon, 1, 1, 20,",
                  "Map Info = {Arbitrary, 1.5, 1.5, -0.0416670525584626,"),
         header_envi, 8, 4, 45, -0.0416670525584626, 0.5, "-0.0416670525584626"},
        {"ENVI map info over lines",
         replaced(envi_text, "{Geographic Lat/Lon, 1, 1, 20, 90, 45, 45,WGS-84}",
                  "{Geographic Lat/Lon,\n 1, 1,\n 20,\n 90, 45, 45, WGS-84, units=Degrees}"),
         header_envi, 8, 4, 45, 20, 0, "20"},
        {"ESRI as GDAL writes it", esri_text, header_esri, 8, 4, 45, 42.5, 0.5, "42.5"},
        {"ESRI lower-case keys, no optional ones",
         "ncols 8\nnrows 4\nnbits 16\nulxmap 42.5\nulymap 67.5\n"
         "xdim 45\nydim 30",
         header_esri, 8, 4, 45, 42.5, 0.5, "42.5"},
        {"GTOPO30 tile, CRLF", gtopo30, header_esri, 4800, 6000, 0.00833333333333, -179.99583333333334, 0.5,
         "-179.99583333333334"},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.name);
        const map_header h = parsed(c.text);
        EXPECT_EQ(h.form, c.form);
        EXPECT_EQ(h.width, c.width);
        EXPECT_EQ(h.height, c.height);
        EXPECT_DOUBLE_EQ(h.cell_x, c.cell_x);
        EXPECT_DOUBLE_EQ(h.x_value, c.x_value);
        EXPECT_DOUBLE_EQ(h.x_column, c.x_column);
        // x_begin and x_end bound the number as a half-open range of bytes in the text. A range
        // one byte off would take in a blank or a comma, or lose a digit, though the value parsed
        // is right.
        EXPECT_EQ(h.text.substr(h.x_begin, h.x_end - h.x_begin), c.x_text);
    }
}

TEST(Header, RefusesWhatCannotBeReCentred)
{
    struct refusal {
        std::string text;
        header_result expected;
    };
    // Has to match the sample's braces character for character, the missing blank before WGS-84
    // included, or the replacement finds nothing.
    const std::string map_info = "{Geographic Lat/Lon, 1, 1, 20, 90, 45, 45,WGS-84}";
    // Each row spoils one thing in a header that otherwise parses, so the result can be laid to
    // that change. Near neighbours differ: a map info without cell sizes, or with a size of 0,
    // counts as no map info, while a word in place of a number is a bad number. TOTALROWBYTES 20
    // is refused because 8 columns of 2 bytes fill 16. ENVI without samples lacks a size, but ESRI
    // without NCOLS is not known as a header at all.
    const std::vector<refusal> cases = {
        {"just some text\n", header_unknown_form},
        {"", header_unknown_form},
        {replaced(envi_text, "samples = 8\n", ""), header_no_size},
        {replaced(envi_text, "lines   = 4", "lines = four"), header_bad_number},
        {replaced(envi_text, "samples = 8", "samples = 1"), header_no_size},
        {replaced(envi_text, "data type = 2", "data type = 4"), header_not_16_bit},
        {replaced(envi_text, "data type = 2", "data type = 1"), header_not_16_bit},
        {replaced(envi_text, "data type = 2\n", ""), header_not_16_bit},
        {replaced(envi_text, "bands   = 1", "bands   = 3"), header_bands},
        {replaced(envi_text, "header offset = 0", "header offset = 512"), header_offset},
        {replaced(envi_text, "byte order = 0", "byte order = 2"), header_byte_order},
        {replaced(envi_text, map_info, "{Geographic Lat/Lon, 1, 1, 20, 90}"), header_no_map_info},
        {replaced(envi_text, map_info, "{Geographic Lat/Lon, 1, 1, east, 90, 45, 45}"), header_bad_number},
        {replaced(envi_text, map_info, "{Geographic Lat/Lon, 1, 1, 20, 90, 0, 45}"), header_no_map_info},
        {replaced(envi_text, "map info", "map notes"), header_no_map_info},
        {replaced(envi_text, map_info, "{Geographic Lat/Lon, 1, 1, 20, 90, 45, 45, WGS-84, rotation=30}"),
         header_rotated},
        {replaced(esri_text, "NBITS          16", "NBITS          8"), header_not_16_bit},
        {replaced(esri_text, "NBITS          16\n", ""), header_not_16_bit},
        {replaced(esri_text, "SIGNEDINT", "FLOAT"), header_not_16_bit},
        {replaced(esri_text, "NBANDS         1", "NBANDS         2"), header_bands},
        {esri_text + "SKIPBYTES 100\n", header_offset},
        {replaced(esri_text, "TOTALROWBYTES  16", "TOTALROWBYTES  20"), header_offset},
        {replaced(esri_text, "BYTEORDER      I", "BYTEORDER      X"), header_byte_order},
        {replaced(esri_text, "ULXMAP         42.5\n", ""), header_no_map_info},
        {replaced(esri_text, "YDIM           45", "YDIM           -45"), header_south_up},
        {replaced(esri_text, "NCOLS          8\n", ""), header_unknown_form},
    };
    for (const refusal &c : cases) {
        // The rows have no names, so the whole header text is the trace of a failure.
        SCOPED_TRACE(c.text);
        parsed(c.text, c.expected);
    }
}

// Builds a header from numbers alone, for the functions that only calculate. Its text and byte
// range stay unset, so it is no input for header_recentred, which edits the text.
map_header grid(std::int64_t width, double cell, double x_value, double x_column)
{
    map_header h;
    h.width = width;
    h.height = 2;
    h.cell_x = cell;
    h.cell_y = cell;
    h.x_value = x_value;
    h.x_column = x_column;
    return h;
}

TEST(Header, GlobalOnlyWithinHalfACellAndTheSeamToldApart)
{
    struct span_case {
        std::int64_t width;
        double cell;
        header_result expected;
    };
    // Width times cell is held against 360. The rounded cell gives 4320 * 0.0833333 = 359.999856,
    // short by far less than half a cell. One column too many, as 1081 / 3 = 360.33, is the
    // repeated seam, but ten too many is not global, and neither is one too few: 7 * 45 = 315.
    const span_case cases[] = {
        {8, 45, header_ok},
        {4320, 1.0 / 12, header_ok},
        {4320, 0.0833333, header_ok}, // a cell size rounded in its header
        {1080, 1.0 / 3, header_ok},   // odd width: 360 degrees of 1/3
        {1081, 1.0 / 3, header_repeated_seam},
        {4321, 1.0 / 12, header_repeated_seam},
        {4, 45, header_not_global},
        {4330, 1.0 / 12, header_not_global},
        {7, 45, header_not_global},
    };
    for (const span_case &c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(header_check_global(grid(c.width, c.cell, 0, 0)), c.expected);
    }
}

TEST(Header, NearestBoundaryWithTiesGoingWest)
{
    // `west` is the longitude asked for, `cells` the signed number of columns to the chosen
    // boundary, negative to the west, and `edge` the longitude of that boundary.
    struct west_case {
        map_header h;
        double west;
        std::int64_t cells;
        double edge;
    };
    // Boundaries lie at x_value - x_column * cell plus whole cells. For -157.4 with cells of 45
    // the candidates are -180, 22.6 away, and -135, 22.4 away, so the answer is -3 columns. At
    // -157.5 both are 22.5 away and the western one wins. ULXMAP 22.5 at column 0.5 puts the edge
    // at 0, hence the same -4 as the first row.
    const west_case cases[] = {
        {grid(8, 45, 0, 0), -180, -4, -180},   // on a boundary
        {grid(8, 45, 20, 0), -180, -4, -160},  // 20 E: -160 is nearer than -205
        {grid(8, 45, 0, 0), -157.5, -4, -180}, // on a centre: west
        {grid(8, 45, 0, 0), 22.5, 0, 0},       // east of the edge too
        {grid(8, 45, 0, 0), -157.4, -3, -135},
        {grid(8, 45, 22.5, 0.5), -180, -4, -180},                           // ESRI: ULXMAP at a centre
        {grid(8, 45, 0, 0), 720, 16, 720},                                  // not reduced modulo 360
        {grid(4320, 1.0 / 12, -1.0 / 24, 0), -180, -2160, -180 - 1.0 / 24}, // a centre, 1/12 cells
        {grid(4320, 1.0 / 12, 0, 0), -180, -2160, -180},
        {grid(1081, 1.0 / 3, -180, 0), 0, 540, 0},
    };
    for (const west_case &c : cases) {
        SCOPED_TRACE(c.west);
        std::int64_t cells = 0;
        // Stops at a refusal, since the two checks below would otherwise compare a count that was
        // never worked out.
        ASSERT_EQ(header_west_cells(c.h, c.west, cells), header_ok);
        EXPECT_EQ(cells, c.cells);
        // Edges on cells of a third or a twelfth of a degree have no exact double, so they are
        // compared with a tolerance; the column count has to be exact.
        EXPECT_NEAR(header_west_edge(c.h, cells), c.edge, 1e-9);
    }
    std::int64_t cells = 0;
    // 1e300 / 45 is far beyond what a 64-bit count can hold, so this has to be refused before any
    // conversion to an integer, which would be undefined.
    EXPECT_EQ(header_west_cells(grid(8, 45, 0, 0), 1e300, cells), header_west_range);
}

// The header for the grid moved by `cells` columns; empty where refused.
std::string recentred(const map_header &h, std::int64_t cells)
{
    std::string text;
    // No header here is empty, so a refusal shows up as a mismatch in the comparison that called
    // this.
    return header_recentred(h, cells, text) == header_ok ? text : std::string{};
}

TEST(Header, RewritesOnlyTheWesternNumber)
{
    map_header envi = parsed(crlf(envi_text));
    // Four columns west is -4 * 45 = -180, which takes 20 to -160. Comparing the whole text also
    // shows that the CRLF line ends and the blanks are kept.
    EXPECT_EQ(recentred(envi, -4), replaced(crlf(envi_text), "1, 1, 20, 90", "1, 1, -160, 90"));
    // The ESRI number belongs to a cell centre and moves by the same 180 degrees, from 42.5 to
    // -137.5. It stays a centre and is not turned into an edge.
    map_header esri = parsed(esri_text);
    EXPECT_EQ(recentred(esri, -4), replaced(esri_text, "ULXMAP         42.5", "ULXMAP         -137.5"));
    // The new number from the header's own digits, exact or within a
    // billionth of a cell, in the header's notation and unit, and the edge
    // printed in degrees: the number written where that is the edge. Each
    // run back gives the header as it was.
    struct decimal_case {
        const char *map_info; // easting, northing, cell sizes and the rest
        std::int64_t width;
        std::int64_t cells;
        // `written` keeps the header's notation and unit, while `printed` is plain degrees:
        // "-648000" in seconds is printed as "-180".
        const char *written;
        const char *printed;
    };
    // The new number is the old one plus cells * cell size, worked in decimal digits:
    // -0.0416666666666667 + 2160 * 0.0833333333333333 = 179.9583333333332613 exactly, more digits
    // than a double holds. From -180 the same step gives -0.000000000000072, within a billionth of
    // a cell of 0, so "0" is written. In the last row 0.95 + 0.05 = 1.00 needs a higher exponent,
    // and the hundredths stay.
    const decimal_case decimals[] = {
        {"0.04, 90, 0.08, 0.08, WGS-84}", 4500, -2250, "-179.96", "-179.96"},
        // Digits as long as these are kept, and printed as written.
        {"0.040000000000000001, 90, 0.08, 0.08, WGS-84}", 4500, -2250, "-179.959999999999999999",
         "-179.959999999999999999"},
        {"-0.0416666666666667, 90, 0.0833333333333333, 0.0833333333333333, WGS-84}", 4320, 2160,
         "179.9583333333332613", "179.9583333333332613"},
        // A cell of repeating digits: the fewest places within a billionth.
        {"-180, 90, 0.0833333333333333, 0.0833333333333333, WGS-84}", 4320, 2160, "0", "0"},
        {"0.1, 90, 0.1, 0.1, WGS-84}", 3600, -1801, "-180.0", "-180"},
        {"20, 90, 45, 45, WGS-84}", 8, 0, "20", "20"},
        {"0, 324000, 162000, 162000, WGS-84, units=Seconds}", 8, -4, "-648000", "-180"},
        // The header's notation: sign, zero padding, point, exponent and its
        // case, and as many decimal places at least.
        {"+0.125, 90, 45, 45, WGS-84}", 8, 4, "+180.125", "180.125"},
        {"00000.0000, 90, 45, 45, WGS-84}", 8, -4, "-0180.0000", "-180"},
        {"-180.00000000, 90, 45, 45, WGS-84}", 8, 4, "0.00000000", "0"},
        {"5., 90, 45, 45, WGS-84}", 8, -4, "-175.", "-175"},
        {".5, 90, 0.1, 0.1, WGS-84}", 3600, -3, ".2", "0.2"},
        {"1.25E-01, 90, 45, 45, WGS-84}", 8, -4, "-1.79875E+02", "-179.875"},
        {".5e1, 90, 45, 45, WGS-84}", 8, -4, "-.175e3", "-175"},
        {"0.5e1, 90, 45, 45, WGS-84}", 8, -4, "-0.175e3", "-175"},
        {"-1.8000000000e+002, 90, 45, 45, WGS-84}", 8, 4, "0.00000000e+000", "0"},
        {"-1.8000000000e+002, 90, 45, 45, WGS-84}", 8, 1, "-1.3500000000e+002", "-135"},
        {"-1.8e+02, 90, 45, 45, WGS-84}", 8, 4, "0.0e+02", "0"},
        {"1.5e2, 90, 45, 45, WGS-84}", 8, -2, "6e1", "60"},
        {"9.5E-1, 90, 0.05, 0.05, WGS-84}", 7200, 1, "1.00E0", "1"}, // a power of ten more
    };
    for (const decimal_case &c : decimals) {
        SCOPED_TRACE(c.map_info);
        // The replaced part runs from the easting to the closing brace, so each map_info brings
        // its own brace.
        std::string text = replaced(envi_text, "20, 90, 45, 45,WGS-84}", c.map_info);
        // The width goes with the cell size so that the grid spans 360 degrees: 4500 * 0.08, 7200
        // * 0.05, or 8 * 162000 seconds.
        text = replaced(text, "samples = 8", "samples = " + std::to_string(c.width));
        text = replaced(text, "lines   = 4", "lines   = 1");
        map_header h = parsed(text);
        const std::string moved = recentred(h, c.cells);
        // The easting is looked up with the "1, 1, " before it. Alone, an easting of "0" would
        // first match inside another line, such as the header offset.
        EXPECT_EQ(moved,
                  replaced(text,
                           "1, 1, " + std::string(c.map_info).substr(0, std::string(c.map_info).find(',')),
                           std::string("1, 1, ") + c.written));
        EXPECT_EQ(header_west_text(h, c.cells), c.printed);
        // Parses the rewritten text afresh, so the way back rests only on what was written. From
        // "0", 2160 cells west is -179.999999999999928, and it must come out as the "-180" the
        // header began with.
        map_header back = parsed(moved);
        EXPECT_EQ(recentred(back, -c.cells), text); // and back, byte for byte
    }
    // Messages give other numbers as the shortest decimal that reads back
    // exactly, and no "-0".
    EXPECT_EQ(header_number(-180.04166666666666), "-180.04166666666666");
    EXPECT_EQ(header_number(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(header_number(-0.0), "0");
    EXPECT_EQ(header_number(-180), "-180");
    for (double value : {-179.99583333333334, 1.0 / 3, 1e-7, 12345.678}) {
        // Compared for equality, not nearness: the text has to read back as the same double, even
        // for 1/3, which no finite decimal states exactly.
        EXPECT_EQ(std::strtod(header_number(value).c_str(), nullptr), value);
    }
}

class HeaderFiles : public map_shift_test::ScratchDir {
  protected:
    // Returns the path by value, so a c_str() taken from it lasts only to the end of the full
    // expression. The tests pass it straight into a call and do not store it.
    std::string at(const char *name) const { return (dir / name).string(); }
};

TEST_F(HeaderFiles, FoundWhereTheDriversLook)
{
    struct find_case {
        std::vector<std::pair<const char *, const std::string *>> files;
        const char *map;
        const char *found; // nullptr: none
        bool appended;
        const char *out_header; // for out.dem
    };
    // The first and fourth rows have the same file names and differ only in the text: an ENVI
    // header is taken from w.map.hdr first, an ESRI one only from w.hdr. The output's header
    // follows the same rule and keeps the extension's spelling, so W020N90.HDR leads to out.HDR.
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
        // Starts each row with an empty directory. A header left by the row before could be found
        // in place of the one expected, or where none should be.
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto &[name, text] : c.files) {
            write_file(dir / name, *text);
        }
        map_header h;
        const header_result result = header_find(at(c.map).c_str(), h);
        // Has to come before the checks below: at() cannot build a path from a null name.
        if (c.found == nullptr) {
            EXPECT_EQ(result, header_missing);
            continue;
        }
        ASSERT_EQ(result, header_ok);
        EXPECT_EQ(h.path, at(c.found));
        EXPECT_EQ(h.appended, c.appended);
        EXPECT_EQ(header_path_for(h, at("out.dem").c_str()), at(c.out_header));
        ASSERT_EQ(header_read(h), header_ok);
        // Where a row has two files both hold the same text, so the last one's text is right
        // whichever was found.
        EXPECT_EQ(h.text, *c.files.back().second);
    }
}

TEST_F(HeaderFiles, NewHeaderHiddenByAnEarlierOne)
{
    write_file(dir / "w.hdr", envi_text);
    map_header h;
    ASSERT_EQ(header_find(at("w.map").c_str(), h), header_ok);
    // The answer comes in this string and is empty when nothing hides the new header. The return
    // value is header_ok either way, so it cannot tell the two apart.
    std::string hidden;
    EXPECT_EQ(header_hidden_by(h, at("out.map").c_str(), hidden), header_ok);
    EXPECT_EQ(hidden, "");
    // ENVI stops at NAME.ext.hdr whatever it holds, and the ESRI reader
    // finds no ESRI header in out.hdr: either hides it.
    write_file(dir / "out.map.Hdr", esri_text);
    EXPECT_EQ(header_hidden_by(h, at("out.map").c_str(), hidden), header_ok);
    EXPECT_EQ(hidden, at("out.map.Hdr"));
    // Removed so that the next answer can only come from out.HDR.
    fs::remove(dir / "out.map.Hdr");
    // The same name in another case: a reader may take either.
    write_file(dir / "out.HDR", envi_text);
    EXPECT_EQ(header_hidden_by(h, at("out.map").c_str(), hidden), header_ok);
    EXPECT_EQ(hidden, at("out.HDR"));
}

TEST_F(HeaderFiles, NewHeaderTakenForTheInputs)
{
    // w.map.out's header, by the rule that found w.hdr, is w.map.hdr: which
    // w.map itself would then be read with.
    EXPECT_TRUE(header_would_serve(at("w.map").c_str(), at("w.map.hdr")));
    // Names are compared without regard to case, and the next line shows that a "." in the path
    // does not make it another directory.
    EXPECT_TRUE(header_would_serve(at("w.map").c_str(), at("w.HdR")));
    EXPECT_TRUE(header_would_serve(at("w.map").c_str(), (dir / "." / "w.map.HDR").string()));
    // The three refusals each change one part: another extension before .hdr, another stem, and
    // the right name in another directory.
    EXPECT_FALSE(header_would_serve(at("w.map").c_str(), at("w.bil.hdr")));
    EXPECT_FALSE(header_would_serve(at("w.map").c_str(), at("x.hdr")));
    EXPECT_FALSE(header_would_serve(at("w.map").c_str(), fs::temp_directory_path() / "w.hdr"));
}

// GDAL tries NAME.prj as spelled, then the whole name in capitals, then in
// small letters: W.PRJ serves w.bil, w.PRJ does not.
TEST_F(HeaderFiles, ProjectionBesideTheMap)
{
    write_file(dir / "w.hdr", esri_text);
    struct prj_case {
        const char *file; // nullptr: none
        const char *found;
    };
    const prj_case cases[] = {{nullptr, ""}, {"w.PRJ", ""}, {"W.PRJ", "W.PRJ"}, {"w.prj", "w.prj"}};
    for (const prj_case &c : cases) {
        SCOPED_TRACE(c.found);
        // Clears all three spellings, since a W.PRJ or w.prj left by an earlier row would be found
        // in this one.
        for (const char *name : {"w.PRJ", "W.PRJ", "w.prj"}) {
            fs::remove(dir / name);
        }
        if (c.file != nullptr) {
            write_file(dir / c.file, "GEOGCS[]");
        }
        map_header h;
        // header_find looks for the projection along with the header and leaves prj_path empty
        // when there is none that GDAL would use.
        ASSERT_EQ(header_find(at("w.bil").c_str(), h), header_ok);
        EXPECT_EQ(h.prj_path, *c.found == '\0' ? std::string{} : at(c.found));
    }
}

// The files beside a new map: the input's sidecars that stay true, under
// the output's names; anything else GDAL would read with it, refused by
// name, as is a sidecar the move would make false.
TEST_F(HeaderFiles, SidecarsGoAlongOrAreRefused)
{
    struct sidecar_case {
        const char *name;
        std::vector<std::pair<const char *, std::string>> files; // beside the input w.map or w.bil
        const char *map;
        bool in_place;
        header_result expected;
        std::vector<const char *> written; // or, refused, the file named
    };
    // Holds metadata alone, which says nothing about position and so stays true when the columns
    // move.
    const std::string aux = "<PAMDataset><Metadata><MDI key=\"a\">b</MDI></Metadata></PAMDataset>";
    // Places the grid with its western edge at 0 and cells of 45 degrees. Once the columns move,
    // that edge is wrong, so this file cannot go along.
    const std::string placed = "<PAMDataset><GeoTransform>0,45,0,90,0,-45</GeoTransform></PAMDataset>";
    // A sidecar already beside the output is accepted if the input's own will replace it under the
    // same name, and is stale if none will. O.PRJ is stale even though o.prj would be written,
    // because the spelling differs. In place, true sidecars are already where they belong, so the
    // list is empty. The overviews file is refused by its name, empty as it is.
    const sidecar_case cases[] = {
        {"ENVI",
         {{"w.hdr", envi_text}, {"w.map.aux.xml", aux}, {"w.sta", "s"}},
         "w.map",
         false,
         header_ok,
         {"out/o.map.aux.xml", "out/o.sta"}},
        {"ESRI",
         {{"w.hdr", esri_text}, {"W.PRJ", "GEOGCS[]"}, {"w.clr", "c"}, {"w.stx", "x"}},
         "w.bil",
         false,
         header_ok,
         {"out/o.prj", "out/o.clr", "out/o.stx"}},
        {"namesake replaced",
         {{"w.hdr", envi_text}, {"w.map.aux.xml", aux}, {"out/o.map.aux.xml", placed}},
         "w.map",
         false,
         header_ok,
         {"out/o.map.aux.xml"}},
        {"stale",
         {{"w.hdr", envi_text}, {"out/o.map.aux.xml", aux}},
         "w.map",
         false,
         header_sidecar_stale,
         {"out/o.map.aux.xml"}},
        {"stale spelling",
         {{"w.hdr", esri_text}, {"w.prj", "GEOGCS[]"}, {"out/O.PRJ", "PROJCS[]"}},
         "w.bil",
         false,
         header_sidecar_stale,
         {"out/O.PRJ"}},
        {"placed in aux",
         {{"w.hdr", envi_text}, {"w.map.aux.xml", placed}},
         "w.map",
         false,
         header_sidecar_false,
         {"w.map.aux.xml"}},
        {"world file",
         {{"w.hdr", esri_text}, {"w.blw", "45"}},
         "w.bil",
         false,
         header_sidecar_false,
         {"w.blw"}},
        {"in place, overviews",
         {{"w.hdr", envi_text}, {"w.map.ovr", ""}},
         "w.map",
         true,
         header_sidecar_false,
         {"w.map.ovr"}},
        {"in place, true ones stay",
         {{"w.hdr", envi_text}, {"w.map.aux.xml", aux}},
         "w.map",
         true,
         header_ok,
         {}},
        {"another grid's header",
         {{"w.hdr", envi_text}, {"out/o.hdr", envi_text}},
         "w.map",
         false,
         header_output_header,
         {"out/o.hdr"}},
    };
    for (const sidecar_case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
        // An empty map will do, as the steps up to the sidecar check pass without any cells in it.
        write_file(dir / c.map, "");
        for (const auto &[name, text] : c.files) {
            write_file(dir / name, text);
        }
        map_header h;
        ASSERT_EQ(header_find(at(c.map).c_str(), h), header_ok);
        ASSERT_EQ(header_read(h), header_ok);
        // Parsing has to come before the output name is chosen, which depends on the form: o.map
        // for ENVI, o.bil for ESRI, the same extension as the input in each row.
        ASSERT_EQ(header_parse(h), header_ok);
        const std::string out =
            c.in_place ? at(c.map) : at(h.form == header_envi ? "out/o.map" : "out/o.bil");
        std::vector<header_file> files;
        EXPECT_EQ(header_sidecars(h, at(c.map).c_str(), out.c_str(), c.in_place, files), c.expected);
        // A refusal names the offending file in `detail`, and the list of files is not looked at.
        if (c.expected != header_ok) {
            EXPECT_EQ(h.detail, at(c.written.front()));
            continue;
        }
        // Stops on a different count, since the loop below indexes both lists with one counter. It
        // also compares them in order, so .prj, .clr and .stx have to come in that sequence.
        ASSERT_EQ(files.size(), c.written.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(files[i].path, at(c.written[i]));
        }
    }
}

TEST_F(HeaderFiles, UnreadableOrFarTooLong)
{
    map_header h;
    // The path is set by hand, as header_find would not give one for a missing file.
    h.path = at("missing.hdr");
    EXPECT_EQ(header_read(h), header_unreadable);
    h.path = at("big.hdr");
    // Two mebibytes of blanks after a valid first line, so the refusal is for the length and not
    // for an unknown form.
    write_file(h.path, "ENVI\n" + std::string(std::size_t{2} << 20, ' '));
    EXPECT_EQ(header_read(h), header_too_long);
    EXPECT_EQ(h.detail, h.path);
    // A directory can be opened for reading on POSIX systems but not read as a file, so a
    // successful open is not enough.
    h.path = dir.string(); // a directory
    EXPECT_EQ(header_read(h), header_unreadable);
}

// A netCDF classic file as far as its header: big-endian words, names and
// text padded to four bytes.
std::string cdf_word(std::uint32_t value)
{
    // Writes the highest byte first by shifting, so the result does not depend on the host: 1024
    // becomes 00 00 04 00.
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}
std::string cdf_name(const std::string &name)
{
    // An eight-letter name such as "lon_bnds" needs no padding, and the outer modulo makes 4 - 0
    // into 0. Without it, four stray zero bytes would shift all that follows.
    return cdf_word(static_cast<std::uint32_t>(name.size())) + name +
           std::string((4 - name.size() % 4) % 4, '\0');
}
// A dimension is given by its index in the file's list, not by name, so the order passed to
// cdf_file matters.
struct cdf_variable {
    std::string name;
    std::vector<std::uint32_t> dimensions;
    std::vector<std::pair<std::string, std::string>> attributes; // text only
};
std::string cdf_file(const std::vector<std::string> &dimensions, const std::vector<cdf_variable> &variables)
{
    constexpr std::uint32_t dimension_list = 0x0a, variable_list = 0x0b, attribute_list = 0x0c;
    constexpr std::uint32_t text = 2, floats = 5;
    // The length of 4 keeps the literal's final zero out of the magic bytes. A zero record count
    // follows, then the tagged list of dimensions.
    std::string s = std::string("CDF\x01", 4) + cdf_word(0) + cdf_word(dimension_list) +
                    cdf_word(static_cast<std::uint32_t>(dimensions.size()));
    for (const std::string &d : dimensions) {
        s += cdf_name(d) + cdf_word(4);
    }
    // The two zero words are an absent list of global attributes. Leaving them out would make a
    // reader take the variable tag for that list.
    s += cdf_word(0) + cdf_word(0) + cdf_word(variable_list) +
         cdf_word(static_cast<std::uint32_t>(variables.size()));
    for (const cdf_variable &v : variables) {
        s += cdf_name(v.name) + cdf_word(static_cast<std::uint32_t>(v.dimensions.size()));
        for (const std::uint32_t d : v.dimensions) {
            s += cdf_word(d);
        }
        s += cdf_word(v.attributes.empty() ? 0 : attribute_list) +
             cdf_word(static_cast<std::uint32_t>(v.attributes.size()));
        for (const auto &[name, value] : v.attributes) {
            s += cdf_name(name) + cdf_word(text) + cdf_name(value);
        }
        // Type, size and data offset close each variable. They are the same for all, as the file
        // ends after its header and no values stand at the offset.
        s += cdf_word(floats) + cdf_word(64) + cdf_word(1024);
    }
    return s + std::string(64, '\0');
}

TEST_F(HeaderFiles, NetcdfVariableNamedWhereGdalOpensOneOfSeveral)
{
    struct netcdf_case {
        const char *name;
        std::string bytes;
        const char *variable; // "": the file as a whole
        bool unknown;
    };
    // lat and lon each run along the one dimension that bears their name, which makes them axes.
    // That leaves topo and z2 as two grids, of which topo comes first.
    const std::vector<cdf_variable> two = {
        {"lat", {0}, {}}, {"lon", {1}, {}}, {"topo", {0, 1}, {}}, {"z2", {0, 1}, {}}};
    const std::string two_bytes = cdf_file({"lat", "lon"}, two);
    // One grid needs no name, so the variable is empty and nothing is unknown. In the third case
    // topo comes last: lon and lat are named by its coordinates attribute and lon_bnds by the
    // bounds of lon. A line feed in the name, or a header cut off halfway, leaves the variable
    // empty too but sets the flag, which tells these cases from the first.
    const std::vector<netcdf_case> cases = {
        {"one grid and its axes",
         cdf_file({"lat", "lon"}, {{"lat", {0}, {}}, {"lon", {1}, {}}, {"topo", {0, 1}, {}}}), "", false},
        {"two grids", two_bytes, "topo", false},
        {"coordinates and bounds first",
         cdf_file({"y", "x", "nv"}, {{"lon", {0, 1}, {{"bounds", "lon_bnds"}}},
                                     {"lon_bnds", {0, 1, 2}, {}},
                                     {"lat", {0, 1}, {}},
                                     {"topo", {0, 1}, {{"units", "m"}, {"coordinates", "lat lon"}}}}),
         "topo", false},
        {"a name not to print", cdf_file({"y", "x"}, {{"a\nb", {0, 1}, {}}, {"c", {0, 1}, {}}}), "", true},
        {"cut short", two_bytes.substr(0, two_bytes.size() / 2), "", true},
    };
    for (const netcdf_case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(at("v.nc"), c.bytes);
        const int fd = open(at("v.nc").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        foreign_file file;
        // Must not stop the test on failure, because the descriptor is closed on the next line.
        EXPECT_EQ(header_other_format(fd, file), header_foreign);
        close(fd);
        EXPECT_EQ(file.format, "netCDF");
        EXPECT_EQ(file.variable, c.variable);
        EXPECT_EQ(file.subdatasets_unknown, c.unknown);
    }
}

} // namespace
