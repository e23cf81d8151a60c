// The shared state, the index arithmetic and the shift kernels.
#include "map_grid.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

std::int32_t max_x = 0;
std::int32_t max_y = 0;
std::int32_t shift_x = 0;
std::int32_t shift_y = 0;

std::int64_t grid_width()
{
    return static_cast<std::int64_t>(max_x) + 1;
}

std::int64_t grid_height()
{
    return static_cast<std::int64_t>(max_y) + 1;
}

std::int64_t cell_count()
{
    return grid_width() * grid_height();
}

std::int64_t map_seek(std::int32_t x, std::int32_t y)
{
    // 64-bit sums: x + shift_x may pass INT32_MAX on the widest maps.
    const std::int64_t width = grid_width();
    const std::int64_t height = grid_height();

    std::int64_t sx = std::int64_t{x} + shift_x;
    if (sx > max_x) {
        sx -= width;
    }
    if (sx < 0) {
        sx += width;
    }
    std::int64_t sy = std::int64_t{y} + shift_y;
    if (sy > max_y) {
        sy -= height;
    }
    if (sy < 0) {
        sy += height;
    }
    return sx + sy * width;
}

row_split map_split()
{
    const std::int64_t origin = map_seek(0, 0);
    return {origin / grid_width(), origin % grid_width()};
}

namespace {

// Cells in one blend step of narrow rows: the step, its source and the
// mask stay in the first-level cache.
constexpr std::int64_t blend_cells = std::int64_t{16} * 1024;

// For narrow rows: all ones in the columns that take the row's second run,
// repeated row after row through one blend step.
std::uint16_t second_run_mask[blend_cells];
std::int64_t mask_width = 0;
std::int64_t mask_split = 0;
constexpr std::uint16_t take_second = 0xFFFF;
constexpr std::uint16_t take_first = 0;

void copy_cells(std::uint16_t *to, const std::uint16_t *from, std::int64_t cells)
{
    std::memcpy(to, from, static_cast<std::size_t>(cells) * cell_bytes);
}

void copy_row(std::uint16_t *to, const std::uint16_t *from, std::int64_t width, std::int64_t split)
{
    copy_cells(to, from + split, width - split);
    copy_cells(to + width - split, from, split);
}

void fill_mask(std::int64_t width, std::int64_t split)
{
    if (mask_width == width && mask_split == split) {
        return;
    }
    const std::int64_t first_run = width - split;
    const std::int64_t cells = blend_cells / width * width;
    for (std::int64_t j = 0; j < cells; ++j) {
        second_run_mask[j] = j % width >= first_run ? take_second : take_first;
    }
    mask_width = width;
    mask_split = split;
}

} // namespace

void shift_block(std::uint16_t *to, const std::uint16_t *from, std::int64_t rows, std::int64_t width,
                 std::int64_t split)
{
    if (rows <= 0) {
        return;
    }
    if (split == 0) {
        copy_cells(to, from, rows * width);
        return;
    }
    if (width == 2) {
        // Split at column 1: each row swaps its two cells, which is one
        // rotate of the row read as a 32-bit word, whatever the byte order.
        constexpr int cell_bits = 16;
        for (std::int64_t r = 0; r < rows; ++r) {
            std::uint32_t row = 0;
            std::memcpy(&row, from + 2 * r, sizeof row);
            row = std::rotl(row, cell_bits);
            std::memcpy(to + 2 * r, &row, sizeof row);
        }
        return;
    }
    if (width > narrow_cells_max || rows <= 2) {
        for (std::int64_t r = 0; r < rows; ++r) {
            copy_row(to + r * width, from + r * width, width, split);
        }
        return;
    }

    // Narrow rows would pay two short copies per row. Instead, the source
    // read from column `split` of each row on is right for every first run,
    // and the same read one row earlier is right for every second run: the
    // mask picks between the two, cell by cell, in one pass the compiler can
    // vectorise. The first and last rows are copied as runs, so neither read
    // leaves the source rows.
    fill_mask(width, split);
    copy_row(to, from, width, split);
    copy_row(to + (rows - 1) * width, from + (rows - 1) * width, width, split);
    const std::int64_t step = blend_cells / width * width;
    const std::int64_t end = (rows - 1) * width;
    for (std::int64_t start = width; start < end; start += step) {
        const std::int64_t cells = std::min(step, end - start);
        std::uint16_t *out = to + start;
        const std::uint16_t *first = from + start + split;
        const std::uint16_t *second = first - width;
        const std::uint16_t *mask = second_run_mask;
        for (std::int64_t j = 0; j < cells; ++j) {
            out[j] = static_cast<std::uint16_t>((first[j] & ~mask[j]) | (second[j] & mask[j]));
        }
    }
}
