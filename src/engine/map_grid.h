// The shared state and the index arithmetic: the one place that says where
// a shifted cell, row or run comes from.
#ifndef MAP_SHIFT_MAP_GRID_H
#define MAP_SHIFT_MAP_GRID_H

#include <cstddef>
#include <cstdint>

// Largest column and row index: the map is (max_x + 1) x (max_y + 1) cells.
// Set by the front ends, read here alone: the engine is handed a grid_shape.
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

// A grid and its shift, as the engine's walks are handed them: output cell
// (x, y) is source cell ((x + shift_x) mod W, (y + shift_y) mod H). The
// shifts may be of either sign and any number of turns.
struct grid_shape {
    std::int64_t width = 1;
    std::int64_t height = 1;
    std::int64_t shift_x = 0;
    std::int64_t shift_y = 0;
};

// The shape the globals hold.
grid_shape grid_now();

// One row of `cells` cells moved `shift` cells along it, any number of
// turns: how a layout's runs are shifted. `cells` at least 1 and no more
// than INT64_MAX.
grid_shape run_shape(std::uint64_t cells, std::uint64_t shift);

// `index` round a ring of `count`: within 0 .. count - 1, whatever its sign
// or its turns. The column map_recentre moves its grid by is
// wrap_index(cells, width).
std::int64_t wrap_index(std::int64_t index, std::int64_t count);

// Index into the source of the cell that the shift moves to (x, y).
std::int64_t map_seek(const grid_shape &shape, std::int64_t x, std::int64_t y);
std::int64_t map_seek(std::int32_t x, std::int32_t y);

// Where each output row comes from, read off map_seek(0, 0): output row y is
// source row (first_row + y) mod H, starting at column `split` and wrapping
// round to column 0, so it is the run split .. W - 1 followed by 0 .. split - 1.
struct row_split {
    std::int64_t first_row;
    std::int64_t split;
};
row_split map_split(const grid_shape &shape);
row_split map_split();

// The same split in bytes, for cells `cell_size` bytes long: every output
// row is its source row's `lead_bytes` from `split_bytes` on, then the
// row's first `split_bytes`.
struct row_cut {
    std::int64_t first_row = 0;
    std::uint64_t row_bytes = 0;
    std::uint64_t split_bytes = 0;
    std::uint64_t lead_bytes = 0;
};
row_cut map_cut(const grid_shape &shape, std::uint64_t cell_size);

// The output row that source row `row` (0 .. H - 1) lands on.
std::int64_t map_output_row(const grid_shape &shape, const row_cut &cut, std::int64_t row);

// Whether blocks `block_cells` wide (a format's tiles or chunks) move whole,
// each to one place in the output and nothing to decode: when the grid's
// width and the shift along it are both multiples of the block's width.
bool block_moves_whole(const grid_shape &shape, std::int64_t block_cells);

#endif
