// The shift kernels, each chosen explicitly, against the closed form and
// the portable blend: every width a shuffle or a blend handles differently,
// every split, row counts on both sides of a kernel's register-sized tail,
// grids past one blend step, and buffers that start off any alignment.
#include "engine/map_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using cells = std::vector<std::uint16_t>;

constexpr std::uint16_t unset = 0x7777;

const char *kernel_name(shift_kernel kernel)
{
    switch (kernel) {
    case kernel_portable:
        return "portable";
    case kernel_ssse3:
        return "ssse3";
    case kernel_avx2:
        return "avx2";
    }
    return "?";
}

TEST(Kernels, PortableRunsEverywhere)
{
    EXPECT_TRUE(kernel_supported(kernel_portable));
}

// Runs `kernel` on `rows` rows of `src` placed `offset` cells into a larger
// buffer, into an output `offset` cells into another; the cells around both
// must be left alone.
cells run_kernel(shift_kernel kernel, const cells &src, std::int64_t rows, std::int64_t width,
                 std::int64_t split, std::size_t in_offset, std::size_t out_offset)
{
    constexpr std::size_t guard = 64;
    const std::size_t count = src.size();
    cells in(in_offset + count + guard, unset);
    std::copy(src.begin(), src.end(), in.begin() + static_cast<std::ptrdiff_t>(in_offset));
    cells out(out_offset + count + guard, unset);
    shift_block_with(kernel, out.data() + out_offset, in.data() + in_offset, rows, width, split);
    for (std::size_t i = 0; i < out_offset; ++i) {
        EXPECT_EQ(out[i], unset) << "written before the output at " << i;
    }
    for (std::size_t i = out_offset + count; i < out.size(); ++i) {
        EXPECT_EQ(out[i], unset) << "written past the output at " << i - out_offset - count;
    }
    return {out.begin() + static_cast<std::ptrdiff_t>(out_offset),
            out.begin() + static_cast<std::ptrdiff_t>(out_offset + count)};
}

TEST(Kernels, EverySupportedKernelMatchesTheClosedFormAndThePortableBlend)
{
    std::vector<shift_kernel> kernels;
    for (shift_kernel k : {kernel_portable, kernel_ssse3, kernel_avx2}) {
        if (kernel_supported(k)) {
            kernels.push_back(k);
        }
    }
    std::mt19937 rng(7);
    // In cells: 2, 6, 10 and 14 bytes off the vector boundaries.
    const std::size_t offsets[][2] = {{0, 0}, {1, 0}, {0, 3}, {5, 7}};
    for (std::int64_t width = 2; width <= 70; ++width) {
        for (std::int64_t rows : {1, 2, 3, 5, 17, 200}) {
            cells src(static_cast<std::size_t>(rows * width));
            for (auto &c : src) {
                c = static_cast<std::uint16_t>(rng());
            }
            for (std::int64_t split = 0; split < width; ++split) {
                cells expected(src.size());
                for (std::int64_t r = 0; r < rows; ++r) {
                    for (std::int64_t x = 0; x < width; ++x) {
                        expected[static_cast<std::size_t>(r * width + x)] =
                            src[static_cast<std::size_t>(r * width + (x + split) % width)];
                    }
                }
                const cells blend = run_kernel(kernel_portable, src, rows, width, split, 0, 0);
                ASSERT_EQ(blend, expected) << width << " cells, " << rows << " rows, split " << split;
                for (shift_kernel k : kernels) {
                    for (const auto &off : offsets) {
                        SCOPED_TRACE(testing::Message() << kernel_name(k) << ", " << width << " cells, "
                                                        << rows << " rows, split " << split << ", offsets "
                                                        << off[0] << " and " << off[1]);
                        ASSERT_EQ(run_kernel(k, src, rows, width, split, off[0], off[1]), blend);
                    }
                }
            }
        }
    }
}

// Past one blend step of narrow rows (16,384 cells), where a step of cells
// rather than of whole rows would put the mask's columns off: every kernel,
// the portable one too, against the closed form, cut next to either end and
// in the middle.
TEST(Kernels, EveryKernelMatchesTheClosedFormPastOneBlendStep)
{
    struct shape {
        std::int64_t width;
        std::int64_t rows;
    };
    const shape shapes[] = {{3, 11000}, {100, 400}, {1000, 40}};
    std::mt19937 rng(11);
    for (const shape &s : shapes) {
        cells src(static_cast<std::size_t>(s.rows * s.width));
        for (auto &c : src) {
            c = static_cast<std::uint16_t>(rng());
        }
        for (std::int64_t split : {std::int64_t{1}, s.width / 2, s.width - 1}) {
            cells expected(src.size());
            for (std::int64_t r = 0; r < s.rows; ++r) {
                for (std::int64_t x = 0; x < s.width; ++x) {
                    expected[static_cast<std::size_t>(r * s.width + x)] =
                        src[static_cast<std::size_t>(r * s.width + (x + split) % s.width)];
                }
            }
            for (shift_kernel k : {kernel_portable, kernel_ssse3, kernel_avx2}) {
                if (!kernel_supported(k)) {
                    continue;
                }
                const cells out = run_kernel(k, src, s.rows, s.width, split, 5, 7);
                // The first cell wrong, not all 40,000 cells of the grid.
                const auto wrong =
                    std::mismatch(out.begin(), out.end(), expected.begin()).first - out.begin();
                EXPECT_EQ(wrong, static_cast<std::ptrdiff_t>(out.size()))
                    << kernel_name(k) << ", " << s.width << " x " << s.rows << " cells, split " << split
                    << ": wrong from row " << wrong / s.width << ", column " << wrong % s.width;
            }
        }
    }
}

} // namespace
