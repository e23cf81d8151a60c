// The map grids: loading, the wrap-around shift and writing.
#include "map_grid.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

void shift_map()
{
    const std::int64_t width = std::int64_t{max_x} + 1;
    for (std::int32_t y = 0; y <= max_y; ++y) {
        std::uint16_t *row = map + y * width;
        for (std::int32_t x = 0; x <= max_x; ++x) {
            row[x] = map_src[map_seek(x, y)];
        }
    }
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
