// Headers read as GDAL reads them, and refused unless a re-centring can
// keep them true.
#include "formats/raw/parse.h"

#include "georef_samples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace georef_samples;

// Header texts go to header_parse through parsed(), with no file on disk, and the tests check what
// comes back. Accepted texts are compared field by field with the grid read from them; refused
// ones only by their parse_result. Both tables vary the shared ENVI and ESRI samples through
// replaced(), which fails the test when the text to swap is not there, so a case cannot pass on an
// unchanged sample by accident.
struct parse_case {
    const char *name;
    std::string text;
    header_form form;
    std::int64_t width, height;
    double cell_x, x_value, x_column;
    const char *x_text; // the number's bytes in the header
};

TEST(HeaderText, ReadsWhatGisToolsWrite)
{
    // 4800 cells of 16 bits make the 9600 bytes of a row. ULXMAP is the centre of the first cell:
    // half a cell of 0.00833 to its left lies -180, the map's edge.
    const std::string gtopo30 = "BYTEORDER      M\r\nLAYOUT       BIL\r\nNROWS         6000\r\n"
                                "NCOLS         4800\r\nNBANDS        1\r\nNBITS         16\r\n"
                                "BANDROWBYTES         9600\r\nTOTALROWBYTES        9600\r\n"
                                "BANDGAPBYTES         0\r\nNODATA        -9999\r\n"
                                "ULXMAP        -179.99583333333334\r\nULYMAP        89.99583333333334\r\n"
                                "XDIM          0.00833333333333\r\nYDIM          0.00833333333333\r\n";
    // x_column counts from 0 at the left edge of the first cell. ENVI counts its reference pixel
    // from 1, so 1 becomes 0 and 1.5 becomes 0.5; ULXMAP names a cell's centre, hence 0.5 for
    // ESRI. The lower-case case also ends without a newline, and its ydim differs from its xdim,
    // so cell_x has to come from xdim.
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
        const read_header r = parsed(c.text);
        const header_grid &h = r.grid;
        EXPECT_EQ(h.form, c.form);
        EXPECT_EQ(h.width, c.width);
        EXPECT_EQ(h.height, c.height);
        EXPECT_DOUBLE_EQ(h.cell_x, c.cell_x);
        EXPECT_DOUBLE_EQ(h.x_value, c.x_value);
        EXPECT_DOUBLE_EQ(h.x_column, c.x_column);
        // x_begin and x_end are offsets into the raw header, x_end one past the number. With CRLF
        // each earlier line is a byte longer, so offsets counted in a text rid of its '\r' would
        // cut out the wrong bytes.
        EXPECT_EQ(r.bytes.text.substr(h.x_begin, h.x_end - h.x_begin), c.x_text);
    }
}

TEST(HeaderText, RefusesWhatCannotBeReCentred)
{
    struct refusal {
        std::string text;
        parse_result expected;
    };
    // Has to match the sample byte for byte, down to the missing space before WGS-84, or
    // replaced() finds nothing.
    const std::string map_info = "{Geographic Lat/Lon, 1, 1, 20, 90, 45, 45,WGS-84}";
    // Each case breaks one thing. A lone column is refused like a missing size, and a cell size of
    // 0 like a missing map info. TOTALROWBYTES 20 is more than the 16 bytes that 8 cells of 16
    // bits fill. Without NCOLS a text is not known as ESRI at all, while an ENVI text without
    // samples is still ENVI and only lacks its size.
    const std::vector<refusal> cases = {
        {"just some text\n", parse_unknown_form},
        {"", parse_unknown_form},
        {replaced(envi_text, "samples = 8\n", ""), parse_no_size},
        {replaced(envi_text, "lines   = 4", "lines = four"), parse_bad_number},
        {replaced(envi_text, "samples = 8", "samples = 1"), parse_no_size},
        {replaced(envi_text, "byte order = 0", "byte order = 2"), parse_byte_order},
        {replaced(envi_text, map_info, "{Geographic Lat/Lon, 1, 1, 20, 90}"), parse_no_map_info},
        {replaced(envi_text, map_info, "{Geographic Lat/Lon, 1, 1, east, 90, 45, 45}"), parse_bad_number},
        {replaced(envi_text, map_info, "{Geographic Lat/Lon, 1, 1, 20, 90, 0, 45}"), parse_no_map_info},
        {replaced(envi_text, "map info", "map notes"), parse_no_map_info},
        {replaced(envi_text, map_info, "{Geographic Lat/Lon, 1, 1, 20, 90, 45, 45, WGS-84, rotation=30}"),
         parse_rotated},
        {replaced(esri_text, "SIGNEDINT", "FLOAT"), parse_cell_type},
        {replaced(esri_text, "TOTALROWBYTES  16", "TOTALROWBYTES  20"), parse_offset},
        {replaced(esri_text, "BYTEORDER      I", "BYTEORDER      X"), parse_byte_order},
        {replaced(esri_text, "ULXMAP         42.5\n", ""), parse_no_map_info},
        {replaced(envi_text, map_info, "{Geographic Lat/Lon, 1, 1, 20, 90, 45, 45, WGS-84, rotation=180}"),
         parse_rotated},
        {replaced(esri_text, "NCOLS          8\n", ""), parse_unknown_form},
    };
    for (const refusal &c : cases) {
        // The cases have no names, so a failure shows the whole header instead.
        SCOPED_TRACE(c.text);
        parsed(c.text, c.expected);
    }
}

} // namespace
