// The shift kernels: rows cut at a column and put back together, the two
// runs swapped, by the portable blend or by x86-64 vector instructions.
#include "engine/map_kernels.h"

#include "engine/map_grid.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The vector kernels are compiled for x86-64 alone, each function for its
// own instructions, so the tool still runs on any x86-64 processor.
#if defined(__x86_64__)
#define MAP_SHIFT_X86 1
#include <immintrin.h>
#else
#define MAP_SHIFT_X86 0
#endif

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

void copy_rows(std::uint16_t *to, const std::uint16_t *from, std::int64_t rows, std::int64_t width,
               std::int64_t split)
{
    for (std::int64_t r = 0; r < rows; ++r) {
        copy_row(to + r * width, from + r * width, width, split);
    }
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

// Runs on any processor.
void shift_portable(std::uint16_t *to, const std::uint16_t *from, std::int64_t rows, std::int64_t width,
                    std::int64_t split)
{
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
        copy_rows(to, from, rows, width, split);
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

#if MAP_SHIFT_X86

// The vector kernels load and store whole registers that may reach past the
// rows they are working on: the bytes stored there are rewritten by the next
// step. So each stops a register short of the block's end and returns the
// rows it has done, leaving the last few to copy_rows.

constexpr int lane_bytes = 16;
constexpr int lane_index = lane_bytes - 1;
constexpr int register_bytes = 2 * lane_bytes;
// In a shuffle mask: the output byte is zero.
constexpr std::uint8_t shuffle_zero = 0x80;

// For each output byte of a chunk of `chunk_rows` rows, the byte of the
// chunk it comes from; bytes past the chunk take shuffle_zero.
void rotate_pattern(std::uint8_t *pattern, int pattern_bytes, int chunk_rows, std::int64_t width,
                    std::int64_t split)
{
    const auto row_bytes = static_cast<int>(width * 2);
    for (int b = 0; b < pattern_bytes; ++b) {
        if (b >= chunk_rows * row_bytes) {
            pattern[b] = shuffle_zero;
            continue;
        }
        const int row = b / row_bytes;
        const int cell = b % row_bytes / 2;
        const auto source_cell = static_cast<int>((cell + split) % width);
        pattern[b] = static_cast<std::uint8_t>(row * row_bytes + source_cell * 2 + b % 2);
    }
}

__attribute__((target("ssse3"))) __m128i load_lane(const void *at)
{
    return _mm_loadu_si128(static_cast<const __m128i *>(at));
}

__attribute__((target("ssse3"))) void store_lane(void *at, __m128i bytes)
{
    _mm_storeu_si128(static_cast<__m128i *>(at), bytes);
}

__attribute__((target("avx2"))) __m256i load_register(const void *at)
{
    return _mm256_loadu_si256(static_cast<const __m256i *>(at));
}

__attribute__((target("avx2"))) void store_register(void *at, __m256i bytes)
{
    _mm256_storeu_si256(static_cast<__m256i *>(at), bytes);
}

// Rows of up to 16 cells, rotated by a byte shuffle with masks that serve
// every step. Rows of up to 8 cells: as many as fit in one 16-byte register
// a step. Rows of 9 to 16: one row a step, in two registers, each output
// half drawn from both source halves.
__attribute__((target("ssse3"))) std::int64_t shuffle_ssse3(char *out, const char *in, std::int64_t rows,
                                                            std::int64_t width, std::int64_t split)
{
    const std::int64_t row_bytes = width * 2;
    const std::int64_t total = rows * row_bytes;
    std::int64_t done = 0;
    if (row_bytes <= lane_bytes) {
        const auto chunk_rows = static_cast<int>(lane_bytes / row_bytes);
        const std::int64_t chunk = chunk_rows * row_bytes;
        std::uint8_t pattern[lane_bytes];
        rotate_pattern(pattern, lane_bytes, chunk_rows, width, split);
        const __m128i mask = load_lane(pattern);
        for (; done + lane_bytes <= total; done += chunk) {
            store_lane(out + done, _mm_shuffle_epi8(load_lane(in + done), mask));
        }
        return done / row_bytes;
    }
    std::uint8_t pattern[register_bytes];
    rotate_pattern(pattern, register_bytes, 1, width, split);
    // masks[h][s]: output half h from source half s.
    std::uint8_t masks[2][2][lane_bytes];
    for (int b = 0; b < register_bytes; ++b) {
        const std::uint8_t p = pattern[b];
        const bool used = p != shuffle_zero;
        masks[b / lane_bytes][0][b % lane_bytes] = used && p < lane_bytes ? p : shuffle_zero;
        masks[b / lane_bytes][1][b % lane_bytes] = used && p >= lane_bytes ? p & lane_index : shuffle_zero;
    }
    const __m128i low_from_low = load_lane(masks[0][0]);
    const __m128i low_from_high = load_lane(masks[0][1]);
    const __m128i high_from_low = load_lane(masks[1][0]);
    const __m128i high_from_high = load_lane(masks[1][1]);
    for (; done + register_bytes <= total; done += row_bytes) {
        const __m128i low = load_lane(in + done);
        const __m128i high = load_lane(in + done + lane_bytes);
        store_lane(out + done,
                   _mm_or_si128(_mm_shuffle_epi8(low, low_from_low), _mm_shuffle_epi8(high, low_from_high)));
        store_lane(out + done + lane_bytes, _mm_or_si128(_mm_shuffle_epi8(low, high_from_low),
                                                         _mm_shuffle_epi8(high, high_from_high)));
    }
    return done / row_bytes;
}

// Rows of up to 16 cells, as many as fit in one 32-byte register a step.
// The shuffle stays within each 16-byte half: where bytes cross halves,
// each source half is loaded into both halves and shuffled on its own.
__attribute__((target("avx2"))) std::int64_t shuffle_avx2(char *out, const char *in, std::int64_t rows,
                                                          std::int64_t width, std::int64_t split)
{
    const std::int64_t row_bytes = width * 2;
    const std::int64_t total = rows * row_bytes;
    const auto chunk_rows = static_cast<int>(register_bytes / row_bytes);
    const std::int64_t chunk = chunk_rows * row_bytes;

    std::uint8_t pattern[register_bytes];
    rotate_pattern(pattern, register_bytes, chunk_rows, width, split);
    std::uint8_t in_place[register_bytes];
    std::uint8_t from_low[register_bytes];
    std::uint8_t from_high[register_bytes];
    bool crosses = false;
    for (int b = 0; b < register_bytes; ++b) {
        const std::uint8_t p = pattern[b];
        const bool used = p != shuffle_zero;
        const bool same_half = p / lane_bytes == b / lane_bytes;
        in_place[b] = used && same_half ? p & lane_index : shuffle_zero;
        from_low[b] = used && p < lane_bytes ? p : shuffle_zero;
        from_high[b] = used && p >= lane_bytes ? p & lane_index : shuffle_zero;
        crosses = crosses || (used && !same_half);
    }

    std::int64_t done = 0;
    if (crosses) {
        const __m256i low_mask = load_register(from_low);
        const __m256i high_mask = load_register(from_high);
        for (; done + register_bytes <= total; done += chunk) {
            const __m256i low = _mm256_broadcastsi128_si256(load_lane(in + done));
            const __m256i high = _mm256_broadcastsi128_si256(load_lane(in + done + lane_bytes));
            store_register(out + done, _mm256_or_si256(_mm256_shuffle_epi8(low, low_mask),
                                                       _mm256_shuffle_epi8(high, high_mask)));
        }
    }
    else {
        const __m256i mask = load_register(in_place);
        for (; done + register_bytes <= total; done += chunk) {
            store_register(out + done, _mm256_shuffle_epi8(load_register(in + done), mask));
        }
    }
    return done / row_bytes;
}

// One register's bytes from `from` to `to`.
__attribute__((target("ssse3"))) void move_lane(char *to, const char *from)
{
    store_lane(to, load_lane(from));
}

__attribute__((target("avx2"))) void move_register(char *to, const char *from)
{
    store_register(to, load_register(from));
}

// Rows wider than a register: each run is moved in whole registers of
// `step` bytes, the last of which runs over into the next run or row.
// Inlined into each caller below, so that its loads and stores take that
// caller's instructions.
template <void (*move)(char *, const char *), std::int64_t step>
__attribute__((always_inline)) inline std::int64_t move_runs(char *out, const char *in, std::int64_t rows,
                                                             std::int64_t width, std::int64_t split)
{
    const std::int64_t row_bytes = width * 2;
    const std::int64_t first_run = (width - split) * 2;
    const std::int64_t second_run = split * 2;
    std::int64_t r = 0;
    for (; (r + 1) * row_bytes + step <= rows * row_bytes; ++r) {
        const char *row = in + r * row_bytes;
        char *out_row = out + r * row_bytes;
        for (std::int64_t b = 0; b < first_run; b += step) {
            move(out_row + b, row + second_run + b);
        }
        for (std::int64_t b = 0; b < second_run; b += step) {
            move(out_row + first_run + b, row + b);
        }
    }
    return r;
}

__attribute__((target("ssse3"))) std::int64_t runs_ssse3(char *out, const char *in, std::int64_t rows,
                                                         std::int64_t width, std::int64_t split)
{
    return move_runs<move_lane, lane_bytes>(out, in, rows, width, split);
}

__attribute__((target("avx2"))) std::int64_t runs_avx2(char *out, const char *in, std::int64_t rows,
                                                       std::int64_t width, std::int64_t split)
{
    return move_runs<move_register, register_bytes>(out, in, rows, width, split);
}

// The rows done by `kernel`, which is one of the vector kernels.
std::int64_t shift_vector(shift_kernel kernel, std::uint16_t *to, const std::uint16_t *from,
                          std::int64_t rows, std::int64_t width, std::int64_t split)
{
    auto *out = reinterpret_cast<char *>(to);
    const auto *in = reinterpret_cast<const char *>(from);
    const bool shuffle = width <= shuffle_cells_max;
    if (kernel == kernel_avx2) {
        return shuffle ? shuffle_avx2(out, in, rows, width, split) : runs_avx2(out, in, rows, width, split);
    }
    return shuffle ? shuffle_ssse3(out, in, rows, width, split) : runs_ssse3(out, in, rows, width, split);
}

#endif

} // namespace

bool kernel_supported(shift_kernel kernel)
{
    if (kernel == kernel_portable) {
        return true;
    }
#if MAP_SHIFT_X86
    if (kernel == kernel_ssse3) {
        return __builtin_cpu_supports("ssse3");
    }
    if (kernel == kernel_avx2) {
        return __builtin_cpu_supports("avx2");
    }
#endif
    return false;
}

void shift_block_with(shift_kernel kernel, std::uint16_t *to, const std::uint16_t *from, std::int64_t rows,
                      std::int64_t width, std::int64_t split)
{
    if (rows <= 0) {
        return;
    }
    if (split == 0) {
        copy_cells(to, from, rows * width);
        return;
    }
#if MAP_SHIFT_X86
    if (kernel != kernel_portable && width <= narrow_cells_max) {
        const std::int64_t done = shift_vector(kernel, to, from, rows, width, split);
        copy_rows(to + done * width, from + done * width, rows - done, width, split);
        return;
    }
#else
    static_cast<void>(kernel);
#endif
    shift_portable(to, from, rows, width, split);
}

namespace {

// Chosen on the first call, without the lock a local static would take,
// which would pull in the C++ run-time library; the tool runs one thread.
shift_kernel best_kernel = kernel_portable;
bool best_kernel_chosen = false;

} // namespace

void shift_block(std::uint16_t *to, const std::uint16_t *from, std::int64_t rows, std::int64_t width,
                 std::int64_t split)
{
    if (!best_kernel_chosen) {
        // Each faster than the one before it.
        for (shift_kernel kernel : {kernel_ssse3, kernel_avx2}) {
            if (kernel_supported(kernel)) {
                best_kernel = kernel;
            }
        }
        best_kernel_chosen = true;
    }
    shift_block_with(best_kernel, to, from, rows, width, split);
}
