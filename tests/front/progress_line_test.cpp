// The progress line's text: what it says at a given point of a run, and
// what it leaves out on a narrow terminal.
#include "front/map_progress.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Fixed byte counts and seconds go to progress_format, so the expected lines depend on neither a
// clock nor a terminal. Both tests go through line_for, which also holds the returned length
// against the text. The first gives ample width and checks the figures; the second narrows the
// width or the buffer and checks what is dropped: first the rate, then the time left, then the
// whole line.
constexpr std::uint64_t mib = std::uint64_t{1024} * 1024;
// More than the longest line expected here and less than the 128-byte buffer, so neither limit
// shortens a line.
constexpr std::size_t wide = 100;

// `size` is only what progress_format is told; the buffer stays at 128 bytes, so `size` must not
// exceed that.
std::string line_for(std::size_t width, std::uint64_t done, std::uint64_t total, double seconds,
                     std::size_t size = 128)
{
    char line[128];
    const std::size_t length = progress_format(line, size, width, done, total, seconds);
    EXPECT_EQ(length, std::string(line).size());
    return line;
}

struct line_case {
    const char *name;
    std::size_t width;
    std::uint64_t done;
    std::uint64_t total;
    double seconds;
    const char *expected;
};

TEST(ProgressLine, SaysPercentRateAndTimeLeft)
{
    // For "minutes", 10 MiB in 10 s is 1 MiB/s, and the 125 MiB left take 2:05. Time left rounds
    // up: one byte of 1000 still shows 0:01. Done is cut to the total before the rate is taken, or
    // 2048 MiB in 4 s would show 512.0. The stalled start stops at 99:59:59.
    const line_case cases[] = {
        {"half way", wide, 512 * mib, 1024 * mib, 2, "50% done, 256.0 MiB/s, 0:02 left"},
        {"percent rounds down", wide, 999, 1000, 1, "99% done, 0.0 MiB/s, 0:01 left"},
        {"not 100 before the last byte", wide, 1024 * mib - 1, 1024 * mib, 4,
         "99% done, 256.0 MiB/s, 0:01 left"},
        {"the end", wide, 1024 * mib, 1024 * mib, 4, "100% done, 256.0 MiB/s, 0:00 left"},
        {"done past the total", wide, 2048 * mib, 1024 * mib, 4, "100% done, 256.0 MiB/s, 0:00 left"},
        {"nothing done yet: no time left", wide, 0, 1024 * mib, 1.5, "0% done, 0.0 MiB/s"},
        {"minutes", wide, 10 * mib, 135 * mib, 10, "7% done, 1.0 MiB/s, 2:05 left"},
        {"hours", wide, 10 * mib, 3735 * mib, 10, "0% done, 1.0 MiB/s, 1:02:05 left"},
        {"a stalled start", wide, 1, 1024 * mib * 1024, 10, "0% done, 0.0 MiB/s, 99:59:59 left"},
        {"maps beyond 4 GiB", wide, 6144 * mib, 8192 * mib, 3, "75% done, 2048.0 MiB/s, 0:01 left"},
    };
    for (const line_case &c : cases) {
        EXPECT_EQ(line_for(c.width, c.done, c.total, c.seconds), c.expected) << c.name;
    }
}

TEST(ProgressLine, FitsTheWidth)
{
    const std::string full = "50% done, 256.0 MiB/s, 0:02 left";
    const std::string no_rate = "50% done, 0:02 left";
    // The whole line has 32 characters, the one without the rate 19, the percent alone 8. A line
    // exactly as wide as the terminal still fits. The last case has no time to fall back on, so at
    // 15 columns its 18 characters shrink straight to the percent.
    const line_case cases[] = {
        {"exactly the whole line", full.size(), 512 * mib, 1024 * mib, 2, full.c_str()},
        {"one short: the rate goes", full.size() - 1, 512 * mib, 1024 * mib, 2, no_rate.c_str()},
        {"one short of that: the percent alone", no_rate.size() - 1, 512 * mib, 1024 * mib, 2, "50% done"},
        {"not even the percent", 7, 512 * mib, 1024 * mib, 2, ""},
        {"no time left yet: the percent alone", 15, 0, 1024 * mib, 2, "0% done"},
    };
    for (const line_case &c : cases) {
        const std::string line = line_for(c.width, c.done, c.total, c.seconds);
        EXPECT_EQ(line, c.expected) << c.name;
        EXPECT_LE(line.size(), c.width) << c.name;
    }
    // A buffer too small for the whole line gets a shorter one, never a cut one.
    EXPECT_EQ(line_for(wide, 512 * mib, 1024 * mib, 2, no_rate.size() + 1), no_rate);
    // One byte has room for the terminating zero alone, so the line is empty and its length 0.
    EXPECT_EQ(line_for(wide, 512 * mib, 1024 * mib, 2, 1), "");
}

} // namespace
