// End to end: runs the built map_shift and checks what it prints, its exit
// status and the files it leaves.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace map_shift_test;

// The behaviour every run must share, whatever it reads and writes: files
// are read where each row lies, pipes once in order, and a pipe into
// anything but a file is held whole before it goes out.
class EveryRoute : public MapShift, public testing::WithParamInterface<route> {
  protected:
    void SetUp() override
    {
        MapShift::SetUp();
        kind = GetParam().in;
        out_kind = GetParam().out;
    }
};

INSTANTIATE_TEST_SUITE_P(Routes, EveryRoute,
                         testing::Values(route{input_kind::file, output_kind::file},
                                         route{input_kind::pipe, output_kind::file},
                                         route{input_kind::file, output_kind::pipe},
                                         route{input_kind::pipe, output_kind::pipe}),
                         [](const testing::TestParamInfo<route> &info) { return route_name(info.param); });

// Failures of the output itself, from either kind of input.
class BothInputs : public MapShift, public testing::WithParamInterface<input_kind> {
  protected:
    void SetUp() override
    {
        MapShift::SetUp();
        kind = GetParam();
    }
};

INSTANTIATE_TEST_SUITE_P(Input, BothInputs, testing::Values(input_kind::file, input_kind::pipe),
                         [](const testing::TestParamInfo<input_kind> &info) {
                             return info.param == input_kind::file ? "File" : "Pipe";
                         });

const std::string usage_tail =
    " MAP_INFILE MAP_X MAP_Y SHIFT_X SHIFT_Y MAP_OUTFILE\n"
    "\n"
    "If it's not clear, sorry, try the utility README, or, worst case, try the source code.\n"
    "  --Orvik\n";

TEST_F(MapShift, TooFewArgumentsPrintUsage)
{
    write_file(file("in"), numbered_map(2, 2));
    const std::vector<std::vector<std::string>> arg_lists = {
        {},
        {file("in"), "2", "2", "1", "1"},
    };
    for (const auto &args : arg_lists) {
        SCOPED_TRACE(testing::Message() << args.size() << " arguments");
        const run_result r = run(args, "my_shift");
        EXPECT_EQ(r.status, 1);
        expect_banner(r.out);
        EXPECT_EQ(r.out.substr(banner_of(r.out).size()), "USAGE:\n      my_shift" + usage_tail);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"in"});
}

struct refusal {
    const char *why;
    std::vector<std::string> numbers; // MAP_X MAP_Y SHIFT_X SHIFT_Y
    std::string message;
};

// Each refused argument: one message on standard error, nothing but the
// banner on standard output, exit 1, and no output file.
TEST_F(MapShift, RefusedArgumentsStopBeforeTheOutputIsCreated)
{
    const std::string thirty_nines(30, '9');
    const refusal cases[] = {
        {"width not a number",
         {"abc", "3", "0", "0"},
         "Error! Map X needs to be a number! \"abc\" is NOT a number.\n"},
        {"empty width", {"", "3", "0", "0"}, "Error! Map X needs to be a number! \"\" is NOT a number.\n"},
        {"blank width",
         {"   ", "3", "0", "0"},
         "Error! Map X needs to be a number! \"   \" is NOT a number.\n"},
        {"lone minus", {"-", "3", "0", "0"}, "Error! Map X needs to be a number! \"-\" is NOT a number.\n"},
        {"sign then space",
         {"+ 4", "3", "0", "0"},
         "Error! Map X needs to be a number! \"+ 4\" is NOT a number.\n"},
        {"width 1", {"1", "3", "0", "0"}, "Error! Map X needs to be greater then 1, was set to 1!\n"},
        {"width 0", {"0", "3", "0", "0"}, "Error! Map X needs to be greater then 1, was set to 0!\n"},
        {"width -5", {"-5", "3", "0", "0"}, "Error! Map X needs to be greater then 1, was set to -5!\n"},
        {"smallest int width",
         {"-2147483648", "3", "0", "0"},
         "Error! Map X needs to be greater then 1, was set to -2147483648!\n"},
        {"width past 32 bits",
         {"2147483648", "3", "0", "0"},
         "Error! Map X is out of range! \"2147483648\" does not fit in a 32-bit integer.\n"},
        {"thirty nines",
         {thirty_nines, "3", "0", "0"},
         "Error! Map X is out of range! \"" + thirty_nines + "\" does not fit in a 32-bit integer.\n"},
        {"bad width before bad height",
         {"x", "y", "z", "w"},
         "Error! Map X needs to be a number! \"x\" is NOT a number.\n"},
        {"height not a number",
         {"4", "tall", "0", "0"},
         "Error! Map Y needs to be a number! \"tall\" is NOT a number.\n"},
        {"height 1", {"4", "1", "0", "0"}, "Error! Map Y needs to be greater then 1, was set to 1!\n"},
        {"height below 32 bits",
         {"4", "-2147483649", "0", "0"},
         "Error! Map Y is out of range! \"-2147483649\" does not fit in a 32-bit integer.\n"},
        {"shift x not a number",
         {"4", "3", "left", "0"},
         "Error! Shift X needs to be a number! \"left\" is NOT a number.\n"},
        {"shift x of W",
         {"4", "3", "4", "0"},
         "Error! Shift X is out of bounds! Must be smaller then Map X. (Map X: 4, Shift X: 4)\n"},
        {"shift x of -W",
         {"4", "3", "-4", "0"},
         "Error! Shift X is out of bounds! Must be smaller then Map X. (Map X: 4, Shift X: -4)\n"},
        {"shift x past 32 bits",
         {"4", "3", "99999999999", "0"},
         "Error! Shift X is out of range! \"99999999999\" does not fit in a 32-bit integer.\n"},
        {"shift y not a number",
         {"4", "3", "0", "."},
         "Error! Shift Y needs to be a number! \".\" is NOT a number.\n"},
        {"shift y of H",
         {"4", "3", "0", "3"},
         "Error! Shift Y is out of bounds! Must be smaller then Map Y. (Map Y: 3, Shift Y: 3)\n"},
        {"shift y of -H",
         {"4", "3", "0", "-3"},
         "Error! Shift Y is out of bounds! Must be smaller then Map Y. (Map Y: 3, Shift Y: -3)\n"},
        {"shift y below 32 bits",
         {"4", "3", "0", "-99999999999"},
         "Error! Shift Y is out of range! \"-99999999999\" does not fit in a 32-bit integer.\n"},
    };
    write_file(file("in"), numbered_map(4, 3));
    for (const refusal &t : cases) {
        SCOPED_TRACE(t.why);
        const std::vector<std::string> args = in_numbers_out(t.numbers);
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, t.message);
        expect_banner(r.out);
        EXPECT_EQ(r.out, banner_of(r.out)) << "nothing after the banner";
        EXPECT_FALSE(fs::exists(file("out")));
    }
}

TEST_F(MapShift, UnopenableFilesAreReportedInTheirTurn)
{
    write_file(file("in"), numbered_map(4, 3));
    const std::string missing = file("missing");
    const std::string no_dir = file("no/such/dir/out");

    // The input is opened before any number is looked at.
    run_result r = run({missing, "x", "1", "99", "-", file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error! Failed to open " + missing + " for reading.\n");
    EXPECT_EQ(r.out, banner_of(r.out));

    // The output only after all four numbers have passed.
    r = run({file("in"), "4", "3", "9", "0", no_dir});
    EXPECT_EQ(r.err, "Error! Shift X is out of bounds! Must be smaller then Map X. (Map X: 4, Shift X: 9)\n");

    r = run({file("in"), "4", "3", "1", "1", no_dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error! Failed to open " + no_dir + " for writing.\n");
    EXPECT_EQ(r.out, banner_of(r.out)) << "no settings before the output opens";
    EXPECT_EQ(entries(), std::vector<std::string>{"in"});
}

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

TEST_P(EveryRoute, CompleteRunPrintsSettingsAndWritesTheShiftedMap)
{
    const std::string input = numbered_map(4, 3);
    put_input(input);
    const run_result r = run({file("in"), "4", "3", "1", "-1", file("out")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_banner(r.out);
    EXPECT_EQ(r.out, banner_of(r.out) + settings(file("in"), file("out"), 4, 3, 1, -1) + "All done!\n");
    EXPECT_EQ(output(), shifted(input, 4, 3, 1, -1));
}

struct accepted {
    const char *why;
    std::vector<std::string> numbers; // MAP_X MAP_Y SHIFT_X SHIFT_Y, as typed
    int width, height, sx, sy;        // as they must be read
};

// Numbers read as a "%d" scan reads them.
TEST_P(EveryRoute, NumbersAreReadLikeADecimalScan)
{
    const accepted cases[] = {
        {"plus sign", {"4", "3", "+2", "+1"}, 4, 3, 2, 1},
        {"leading white space", {" 4", "\t3", " 2", "\n-1"}, 4, 3, 2, -1},
        {"trailing text", {"4x", "3 rows", "2x", "1.5"}, 4, 3, 2, 1},
        {"fraction cut off", {"4.9", "3", "3.9", "-2.9"}, 4, 3, 3, -2},
        {"hex prefix reads as zero", {"4", "3", "0x10", "0x1"}, 4, 3, 0, 0},
        {"largest shifts", {"4", "3", "3", "-2"}, 4, 3, 3, -2},
        {"smallest map", {"2", "2", "-1", "1"}, 2, 2, -1, 1},
    };
    for (const accepted &t : cases) {
        SCOPED_TRACE(t.why);
        const std::string input = numbered_map(t.width, t.height);
        put_input(input);
        const std::vector<std::string> args = in_numbers_out(t.numbers);
        const run_result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, banner_of(r.out) + settings(file("in"), file("out"), t.width, t.height, t.sx, t.sy) +
                             "All done!\n");
        EXPECT_EQ(output(), shifted(input, t.width, t.height, t.sx, t.sy));
    }
}

TEST_P(EveryRoute, ExtraArgumentsAreIgnored)
{
    const std::string input = numbered_map(3, 2);
    put_input(input);
    const run_result r = run({file("in"), "3", "2", "1", "1", file("out"), "extra", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(output(), shifted(input, 3, 2, 1, 1));
}

// Binary both ways: no line-end translation, no end-of-file byte, no stop at
// a zero; bytes past the last cell are not read, and the output is exactly
// 2 x W x H bytes.
TEST_P(EveryRoute, BytesPassThroughUnchanged)
{
    const std::string body =
        std::string("\x12\x34\x00\x0A\x0D\x1A\xFF\x00\x0A\x0D\x1A\xFF\xFF\xFF\x00\x00", 16);
    const std::string trailers[] = {"", "\x01", std::string("\x00\x0A\x0D\x1A\xFF junk", 10)};
    for (const std::string &trailer : trailers) {
        SCOPED_TRACE(testing::Message() << trailer.size() << " trailing bytes");
        put_input(body + trailer);
        run_result r = run({file("in"), "4", "2", "0", "0", file("out")});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(output(), body);
        r = run({file("in"), "2", "4", "1", "3", file("out")});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(output(), shifted(body, 2, 4, 1, 3));
    }
    // The first cell, 0x12 0x34, is the value 0x1234: rolled to the end of row 0.
    put_input(body);
    EXPECT_EQ(run({file("in"), "4", "2", "1", "0", file("out")}).status, 0);
    EXPECT_EQ(output().substr(6, 2), "\x12\x34");
}

// Maps larger than one read or write block: every block boundary lands
// right, and a short last block is still refused.
TEST_P(EveryRoute, LargeMapsLoadAndWriteWhole)
{
    // Three blocks' worth: a pipe into a file has written two blocks, each
    // in its place, when the last one comes up short.
    const int width = 301;
    const int height = 1499;
    const std::string body = random_bytes(2 * static_cast<std::size_t>(width) * height, 7);
    put_input(body + "tail");
    run_result r = run({file("in"), "301", "1499", "-150", "77", file("out")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(output() == shifted(body, width, height, -150, 77));

    put_input(body.substr(0, body.size() - 1));
    r = run({file("in"), "301", "1499", "-150", "77", file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error! Ran out of data in the input file! File is NOT 301x1499!\n"
                     "There was an error during map initialization...\n");
    EXPECT_EQ(output(), "") << "a short map leaves nothing behind";
}

// Long runs move by splice, and a held map goes into a pipe by vmsplice,
// which some file systems and devices refuse. Refused on its first call or
// on a later one, part-way through a run, the run goes on the ordinary way
// from the exact byte where the kernel stopped.
TEST_P(EveryRoute, RefusedSpliceGoesOnWhereItStopped)
{
    const std::string strace = usable_strace();
    if (strace.empty()) {
        GTEST_SKIP() << "strace is not installed or cannot trace here";
    }
    struct splice_case {
        const char *why;
        int width, height, sx, sy;
    };
    const splice_case cases[] = {
        {"whole rows", 1024, 512, 0, 37},
        {"rows of runs longer than a block", 200000, 3, -70000, 1},
        {"rows spliced run by run into a pipe", 20000, 9, 7000, 2},
    };
    for (const splice_case &t : cases) {
        const std::string input = random_bytes(2 * static_cast<std::size_t>(t.width) * t.height, 3);
        const std::string want = shifted(input, t.width, t.height, t.sx, t.sy);
        for (const int when : {1, 2, 3, 5}) {
            SCOPED_TRACE(testing::Message() << t.why << ", splice refused on call " << when);
            put_input(input);
            std::vector<std::string> args = {"-o",
                                             "/dev/null",
                                             "-E",
                                             "ASAN_OPTIONS=detect_leaks=0",
                                             "-e",
                                             "trace=splice,vmsplice",
                                             "-e",
                                             "inject=splice,vmsplice:error=EINVAL:when=" +
                                                 std::to_string(when),
                                             MAP_SHIFT_BIN,
                                             file("in"),
                                             std::to_string(t.width),
                                             std::to_string(t.height),
                                             std::to_string(t.sx),
                                             std::to_string(t.sy),
                                             file("out")};
            const run_result r = finish(spawn(args, "strace", strace));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(output() == want);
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

struct same_file {
    const char *why;
    std::string out_name; // how MAP_OUTFILE names the input "map"
    void (*make)(const fs::path &dir);
};

// The output names the input: the input is read before it is replaced, the
// file keeps its permission bits, and no temporary is left.
TEST_F(MapShift, OutputNamingTheInputReplacesItWhenDone)
{
    const same_file cases[] = {
        {"same path", "map", [](const fs::path &) {}},
        {"hard link", "link", [](const fs::path &d) { fs::create_hard_link(d / "map", d / "link"); }},
        {"symbolic link", "link", [](const fs::path &d) { fs::create_symlink("map", d / "link"); }},
        {"other spelling", "./sub/../map", [](const fs::path &d) { fs::create_directory(d / "sub"); }},
    };
    const std::string input = numbered_map(5, 4);
    for (const same_file &t : cases) {
        SCOPED_TRACE(t.why);
        for (const auto &e : entries()) {
            fs::remove_all(file(e));
        }
        write_file(file("map"), input);
        ASSERT_EQ(chmod(file("map").c_str(), 0640), 0);
        t.make(dir);
        const std::vector<std::string> before = entries();
        const std::string out_arg = (dir / t.out_name).string();

        const run_result r = run({file("map"), "5", "4", "2", "-1", out_arg});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, banner_of(r.out) + settings(file("map"), out_arg, 5, 4, 2, -1) + "All done!\n");
        EXPECT_EQ(read_file(out_arg), shifted(input, 5, 4, 2, -1));
        EXPECT_EQ(entries(), before) << "no temporary left behind";
        struct stat st {};
        ASSERT_EQ(stat(out_arg.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640U);
        if (std::string(t.why) == "symbolic link") {
            EXPECT_TRUE(fs::is_symlink(file("link")));
            EXPECT_EQ(read_file(file("map")), shifted(input, 5, 4, 2, -1));
        }
    }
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

// Elevation tiles (SRTM .hgt, GTOPO30 .DEM) are maps of signed heights. Cells
// are opaque, so negative heights and the void value -32768 come out as they
// went in, whether the tile is a file or comes through a pipe.
TEST_F(MapShift, SignedHeightsPassThroughUnchanged)
{
    const std::vector<std::int16_t> tile = {-32768, -415, -1,    0,      //
                                            1,      8848, 32767, -32767, //
                                            -9999,  255,  -256,  12};
    // Shifted by one column and -1 row.
    const std::vector<std::int16_t> expected = {255,  -256,  12,     -9999,  //
                                                -415, -1,    0,      -32768, //
                                                8848, 32767, -32767, 1};
    const auto bytes = [](const std::vector<std::int16_t> &heights) {
        return cells(std::vector<std::uint16_t>(heights.begin(), heights.end()));
    };
    write_file(file("tile.hgt"), bytes(tile));
    const std::vector<std::string> numbers = {"4", "3", "1", "-1"};
    std::vector<std::string> from_file = {file("tile.hgt")};
    std::vector<std::string> from_pipe = {"/dev/stdin"};
    for (auto *args : {&from_file, &from_pipe}) {
        args->insert(args->end(), numbers.begin(), numbers.end());
        args->push_back(file("out"));
    }

    run_result r = run(from_file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(file("out")), bytes(expected));
    fs::remove(file("out"));
    r = run_after("cat '" + file("tile.hgt").string() + "' |", from_pipe);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(file("out")), bytes(expected));
}

constexpr const char *load_failed = "There was an error during map initialization...\n";

std::string short_input_message(int width, int height)
{
    return "Error! Ran out of data in the input file! File is NOT " + std::to_string(width) + "x" +
           std::to_string(height) + "!\n" + load_failed;
}

// Reads up to `bytes` from `fd`, fewer only at its end.
std::string read_up_to(int fd, std::size_t bytes)
{
    std::string got;
    constexpr std::size_t chunk = 65536;
    std::vector<char> buffer(chunk);
    while (got.size() < bytes) {
        const ssize_t n = read(fd, buffer.data(), std::min(buffer.size(), bytes - got.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return got;
}

struct map_run {
    const char *why;
    int width, height, sx, sy;
};

// Runs that fail after the settings are printed.
class FailedRun : public MapShift {
  protected:
    static std::vector<std::string> args_for(const map_run &t, const fs::path &in, const fs::path &out)
    {
        return {
            in, std::to_string(t.width), std::to_string(t.height), std::to_string(t.sx), std::to_string(t.sy),
            out};
    }

    // Exit 1 after the settings, with `messages` on standard error.
    static void expect_failed(const run_result &r, const std::string &messages, const map_run &t,
                              const fs::path &in, const fs::path &out)
    {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, messages);
        EXPECT_EQ(r.out, banner_of(r.out) + settings(in, out, t.width, t.height, t.sx, t.sy));
    }

    // Runs `t` on `input` into a FIFO; once `read_before` bytes have come out,
    // the input file is cut to nothing. Returns all that came out.
    std::string run_shrinking(const map_run &t, const std::string &input, std::size_t read_before,
                              run_result &r)
    {
        write_file(file("in"), input);
        fs::remove(file("out"));
        EXPECT_EQ(mkfifo(file("out").c_str(), 0600), 0);
        const pid_t pid = spawn(args_for(t, file("in"), file("out")));
        const int reader = open(file("out").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(reader, 0);
        std::string got = read_up_to(reader, read_before);
        EXPECT_EQ(truncate(file("in").c_str(), 0), 0);
        got += read_up_to(reader, input.size());
        close(reader);
        r = finish(pid);
        return got;
    }
};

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

// The memory control group that this process belongs to, as a directory,
// with the name of its limit file; an empty directory where there is none.
struct memory_group {
    fs::path dir;
    std::string limit_file;
};

memory_group own_memory_group()
{
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    memory_group v2;
    while (std::getline(cgroups, line)) {
        // "ID:CONTROLLERS:PATH"; v2 has the ID 0 and no controllers.
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            return {fs::path("/sys/fs/cgroup/memory" + path), "memory.limit_in_bytes"};
        }
        for (const char *root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            if (controllers.empty() && fs::exists(fs::path(root + path) / "memory.max")) {
                v2 = {fs::path(root + path), "memory.max"};
            }
        }
    }
    return v2;
}

// A new control group below this process's own, limited to `limit` bytes;
// an empty path, and why, where none can be made.
fs::path make_limited_group(std::uint64_t limit, std::string &why)
{
    const memory_group parent = own_memory_group();
    if (parent.dir.empty()) {
        why = "no memory control group found for this process";
        return {};
    }
    fs::path group = parent.dir / ("map_shift_test-" + std::to_string(getpid()));
    if (mkdir(group.c_str(), S_IRWXU) != 0) {
        why = "cannot create the control group " + group.string() + ": " + std::strerror(errno);
        return {};
    }
    std::ofstream(group / parent.limit_file) << limit << "\n";
    if (read_file(group / parent.limit_file) != std::to_string(limit) + "\n") {
        rmdir(group.c_str());
        why = "cannot set a memory limit on " + group.string();
        return {};
    }
    return group;
}

// A process that joins `group` first, from the shell that runs the tool;
// it exits with joined_not when it cannot.
constexpr int joined_not = 99;
std::string join_command(const fs::path &group)
{
    return "echo $$ > '" + (group / "cgroup.procs").string() + "' || exit " + std::to_string(joined_not) +
           ";";
}

// A piped map into a pipe in a memory-limited group, run twice: held in a
// temporary in $TMPDIR on the disk, which must shift it, and with $TMPDIR
// on tmpfs, which counts as memory and must refuse it up front.
class HeldInAGroup : public FailedRun {
  protected:
    struct held_runs {
        run_result on_disk, in_memory;
        bool disk_right = false;
        std::string memory_out;
        bool shm = false;
    };

    held_runs run_both_ways(const map_run &t, const std::string &input, const fs::path &group)
    {
        kind = input_kind::pipe;
        out_kind = output_kind::pipe;
        held_runs r;
        fs::create_directory(file("tmp"));
        put_input(input);
        r.on_disk = run_after("export TMPDIR='" + file("tmp").string() + "';" + join_command(group),
                              args_for(t, file("in"), file("out")));
        r.disk_right = output() == shifted(input, t.width, t.height, t.sx, t.sy);
        r.shm = fs::is_directory("/dev/shm");
        if (r.shm) {
            put_input(input);
            r.in_memory = run_after("export TMPDIR=/dev/shm;" + join_command(group),
                                    args_for(t, file("in"), file("out")));
            r.memory_out = output();
        }
        return r;
    }

    void expect_both_ways(const held_runs &r, const map_run &t)
    {
        EXPECT_EQ(r.on_disk.status, 0) << r.on_disk.err;
        EXPECT_TRUE(r.disk_right);
        EXPECT_TRUE(fs::is_empty(file("tmp"))) << "the temporary outlived the run";
        if (r.shm) {
            expect_failed(r.in_memory, std::string("Error! Not enough memory!\n") + load_failed, t,
                          file("in"), file("out"));
            EXPECT_EQ(r.memory_out, "");
        }
    }
};

// A piped map three times the memory limit of the run's control group
// shifts into a file, which takes each block as it comes, and into a pipe,
// through a temporary in $TMPDIR; a $TMPDIR in memory is memory, and is
// refused up front. The runs go into a child group of the test's own.
TEST_F(HeldInAGroup, PipedMapBeyondTheMemoryLimitShifts)
{
    constexpr std::uint64_t limit = std::uint64_t{32} << 20;
    std::string why;
    const fs::path group = make_limited_group(limit, why);
    if (group.empty()) {
        GTEST_SKIP() << why;
    }
    kind = input_kind::pipe;
    const map_run big = {"three times the limit", 4096, 12288, 5, -7};
    const std::string input = random_map(big.width, big.height);
    put_input(input);
    const run_result into_file = run_after(join_command(group), args_for(big, file("in"), file("out")));
    const bool file_right = output() == shifted(input, big.width, big.height, big.sx, big.sy);
    const held_runs held = run_both_ways(big, input, group);

    // The runs have ended: the group is empty and can go.
    EXPECT_EQ(rmdir(group.c_str()), 0) << "cannot remove " << group << ": " << std::strerror(errno);
    if (into_file.status == joined_not) {
        GTEST_SKIP() << "cannot move a process into " << group;
    }
    EXPECT_EQ(into_file.status, 0) << into_file.err;
    EXPECT_TRUE(file_right);
    expect_both_ways(held, big);
}

// A neighbour in the group already holds most of its limit: a piped map
// bound for a pipe shifts through a temporary in $TMPDIR, and where that is
// memory (tmpfs) it is refused up front, not left to the kernel's OOM
// killer. Either way the neighbour lives on.
TEST_F(HeldInAGroup, PipedMapBesideANeighbourInTheGroupShifts)
{
    constexpr std::uint64_t limit = std::uint64_t{160} << 20;
    constexpr std::size_t neighbour_bytes = std::size_t{112} << 20;
    std::string why;
    const fs::path group = make_limited_group(limit, why);
    if (group.empty()) {
        GTEST_SKIP() << why;
    }
    int ready[2] = {-1, -1};
    ASSERT_EQ(pipe(ready), 0);
    const pid_t neighbour = fork();
    ASSERT_GE(neighbour, 0);
    if (neighbour == 0) {
        // Joined first, so that the pages it touches are charged to the group.
        std::ofstream(group / "cgroup.procs") << getpid() << "\n";
        void *held =
            mmap(nullptr, neighbour_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (held == MAP_FAILED) {
            _exit(1);
        }
        std::memset(held, 1, neighbour_bytes);
        const char byte = 'y';
        if (write(ready[1], &byte, 1) != 1) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    const bool holding = read(ready[0], &byte, 1) == 1;
    close(ready[0]);

    const map_run t = {"beside a neighbour", 4096, 8192, 1365, -2730};
    const held_runs held = run_both_ways(t, random_map(t.width, t.height), group);

    const bool neighbour_alive = waitpid(neighbour, nullptr, WNOHANG) == 0;
    kill(neighbour, SIGKILL);
    waitpid(neighbour, nullptr, 0);
    EXPECT_EQ(rmdir(group.c_str()), 0) << "cannot remove " << group << ": " << std::strerror(errno);
    if (held.on_disk.status == joined_not) {
        GTEST_SKIP() << "cannot move a process into " << group;
    }
    ASSERT_TRUE(holding) << "the neighbour could not take its memory";
    EXPECT_TRUE(neighbour_alive) << "the neighbour was killed";
    expect_both_ways(held, t);
}

} // namespace
