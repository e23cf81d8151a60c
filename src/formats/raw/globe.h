// The globe check and the moved edge: whether a grid spans the globe, the
// whole cells to the edge nearest WEST, and the header for the grid moved.
#ifndef MAP_SHIFT_GEOREF_GLOBE_H
#define MAP_SHIFT_GEOREF_GLOBE_H

#include "formats/raw/header_types.h"

#include <cstdint>
#include <string>

// Refuses a grid that is not a globe: columns spanning other than 360
// degrees (a last column that repeats the first told apart), rows past the
// poles by more than half a cell, a term that is not finite.
globe_result header_check_global(const header_grid &grid);

// The whole cells from the grid's western edge to the new one: the cell
// boundary nearest `west` degrees at which the columns, west to east, hold
// every cell centre, where the grid places it round the circle, within
// `west` ... `west` + 360. For columns of exactly 360 degrees that is the
// boundary nearest `west`, a tie going west. edge_too_far where they cannot
// be counted, or the new number not written.
edge_result header_west_cells(const header_grid &grid, double west, std::int64_t &cells);

// Where GDAL places the grid's first cell, in degrees whatever the header's
// unit: its outer corner, and the steps to the next column and row, a row
// step below 0 running rows south. A grid the readers take is never turned.
struct header_corner {
    double x = 0;
    double step_x = 0;
    double y = 0;
    double step_y = 0;
};
header_corner header_first_corner(const header_grid &grid);

// The western edge in degrees after moving it by `cells` columns.
double header_west_edge(const header_grid &grid, std::int64_t cells);

// The western edge after moving it by `cells` columns, in degrees, as the
// new header gives it: the number written, exactly, where that is the edge
// in degrees; else the edge it gives, to a billionth of a cell.
std::string header_west_text(const header_grid &grid, std::int64_t cells);

// The header for the grid whose western edge moved by `cells` columns, in
// `text`: the input's bytes with only the easting or ULXMAP changed. The
// new number is the exact sum of the header's own digits, or within a
// billionth of a cell of it, written as the header wrote its number: its
// sign, zero padding, exponent form and case, and its decimal places at
// least. A move by none leaves the header as it is. edge_unwritable where
// the sum cannot be formed (digits beyond what is counted),
// edge_new_too_long where the new header would not be read back as the old
// one with the new number: past the length read, or a line past GDAL's.
edge_result header_recentred(const header_place &place, const header_bytes &bytes, const header_grid &grid,
                             std::int64_t cells, std::string &text);

#endif
