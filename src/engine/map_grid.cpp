// The shared state and the index arithmetic.
#include "engine/map_grid.h"

#include <cstdint>

// Maps output cells back to source cells. The globals are packed into a grid_shape by grid_now,
// map_seek turns a shape and a cell into a source index, and map_split and map_cut derive the cut
// of every row from cell (0, 0) alone.
std::int32_t max_x = 0;
std::int32_t max_y = 0;
std::int32_t shift_x = 0;
std::int32_t shift_y = 0;

std::int64_t grid_width()
{
    // Widened before the addition, since INT32_MAX + 1 would overflow in 32 bits.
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

grid_shape grid_now()
{
    return {grid_width(), grid_height(), shift_x, shift_y};
}

grid_shape run_shape(std::uint64_t cells, std::uint64_t shift)
{
    // Reduced unsigned: a shift past INT64_MAX is still a number of turns.
    return {static_cast<std::int64_t>(cells), 1, static_cast<std::int64_t>(shift % cells), 0};
}

std::int64_t wrap_index(std::int64_t index, std::int64_t count)
{
    // The remainder takes the sign of index: -1 % 5 is -1, which becomes 4. A count of 0 would
    // divide by zero.
    const std::int64_t rest = index % count;
    return rest < 0 ? rest + count : rest;
}

std::int64_t map_seek(const grid_shape &shape, std::int64_t x, std::int64_t y)
{
    // Each shift reduced first, so that the sums stay far inside 64 bits.
    const std::int64_t sx = wrap_index(x + wrap_index(shape.shift_x, shape.width), shape.width);
    const std::int64_t sy = wrap_index(y + wrap_index(shape.shift_y, shape.height), shape.height);
    return sx + sy * shape.width;
}

std::int64_t map_seek(std::int32_t x, std::int32_t y)
{
    return map_seek(grid_now(), x, y);
}

row_split map_split(const grid_shape &shape)
{
    // For a 5 x 3 grid shifted by (-1, 1), the origin is 4 + 1 * 5 = 9, giving first_row 1 and
    // split 4.
    const std::int64_t origin = map_seek(shape, 0, 0);
    return {origin / shape.width, origin % shape.width};
}

row_split map_split()
{
    return map_split(grid_now());
}

row_cut map_cut(const grid_shape &shape, std::uint64_t cell_size)
{
    const row_split from = map_split(shape);
    row_cut cut;
    cut.first_row = from.first_row;
    cut.row_bytes = static_cast<std::uint64_t>(shape.width) * cell_size;
    cut.split_bytes = static_cast<std::uint64_t>(from.split) * cell_size;
    // With split 0 the lead is the whole row and the second piece is empty.
    cut.lead_bytes = cut.row_bytes - cut.split_bytes;
    return cut;
}

// Inverse of (first_row + y) mod H: with H 3 and first_row 1, source row 0 lands on 2.
std::int64_t map_output_row(const grid_shape &shape, const row_cut &cut, std::int64_t row)
{
    // The row is within the grid: one step round, not a division.
    return row < cut.first_row ? row + shape.height - cut.first_row : row - cut.first_row;
}

bool block_moves_whole(const grid_shape &shape, std::int64_t block_cells)
{
    // The test for a positive block comes first because it guards both remainders.
    return block_cells > 0 && shape.width % block_cells == 0 &&
           wrap_index(shape.shift_x, shape.width) % block_cells == 0;
}
