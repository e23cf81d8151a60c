// Runs that fail, end to end: a short input, a failed or full output, an
// input that shrinks or reads short midway, and a run stopped by a signal;
// what they print and what they leave.
#include "test_runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace map_shift_test;

INSTANTIATE_TEST_SUITE_P(Routes, EveryRoute, testing::ValuesIn(all_routes), route_name);

INSTANTIATE_TEST_SUITE_P(Input, BothInputs, testing::Values(input_kind::file, input_kind::pipe),
                         [](const testing::TestParamInfo<input_kind> &kind) {
                             return kind.param == input_kind::file ? "File" : "Pipe";
                         });

struct load_failure {
    const char *why;
    std::string input;
    std::string width, height;
    std::string messages;
    std::string held_messages{}; // from a pipe into a pipe, where they differ
};

// A failed load: settings printed, the loader's message and main's line on
// standard error, exit 1, and an empty output file.
TEST_P(EveryRoute, FailedLoadLeavesAnEmptyOutput)
{
    const load_failure cases[] = {
        {"one byte short", numbered_map(4, 3).substr(0, 23), "4", "3",
         "Error! Ran out of data in the input file! File is NOT 4x3!\n"},
        {"one cell short", numbered_map(4, 3).substr(0, 22), "4", "3",
         "Error! Ran out of data in the input file! File is NOT 4x3!\n"},
        {"empty input", "", "4", "3", "Error! Ran out of data in the input file! File is NOT 4x3!\n"},
        // Only a pipe into a pipe needs room for the map: nothing can hold it.
        {"a map larger than memory and disk", numbered_map(2, 2), "2147483647", "2147483647",
         "Error! Ran out of data in the input file! File is NOT 2147483647x2147483647!\n",
         "Error! Not enough memory!\n"},
    };
    for (const load_failure &t : cases) {
        SCOPED_TRACE(t.why);
        put_input(t.input);
        put_old_output("old content");
        const run_result r = run({file("in"), t.width, t.height, "1", "-1", file("out")});
        EXPECT_EQ(r.status, 1);
        const bool held = kind == input_kind::pipe && out_kind == output_kind::pipe;
        const std::string &messages = held && !t.held_messages.empty() ? t.held_messages : t.messages;
        EXPECT_EQ(r.err, messages + "There was an error during map initialization...\n");
        EXPECT_EQ(r.out, banner_of(r.out) + settings(file("in"), file("out"), std::stoi(t.width),
                                                     std::stoi(t.height), 1, -1));
        EXPECT_EQ(output(), "");
        if (kind == input_kind::file) {
            EXPECT_EQ(read_file(file("in")), t.input) << "the input is never written";
        }
    }
}

TEST_P(BothInputs, FailedWriteIsReported)
{
    const std::string input = numbered_map(64, 64);
    put_input(input);
    run_result r = run({file("in"), "64", "64", "5", "-3", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error! Failed to write /dev/full.\n");
    EXPECT_EQ(r.out, banner_of(r.out) + settings(file("in"), "/dev/full", 64, 64, 5, -3));

    // Standard output fails from the banner on: the run stops before the
    // map goes out, and the output is left empty.
    r = run_after("exec >/dev/full;", {file("in"), "64", "64", "5", "-3", file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error! Failed to write the standard output.\n");
    EXPECT_EQ(read_file(file("out")), "");
}

TEST_P(BothInputs, FullDiskIsReported)
{
    const std::string input = numbered_map(64, 64);
    put_input(input);
    run_result r = run_on_small_disk({file("in"), "64", "64", "1", "1", file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error! Failed to write " + file("out").string() + ".\n");
    EXPECT_EQ(r.out.find("All done!"), std::string::npos);

    // Replacing the input: it stays whole, and no temporary is left.
    write_file(file("map"), input);
    r = run_on_small_disk({file("map"), "64", "64", "1", "1", file("map")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error! Failed to write " + file("map").string() + ".\n");
    EXPECT_EQ(read_file(file("map")), input);
    EXPECT_EQ(entries(), (std::vector<std::string>{"in", "map", "out"}));
}

TEST_F(MapShift, OutputNamingTheInputIsUntouchedByAFailedLoad)
{
    const std::string input = numbered_map(5, 4).substr(0, 39);
    write_file(file("map"), input);
    const run_result r = run({file("map"), "5", "4", "1", "1", file("map")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error! Ran out of data in the input file! File is NOT 5x4!\n"
                     "There was an error during map initialization...\n");
    EXPECT_EQ(r.out, banner_of(r.out) + settings(file("map"), file("map"), 5, 4, 1, 1));
    EXPECT_EQ(read_file(file("map")), input);
    EXPECT_EQ(entries(), std::vector<std::string>{"map"});
}

std::string short_input_message(int width, int height)
{
    return "Error! Ran out of data in the input file! File is NOT " + std::to_string(width) + "x" +
           std::to_string(height) + "!\n" + load_failed;
}

// The input file loses its data while the run streams it. The output is a
// FIFO that the test reads: the run blocks on it, so it is still reading its
// input, far from the end, when the test truncates it. What came out before
// is the map's start; then the run stops as on any short input.
TEST_F(FailedRun, InputShrinkingDuringARunIsReported)
{
    const map_run cases[] = {
        {"whole rows", 2048, 1024, 0, 5},
        {"wide rows", 2048, 1024, 3, -5},
        {"narrow rows", 13, 161319, 3, 5},
        {"rows longer than a block", 300000, 7, -7, 1},
    };
    // Read before the input shrinks: the run can be ahead of the reader by
    // what the FIFO holds and one block of its own, each well under a MiB,
    // and has a map of 4 MiB to read.
    constexpr std::size_t read_before = std::size_t{1} << 20;
    constexpr std::size_t lead_max = std::size_t{2} << 20;
    for (const map_run &t : cases) {
        SCOPED_TRACE(t.why);
        const std::string input = random_map(t.width, t.height);
        ASSERT_GT(input.size(), read_before + lead_max);
        run_result r;
        const std::string got = run_shrinking(t, input, read_before, r);
        expect_failed(r, short_input_message(t.width, t.height), t, file("in"), file("out"));
        EXPECT_GE(got.size(), read_before);
        EXPECT_LT(got.size(), read_before + lead_max);
        EXPECT_TRUE(got == shifted(input, t.width, t.height, t.sx, t.sy).substr(0, got.size()))
            << "what came out before the input shrank is not the map's start";
    }
}

// A read that comes back short midway, as from a file that shrank after its
// size was taken. A run into a plain output cannot be held at a chosen point
// from outside, so strace makes the third read of the input return nothing:
// by then two blocks have gone to the output.
TEST_F(FailedRun, ShortReadMidRunLeavesTheOutputEmpty)
{
    const std::string strace = usable_strace();
    if (strace.empty()) {
        GTEST_SKIP() << "strace is not installed or cannot trace here";
    }
    const map_run t = {"a block of rows at a time", 1024, 1024, 3, 5};
    const std::string input = random_map(t.width, t.height);
    const auto traced = [&](const fs::path &in, const fs::path &out) {
        // The leak check of a sanitizer build cannot run under a tracer.
        std::vector<std::string> args = {
            "-o", "/dev/null",     "-E", "ASAN_OPTIONS=detect_leaks=0",    "-P",         in,
            "-e", "trace=pread64", "-e", "inject=pread64:retval=0:when=3", MAP_SHIFT_BIN};
        const std::vector<std::string> tool_args = args_for(t, in, out);
        args.insert(args.end(), tool_args.begin(), tool_args.end());
        return finish(spawn(args, "strace", strace));
    };

    write_file(file("in"), input);
    write_file(file("out"), "old content");
    expect_failed(traced(file("in"), file("out")), short_input_message(t.width, t.height), t, file("in"),
                  file("out"));
    EXPECT_EQ(fs::file_size(file("out")), 0U);

    // Replacing the input: it stays as it was, and no temporary is left.
    write_file(file("map"), input);
    expect_failed(traced(file("map"), file("map")), short_input_message(t.width, t.height), t, file("map"),
                  file("map"));
    EXPECT_EQ(read_file(file("map")), input);
    EXPECT_EQ(entries(), (std::vector<std::string>{"in", "map", "out"}));
}

// A piped map goes into a file block by block, each in its place, so a run
// stopped halfway would leave a full-size file with holes. Stopped by any
// of the usual signals, it leaves the output empty instead.
TEST_F(FailedRun, StoppedPipedRunLeavesAnEmptyOutput)
{
    const map_run t = {"stopped halfway", 1024, 1024, 3, 5};
    const std::string input = random_map(t.width, t.height);
    ASSERT_EQ(mkfifo(file("in").c_str(), 0600), 0);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove(file("out"));
        // Half the map, then a writer that holds the pipe open.
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            const int fd = open(file("in").c_str(), O_WRONLY);
            const std::size_t half = input.size() / 2;
            if (fd < 0 || write(fd, input.data(), half) != static_cast<ssize_t>(half)) {
                _exit(1);
            }
            pause();
            _exit(0);
        }
        const pid_t pid = spawn(args_for(t, file("in"), file("out")));
        // Blocks land at their place: the file grows to its full size.
        const auto written = [&] { return fs::exists(file("out")) && fs::file_size(file("out")) > 0; };
        for (int waited = 0; waited < 10000 && !written(); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(written()) << "nothing was written in 10 s";
        kill(pid, sig);
        const run_result r = finish(pid);
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(fs::file_size(file("out")), 0U);
    }
}

} // namespace
