// The streaming engine and the output file on their own. The engine takes
// its output and its block size as parameters, so it writes straight into a
// test's file or pipe, and blocks of a cell or two reach every way a row can
// fall across blocks on maps of a few cells.
#include "map_grid.h"
#include "map_kernels.h"
#include "map_output.h"
#include "map_stream.h"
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
        const map_result result = stream_map(in_fd, out_fd, settings);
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

class OutputFile : public StreamEngine {};

// A plain output abandoned before its result is complete is left empty.
TEST_F(OutputFile, AbandonedEmptyPlainOutputIsEmpty)
{
    write_file(dir / "in", "input");
    write_file(dir / "out", "old content, longer than what is written");
    const int in_fd = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in_fd, 0);
    ASSERT_EQ(output_open((dir / "out").c_str(), in_fd, output_direct), map_done);
    ASSERT_EQ(io_write(output_fd(), "partial", 7, io_in_order), map_done);
    EXPECT_EQ(read_file(dir / "out"), "partial");
    output_abandon();
    close(in_fd);
    EXPECT_TRUE(fs::exists(dir / "out"));
    EXPECT_EQ(read_file(dir / "out"), "");
    EXPECT_EQ(read_file(dir / "in"), "input");
}

// Opens a replacement of `path`, writes more than the file holds into it,
// and abandons it, leaving the process with 0 when every step went through.
[[noreturn]] void abandon_replacement_and_exit(const fs::path &path, std::size_t bytes)
{
    const int in_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool failed = in_fd < 0 || output_open(path.c_str(), in_fd, output_direct) != map_done;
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
