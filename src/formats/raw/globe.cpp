// Whether a grid spans the globe, and its western edge moved by whole cells,
// in the header's own digits.
#include "formats/raw/globe.h"

#include "formats/raw/decimal.h"
#include "formats/raw/parse.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double full_circle = 360;
constexpr double quarter_circle = 90;
// WEST this close to a cell centre is on it: ties must not turn on the
// last bit of a cell size such as 1/12 degree.
constexpr double tie_cells = 1e-6;
// Far enough to count in cells with room to spare, near or far from 0.
constexpr double west_cells_max = 2147483648.0;

bool east_to_west(const header_grid &grid)
{
    return grid.cell_x < 0;
}

// The columns from the point the header gives to the grid's western edge:
// its first column's, or past its last where columns run from the east.
double edge_column(const header_grid &grid)
{
    return east_to_west(grid) ? grid.x_column - static_cast<double>(grid.width) : grid.x_column;
}

double western_edge(const header_grid &grid)
{
    return grid.x_value - edge_column(grid) * grid.cell_x;
}

// The easting or ULXMAP the header of the grid moved by `cells` columns
// writes, with '.' for the point: the header's own where none; empty where
// its digits cannot be counted.
std::string written_number(const header_grid &grid, std::int64_t cells)
{
    return cells == 0 ? grid.x_digits : decimal_moved(grid.x_digits, grid.cell_digits, cells);
}

} // namespace

globe_result header_check_global(const header_grid &grid)
{
    const double cell = std::fabs(grid.cell_x) / grid.units;
    const double span = static_cast<double>(grid.width) * cell;
    const double half_cell = cell / 2;
    if (!std::isfinite(span) || !std::isfinite(grid.x_value) || !std::isfinite(grid.x_column)) {
        return globe_not_global;
    }
    if (std::fabs(span - (full_circle + cell)) < half_cell) {
        return globe_repeated_seam;
    }
    if (!(std::fabs(span - full_circle) < half_cell)) {
        return globe_not_global;
    }
    // The first row's edge, north or, where rows run from the south, south.
    const double first = grid.north / grid.units;
    const double last = first - static_cast<double>(grid.height) * grid.cell_y / grid.units;
    const double cell_y = std::fabs(grid.cell_y) / grid.units;
    const double north = std::max(first, last);
    const double south = std::min(first, last);
    // Every row within half a cell of the poles; a hair more for the last
    // bit of a sum of decimals.
    const double limit = quarter_circle + cell_y / 2 + cell_y * 1e-9;
    return std::isfinite(south) && std::isfinite(north) && north <= limit && south >= -limit
               ? globe_ok
               : globe_past_poles;
}

edge_result header_west_cells(const header_grid &grid, double west, std::int64_t &cells)
{
    const double cell = std::fabs(grid.cell_x);
    const double edge = western_edge(grid);
    const double to_west = west * grid.units - edge;
    if (!std::isfinite(to_west / cell) || std::fabs(to_west / cell) > west_cells_max) {
        return edge_too_far;
    }
    // The column that comes first: the first whose centre, where the grid
    // places it, lies at or east of WEST round the circle, so that every
    // centre lies within WEST ... WEST + 360 even where the columns span a
    // little more or less than 360 degrees. A centre just west of WEST is on
    // it: a tie goes west.
    const double circle = full_circle * grid.units;
    double past = std::fmod(to_west - cell / 2, circle);
    if (past < 0) {
        past += circle;
    }
    double first = std::ceil(past / cell - tie_cells);
    if (first >= static_cast<double>(grid.width)) {
        first = 0;
    }
    // Of the edges whole turns of the grid's columns give that column, the
    // one nearest WEST.
    const double columns = static_cast<double>(grid.width);
    const double turns = std::round((to_west - first * cell) / (columns * cell));
    const double eastward = first + turns * columns;
    // Where columns run from the east, more cells go further west.
    cells = static_cast<std::int64_t>(east_to_west(grid) ? -eastward : eastward);
    // The exact sums must be formed, or the header could not be written.
    if (!grid.x_digits.empty() && written_number(grid, cells).empty()) {
        return edge_too_far;
    }
    return edge_ok;
}

header_corner header_first_corner(const header_grid &grid)
{
    // Rows run south where the header's cell height is above 0.
    const double u = grid.units;
    return {(grid.x_value - grid.x_column * grid.cell_x) / u, grid.cell_x / u, grid.north / u,
            -grid.cell_y / u};
}

double header_west_edge(const header_grid &grid, std::int64_t cells)
{
    return (western_edge(grid) + static_cast<double>(cells) * grid.cell_x) / grid.units;
}

std::string header_west_text(const header_grid &grid, std::int64_t cells)
{
    decimal written;
    decimal cell;
    decimal column;
    decimal back;
    decimal edge;
    decimal first;
    const decimal columns{east_to_west(grid) ? -grid.width : 0, 0};
    if (!decimal_read(written_number(grid, cells), false, written) ||
        !decimal_read(grid.cell_digits, false, cell) || !decimal_read(grid.column_digits, false, first) ||
        !decimal_add(first, columns, column) || !decimal_multiply(column, cell, back) ||
        !decimal_add(written, decimal{-back.digits, back.scale}, edge)) {
        return header_number(header_west_edge(grid, cells));
    }
    // The number written where it is the edge in degrees, exactly; else the
    // edge it gives, to a billionth of a cell.
    if (column.digits == 0 && grid.units == 1) {
        return decimal_text(edge.digits, edge.scale);
    }
    const std::string text = decimal_shortest_near(edge, cell, static_cast<int>(grid.units));
    return text.empty() ? header_number(header_west_edge(grid, cells)) : text;
}

edge_result header_recentred(const header_place &place, const header_bytes &bytes, const header_grid &grid,
                             std::int64_t cells, std::string &text)
{
    if (cells == 0) {
        text = bytes.text;
        return edge_ok;
    }
    const std::string number = written_number(grid, cells);
    if (number.empty()) {
        return edge_unwritable;
    }
    std::string spelled = number;
    if (grid.decimal_comma) {
        std::replace(spelled.begin(), spelled.end(), '.', ',');
    }
    header_bytes again = bytes;
    again.text = bytes.text.substr(0, grid.x_begin) + spelled + bytes.text.substr(grid.x_end);
    // The new header must read as the old one with this number: a longer
    // number can take a line past GDAL's limits, or the whole past the
    // length read.
    header_grid reread;
    if (again.text.size() > header_bytes_max || header_parse(place, again, reread).why != parse_ok ||
        reread.x_begin != grid.x_begin || reread.x_digits != number) {
        return edge_new_too_long;
    }
    text = std::move(again.text);
    return edge_ok;
}
