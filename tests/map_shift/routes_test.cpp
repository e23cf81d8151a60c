// Complete runs, end to end, by every route from a file or a pipe into a
// file or a pipe, and into the input itself: what they print and the maps
// they write.
#include "test_runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace map_shift_test;

INSTANTIATE_TEST_SUITE_P(Routes, EveryRoute, testing::ValuesIn(all_routes), route_name);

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

} // namespace
