// Headers as GIS tools write them, and the helpers that read them in the
// georeferencing tests.
#ifndef MAP_SHIFT_TESTS_GEOREF_SAMPLES_H
#define MAP_SHIFT_TESTS_GEOREF_SAMPLES_H

#include "formats/raw/header_types.h"
#include "formats/raw/parse.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace georef_samples {

namespace fs = std::filesystem;
using map_shift_test::write_file;

// As gdal_translate -of ENVI writes it: a description over two lines, padded
// keys, and braces holding commas.
inline const std::string envi_text =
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
inline const std::string esri_text = "BYTEORDER      I\n"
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

inline std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

inline std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return out;
}

// A header's three stages: found (here nowhere: read as ENVI where it
// starts so), its bytes, and the grid read from them.
struct read_header {
    header_place place;
    header_bytes bytes;
    header_grid grid;
};

inline read_header parsed(const std::string &text, parse_result expected = parse_ok)
{
    read_header h;
    h.bytes.text = text;
    EXPECT_EQ(header_parse(h.place, h.bytes, h.grid).why, expected);
    return h;
}

// A scratch directory for files beside a map.
class HeaderFiles : public map_shift_test::ScratchDir {
  protected:
    std::string at(const char *name) const { return (dir / name).string(); }
};

} // namespace georef_samples

#endif
