// The command line, end to end: the usage, each refused argument, files
// that cannot be opened, and numbers read as a decimal scan reads them.
#include "test_runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace map_shift_test;

// The TEST_P tests below run once for each value in all_routes; without an instantiation they
// would have no parameter to run with. The TEST_F tests take no parameter and run once.
INSTANTIATE_TEST_SUITE_P(Routes, EveryRoute, testing::ValuesIn(all_routes), route_name);

// Starts right after the program's name, so a test can put the name it ran the tool under in front
// and compare the whole text.
const std::string usage_tail =
    " MAP_INFILE MAP_X MAP_Y SHIFT_X SHIFT_Y MAP_OUTFILE\n"
    "\n"
    "If it's not clear, sorry, try the utility README, or, worst case, try the source code.\n"
    "  --Orvik\n";

TEST_F(MapShift, TooFewArgumentsPrintUsage)
{
    write_file(file("in"), numbered_map(2, 2));
    // No arguments at all, then five, one short of the six needed. The second list has an input
    // that exists and valid numbers, so only the missing MAP_OUTFILE can be the cause.
    const std::vector<std::vector<std::string>> arg_lists = {
        {},
        {file("in"), "2", "2", "1", "1"},
    };
    for (const auto &args : arg_lists) {
        SCOPED_TRACE(testing::Message() << args.size() << " arguments");
        const run_result r = run(args, "my_shift");
        EXPECT_EQ(r.status, 1);
        expect_banner(r.out);
        // Cutting the banner off by its length and comparing all the rest also catches stray text
        // after the usage.
        EXPECT_EQ(r.out.substr(banner_of(r.out).size()), "USAGE:\n      my_shift" + usage_tail);
        // The usage goes to standard output, although the exit status is 1.
        EXPECT_EQ(r.err, "");
    }
    // The input is still the only entry: neither call created an output.
    EXPECT_EQ(entries(), std::vector<std::string>{"in"});
}

struct refusal {
    const char *why;
    // Kept as text, since many of the cases are not numbers at all or do not fit in an int.
    std::vector<std::string> numbers; // MAP_X MAP_Y SHIFT_X SHIFT_Y
    std::string message;
};

// Each refused argument: one message on standard error, nothing but the
// banner on standard output, exit 1, and no output file.
TEST_F(MapShift, RefusedArgumentsStopBeforeTheOutputIsCreated)
{
    // Too long for a 64-bit integer as well, so a parser that converts to a wider type first and
    // then checks the 32-bit range must handle its own overflow too.
    const std::string thirty_nines(30, '9');
    // The cases follow the order of the checks: width, height, shift X, shift Y. With x, y, z and
    // w all bad, only the width is reported. Each number has up to three refusals: not a number,
    // outside 32 bits, outside its own limits. So -2147483648 still counts as a number and fails
    // as a size below 2, while -2147483649 fails as out of range. A shift must stay below the
    // map's size in both directions: for width 4, both 4 and -4 are refused.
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
    // The input has to exist and open, or each case would stop at the message for an unreadable
    // input before its numbers were checked.
    write_file(file("in"), numbered_map(4, 3));
    for (const refusal &t : cases) {
        SCOPED_TRACE(t.why);
        const std::vector<std::string> args = in_numbers_out(t.numbers);
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, t.message);
        expect_banner(r.out);
        EXPECT_EQ(r.out, banner_of(r.out)) << "nothing after the banner";
        // Checked inside the loop because the cases share one directory: a file left by one case
        // is then blamed on that case.
        EXPECT_FALSE(fs::exists(file("out")));
    }
}

TEST_F(MapShift, UnopenableFilesAreReportedInTheirTurn)
{
    write_file(file("in"), numbered_map(4, 3));
    const std::string missing = file("missing");
    // The parent directories do not exist, so creating the file fails whatever the user's
    // permissions are.
    const std::string no_dir = file("no/such/dir/out");

    // The input is opened before any number is looked at.
    run_result r = run({missing, "x", "1", "99", "-", file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error! Failed to open " + missing + " for reading.\n");
    EXPECT_EQ(r.out, banner_of(r.out));

    // The output only after all four numbers have passed.
    r = run({file("in"), "4", "3", "9", "0", no_dir});
    EXPECT_EQ(r.err, "Error! Shift X is out of bounds! Must be smaller then Map X. (Map X: 4, Shift X: 9)\n");

    // The same unopenable output, now with shifts that fit a 4x3 map, so the open itself is what
    // fails.
    r = run({file("in"), "4", "3", "1", "1", no_dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error! Failed to open " + no_dir + " for writing.\n");
    EXPECT_EQ(r.out, banner_of(r.out)) << "no settings before the output opens";
    EXPECT_EQ(entries(), std::vector<std::string>{"in"});
}

// Pairs the text given on the command line with the integers it must turn into; the expected
// settings and map are built from the integers alone.
struct accepted {
    const char *why;
    std::vector<std::string> numbers; // MAP_X MAP_Y SHIFT_X SHIFT_Y, as typed
    int width, height, sx, sy;        // as they must be read
};

// Numbers read as a "%d" scan reads them.
TEST_P(EveryRoute, NumbersAreReadLikeADecimalScan)
{
    // Reading stops at the first character that cannot continue a decimal number, and what came
    // before it counts. Thus "1.5" gives 1, and "0x10" gives 0, not 16. Fractions are cut, not
    // rounded: "3.9" gives 3 and "-2.9" gives -2, where rounding to 4 and -3 would be refused on a
    // 4x3 map.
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
        // Built from the expected size, not the typed one, so the input holds just the map that a
        // correct reading asks for.
        const std::string input = numbered_map(t.width, t.height);
        put_input(input);
        const std::vector<std::string> args = in_numbers_out(t.numbers);
        const run_result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The settings must show the numbers as read: for "4x" the run reports 4. Comparing all of
        // standard output also rules out a warning about the ignored text.
        EXPECT_EQ(r.out, banner_of(r.out) + settings(file("in"), file("out"), t.width, t.height, t.sx, t.sy) +
                             "All done!\n");
        EXPECT_EQ(output(), shifted(input, t.width, t.height, t.sx, t.sy));
    }
}

TEST_P(EveryRoute, ExtraArgumentsAreIgnored)
{
    const std::string input = numbered_map(3, 2);
    put_input(input);
    // Two arguments more than the six used. "--help" in that place must not bring up the usage or
    // stop the run.
    const run_result r = run({file("in"), "3", "2", "1", "1", file("out"), "extra", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(output(), shifted(input, 3, 2, 1, 1));
}

} // namespace
