// The steps of a run that both tools share: the input opened and locked,
// the engine with the progress line and the commit, the reports of a
// failed write and of what was left behind, and the last flush. Each front
// end calls them in the order of its own run, and prints its own messages
// between them, each from its own table of words.
#ifndef MAP_SHIFT_MAP_RUN_H
#define MAP_SHIFT_MAP_RUN_H

#include "io/map_io.h"
#include "io/map_names.h"
#include "engine/map_stream.h"
#include "front/map_words.h"

#include <string>

// The exit statuses of both tools: 0 only for a run whose output has
// landed, 1 for any failure, which leaves nothing half-made.
constexpr int exit_ok = 0;
constexpr int exit_failure = 1;

// The files of a run: the map it reads and the one it writes.
struct run_files {
    io_file in;
    io_file out;
};

// A tool's table of words, whose first rows word the run's reports
// (run_report). A tool with words for the reasons names a file it cannot
// have on one line, with the reason (a link refused, a lock that failed,
// the C library's words for an open that failed); one without, as
// map_shift, gives its plain line alone.
using run_words = const word_row *;

// Opens the map at `path` to read, into `files.in`. Returns whether it
// opened, the failure reported where it did not.
bool run_open_input(run_files &files, const char *path, run_words words);

// Opens the output at `out_path` beside the open input, and locks both
// together (io_open_locked): a run waits here for any other that replaces
// either. Returns whether both are had, the failure reported where not.
bool run_open_files(run_files &files, const char *out_path, run_words words);

// Reports the link that the last name resolved refused, if it refused
// one and the tool has words for it, naming it and its owner. Returns
// whether it did.
bool run_refused_link(run_words words);

// The one report of an output at `path` that cannot be opened to write,
// `error` the errno of the failure, or 0 where none says why: in a tool
// with words for the reasons, a link refused on the way is named, or the
// reason given.
void run_failed_output(const char *path, run_words words, int error);

// Text as one line of a message: control characters escaped as C writes
// them.
std::string run_one_line(const std::string &text);

// Reports every file the run could not remove or put back: the output's
// and the holding place's.
void run_left_behind(run_words words);

// The one report of a failed write to `path`, with what was left behind.
void run_failed_write(const char *path, run_words words);

// The report of a standard output that failed.
void run_failed_standard_output(run_words words);

// Shifts the map read from `in` into the open output, with the progress
// line on a terminal, and lands it. A failure on the way out
// (map_write_failed, map_open_failed, or a failed commit, which gives
// map_write_failed) is reported here, as a failed write to `out_path`; one
// on the way in (map_short_input, map_no_memory) is the caller's to report.
// Either way nothing half-made stays. Once the files have their names,
// `in`, kept locked until then, is closed, and any file the commit left
// behind reported. With a `layout`, the regular file `in` is moved as it
// places its cells, every byte of it kept; without, as a bare map.
map_result run_shift(const io_file &in, const char *out_path, run_words words, stream_settings settings,
                     const stream_layout *layout = nullptr);

// The same for an output made otherwise, whose making gave `made`, with
// the progress line started by the caller.
map_result run_landed(const io_file &in, const char *out_path, run_words words, map_result made);

// The same for an output put together from pieces (stream_pieces_map).
map_result run_shift_pieces(const io_file &in, const char *out_path, run_words words,
                            stream_settings settings, const stream_pieces &pieces);

// Writes out the last lines. The output is in place by now, whatever
// becomes of them: a failed standard output is reported, not undone.
void run_end(run_words words);

#endif
