// The steps of a run that both tools share: the input opened and locked,
// the engine with the progress line and the commit, the reports of a
// failed write and of what was left behind, and the last flush. Each front
// end calls them in the order of its own run, and prints its own messages
// between them.
#ifndef MAP_SHIFT_MAP_RUN_H
#define MAP_SHIFT_MAP_RUN_H

#include "map_io.h"
#include "map_stream.h"

// The exit statuses of both tools: 0 only for a run whose output has
// landed, 1 for any failure, which leaves nothing half-made.
constexpr int exit_ok = 0;
constexpr int exit_failure = 1;

// Opens the map at `path` to read. Returns its descriptor, or -1 once the
// failure is reported.
int run_open_input(const char *path);

// Locks the input as io_lock_input does. Returns whether the input is
// still open, the failure reported where it is not.
bool run_lock_input(int *in_fd, const char *path, const char *out_path, io_lock_kind apart);

// Reports every file the run could not remove or put back: the output's
// and the holding place's.
void run_left_behind();

// The one report of a failed write to `path`, with what was left behind.
void run_failed_write(const char *path);

// Shifts the map read from `in_fd` into the open output, with the progress
// line on a terminal, and lands it. A failure on the way out
// (map_write_failed, map_open_failed, or a failed commit, which gives
// map_write_failed) is reported here, as a failed write to `out_path`; one
// on the way in (map_short_input, map_no_memory) is the caller's to report.
// Either way nothing half-made stays. Once the files have their names,
// `in_fd`, kept locked until then, is closed, and any file the commit left
// behind reported. With a `layout`, the regular file `in_fd` is moved as it
// places its cells, every byte of it kept; without, as a bare map.
map_result run_shift(int in_fd, const char *out_path, stream_settings settings,
                     const stream_layout *layout = nullptr);

// Writes out the last lines. The output is in place by now, whatever
// becomes of them: a failed standard output is reported, not undone.
void run_end();

#endif
