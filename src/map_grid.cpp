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

// Cells moved per read or write call: large enough to make the calls cheap,
// small enough to stay in cache while the bytes are swapped.
constexpr std::size_t chunk_cells = std::size_t{64} * 1024;

// Converts between the file's big-endian order and the native one; the same
// swap works in both directions.
void swap_to_from_file_order(std::uint16_t *dst, const std::uint16_t *src, std::size_t count)
{
    if constexpr (std::endian::native == std::endian::little) {
        for (std::size_t i = 0; i < count; ++i) {
            dst[i] = static_cast<std::uint16_t>(src[i] << 8 | src[i] >> 8);
        }
    } else if (dst != src) {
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

} // namespace

std::int64_t cell_count()
{
    return (std::int64_t{max_x} + 1) * (std::int64_t{max_y} + 1);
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
        const std::size_t want = total - done < chunk_cells ? total - done : chunk_cells;
        std::uint16_t *chunk = map_src + done;
        // Whole cells only: an odd trailing byte is as short as a missing cell.
        if (std::fread(chunk, cell_bytes, want, in) != want) {
            std::fprintf(stderr, "Error! Ran out of data in the input file! File is NOT %dx%d!\n",
                         max_x + 1, max_y + 1);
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
    const std::int64_t width = std::int64_t{max_x} + 1;
    const std::int64_t height = std::int64_t{max_y} + 1;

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

// Rows copied between two row-fix passes: small enough that the rows just
// copied are still in cache when their wrapped cells are put right.
constexpr std::int64_t block_cells = 16 * 1024;

// Below this many wrapped cells per row, one long copy followed by a fix of
// the wrapped cells beats two copies per row.
constexpr std::int64_t fix_cells_max = 64;

// Fills rows [y0, y1) of map, whose source rows follow each other without
// wrapping round the bottom edge. Each row is two runs of its source row:
// from map_seek(0, y) to the row's end, then from the row's start.
//
// The rows go from last to first: the load has just left the end of
// map_src in cache, and the write pass starts from the beginning of map.
void shift_rows(std::int64_t y0, std::int64_t y1)
{
    const std::int64_t width = std::int64_t{max_x} + 1;
    const std::int64_t first_run = width - map_seek(0, 0) % width;
    const std::int64_t second_run = width - first_run;
    const auto seek = [](std::int64_t x, std::int64_t y) {
        return map_src + map_seek(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
    };
    const auto copy = [](std::uint16_t *to, const std::uint16_t *from, std::int64_t cells) {
        std::memcpy(to, from, static_cast<std::size_t>(cells) * cell_bytes);
    };

    if (std::min(first_run, second_run) >= fix_cells_max) {
        for (std::int64_t y = y1 - 1; y >= y0; --y) {
            copy(map + y * width + first_run, seek(first_run, y), second_run);
            copy(map + y * width, seek(0, y), first_run);
        }
        return;
    }

    // Short runs: a block of rows as one flat copy, read from the start of
    // the longer run, which takes every row's shorter run from one source
    // row off; those few cells are then copied again from the right row.
    const bool fix_second = second_run <= first_run;
    const std::int64_t fix = fix_second ? second_run : first_run;
    const std::int64_t fix_x = fix_second ? first_run : 0;
    const std::int64_t long_x = fix_second ? 0 : first_run;
    const std::int64_t rows_per_block = std::max<std::int64_t>(1, block_cells / width);

    for (std::int64_t end = y1; end > y0; end -= rows_per_block) {
        const std::int64_t rows = std::min(rows_per_block, end - y0);
        const std::int64_t y = end - rows;
        copy(map + y * width + long_x, seek(long_x, y), rows * width - fix);

        // Column by column: on narrow maps a plain strided loop per column
        // costs far less than a short copy per row.
        std::uint16_t *to = map + y * width + fix_x;
        const std::uint16_t *from = seek(fix_x, y);
        for (std::int64_t i = 0; i < fix; ++i) {
            for (std::int64_t r = 0; r < rows * width; r += width) {
                to[r + i] = from[r + i];
            }
        }
    }
}

} // namespace

void shift_map()
{
    // Rows whose source lies at or below them, and those whose source has
    // wrapped round to the top; last rows first, as in shift_rows.
    const std::int64_t height = std::int64_t{max_y} + 1;
    const std::int64_t wrap_row = height - map_seek(0, 0) / (std::int64_t{max_x} + 1);
    shift_rows(wrap_row, height);
    shift_rows(0, wrap_row);
}

int write_map()
{
    static std::uint16_t buffer[chunk_cells];

    const auto total = static_cast<std::size_t>(cell_count());
    for (std::size_t done = 0; done < total;) {
        const std::size_t count = total - done < chunk_cells ? total - done : chunk_cells;
        swap_to_from_file_order(buffer, map + done, count);
        if (std::fwrite(buffer, cell_bytes, count, out) != count) {
            return 1;
        }
        done += count;
    }
    return std::fflush(out) == 0 ? 0 : 1;
}
