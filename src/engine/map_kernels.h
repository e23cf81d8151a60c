// The shift kernels: a block of rows, each cut at a column and put back
// together with its two runs swapped.
#ifndef MAP_SHIFT_MAP_KERNELS_H
#define MAP_SHIFT_MAP_KERNELS_H

#include <cstdint>

// Rows up to this many cells are shifted many rows at a time; wider rows
// are moved as their two runs, whose per-row cost no longer matters.
constexpr std::int64_t narrow_cells_max = 1024;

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

#endif
