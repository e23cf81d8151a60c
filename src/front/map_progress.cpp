// The progress line: drawn from the engine's calls alone, with no thread and
// no timer, so a run that is not on a terminal pays one test per block.
#include "front/map_progress.h"

#include "io/map_io.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::int64_t ns_per_second = 1'000'000'000;
// Short runs stay quiet; long ones redraw often enough to look alive.
constexpr std::int64_t first_draw_ns = ns_per_second;
constexpr std::int64_t redraw_ns = ns_per_second / 4;
constexpr double bytes_per_mib = 1024.0 * 1024.0;
constexpr int seconds_per_minute = 60;
constexpr int seconds_per_hour = 60 * seconds_per_minute;
// A stalled start would give any figure at all: shown as 99:59:59 at most.
constexpr double seconds_max = 100.0 * seconds_per_hour - 1;
constexpr int percent_full = 100;
// What a terminal that does not say its size is taken to have.
constexpr std::size_t fallback_columns = 80;
// Longer than any line drawn, padding included, and than any time left.
constexpr std::size_t line_max = 128;
constexpr std::size_t time_max = 32;

bool drawing = false;      // standard error is a terminal and nothing failed
std::int64_t start_ns = 0; // when the run started
std::int64_t next_draw_ns = 0;
std::size_t shown_chars = 0; // characters of the line now on the screen

std::int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * ns_per_second + t.tv_nsec;
}

// Columns the line may take: one less than the terminal has, since a
// character in the last column makes some terminals wrap.
std::size_t line_columns()
{
    winsize ws{};
    const std::size_t columns =
        ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : fallback_columns;
    return std::min(columns - 1, line_max - 1);
}

bool in_foreground()
{
    return tcgetpgrp(STDERR_FILENO) == getpgrp();
}

// A terminal that cannot be written to only loses the line: the run goes on
// and nothing more is drawn.
void write_line(const char *text, std::size_t bytes)
{
    if (io_write(STDERR_FILENO, text, bytes, io_in_order) != map_done) {
        drawing = false;
    }
}

// Returns to the start of the line and writes `text` there, padded with
// spaces over what is left of the line before.
void draw(const char *text, std::size_t chars, std::size_t columns)
{
    char out[line_max + 2];
    const std::size_t padded = std::max(chars, std::min(shown_chars, columns));
    out[0] = '\r';
    std::memcpy(out + 1, text, chars);
    std::memset(out + 1 + chars, ' ', padded - chars);
    std::size_t bytes = 1 + padded;
    if (chars == 0) {
        out[bytes++] = '\r';
    }
    write_line(out, bytes);
    shown_chars = chars;
}

// "1:05" below an hour, "2:01:05" from there on.
void format_time(char *text, std::size_t size, std::uint64_t seconds)
{
    const std::uint64_t minutes = seconds / seconds_per_minute % seconds_per_minute;
    if (seconds < static_cast<std::uint64_t>(seconds_per_hour)) {
        std::snprintf(text, size, "%llu:%02llu", static_cast<unsigned long long>(minutes),
                      static_cast<unsigned long long>(seconds % seconds_per_minute));
        return;
    }
    std::snprintf(text, size, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / seconds_per_hour),
                  static_cast<unsigned long long>(minutes),
                  static_cast<unsigned long long>(seconds % seconds_per_minute));
}

} // namespace

std::size_t progress_format(char *line, std::size_t size, std::size_t width, std::uint64_t done_bytes,
                            std::uint64_t total_bytes, double seconds)
{
    if (size == 0) {
        return 0;
    }
    done_bytes = std::min(done_bytes, total_bytes);
    // Rounded down, and never 100 before the last byte.
    int percent = percent_full;
    if (done_bytes < total_bytes) {
        percent = std::min(percent_full - 1, static_cast<int>(static_cast<double>(done_bytes) * percent_full /
                                                              static_cast<double>(total_bytes)));
    }
    const double bytes_per_second = seconds > 0 ? static_cast<double>(done_bytes) / seconds : 0;

    char left[time_max] = "";
    if (bytes_per_second > 0) {
        // Rounded up, so that it reads 0:00 only at the end.
        const double to_go = std::ceil(static_cast<double>(total_bytes - done_bytes) / bytes_per_second);
        format_time(left, sizeof left, static_cast<std::uint64_t>(std::min(to_go, seconds_max)));
    }

    const double mib_per_second = bytes_per_second / bytes_per_mib;
    // The whole line first, then without the rate, then the percent alone.
    char candidates[3][line_max];
    int count = 0;
    if (left[0] != '\0') {
        std::snprintf(candidates[count++], line_max, "%d%% done, %.1f MiB/s, %s left", percent,
                      mib_per_second, left);
        std::snprintf(candidates[count++], line_max, "%d%% done, %s left", percent, left);
    }
    else {
        std::snprintf(candidates[count++], line_max, "%d%% done, %.1f MiB/s", percent, mib_per_second);
    }
    std::snprintf(candidates[count++], line_max, "%d%% done", percent);
    for (int i = 0; i < count; ++i) {
        const std::size_t length = std::strlen(candidates[i]);
        if (length <= width && length < size) {
            std::memcpy(line, candidates[i], length + 1);
            return length;
        }
    }
    line[0] = '\0';
    return 0;
}

void progress_start()
{
    drawing = isatty(STDERR_FILENO) != 0;
    shown_chars = 0;
    if (drawing) {
        start_ns = now_ns();
        next_draw_ns = start_ns + first_draw_ns;
    }
}

void progress_report(std::uint64_t done_bytes, std::uint64_t total_bytes)
{
    if (!drawing) {
        return;
    }
    const std::int64_t now = now_ns();
    if (now < next_draw_ns) {
        return;
    }
    next_draw_ns = now + redraw_ns;
    // Drawing from the background would stop the process on a terminal set
    // to stop background writers, and scribble over the shell otherwise.
    if (!in_foreground()) {
        return;
    }
    const std::size_t columns = line_columns();
    char line[line_max];
    const std::size_t chars = progress_format(line, sizeof line, columns, done_bytes, total_bytes,
                                              static_cast<double>(now - start_ns) / ns_per_second);
    draw(line, chars, columns);
}

void progress_end()
{
    if (drawing && shown_chars > 0 && in_foreground()) {
        draw("", 0, line_columns());
    }
    drawing = false;
    shown_chars = 0;
}
