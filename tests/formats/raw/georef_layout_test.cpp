// Where the cells of every band lie in the map, as GDAL's ENVI and EHdr
// drivers place them: the headers as gdal_translate -of ENVI and -of EHdr
// write them (-ot and -co INTERLEAVE), and GDAL's own strides for each.
#include "formats/raw/parse.h"
#include "georef_samples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using georef_samples::envi_text;
using georef_samples::esri_text;
using georef_samples::read_header;
using georef_samples::replaced;

// One row of the layout table, filled by position, so the order of these fields is the order of
// the values in the table. A refused row stops after its expected result and leaves the rest at
// these defaults, which the test then does not look at.
struct layout_case {
    const char *name = "";
    std::string text;
    // The size of the map in bytes, or -1 for not known. It matters for an EHdr header without
    // NBITS or PIXELTYPE, where the cell size is worked out from it.
    std::int64_t map_bytes = -1;      // where known
    parse_result expected = parse_ok; // the reader's refusal, or parse_ok for the layout below
    std::int64_t cell_bytes = 0;
    std::int64_t bands = 0;
    map_interleave interleave = interleave_bsq;
    // The strides are in bytes: a cell starts at first_byte + band * band_stride + row *
    // row_stride + column * cell_stride, all counted from 0. In the "offsets" row, band 1, row 2,
    // column 3 is at 516 + 16 + 88 + 6 = 626.
    std::int64_t first_byte = 0;
    std::int64_t cell_stride = 0;
    std::int64_t row_stride = 0;
    std::int64_t band_stride = 0;
    bool little_endian = false;
};

// The ENVI sample with three of its values swapped. The searched strings must match the sample's
// spelling and spacing exactly, and the map stays 8 columns by 4 rows.
std::string envi(const char *type, const char *bands, const char *interleave)
{
    std::string text = replaced(envi_text, "data type = 2", std::string("data type = ") + type);
    text = replaced(text, "bands   = 1", std::string("bands   = ") + bands);
    return replaced(text, "interleave = bsq", std::string("interleave = ") + interleave);
}

// The EHdr sample with one passage swapped. The passage may span several lines, so a single call
// can replace or drop a whole group of keys.
std::string esri(const std::string &from, const std::string &to)
{
    return replaced(esri_text, from, to);
}

TEST(GridLayout, CellsLieWhereGdalReadsThem)
{
    constexpr auto bsq = interleave_bsq;
    constexpr auto bil = interleave_bil;
    constexpr auto bip = interleave_bip;
    // The row lengths have to agree with the bands and bits: 8 columns of 4 bytes make 32 per
    // band, and 3 bands make 96. Row lengths that disagree are refused with parse_offset, as the
    // padded rows below show.
    const std::string esri_bands =
        "NBANDS         3\nNBITS          32\nBANDROWBYTES   32\nTOTALROWBYTES  96\n"
        "PIXELTYPE      FLOAT\n";
    // The block of esri_text that rows below replace as a whole. Swapping it for less text also
    // takes out the two row lengths, which would otherwise still describe 16-bit cells.
    const std::string esri_one = "NBANDS         1\nNBITS          16\nBANDROWBYTES   16\nTOTALROWBYTES  16\n"
                                 "PIXELTYPE      SIGNEDINT\n";
    // After the result come cell bytes, bands, interleave, first byte, the strides of cell, row
    // and band, and little-endian. For 8 columns, 4 rows and 3 bands, BSQ Int16 has rows of 8 * 2
    // = 16 and bands 16 * 4 = 64 apart; BIL UInt16 has bands 16 apart and rows 3 * 16 = 48; BIP
    // Int32 has bands 4 apart, cells 3 * 4 = 12 and rows 96. Frame offsets widen the row once for
    // all its bands in BIL: 512 + 4 = 516 is the first byte, and 4 + 2 * 16 + 8 = 44 the row. A
    // map of 128 bytes over 32 cells gives 4-byte cells.
    const layout_case cases[] = {
        // ENVI: every data type GDAL reads, each layout with one and several bands.
        {"Byte", envi("1", "1", "bsq"), -1, parse_ok, 1, 1, bsq, 0, 1, 8, 32, true},
        {"Int16 BSQ", envi("2", "3", "bsq"), -1, parse_ok, 2, 3, bsq, 0, 2, 16, 64, true},
        {"UInt16 BIL", envi("12", "3", "bil"), -1, parse_ok, 2, 3, bil, 0, 2, 48, 16, true},
        {"Int32 BIP", envi("3", "3", "bip"), -1, parse_ok, 4, 3, bip, 0, 12, 96, 4, true},
        {"Float32 BSQ", envi("4", "12", "bsq"), -1, parse_ok, 4, 12, bsq, 0, 4, 32, 128, true},
        {"Float64 BIL", envi("5", "2", "bil"), -1, parse_ok, 8, 2, bil, 0, 8, 128, 64, true},
        {"CFloat32 BIP", envi("6", "2", "bip"), -1, parse_ok, 8, 2, bip, 0, 16, 128, 8, true},
        {"CFloat64 BIP, one band", envi("9", "1", "bip"), -1, parse_ok, 16, 1, bip, 0, 16, 128, 16, true},
        {"UInt32", envi("13", "1", "bsq"), -1, parse_ok, 4, 1, bsq, 0, 4, 32, 128, true},
        // 64-bit integers, which later GDAL reads, as 8-byte cells.
        {"Int64 BSQ", envi("14", "2", "bsq"), -1, parse_ok, 8, 2, bsq, 0, 8, 64, 256, true},
        {"UInt64 BIL, one band", envi("15", "1", "bil"), -1, parse_ok, 8, 1, bil, 0, 8, 64, 64, true},
        {"no data type: bytes", replaced(envi_text, "data type = 2\n", ""), -1, parse_ok, 1, 1, bsq, 0, 1, 8,
         32, true},
        {"no interleave: BSQ", replaced(envi("2", "2", "bsq"), "interleave = bsq\n", ""), -1, parse_ok, 2, 2,
         bsq, 0, 2, 16, 64, true},
        {"big-endian", replaced(envi_text, "byte order = 0", "byte order = 1"), -1, parse_ok, 2, 1, bsq, 0, 2,
         16, 64, false},
        // The header offset, then frame offsets before and after each row.
        {"offsets",
         replaced(envi("2", "2", "bil"), "header offset = 0",
                  "header offset = 512\nmajor frame offsets = {4, 8}"),
         -1, parse_ok, 2, 2, bil, 516, 2, 44, 16, true},
        {"type GDAL does not read", envi("7", "1", "bsq"), -1, parse_cell_type},
        {"one frame offset", replaced(envi_text, "header offset = 0", "major frame offsets = {4}"), -1,
         parse_offset},
        {"frame offset below 0", replaced(envi_text, "header offset = 0", "major frame offsets = {-4, 4}"),
         -1, parse_offset},
        // EHdr: NBITS and PIXELTYPE, or the map's size, and LAYOUT with NBANDS.
        {"EHdr as written", esri_text, -1, parse_ok, 2, 1, bil, 0, 2, 16, 16, true},
        {"EHdr float32 BIL", esri(esri_one, esri_bands), -1, parse_ok, 4, 3, bil, 0, 4, 96, 32, true},
        {"EHdr bytes BIP", esri(esri_one, "NBANDS         3\nNBITS          8\n") + "LAYOUT BIP\n", -1,
         parse_ok, 1, 3, bip, 0, 3, 24, 1, true},
        {"EHdr BSQ, rows of a band",
         esri(esri_one, "NBANDS 2\nNBITS 32\nTOTALROWBYTES 32\nPIXELTYPE SIGNEDINT\n") + "LAYOUT BSQ\n", -1,
         parse_ok, 4, 2, bsq, 0, 4, 32, 128, true},
        {"EHdr skip bytes", esri_text + "SKIPBYTES 100\n", -1, parse_ok, 2, 1, bil, 100, 2, 16, 16, true},
        {"EHdr bits from the map's size: float", esri(esri_one, "NBANDS         1\n"),
         std::int64_t{8} * 4 * 4, parse_ok, 4, 1, bil, 0, 4, 32, 32, true},
        {"EHdr bits from the map's size: bytes", esri(esri_one, ""), std::int64_t{8} * 4, parse_ok, 1, 1, bil,
         0, 1, 8, 8, true},
        {"EHdr float without NBITS", esri(esri_one, "PIXELTYPE FLOAT\n"), -1, parse_ok, 4, 1, bil, 0, 4, 32,
         32, true},
        // A named type without NBITS is never sized from the map: GDAL reads bytes.
        {"EHdr signed without NBITS", esri(esri_one, "PIXELTYPE SIGNEDINT\n"), std::int64_t{8} * 4 * 2,
         parse_ok, 1, 1, bil, 0, 1, 8, 8, true},
        {"EHdr big-endian", esri("BYTEORDER      I", "BYTEORDER      M"), -1, parse_ok, 2, 1, bil, 0, 2, 16,
         16, false},
        {"EHdr 4 bits", esri("NBITS          16", "NBITS          4"), -1, parse_sub_byte},
        {"EHdr 1 bit", esri("NBITS          16", "NBITS          1"), -1, parse_sub_byte},
        {"EHdr 64 bits", esri("NBITS          16", "NBITS          64"), -1, parse_cell_type},
        // GDAL does not read the padding keys: one that says otherwise is refused.
        {"EHdr band gap", esri_text + "BANDGAPBYTES 8\n", -1, parse_offset},
        {"EHdr padded rows", esri("TOTALROWBYTES  16", "TOTALROWBYTES  20"), -1, parse_offset},
        {"EHdr padded band rows", esri("BANDROWBYTES   16", "BANDROWBYTES   18"), -1, parse_offset},
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new header for each row, so that nothing parsed for one row can carry over into the
        // next.
        read_header h;
        // rfind from position 0 can match at the very start alone, so this asks whether the text
        // begins with "ENVI". Text without that start is parsed as EHdr.
        h.place.form = c.text.rfind("ENVI", 0) == 0 ? header_envi : header_esri;
        h.bytes.text = c.text;
        // No map path is set here, so these rows test what the header and the map's size say; the
        // next test covers the name.
        h.bytes.map_bytes = c.map_bytes;
        const parse_result why = header_parse(h.place, h.bytes, h.grid).why;
        // A refused row ends here: its layout fields are mere defaults, and comparing them would
        // say nothing about the reader.
        if (c.expected != parse_ok) {
            EXPECT_EQ(why, c.expected);
            continue;
        }
        // A failed ASSERT leaves the whole test, so later rows do not run; the EXPECTs below let
        // one row report several wrong fields at once.
        ASSERT_EQ(why, parse_ok);
        const map_layout &l = h.grid.layout;
        // Fixed numbers, since no row changes the columns or rows of either sample.
        EXPECT_EQ(l.width, 8);
        EXPECT_EQ(l.height, 4);
        EXPECT_EQ(l.cell_bytes, c.cell_bytes);
        EXPECT_EQ(l.bands, c.bands);
        EXPECT_EQ(l.interleave, c.interleave);
        EXPECT_EQ(l.first_byte, c.first_byte);
        EXPECT_EQ(l.cell_stride, c.cell_stride);
        EXPECT_EQ(l.row_stride, c.row_stride);
        // Checked with one band too, where the stride still follows the interleave: 32 for BSQ
        // bytes, a full band of 8 * 4, but 64 for BIL UInt64, one row of 8 * 8.
        EXPECT_EQ(l.band_stride, c.band_stride);
        EXPECT_EQ(l.little_endian, c.little_endian);
    }
}

// What GDAL takes from the map's name where the header does not say it: an
// ENVI layout from the extension, and float32 cells from a .flt one.
TEST(GridLayout, TheMapsNameSaysWhatTheHeaderDoesNot)
{
    // Three bands with the interleave line taken out, which leaves the choice to the map's
    // extension.
    const std::string no_interleave = replaced(envi("2", "3", "bsq"), "interleave = bsq\n", "");
    // 32-bit cells without a PIXELTYPE, so the type is open. The row lengths go as well: 16 bytes
    // would not fit 8 cells of 4.
    const std::string long_cells = esri("NBITS          16\nBANDROWBYTES   16\nTOTALROWBYTES  16\n"
                                        "PIXELTYPE      SIGNEDINT\n",
                                        "NBITS          32\n");
    // The rows pin down when the name counts: case is ignored, "bilw" passes for "bil", and a dot
    // in a folder's name is no extension. A header that gives the interleave or an integer type
    // wins over the name. A .flt name makes floats of 32-bit cells, even with PIXELTYPE NONE, but
    // leaves 16-bit ones signed.
    const struct {
        const char *name;
        std::string text;
        const char *map;
        map_interleave interleave;
        header_cell cell;
    } cases[] = {
        {"ENVI .bil", no_interleave, "d.x/w.bil", interleave_bil, cell_signed},
        {"ENVI .BIP", no_interleave, "w.BIP", interleave_bip, cell_signed},
        {"ENVI .bilw, as GDAL starts it", no_interleave, "w.bilw", interleave_bil, cell_signed},
        {"ENVI another", no_interleave, "w.map", interleave_bsq, cell_signed},
        {"ENVI none, in a folder of .bil", no_interleave, "d.bil/w", interleave_bsq, cell_signed},
        {"ENVI a line over the name", replaced(envi("2", "3", "bsq"), "bsq", "bip"), "w.bil", interleave_bip,
         cell_signed},
        {"EHdr 32 bits in .flt", long_cells, "w.FLT", interleave_bil, cell_float},
        {"EHdr 32 bits in .bil", long_cells, "w.bil", interleave_bil, cell_unsigned},
        {"EHdr PIXELTYPE N in .flt", long_cells + "PIXELTYPE NONE\n", "w.flt", interleave_bil, cell_float},
        {"EHdr unsigned in .flt", long_cells + "PIXELTYPE UNSIGNEDINT\n", "w.flt", interleave_bil,
         cell_unsigned},
        {"EHdr 16 bits in .flt", esri_text, "w.flt", interleave_bil, cell_signed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        read_header h;
        h.place.form = c.text.rfind("ENVI", 0) == 0 ? header_envi : header_esri;
        // Just a string to the test, which creates no such map; the folders in these paths need
        // not exist.
        h.place.map_path = c.map;
        h.bytes.text = c.text;
        ASSERT_EQ(header_parse(h.place, h.bytes, h.grid).why, parse_ok);
        EXPECT_EQ(h.grid.layout.interleave, c.interleave);
        EXPECT_EQ(h.grid.cell, c.cell);
    }
}

// Every layout GDAL reads reaches the engine.
TEST(GridLayout, EveryLayoutGdalReadsReachesTheEngine)
{
    // These rows have no name, so the header text itself serves as the trace. Besides wider cells
    // and a second band they cover data that starts 2 bytes in, through an ENVI header offset and
    // through SKIPBYTES.
    const struct {
        std::string text;
        parse_result expected;
    } cases[] = {
        {envi_text, parse_ok},
        {envi("4", "1", "bsq"), parse_ok},
        {envi("2", "2", "bil"), parse_ok},
        {replaced(envi_text, "header offset = 0", "header offset = 2"), parse_ok},
        {replaced(envi_text, "header offset = 0", "major frame offsets = {0, 2}"), parse_ok},
        {esri_text + "SKIPBYTES 2\n", parse_ok},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The expected result goes in with the text, and the header that comes back is dropped,
        // since the strides are compared in the first test.
        georef_samples::parsed(c.text, c.expected);
    }
}

} // namespace
