// The wrap-around shift: map_seek, map_split and the kernels over in-memory grids.
#include "engine/map_grid.h"
#include "engine/map_kernels.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using map_shift_test::closed_form_index;
using map_shift_test::set_shape;

using grid = std::vector<std::uint16_t>;

// Shifts `src` in memory as the engine does: each run of output rows whose
// source rows follow one another is one kernel call. Cells it fails to set
// keep a marker value.
grid shift(std::int32_t width, std::int32_t height, std::int32_t sx, std::int32_t sy, const grid &src,
           std::uint16_t unset = 0xFFFF)
{
    set_shape(width, height, sx, sy);
    grid dst(src.size(), unset);
    const row_split from = map_split();
    const std::int64_t below = height - from.first_row;
    shift_block(dst.data(), src.data() + from.first_row * width, below, width, from.split);
    shift_block(dst.data() + below * width, src.data(), from.first_row, width, from.split);
    return dst;
}

grid iota_grid(std::size_t cells)
{
    grid g(cells);
    for (std::size_t i = 0; i < cells; ++i) {
        g[i] = static_cast<std::uint16_t>(i);
    }
    return g;
}

struct shift_case {
    std::int32_t width, height, sx, sy;
    grid src, expected;
};

TEST(Shift, WorkedExamples)
{
    enum letter : std::uint16_t { a = 'a', b = 'b', c = 'c', d = 'd', e = 'e', f = 'f', g = 'g', h = 'h' };
    const shift_case cases[] = {
        {4, 2, 1, 0, {a, b, c, d, e, f, g, h}, {b, c, d, a, f, g, h, e}},
        {4, 2, -1, 0, {a, b, c, d, e, f, g, h}, {d, a, b, c, h, e, f, g}},
        {4, 2, 3, 0, {a, b, c, d, e, f, g, h}, {d, a, b, c, h, e, f, g}},
        {4, 2, -3, 0, {a, b, c, d, e, f, g, h}, {b, c, d, a, f, g, h, e}},
        {4, 2, 0, 0, {a, b, c, d, e, f, g, h}, {a, b, c, d, e, f, g, h}},
        {3, 2, 1, 1, {1, 2, 3, 4, 5, 6}, {5, 6, 4, 2, 3, 1}},
        // Whole rows move: r0 r1 r2 becomes r1 r2 r0.
        {2, 3, 0, 1, {0, 1, 10, 11, 20, 21}, {10, 11, 20, 21, 0, 1}},
        {2, 3, 0, -1, {0, 1, 10, 11, 20, 21}, {20, 21, 0, 1, 10, 11}},
        // 2 x 2 by (1, 1): both diagonals swap.
        {2, 2, 1, 1, {1, 2, 3, 4}, {4, 3, 2, 1}},
        // Values are opaque, the extremes included.
        {2, 2, 1, 0, {0, 0xFFFF, 0x0A0D, 0x1A00}, {0xFFFF, 0, 0x1A00, 0x0A0D}},
    };
    for (const shift_case &t : cases) {
        SCOPED_TRACE(testing::Message()
                     << t.width << "x" << t.height << " by (" << t.sx << ", " << t.sy << ")");
        EXPECT_EQ(shift(t.width, t.height, t.sx, t.sy, t.src, 0x7777), t.expected);
    }
}

// Every allowed shift of every small shape, against the closed form.
TEST(Shift, EveryAllowedShiftOnSmallGrids)
{
    for (std::int32_t width = 2; width <= 7; ++width) {
        for (std::int32_t height = 2; height <= 6; ++height) {
            const grid src = iota_grid(static_cast<std::size_t>(width) * height);
            for (std::int32_t sx = 1 - width; sx < width; ++sx) {
                for (std::int32_t sy = 1 - height; sy < height; ++sy) {
                    SCOPED_TRACE(testing::Message()
                                 << width << "x" << height << " by (" << sx << ", " << sy << ")");
                    const grid dst = shift(width, height, sx, sy, src);
                    set_shape(width, height, sx, sy);
                    for (std::int32_t y = 0; y < height; ++y) {
                        for (std::int32_t x = 0; x < width; ++x) {
                            const std::int64_t want = closed_form_index(width, height, sx, sy, x, y);
                            ASSERT_EQ(map_seek(x, y), want) << "at (" << x << ", " << y << ")";
                            ASSERT_EQ(dst[static_cast<std::size_t>(x + y * width)], src[want])
                                << "at (" << x << ", " << y << ")";
                        }
                    }
                }
            }
        }
    }
}

// On random shapes and contents: s and s - W agree, and shifting back restores the grid.
TEST(Shift, PropertiesOnRandomGrids)
{
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int> size(2, 300);
    std::uniform_int_distribution<int> cell(0, 0xFFFF);
    for (int round = 0; round < 60; ++round) {
        const std::int32_t width = size(rng);
        const std::int32_t height = size(rng);
        grid src(static_cast<std::size_t>(width * height));
        for (auto &v : src) {
            v = static_cast<std::uint16_t>(cell(rng));
        }
        const std::int32_t sx = std::uniform_int_distribution<std::int32_t>(1, width - 1)(rng);
        const std::int32_t sy = std::uniform_int_distribution<std::int32_t>(1, height - 1)(rng);
        SCOPED_TRACE(testing::Message() << width << "x" << height << " by (" << sx << ", " << sy << ")");

        const grid moved = shift(width, height, sx, sy, src);
        EXPECT_EQ(shift(width, height, sx - width, sy, src), moved);
        EXPECT_EQ(shift(width, height, sx, sy - height, src), moved);
        EXPECT_EQ(shift(width, height, sx - width, sy - height, src), moved);
        EXPECT_EQ(shift(width, height, -sx, -sy, moved), src);
        EXPECT_EQ(shift(width, height, 0, 0, src), src);
    }
}

// The shift pass copies runs and blends narrow rows in blocks; map_seek,
// called cell by cell, is the definition it must match. The shapes sit on
// both sides of the narrow-row limit and span several blocks.
TEST(Shift, RunCopiesMatchPerCellDefinition)
{
    struct shape {
        std::int32_t width, height;
    };
    const shape shapes[] = {
        {2, 20000}, {3, 11000}, {5, 7000}, {100, 400},  {1023, 40},
        {1024, 40}, {1025, 40}, {4000, 3}, {100000, 2}, {2, 2},
    };
    std::mt19937 rng(42);
    for (const shape &sh : shapes) {
        const std::int32_t w = sh.width;
        const std::int32_t h = sh.height;
        grid src(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        for (auto &v : src) {
            v = static_cast<std::uint16_t>(rng());
        }
        const std::int32_t any_x = std::uniform_int_distribution<std::int32_t>(1 - w, w - 1)(rng);
        const std::int32_t any_y = std::uniform_int_distribution<std::int32_t>(1 - h, h - 1)(rng);
        for (std::int32_t sx : {0, 1, -1, w - 1, 1 - w, w / 2, -w / 3, any_x}) {
            for (std::int32_t sy : {0, 1, -1, h - 1, 1 - h, h / 2, any_y}) {
                SCOPED_TRACE(testing::Message() << w << "x" << h << " by (" << sx << ", " << sy << ")");
                const grid fast = shift(w, h, sx, sy, src);
                set_shape(w, h, sx, sy);
                grid slow(src.size());
                for (std::int32_t y = 0; y < h; ++y) {
                    for (std::int32_t x = 0; x < w; ++x) {
                        slow[static_cast<std::size_t>(x) +
                             static_cast<std::size_t>(y) * static_cast<std::size_t>(w)] =
                            src[static_cast<std::size_t>(map_seek(x, y))];
                    }
                }
                ASSERT_EQ(fast, slow);
            }
        }
    }
}

// The row and column where each output row starts, read off map_seek(0, 0),
// hold for every cell: output (x, y) is source column (split + x) mod W of
// row (first_row + y) mod H.
void expect_split_agrees(std::int32_t w, std::int32_t h, std::int32_t sx, std::int32_t sy)
{
    set_shape(w, h, sx, sy);
    const row_split from = map_split();
    ASSERT_TRUE(from.first_row >= 0 && from.first_row < h && from.split >= 0 && from.split < w);
    for (std::int32_t y = 0; y < h; ++y) {
        for (std::int32_t x = 0; x < w; ++x) {
            const std::int64_t col = (from.split + x) % w;
            const std::int64_t row = (from.first_row + y) % h;
            ASSERT_EQ(map_seek(x, y), col + row * w) << "at (" << x << ", " << y << ")";
        }
    }
}

void expect_split_agrees_under_every_shift(std::int32_t w, std::int32_t h)
{
    for (std::int32_t sx = 1 - w; sx < w; ++sx) {
        for (std::int32_t sy = 1 - h; sy < h; ++sy) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << " by (" << sx << ", " << sy << ")");
            ASSERT_NO_FATAL_FAILURE(expect_split_agrees(w, h, sx, sy));
        }
    }
}

TEST(MapSplit, AgreesWithMapSeekOnEveryCell)
{
    constexpr std::int32_t widest = 7;
    constexpr std::int32_t tallest = 6;
    for (std::int32_t w = 2; w <= widest; ++w) {
        for (std::int32_t h = 2; h <= tallest; ++h) {
            ASSERT_NO_FATAL_FAILURE(expect_split_agrees_under_every_shift(w, h));
        }
    }
}

// Far corners of maps beyond 2^31 cells, with no grid behind them.
TEST(MapSeek, IndicesOfHugeMapsDoNotOverflow)
{
    constexpr std::int32_t widest = INT32_MAX;
    struct seek_case {
        std::int32_t width, height, sx, sy, x, y;
    };
    const seek_case cases[] = {
        {65536, 65536, 0, 0, 65535, 65535},
        {65536, 65536, 1, 1, 65535, 65535},
        {65536, 65536, -1, -1, 0, 0},
        {65536, 65536, 65535, -65535, 65535, 0},
        {widest, 2, widest - 1, 1, widest - 1, 1},
        {widest, 2, 1 - widest, 0, 0, 1},
        {2, widest, 1, widest - 1, 1, widest - 1},
        {widest, widest, widest - 1, widest - 1, widest - 1, widest - 1},
        {widest, widest, 1 - widest, 1 - widest, 0, 0},
    };
    for (const seek_case &t : cases) {
        SCOPED_TRACE(testing::Message()
                     << t.width << "x" << t.height << " by (" << t.sx << ", " << t.sy << ")");
        set_shape(t.width, t.height, t.sx, t.sy);
        EXPECT_GT(cell_count(), std::int64_t{INT32_MAX});
        EXPECT_EQ(map_seek(t.x, t.y), closed_form_index(t.width, t.height, t.sx, t.sy, t.x, t.y));
    }
}

// The shape handed to the engine, against the closed form: shifts of many
// turns and of either sign, which the globals never hold, and the byte cut
// and landing row of every row read off the same split.
TEST(MapSeek, HandedShapesOfAnyShiftMatchTheClosedForm)
{
    constexpr std::int64_t turns = std::int64_t{1} << 40;
    struct shape_case {
        std::int64_t width, height, sx, sy;
    };
    const shape_case cases[] = {
        {7, 5, 0, 0},
        {7, 5, 3, -2},
        {7, 5, 7 * turns + 3, -5 * turns - 2},
        {7, 5, -7 * turns - 4, 5 * turns + 3},
        {1, 1, turns, -turns},
        {3, 1, -1, 0},
    };
    for (const shape_case &t : cases) {
        SCOPED_TRACE(testing::Message()
                     << t.width << "x" << t.height << " by (" << t.sx << ", " << t.sy << ")");
        const grid_shape shape = {t.width, t.height, t.sx, t.sy};
        const std::int64_t sx = (t.sx % t.width + t.width) % t.width;
        const std::int64_t sy = (t.sy % t.height + t.height) % t.height;
        for (std::int64_t y = 0; y < t.height; ++y) {
            for (std::int64_t x = 0; x < t.width; ++x) {
                ASSERT_EQ(map_seek(shape, x, y), closed_form_index(t.width, t.height, sx, sy, x, y))
                    << "at (" << x << ", " << y << ")";
            }
        }
        constexpr std::uint64_t cell = 4;
        const row_split from = map_split(shape);
        const row_cut cut = map_cut(shape, cell);
        EXPECT_EQ(cut.first_row, from.first_row);
        EXPECT_EQ(cut.split_bytes, static_cast<std::uint64_t>(from.split) * cell);
        EXPECT_EQ(cut.split_bytes + cut.lead_bytes, static_cast<std::uint64_t>(t.width) * cell);
        for (std::int64_t y = 0; y < t.height; ++y) {
            EXPECT_EQ(map_output_row(shape, cut, (from.first_row + y) % t.height), y);
        }
    }
}

// A layout's run shifted by any unsigned count, and the column map_recentre
// moves by, are the same wrap as map_seek's.
TEST(MapSeek, RunShapesAndWrapsAgree)
{
    constexpr std::uint64_t past_signed = (std::uint64_t{1} << 63) + 5;
    EXPECT_EQ(run_shape(7, past_signed).shift_x, static_cast<std::int64_t>(past_signed % 7));
    EXPECT_EQ(run_shape(7, 3).width, 7);
    EXPECT_EQ(map_split(run_shape(7, 7 * 3 + 2)).split, 2);
    const std::int64_t wraps[][3] = {{0, 5, 0}, {7, 5, 2}, {-1, 5, 4}, {-10, 5, 0}, {-11, 5, 4}, {3, 1, 0}};
    for (const auto &w : wraps) {
        EXPECT_EQ(wrap_index(w[0], w[1]), w[2]) << w[0] << " round " << w[1];
    }
}

// A block moves whole only where the grid's width and the shift along it
// are both multiples of the block's width.
TEST(MapSeek, BlocksMoveWholeOnlyOnWholeBlocks)
{
    struct block_case {
        std::int64_t width, shift, block;
        bool whole;
    };
    const block_case cases[] = {
        {512, 256, 256, true},  {512, -256, 256, true}, {512, 0, 256, true},
        {512, 128, 256, false}, {500, 250, 250, true},  {500, 256, 256, false},
        {512, 1536, 256, true}, {7, 1, 1, true},        {512, 256, 0, false},
    };
    for (const block_case &t : cases) {
        EXPECT_EQ(block_moves_whole({t.width, 1, t.shift, 0}, t.block), t.whole)
            << t.width << " by " << t.shift << " in blocks of " << t.block;
    }
}

} // namespace
