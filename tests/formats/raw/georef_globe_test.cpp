// The globe check, the edge nearest WEST, and the header rewritten with
// only the western number changed.
#include "formats/raw/decimal.h"
#include "formats/raw/globe.h"

#include "georef_samples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace georef_samples;

header_grid grid(std::int64_t width, double cell, double x_value, double x_column)
{
    header_grid h;
    h.width = width;
    h.height = 2;
    h.cell_x = cell;
    h.cell_y = cell;
    h.x_value = x_value;
    h.x_column = x_column;
    return h;
}

// An EHdr grid as GDAL writes it, with its size, rows and cells changed.
header_grid ehdr(const char *cols, const char *rows, const char *ulymap, const char *xdim, const char *ydim)
{
    std::string text = replaced(esri_text, "NCOLS          8", std::string("NCOLS          ") + cols);
    text = replaced(text, "NROWS          4", std::string("NROWS          ") + rows);
    text = replaced(text, "ULYMAP         67.5", std::string("ULYMAP         ") + ulymap);
    text = replaced(text, "XDIM           45", std::string("XDIM           ") + xdim);
    text = replaced(text, "YDIM           45", std::string("YDIM           ") + ydim);
    // Rows as long as the columns make them.
    const std::string row_bytes = std::to_string(2 * std::stoll(cols));
    text = replaced(text, "BANDROWBYTES   16", "BANDROWBYTES   " + row_bytes);
    text = replaced(text, "TOTALROWBYTES  16", "TOTALROWBYTES  " + row_bytes);
    return parsed(text).grid;
}

TEST(Globe, GlobalOnlyWithinHalfACellAndTheSeamToldApart)
{
    struct span_case {
        const char *what;
        header_grid h;
        globe_result expected;
    };
    const span_case cases[] = {
        {"8 x 45", grid(8, 45, 0, 0), globe_ok},
        {"4320 x 1/12", grid(4320, 1.0 / 12, 0, 0), globe_ok},
        {"rounded in its header", grid(4320, 0.0833333, 0, 0), globe_ok},
        {"odd width: 360 degrees of 1/3", grid(1080, 1.0 / 3, 0, 0), globe_ok},
        {"1081 x 1/3", grid(1081, 1.0 / 3, 0, 0), globe_repeated_seam},
        {"4321 x 1/12", grid(4321, 1.0 / 12, 0, 0), globe_repeated_seam},
        {"4 x 45", grid(4, 45, 0, 0), globe_not_global},
        {"4330 x 1/12", grid(4330, 1.0 / 12, 0, 0), globe_not_global},
        {"7 x 45", grid(7, 45, 0, 0), globe_not_global},
        // Rows centred on the poles (ERA5-Land): half a cell past each, which
        // the sum of decimals puts a last bit beyond.
        {"3600 x 1801 rows of 0.1 from 90", ehdr("3600", "1801", "90", "0.1", "0.1"), globe_ok},
        {"half a cell past the poles and more", ehdr("3600", "1802", "90", "0.1", "0.1"), globe_past_poles},
        // Rows from the south: the edge of the last row is the northern one.
        {"south up, to 90", ehdr("8", "4", "-67.5", "45", "-45"), globe_ok},
        {"south up, to 135 N", ehdr("8", "4", "-22.5", "45", "-45"), globe_past_poles},
        {"north down, to 135 S", ehdr("8", "4", "22.5", "45", "45"), globe_past_poles},
    };
    for (const span_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(header_check_global(c.h), c.expected);
    }
}

TEST(Globe, NearestBoundaryWithEveryCentreEastOfWestTiesGoingWest)
{
    // As GDAL reads etopo5: 4320 steps making 360.003 degrees.
    constexpr double etopo5_cell = 0.0833341;
    struct west_case {
        header_grid h;
        double west;
        std::int64_t cells;
        double edge;
    };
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
        // Columns of a little more or less than 360 degrees: the first column
        // is the first whose centre lies at or east of WEST, as CDO's
        // sellonlatbox takes it. etopo5 through GDAL: the boundary nearest
        // -180 would put its last centre at 180.0017.
        {grid(4320, etopo5_cell, -etopo5_cell / 2, 0), -180, -2160, -180.04332305},
        {grid(4320, -etopo5_cell, 4320 * etopo5_cell - etopo5_cell / 2, 0), -180, 2160, -180.04332305},
        {grid(4320, etopo5_cell, -etopo5_cell / 2, 0), 180, 2160, 179.95998895},
        {grid(12, 29.9, -14.95, 0), -180, -5, -164.45}, // not -194.35: 179.4 E would come first
        {grid(12, 30.1, -15.05, 0), -180, -6, -195.65}, // not -165.55: 180.6 E would come last
    };
    for (const west_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.h.width << " x " << c.h.cell_x << ", WEST " << c.west);
        std::int64_t cells = 0;
        ASSERT_EQ(header_west_cells(c.h, c.west, cells), edge_ok);
        EXPECT_EQ(cells, c.cells);
        EXPECT_NEAR(header_west_edge(c.h, cells), c.edge, 1e-9);
    }
    std::int64_t cells = 0;
    EXPECT_EQ(header_west_cells(grid(8, 45, 0, 0), 1e300, cells), edge_too_far);
}

// The header for the grid moved by `cells` columns; empty where refused.
std::string recentred(const read_header &h, std::int64_t cells)
{
    std::string text;
    return header_recentred(h.place, h.bytes, h.grid, cells, text) == edge_ok ? text : std::string{};
}

TEST(Globe, RewritesOnlyTheWesternNumber)
{
    const read_header envi = parsed(crlf(envi_text));
    EXPECT_EQ(recentred(envi, -4), replaced(crlf(envi_text), "1, 1, 20, 90", "1, 1, -160, 90"));
    const read_header esri = parsed(esri_text);
    EXPECT_EQ(recentred(esri, -4), replaced(esri_text, "ULXMAP         42.5", "ULXMAP         -137.5"));
    // The new number from the header's own digits, exact or within a
    // billionth of a cell, in the header's notation and unit, and the edge
    // printed in degrees: the number written where that is the edge. Each
    // run back gives the header as it was.
    struct decimal_case {
        const char *map_info; // easting, northing, cell sizes and the rest
        std::int64_t width;
        std::int64_t cells;
        const char *written;
        const char *printed;
    };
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
        std::string text = replaced(envi_text, "20, 90, 45, 45,WGS-84}", c.map_info);
        text = replaced(text, "samples = 8", "samples = " + std::to_string(c.width));
        text = replaced(text, "lines   = 4", "lines   = 1");
        const read_header h = parsed(text);
        const std::string moved = recentred(h, c.cells);
        EXPECT_EQ(moved,
                  replaced(text,
                           "1, 1, " + std::string(c.map_info).substr(0, std::string(c.map_info).find(',')),
                           std::string("1, 1, ") + c.written));
        EXPECT_EQ(header_west_text(h.grid, c.cells), c.printed);
        const read_header back = parsed(moved);
        EXPECT_EQ(recentred(back, -c.cells), text); // and back, byte for byte
    }
    // Messages give other numbers as the shortest decimal that reads back
    // exactly, and no "-0".
    EXPECT_EQ(header_number(-180.04166666666666), "-180.04166666666666");
    EXPECT_EQ(header_number(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(header_number(-0.0), "0");
    EXPECT_EQ(header_number(-180), "-180");
    for (double value : {-179.99583333333334, 1.0 / 3, 1e-7, 12345.678}) {
        EXPECT_EQ(std::strtod(header_number(value).c_str(), nullptr), value);
    }
}

} // namespace
