// The map grids: loading, the wrap-around shift and writing.
#include "map_grid.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

std::int32_t max_x = 0;
std::int32_t max_y = 0;
std::int32_t shift_x = 0;
std::int32_t shift_y = 0;

std::FILE *in = nullptr;
std::FILE *out = nullptr;

std::uint16_t *map_src = nullptr;
std::uint16_t *map = nullptr;

namespace {

static_assert(std::endian::native == std::endian::big || std::endian::native == std::endian::little,
              "cells are converted between big-endian and the native order");

constexpr std::size_t cell_bytes = sizeof(std::uint16_t);
constexpr int byte_bits = 8;

// Cells moved per read or write call: large enough to make the calls cheap,
// small enough to stay in cache while the bytes are swapped.
constexpr std::size_t chunk_cells = std::size_t{64} * 1024;

// Converts between the file's big-endian order and the native one; the same
// swap works in both directions.
void swap_to_from_file_order(std::uint16_t *dst, const std::uint16_t *src, std::size_t count)
{
    if constexpr (std::endian::native == std::endian::little) {
        for (std::size_t i = 0; i < count; ++i) {
            dst[i] = static_cast<std::uint16_t>(src[i] << byte_bits | src[i] >> byte_bits);
        }
    }
    else if (dst != src) {
        for (std::size_t i = 0; i < count; ++i) {
            dst[i] = src[i];
        }
    }
}

// A zero-filled block of `cells` cells, or null when it cannot be had.
std::uint16_t *alloc_grid(std::int64_t cells)
{
    if (cells <= 0 || static_cast<std::uint64_t>(cells) > SIZE_MAX / cell_bytes) {
        return nullptr;
    }
    const std::size_t bytes = static_cast<std::size_t>(cells) * cell_bytes;
    // Anonymous pages come zero-filled, and a failed request just returns
    // MAP_FAILED where malloc-style allocators may abort on absurd sizes.
    void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    // Faulting in fresh pages costs as much as copying the cells; huge pages
    // take a fraction of the faults. Only a hint: a refusal changes nothing.
    madvise(block, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<std::uint16_t *>(block);
}

// W and H, always from the largest indices, in 64 bits.
std::int64_t grid_width()
{
    return static_cast<std::int64_t>(max_x) + 1;
}

std::int64_t grid_height()
{
    return static_cast<std::int64_t>(max_y) + 1;
}

} // namespace

std::int64_t cell_count()
{
    return grid_width() * grid_height();
}

int init()
{
    const std::int64_t cells = cell_count();

    map = alloc_grid(cells);
    if (map == nullptr) {
        std::fprintf(stderr, "Error! Not enough memory!\n");
        return 1;
    }
    map_src = alloc_grid(cells);
    if (map_src == nullptr) {
        std::fprintf(stderr, "Error! Not enough memory!\n");
        return 1;
    }

    const auto total = static_cast<std::size_t>(cells);
    for (std::size_t done = 0; done < total;) {
        const std::size_t want = std::min(total - done, chunk_cells);
        std::uint16_t *chunk = map_src + done;
        // Whole cells only: an odd trailing byte is as short as a missing cell.
        if (std::fread(chunk, cell_bytes, want, in) != want) {
            std::fprintf(stderr, "Error! Ran out of data in the input file! File is NOT %dx%d!\n", max_x + 1,
                         max_y + 1);
            return 1;
        }
        swap_to_from_file_order(chunk, chunk, want);
        done += want;
    }
    return 0;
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

namespace {

// Cells in one block of narrow rows: a block and its source stay in cache.
constexpr std::int64_t block_cells = std::int64_t{16} * 1024;

// Rows up to this many cells are blended a block at a time; wider rows are
// copied as their two runs, whose per-row cost no longer matters.
constexpr std::int64_t narrow_cells_max = 1024;

// For narrow rows: all ones in the columns that take the row's second run,
// repeated row after row through one block.
std::uint16_t second_run_mask[block_cells];
constexpr std::uint16_t take_second = 0xFFFF;
constexpr std::uint16_t take_first = 0;

void copy_cells(std::uint16_t *to, const std::uint16_t *from, std::int64_t cells)
{
    std::memcpy(to, from, static_cast<std::size_t>(cells) * cell_bytes);
}

const std::uint16_t *source(std::int64_t x, std::int64_t y)
{
    return map_src + map_seek(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
}

// Row y as its two runs: the first from map_seek(0, y) to the end of the
// source row, the second from the start of the source row.
void copy_row(std::int64_t y, std::int64_t first_run, std::int64_t second_run)
{
    std::uint16_t *row = map + y * grid_width();
    copy_cells(row, source(0, y), first_run);
    copy_cells(row + first_run, source(first_run, y), second_run);
}

// Fills rows [y0, y1) of map, whose source rows follow one another without
// wrapping round the bottom edge. Rows go from last to first: the load has
// just left the end of map_src in cache, and the write pass starts from the
// beginning of map.
void shift_rows(std::int64_t y0, std::int64_t y1)
{
    if (y1 <= y0) {
        return;
    }
    const std::int64_t width = grid_width();
    const std::int64_t first_run = width - map_seek(0, 0) % width;
    const std::int64_t second_run = width - first_run;

    if (second_run == 0) {
        copy_cells(map + y0 * width, source(0, y0), (y1 - y0) * width);
        return;
    }
    if (width > narrow_cells_max) {
        for (std::int64_t y = y1 - 1; y >= y0; --y) {
            copy_row(y, first_run, second_run);
        }
        return;
    }

    // Narrow rows would pay two short copies per row. Instead, within a
    // block, the source read from map_seek(0, y) on is right for every
    // first run, and the same read one row earlier is right for every
    // second run: the mask picks between the two, cell by cell, in one
    // pass the compiler can vectorise. The block's first and last rows are
    // copied as runs, so neither read leaves map_src.
    const std::int64_t rows_per_block = block_cells / width;
    for (std::int64_t j = 0; j < rows_per_block * width; ++j) {
        second_run_mask[j] = j % width >= first_run ? take_second : take_first;
    }
    for (std::int64_t end = y1; end > y0; end -= rows_per_block) {
        const std::int64_t rows = std::min(rows_per_block, end - y0);
        const std::int64_t y = end - rows;
        copy_row(y, first_run, second_run);
        if (rows > 1) {
            copy_row(y + rows - 1, first_run, second_run);
        }
        if (rows > 2) {
            std::uint16_t *to = map + (y + 1) * width;
            const std::uint16_t *first = source(0, y + 1);
            const std::uint16_t *second = first - width;
            const std::uint16_t *mask = second_run_mask;
            for (std::int64_t j = 0; j < (rows - 2) * width; ++j) {
                to[j] = static_cast<std::uint16_t>((first[j] & ~mask[j]) | (second[j] & mask[j]));
            }
        }
    }
}

} // namespace

void shift_map()
{
    // Rows whose source lies at or below them, and those whose source has
    // wrapped round to the top; last rows first, as in shift_rows.
    const std::int64_t height = grid_height();
    const std::int64_t wrap_row = height - map_seek(0, 0) / grid_width();
    shift_rows(wrap_row, height);
    shift_rows(0, wrap_row);
}

int write_map()
{
    static std::uint16_t buffer[chunk_cells];

    const auto total = static_cast<std::size_t>(cell_count());
    for (std::size_t done = 0; done < total;) {
        const std::size_t count = std::min(total - done, chunk_cells);
        swap_to_from_file_order(buffer, map + done, count);
        if (std::fwrite(buffer, cell_bytes, count, out) != count) {
            return 1;
        }
        done += count;
    }
    return std::fflush(out) == 0 ? 0 : 1;
}
