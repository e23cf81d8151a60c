// The shared state and the index arithmetic.
#ifndef MAP_SHIFT_MAP_GRID_H
#define MAP_SHIFT_MAP_GRID_H

#include <cstddef>
#include <cstdint>

// Largest column and row index: the map is (max_x + 1) x (max_y + 1) cells.
extern std::int32_t max_x;
extern std::int32_t max_y;
// Columns and rows to shift by, each within -max .. +max.
extern std::int32_t shift_x;
extern std::int32_t shift_y;

constexpr std::size_t cell_bytes = sizeof(std::uint16_t);

// W, H and W x H in 64 bits: large maps overflow 32-bit counts.
std::int64_t grid_width();
std::int64_t grid_height();
std::int64_t cell_count();

// Index into the source of the cell that the shift moves to (x, y).
std::int64_t map_seek(std::int32_t x, std::int32_t y);

// Where each output row comes from, read off map_seek(0, 0): output row y is
// source row (first_row + y) mod H, starting at column `split` and wrapping
// round to column 0, so it is the run split .. W - 1 followed by 0 .. split - 1.
struct row_split {
    std::int64_t first_row;
    std::int64_t split;
};
row_split map_split();

#endif
