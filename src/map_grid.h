// Shared state, the index arithmetic and the shift kernels.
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

// Rows up to this many cells are shifted many rows at a time; wider rows
// are moved as their two runs, whose per-row cost no longer matters.
constexpr std::int64_t narrow_cells_max = 1024;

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

// Fills `rows` output rows at `to` from as many consecutive source rows at
// `from`, each cut at column `split`. Cells are moved as opaque 2-byte units,
// so it serves grids in either byte order.
void shift_block(std::uint16_t *to, const std::uint16_t *from, std::int64_t rows, std::int64_t width,
                 std::int64_t split);

// The ways shift_block can move cells: the portable blend, which runs
// everywhere, and vector kernels for x86-64 processors that have the
// instructions: byte shuffles for rows of up to shuffle_cells_max cells,
// whole-register runs for the wider narrow rows.
enum shift_kernel { kernel_portable, kernel_ssse3, kernel_avx2 };
constexpr std::int64_t shuffle_cells_max = 16;

// Whether this processor runs `kernel`; the portable one runs everywhere.
bool kernel_supported(shift_kernel kernel);

// shift_block with the kernel chosen by the caller, which must be supported.
// shift_block itself takes the fastest one supported.
void shift_block_with(shift_kernel kernel, std::uint16_t *to, const std::uint16_t *from, std::int64_t rows,
                      std::int64_t width, std::int64_t split);

// Called once a block, so that a front end can show how far a run is.
using map_progress = void (*)(std::uint64_t done_bytes, std::uint64_t total_bytes);

#endif
