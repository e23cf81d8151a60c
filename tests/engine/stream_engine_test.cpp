// The streaming engine and the output file on their own. The engine takes
// its output and its block size as parameters, so it writes straight into a
// test's file or pipe, and blocks of a cell or two reach every way a row can
// fall across blocks on maps of a few cells.
#include "engine/map_grid.h"
#include "engine/map_kernels.h"
#include "output/map_output.h"
#include "io/map_names.h"
#include "engine/map_stream.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using map_shift_test::closed_form_index;
using map_shift_test::random_bytes;
using map_shift_test::read_file;
using map_shift_test::set_shape;
using map_shift_test::write_file;

// Output cell (x, y) is input cell ((x + shift_x) mod W, (y + shift_y) mod H),
// its two bytes as they are stored: the definition, cell by cell, for the
// shape now set.
std::string expected_output(const std::string &input)
{
    const std::int64_t width = std::int64_t{max_x} + 1;
    const std::int64_t height = std::int64_t{max_y} + 1;
    std::string out(static_cast<std::size_t>(width * height) * cell_bytes, '\0');
    char *to = out.data();
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            const auto from =
                static_cast<std::size_t>(closed_form_index(width, height, shift_x, shift_y, x, y)) *
                cell_bytes;
            std::memcpy(to, input.data() + from, cell_bytes);
            to += cell_bytes;
        }
    }
    return out;
}

std::vector<std::string> names_in(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// How many descriptors the process has open.
std::size_t open_descriptors()
{
    const fs::directory_iterator entries("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(fs::begin(entries), fs::end(entries)));
}

// Where two outputs first differ, for a readable failure on large maps.
std::string first_difference(const std::string &got, const std::string &want)
{
    if (got.size() != want.size()) {
        return std::to_string(got.size()) + " bytes written, " + std::to_string(want.size()) + " expected";
    }
    const auto at = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
    return "first wrong byte at offset " + std::to_string(at) + ", in output cell " +
           std::to_string(at / static_cast<std::ptrdiff_t>(cell_bytes));
}

// Where the engine reads from and writes to: a file, or a pipe that a
// thread of the test feeds or drains. A pipe into a pipe is held, in a
// temporary in $TMPDIR or, where $TMPDIR is missing, in memory.
struct engine_route {
    const char *name;
    bool in_pipe, out_pipe;
    bool tmpdir_missing;
};

constexpr engine_route every_route[] = {
    {"file to file", false, false, false},
    {"pipe to file", true, false, false},
    {"file to pipe", false, true, false},
    {"pipe to pipe, held in $TMPDIR", true, true, false},
    {"pipe to pipe, held in memory", true, true, true},
};

class StreamEngine : public map_shift_test::ScratchDir {
  protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        fs::create_directory(dir / "tmp");
        setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        // A feeding thread whose reader has gone must see EPIPE, not die.
        signal(SIGPIPE, SIG_IGN);
    }

    void TearDown() override
    {
        unsetenv("TMPDIR");
        ScratchDir::TearDown();
    }

    // Runs the engine on `input` along `r`, straight into a file or a pipe;
    // the output's bytes go to `got`.
    map_result shift_along(const engine_route &r, const std::string &input, std::size_t block_bytes,
                           std::string &got, map_progress progress = nullptr, bool keep_tail = false) const
    {
        const std::size_t open_before = open_descriptors();
        int in_fd = -1;
        int in_pipe[2] = {-1, -1};
        std::thread feeder;
        if (r.in_pipe) {
            EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
            in_fd = in_pipe[0];
            feeder = std::thread([&input, fd = in_pipe[1]] {
                std::size_t done = 0;
                while (done < input.size()) {
                    const ssize_t n = write(fd, input.data() + done, input.size() - done);
                    if (n <= 0) {
                        break;
                    }
                    done += static_cast<std::size_t>(n);
                }
                close(fd);
            });
        }
        else {
            write_file(dir / "in", input);
            in_fd = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
        }
        EXPECT_GE(in_fd, 0);

        int out_fd = -1;
        int out_pipe[2] = {-1, -1};
        std::thread drainer;
        std::string drained;
        if (r.out_pipe) {
            EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
            out_fd = out_pipe[1];
            drainer = std::thread([&drained, fd = out_pipe[0]] {
                char buffer[65536];
                ssize_t n = 0;
                while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                    drained.append(buffer, static_cast<std::size_t>(n));
                }
            });
        }
        else {
            out_fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        EXPECT_GE(out_fd, 0);
        stream_settings settings;
        settings.block_bytes = block_bytes;
        setenv("TMPDIR", (dir / (r.tmpdir_missing ? "missing" : "tmp")).c_str(), 1);
        settings.progress = progress;
        settings.keep_tail = keep_tail;
        // The input and output as a run hands them down, and the shape as an argument:
        // the globals say nothing while the engine runs.
        io_file in;
        in.fd = in_fd;
        in.exists = fstat(in_fd, &in.st) == 0;
        io_file out;
        out.fd = out_fd;
        out.exists = fstat(out_fd, &out.st) == 0;
        const grid_shape shape = grid_now();
        set_shape(1, 1, 0, 0);
        const map_result result = stream_map(in, out, shape, settings);
        set_shape(static_cast<std::int32_t>(shape.width), static_cast<std::int32_t>(shape.height),
                  static_cast<std::int32_t>(shape.shift_x), static_cast<std::int32_t>(shape.shift_y));
        EXPECT_EQ(close(out_fd), 0);
        close(in_fd);
        if (feeder.joinable()) {
            feeder.join();
        }
        if (drainer.joinable()) {
            drainer.join();
            close(out_pipe[0]);
            got = drained;
        }
        else {
            got = read_file(dir / "out");
        }
        EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the temporary outlived the run";
        EXPECT_EQ(open_descriptors(), open_before) << "the run left a descriptor open";
        return result;
    }

    // The engine's output for the shape now set is the definition's.
    void expect_shifted(const engine_route &r, const std::string &input, std::size_t block_bytes) const
    {
        std::string got;
        ASSERT_EQ(shift_along(r, input, block_bytes, got), map_done);
        const std::string want = expected_output(input);
        ASSERT_TRUE(got == want) << first_difference(got, want);
    }
};

struct stream_shape {
    const char *why;
    std::int32_t width, height;
};

class StreamShapes : public StreamEngine {
  protected:
    // The shape under no shift, each single step, both extremes and one in
    // the middle.
    void expect_every_shift(const stream_shape &s, const std::string &input, std::size_t block) const
    {
        const std::int32_t w = s.width;
        const std::int32_t h = s.height;
        const std::int32_t shifts[][2] = {{0, 0},  {1, 0},         {0, 1},         {-1, -1},
                                          {0, -1}, {w - 1, h - 1}, {1 - w, 1 - h}, {w / 2, -h / 2}};
        for (const auto &shift : shifts) {
            SCOPED_TRACE(testing::Message() << s.why << ": " << w << "x" << h << " by (" << shift[0] << ", "
                                            << shift[1] << "), blocks of " << block << " bytes");
            set_shape(w, h, shift[0], shift[1]);
            for (const engine_route &r : every_route) {
                SCOPED_TRACE(r.name);
                ASSERT_NO_FATAL_FAILURE(expect_shifted(r, input, block));
            }
        }
    }
};

// The blocks to try on a map of `map_bytes` in rows of `row` bytes, given
// relative to a row so that each lands where it matters: inside a cell,
// inside a row, on a row's end, a cell past it, after two rows and after
// several; and beyond the largest block. The engine rounds a block down to
// whole cells, takes at least one and no more than its buffers hold: each
// size it ends up with is tried once, and only where the map takes few
// blocks of it, so large maps run only their large blocks.
std::vector<std::size_t> blocks_for(std::size_t row, std::size_t map_bytes)
{
    constexpr std::size_t blocks_max = 64;
    constexpr std::size_t several_rows = 5;
    const std::size_t asked[] = {1,
                                 cell_bytes + 1,
                                 row - cell_bytes,
                                 row,
                                 row + 1,
                                 2 * row,
                                 several_rows * row + cell_bytes,
                                 2 * stream_block_bytes,
                                 stream_block_bytes};
    std::vector<std::size_t> blocks;
    std::vector<std::size_t> used;
    for (const std::size_t block : asked) {
        const std::size_t size = std::clamp(block / cell_bytes * cell_bytes, cell_bytes, stream_block_bytes);
        if (map_bytes / size <= blocks_max && std::find(used.begin(), used.end(), size) == used.end()) {
            used.push_back(size);
            blocks.push_back(block);
        }
    }
    return blocks;
}

// Every shape under every shift and block size, against the definition.
TEST_F(StreamShapes, EveryBlockSizeMatchesTheDefinition)
{
    const auto narrowest_wide = static_cast<std::int32_t>(narrow_cells_max) + 1;
    const auto block_cells = static_cast<std::int32_t>(stream_block_bytes / cell_bytes);
    constexpr std::int32_t extra_rows = 45;
    const stream_shape shapes[] = {
        {"smallest map", 2, 2},
        {"two columns", 2, 37},
        {"two rows", 3, 2},
        {"narrow, odd width", 5, 3},
        {"narrow, many rows to a block", 13, 29},
        {"widest narrow row", static_cast<std::int32_t>(narrow_cells_max), 5},
        {"first wide row", narrowest_wide, 5},
        {"wide rows, more than a block holds", narrowest_wide, block_cells / narrowest_wide + extra_rows},
        {"two columns, many blend steps", 2, 70000},
        {"rows longer than any block", block_cells + 3, 2},
        {"rows of 32 KiB, spliced run by run into a pipe", 16384, 7},
    };
    const std::string trailer = "bytes past the map, never read";

    std::uint32_t seed = 1;
    for (const stream_shape &s : shapes) {
        const std::int32_t w = s.width;
        const std::int32_t h = s.height;
        const std::size_t row = static_cast<std::size_t>(w) * cell_bytes;
        const std::size_t map_bytes = row * static_cast<std::size_t>(h);
        const std::string input = random_bytes(map_bytes, seed++) + trailer;
        write_file(dir / "in", input);
        for (const std::size_t block : blocks_for(row, map_bytes)) {
            ASSERT_NO_FATAL_FAILURE(expect_every_shift(s, input, block));
        }
    }
}

// Each way of writing a block, into a device that takes nothing: the engine
// reports the failed write and leaves the message to its caller.
TEST_F(StreamEngine, FailedWritesAreReturnedOnEveryPath)
{
    struct write_case {
        const char *why;
        std::int32_t width, height, sx, sy;
        std::size_t block;
    };
    const auto wide = static_cast<std::int32_t>(narrow_cells_max) + 1;
    const write_case cases[] = {
        {"whole rows", 4, 4, 0, 1, stream_block_bytes},
        {"narrow rows", 13, 7, 1, 1, stream_block_bytes},
        {"wide rows", wide, 3, 1, 0, stream_block_bytes},
        {"rows longer than a block", 4, 4, 1, 0, cell_bytes},
    };
    for (const write_case &t : cases) {
        SCOPED_TRACE(t.why);
        set_shape(t.width, t.height, t.sx, t.sy);
        write_file(dir / "in", random_bytes(static_cast<std::size_t>(cell_count()) * cell_bytes));
        const int in_fd = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in_fd, 0);
        const int out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(out_fd, 0);
        EXPECT_EQ(stream_map(in_fd, out_fd, stream_settings{t.block}), map_write_failed);
        close(out_fd);
        close(in_fd);
    }
}

// What the engine told its progress function, call by call.
std::vector<std::uint64_t> progress_done;
std::vector<std::uint64_t> progress_total;

void record_progress(std::uint64_t done_bytes, std::uint64_t total_bytes)
{
    progress_done.push_back(done_bytes);
    progress_total.push_back(total_bytes);
}

// Each way of writing a block tells the progress function after every block,
// with the bytes done growing by at most a block up to the whole run's: the
// map, or twice the map where it is held first.
TEST_F(StreamEngine, ProgressIsToldOfEveryBlock)
{
    struct progress_case {
        const char *why;
        std::int32_t width, height, sx, sy;
        std::size_t block;
    };
    const auto wide = static_cast<std::int32_t>(narrow_cells_max) + 1;
    const progress_case cases[] = {
        {"whole rows", 4, 40, 0, 1, 8 * cell_bytes},
        {"narrow rows", 13, 70, 1, 1, 26 * cell_bytes},
        {"wide rows", wide, 100, 1, 3, stream_block_bytes / 8},
        {"rows longer than a block", 40, 4, 1, 0, 7 * cell_bytes},
    };
    for (const progress_case &t : cases) {
        for (const engine_route &r : every_route) {
            SCOPED_TRACE(testing::Message() << t.why << ", " << r.name);
            set_shape(t.width, t.height, t.sx, t.sy);
            const auto map_bytes = static_cast<std::uint64_t>(cell_count()) * cell_bytes;
            const std::uint64_t total = r.in_pipe && r.out_pipe ? 2 * map_bytes : map_bytes;
            progress_done.clear();
            progress_total.clear();
            std::string got;
            ASSERT_EQ(shift_along(r, random_bytes(map_bytes), t.block, got, record_progress), map_done);

            ASSERT_GE(progress_done.size(), total / t.block);
            EXPECT_EQ(progress_done.back(), total);
            std::uint64_t before = 0;
            for (std::size_t i = 0; i < progress_done.size(); ++i) {
                EXPECT_EQ(progress_total[i], total);
                EXPECT_GT(progress_done[i], before) << "call " << i;
                EXPECT_LE(progress_done[i] - before, t.block) << "call " << i;
                before = progress_done[i];
            }
        }
    }
}

// Kept, a file's bytes after the grid follow the shifted cells as they are,
// short or long enough to be spliced, and count in the progress; a pipe's
// are never read.
TEST_F(StreamEngine, BytesAfterTheGridAreKeptOnlyWhenAsked)
{
    constexpr std::size_t spliced_tail = std::size_t{300} * 1024;
    const std::string tails[] = {"\x01", "\xAB\xCD", random_bytes(spliced_tail, 5)};
    set_shape(7, 5, 3, 2);
    const auto map_bytes = static_cast<std::size_t>(cell_count()) * cell_bytes;
    const std::string grid = random_bytes(map_bytes, 4);
    for (const std::string &tail : tails) {
        for (const engine_route &r : every_route) {
            SCOPED_TRACE(testing::Message() << tail.size() << " bytes after the grid, " << r.name);
            progress_done.clear();
            progress_total.clear();
            std::string got;
            ASSERT_EQ(shift_along(r, grid + tail, stream_block_bytes, got, record_progress, true), map_done);
            const std::string want = r.in_pipe ? expected_output(grid) : expected_output(grid) + tail;
            ASSERT_TRUE(got == want) << first_difference(got, want);
            if (!r.in_pipe) {
                EXPECT_EQ(progress_done.back(), want.size());
                EXPECT_EQ(progress_total.back(), want.size());
            }
        }
    }
}

// A grid in a file as raw readers describe it: value (b, x, y) of
// `value_bytes` lies at header + b * band_offset + y * line_offset +
// x * pixel_offset. Band-sequential, row-interleaved or pixel-interleaved,
// with padding after each row (and, between bands, a gap), and bytes after
// the grid.
enum raw_order { band_sequential, row_interleaved, pixel_interleaved };

struct raw_grid {
    const char *why;
    raw_order order;
    std::uint64_t width, height, bands, value_bytes;
    std::uint64_t header, row_padding, band_gap, tail;
};

struct raw_offsets {
    std::uint64_t pixel, line, band, file_bytes;
};

raw_offsets offsets_of(const raw_grid &g)
{
    raw_offsets o{};
    const std::uint64_t values_bytes = g.width * g.value_bytes;
    switch (g.order) {
    case band_sequential:
        o.pixel = g.value_bytes;
        o.line = values_bytes + g.row_padding;
        o.band = g.height * o.line + g.band_gap;
        break;
    case row_interleaved:
        o.pixel = g.value_bytes;
        o.band = values_bytes + g.band_gap;
        o.line = g.bands * o.band + g.row_padding;
        break;
    case pixel_interleaved:
        o.pixel = g.bands * g.value_bytes;
        o.band = g.value_bytes;
        o.line = g.width * o.pixel + g.row_padding;
        break;
    }
    // The grid ends with its last value: padding after it is tail.
    const std::uint64_t last = (g.bands - 1) * o.band + (g.height - 1) * o.line + (g.width - 1) * o.pixel;
    o.file_bytes = g.header + last + g.value_bytes + g.tail;
    return o;
}

// The shift by definition: every value of every band taken from `shift`
// columns further on, round the row; every other byte as it was.
std::string shifted_values(const raw_grid &g, const std::string &input, std::uint64_t shift)
{
    const raw_offsets o = offsets_of(g);
    std::string out = input;
    for (std::uint64_t b = 0; b < g.bands; ++b) {
        for (std::uint64_t y = 0; y < g.height; ++y) {
            const std::uint64_t row = g.header + b * o.band + y * o.line;
            for (std::uint64_t x = 0; x < g.width; ++x) {
                const std::uint64_t from = row + (x + shift % g.width) % g.width * o.pixel;
                std::memcpy(out.data() + row + x * o.pixel, input.data() + from, g.value_bytes);
            }
        }
    }
    return out;
}

// The engine's description of the same grid.
stream_layout layout_of(const raw_grid &g, std::uint64_t shift)
{
    const raw_offsets o = offsets_of(g);
    stream_layout l;
    l.file_bytes = o.file_bytes;
    l.first_row = g.header;
    l.row_stride = o.line;
    l.cells = g.width;
    l.shift = shift;
    switch (g.order) {
    case band_sequential:
        l.rows = g.bands * g.height;
        l.group_rows = g.height;
        l.group_stride = o.band;
        l.cell_bytes = g.value_bytes;
        break;
    case row_interleaved:
        l.rows = g.height;
        l.runs = g.bands;
        l.run_stride = o.band;
        l.cell_bytes = g.value_bytes;
        break;
    case pixel_interleaved:
        l.rows = g.height;
        l.cell_bytes = o.pixel;
        break;
    }
    return l;
}

// A coded format's two ends, in memory: the decoded bytes served at any
// offset, and the output's bytes taken in order.
struct memory_ends {
    const std::string *decoded = nullptr;
    std::string coded;
};

map_result memory_read(void *state, char *to, std::size_t bytes, std::uint64_t offset)
{
    const std::string &from = *static_cast<memory_ends *>(state)->decoded;
    if (offset > from.size() || bytes > from.size() - offset) {
        return map_short_input;
    }
    std::memcpy(to, from.data() + offset, bytes);
    return map_done;
}

map_result memory_write(void *state, iovec *parts, int count)
{
    std::string &to = static_cast<memory_ends *>(state)->coded;
    for (int i = 0; i < count; ++i) {
        to.append(static_cast<const char *>(parts[i].iov_base), parts[i].iov_len);
    }
    return map_done;
}

class LayoutEngine : public StreamEngine {
  protected:
    // Runs the layout walk on `input` through the seam a coded format plugs
    // into: the same walk, from a source into a sink.
    static map_result run_coded(const std::string &input, const stream_layout &layout, std::size_t block,
                                std::string &got)
    {
        memory_ends ends;
        ends.decoded = &input;
        stream_settings settings;
        settings.block_bytes = block;
        const map_result result =
            stream_layout_coded({memory_read, &ends}, {memory_write, &ends}, layout, settings);
        got = ends.coded;
        return result;
    }

    // Runs the engine on `input` with `layout` into a new file.
    map_result run_layout(const std::string &input, const stream_layout &layout, std::size_t block,
                          std::string &got) const
    {
        write_file(dir / "in", input);
        const int in_fd = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
        const int out_fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(in_fd, 0);
        EXPECT_GE(out_fd, 0);
        stream_settings settings;
        settings.block_bytes = block;
        settings.progress = record_progress;
        const map_result result = stream_layout_map(in_fd, out_fd, layout, settings);
        EXPECT_EQ(close(out_fd), 0);
        close(in_fd);
        got = read_file(dir / "out");
        return result;
    }

    // The grid shifted in blocks that cut inside a cell, hold a few runs,
    // and hold many, where the file takes few enough of them.
    void expect_every_block(const raw_grid &g, const std::string &input, std::uint64_t shift) const
    {
        constexpr std::size_t block_max_count = 4096;
        constexpr std::size_t some_runs = 100;
        constexpr std::size_t many_runs = 4096;
        const std::size_t blocks[] = {1, 7, some_runs, many_runs, stream_block_bytes};
        const stream_layout layout = layout_of(g, shift);
        ASSERT_TRUE(stream_layout_fits(layout)) << g.why;
        const std::string want = shifted_values(g, input, shift);
        for (const std::size_t block : blocks) {
            if (input.size() / block > block_max_count) {
                continue;
            }
            SCOPED_TRACE(testing::Message()
                         << g.why << ", by " << shift << ", blocks of " << block << " bytes");
            progress_done.clear();
            progress_total.clear();
            std::string got;
            ASSERT_EQ(run_layout(input, layout, block, got), map_done);
            ASSERT_TRUE(got == want) << first_difference(got, want);
            ASSERT_FALSE(progress_done.empty());
            EXPECT_EQ(progress_done.back(), input.size());
            EXPECT_EQ(progress_total.back(), input.size());
            ASSERT_EQ(run_coded(input, layout, block, got), map_done);
            ASSERT_TRUE(got == want) << "through the seam: " << first_difference(got, want);
        }
    }
};

// Every layout, cell size and kind of padding under no shift, one column,
// all but one, and a shift of many turns, in blocks that cut inside a cell,
// hold a few runs, and hold many: every byte against the definition.
TEST_F(LayoutEngine, EveryLayoutMatchesTheDefinition)
{
    const raw_grid grids[] = {
        {"bytes, one band, odd width", band_sequential, 7, 5, 1, 1, 0, 0, 0, 0},
        {"16-bit, after a header, bytes after the grid", band_sequential, 6, 4, 1, 2, 512, 0, 0, 37},
        {"32-bit, three bands with a gap", band_sequential, 5, 3, 3, 4, 0, 0, 13, 0},
        {"64-bit, padded rows, odd width", band_sequential, 9, 4, 1, 8, 0, 6, 0, 5},
        {"complex 128-bit, three bands, padded rows", band_sequential, 3, 3, 3, 16, 8, 3, 24, 2},
        {"row-interleaved, three bands, padded", row_interleaved, 7, 4, 3, 4, 100, 5, 3, 9},
        {"pixel-interleaved, three 16-bit bands", pixel_interleaved, 11, 3, 3, 2, 64, 2, 0, 3},
        {"one column", row_interleaved, 1, 3, 2, 2, 1, 1, 1, 1},
        {"runs of 2 KiB, more parts than one writev takes", row_interleaved, 512, 200, 3, 4, 0, 1, 1, 0},
        {"eight pixel-interleaved bands, rows over a block", pixel_interleaved, 6000, 3, 8, 4, 4096, 0, 0,
         700},
        // Short rows, many bands: blocks end inside rows, as the output's
        // blocks end on whole blocks of the file.
        {"short rows, many bands", band_sequential, 90, 45, 64, 4, 0, 0, 0, 0},
        {"short rows, many row-interleaved bands", row_interleaved, 72, 36, 128, 2, 512, 0, 0, 37},
        {"short rows, header and band gaps over a block", band_sequential, 60, 10, 4, 4, 5000, 3, 4500, 4200},
    };
    constexpr std::uint64_t many_turns = (std::uint64_t{1} << 40) + 3;
    std::uint32_t seed = 1;
    for (const raw_grid &g : grids) {
        const std::string input = random_bytes(offsets_of(g).file_bytes, seed++);
        const std::uint64_t shifts[] = {0, 1, g.width - 1, g.width, many_turns};
        for (const std::uint64_t shift : shifts) {
            ASSERT_NO_FATAL_FAILURE(expect_every_block(g, input, shift));
        }
    }
}

// A file shorter than its layout, or a layout that does not fit its file,
// is refused before a byte is written.
TEST_F(LayoutEngine, ShortOrIllFittingLayoutsWriteNothing)
{
    const raw_grid grid = {"", row_interleaved, 7, 4, 3, 4, 100, 5, 3, 9};
    const stream_layout fits = layout_of(grid, 2);
    const std::string input = random_bytes(fits.file_bytes, 3);
    struct refused_case {
        const char *why;
        stream_layout layout;
        std::size_t input_bytes;
    };
    stream_layout past_end = fits;
    past_end.file_bytes -= grid.tail + 1;
    stream_layout overlapping = fits;
    overlapping.run_stride -= grid.band_gap + 1;
    stream_layout uneven_groups = fits;
    uneven_groups.group_rows = 3;
    stream_layout too_wide = fits;
    constexpr int beyond_64_bits = 62;
    too_wide.cells = std::uint64_t{1} << beyond_64_bits;
    const refused_case cases[] = {
        {"a byte missing", fits, input.size() - 1},
        {"no bytes", fits, 0},
        {"the grid past the end of the file", past_end, input.size()},
        {"runs that overlap", overlapping, input.size()},
        {"groups that do not divide the rows", uneven_groups, input.size()},
        {"a run whose bytes pass 64 bits", too_wide, input.size()},
    };
    for (const refused_case &t : cases) {
        SCOPED_TRACE(t.why);
        write_file(dir / "out", "");
        std::string got;
        EXPECT_EQ(run_layout(input.substr(0, t.input_bytes), t.layout, stream_block_bytes, got),
                  map_short_input);
        EXPECT_EQ(got, "");
        // Through the seam, the source answers for its bytes: a layout that
        // does not fit is refused before the sink is given any.
        const std::string decoded = input.substr(0, t.input_bytes);
        EXPECT_EQ(run_coded(decoded, t.layout, stream_block_bytes, got), map_short_input);
        if (t.input_bytes == input.size()) {
            EXPECT_EQ(got, "");
        }
    }
}

class OutputFile : public StreamEngine {};

// The files of a run reading `in` and writing `out`, opened and locked as a
// run has them; the paths must outlive them.
bool open_run(const char *in, const char *out, io_file &in_file, io_file &out_file)
{
    in_file.path = in;
    in_file.role = io_role_input;
    out_file.path = out;
    out_file.role = io_role_output;
    io_file *const both[] = {&in_file, &out_file};
    io_open_failure failure;
    return io_open_locked(both, 2, failure) == map_done;
}

// A plain output abandoned before its result is complete is left empty.
TEST_F(OutputFile, AbandonedEmptyPlainOutputIsEmpty)
{
    write_file(dir / "in", "input");
    write_file(dir / "out", "old content, longer than what is written");
    const std::string in_path = dir / "in";
    const std::string out_path = dir / "out";
    io_file in;
    io_file out;
    ASSERT_TRUE(open_run(in_path.c_str(), out_path.c_str(), in, out));
    ASSERT_EQ(output_open(out, in, output_direct), map_done);
    ASSERT_EQ(io_write(output_fd(), "partial", 7, io_in_order), map_done);
    EXPECT_EQ(read_file(dir / "out"), "partial");
    output_abandon();
    close(in.fd);
    EXPECT_TRUE(fs::exists(dir / "out"));
    EXPECT_EQ(read_file(dir / "out"), "");
    EXPECT_EQ(read_file(dir / "in"), "input");
}

// Opens a replacement of `path`, writes more than the file holds into it,
// and abandons it, leaving the process with 0 when every step went through.
[[noreturn]] void abandon_replacement_and_exit(const fs::path &path, std::size_t bytes)
{
    io_file in;
    io_file out;
    bool failed =
        !open_run(path.c_str(), path.c_str(), in, out) || output_open(out, in, output_direct) != map_done;
    const std::string result = random_bytes(2 * bytes, 2);
    if (!failed) {
        failed = io_write(output_fd(), result.data(), result.size(), io_in_order) != map_done;
    }
    output_abandon();
    _exit(failed ? 1 : 0);
}

// Abandoning a replacement leaves the input as it was and no other name
// beside it. The output file is set up once per process, so the run has a
// process of its own.
TEST_F(OutputFile, AbandonedEmptyReplacementLeavesTheInput)
{
    constexpr std::size_t map_bytes = 4096;
    const std::string input = random_bytes(map_bytes);
    write_file(dir / "map", input);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        abandon_replacement_and_exit(dir / "map", map_bytes);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "could not open or write the replacement";
    EXPECT_EQ(read_file(dir / "map"), input);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"map", "tmp"}));
}

} // namespace
