// One progress line on standard error, for runs long enough to need it,
// and only when standard error is a terminal: a captured run prints nothing
// more than before. Shared by the front ends, which own every message.
#ifndef MAP_SHIFT_MAP_PROGRESS_H
#define MAP_SHIFT_MAP_PROGRESS_H

#include <cstddef>
#include <cstdint>

// Starts the clock and decides once whether there is a terminal to draw on.
// Called by the front end just before the engine runs.
void progress_start();

// Handed to the engine, which calls it once per block. Draws the line at
// most a few times a second, once the run has lasted about a second, and
// only while the process is in the terminal's foreground.
void progress_report(std::uint64_t done_bytes, std::uint64_t total_bytes);

// Erases the line, if one was drawn, so that whatever is printed next starts
// on a clean line. Called before every message that follows the run.
void progress_end();

// The line for `done_bytes` of `total_bytes` after `seconds`, in at most
// `width` characters: percent, MiB/s and time left, dropping the rate and
// then the time left where they do not fit, and empty where not even the
// percent fits. Returns its length; `line` holds `size` bytes.
std::size_t progress_format(char *line, std::size_t size, std::size_t width, std::uint64_t done_bytes,
                            std::uint64_t total_bytes, double seconds);

#endif
