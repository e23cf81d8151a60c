// The shared state and the index arithmetic.
#include "map_grid.h"

#include <cstdint>

// Turns the shared extents and shifts into 64-bit sizes and source indices, computed afresh on
// each call, so all four must be set first.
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

    // One correction is enough while x is within 0 .. max_x and the shift within its range: the
    // sum is less than one width outside.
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
    // With W = 4, H = 3 and shifts 1 and 2, the origin is 9: row 2, column 1.
    const std::int64_t origin = map_seek(0, 0);
    return {origin / grid_width(), origin % grid_width()};
}
