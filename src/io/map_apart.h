// Work run in a process of its own, so that a library that crashes, or
// prints, on a failure takes neither the run nor its words with it: the
// caller sees a failure, cleans up and reports it in its own words.
#ifndef MAP_SHIFT_IO_MAP_APART_H
#define MAP_SHIFT_IO_MAP_APART_H

#include <cstddef>

// What the work is handed: its state, and the descriptor it reports on.
using io_apart_work = int (*)(void *state, int report_fd);
// What the caller is handed of the reports, as they come.
using io_apart_heard = void (*)(void *listener, const char *bytes, std::size_t count);

// Runs `work` in a child process: its standard error on /dev/null, HUP,
// INT, QUIT and TERM as by default, and killed if the caller dies. Every
// descriptor the caller has is the child's too. The reports it writes
// reach `heard` as they come. Returns the child's exit status, or -1
// where it did not exit by itself (a crash, a signal) or could not start.
int io_apart(io_apart_work work, void *state, io_apart_heard heard, void *listener);

#endif
