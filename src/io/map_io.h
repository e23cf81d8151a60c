// The ground floor: the result every room returns, the process's standard
// descriptors and signals, and the one read loop, write loop, sync,
// same-file test, lock and path split that every other room uses. Prints
// nothing.
#ifndef MAP_SHIFT_MAP_IO_H
#define MAP_SHIFT_MAP_IO_H

#include <cstddef>
#include <cstdint>

#include <csignal>

#include <sys/uio.h>

// How a run, or a step of one, ended. The front end alone turns it into a
// message.
enum map_result {
    map_done,
    map_short_input,  // the input ended (or failed) before the last byte
    map_no_memory,    // nowhere to hold an input that can be read only once
    map_write_failed, // the output, or a step that makes it final, failed
    map_open_failed,  // the output cannot be opened or may not be replaced
};

// Called first by each front end. A closed standard descriptor gets
// /dev/null, opened the wrong way round (standard output read-only): no
// file of the run takes its number, and writing a closed standard output
// still fails, as it did. SIGPIPE and SIGXFSZ are ignored, so that a
// reader that has gone or a file-size limit is a failed write (EPIPE,
// EFBIG) that the run reports and cleans up after, not a death that leaves
// half a result.
void io_start();

// What a run leaves tidy when HUP, INT, QUIT or TERM end it: called from
// the signal's handler, so it may only make async-signal-safe calls on what
// was set before the signal could come.
using io_cleanup = void (*)();

// Registers `cleanup` (once, however often asked): when one of those four
// signals comes, every registered cleanup runs, the last registered first,
// and then the signal ends the process as it would have: passed on to the
// handler there was when the first of them came, where there was one. A
// signal ignored by whoever started the process (nohup, say) stays ignored.
void io_on_termination(io_cleanup cleanup);

// Takes `cleanup` off again; with the last one, the handlers there were are
// put back.
void io_off_termination(io_cleanup cleanup);

// Makes those four signals wait; `before` (where not nullptr) gets the mask
// to go back to. Held with nullptr, they wait until the process exits.
void io_block_termination(sigset_t *before);

// Lets them in again, errno kept for the caller.
void io_unblock_termination(const sigset_t &before);

// Where io_read and io_write work: at the descriptor's own offset.
constexpr std::int64_t io_in_order = -1;

// Reads exactly `bytes` into `to`, at `offset` or in order. Interrupted
// calls are retried and a non-blocking descriptor waited for. An end of
// input or a failure before the last byte gives map_short_input.
map_result io_read(int fd, void *to, std::size_t bytes, std::int64_t offset);

// As io_read, in order, stopping early only at the end of the input:
// `*got` tells how much came.
map_result io_read_upto(int fd, void *to, std::size_t bytes, std::size_t *got);

// Writes all `bytes`, at `offset` or in order, or gives map_write_failed.
map_result io_write(int fd, const void *from, std::size_t bytes, std::int64_t offset);

// Writes all of `count` parts in order, with as few calls as the kernel
// takes. The parts are used up as they go.
map_result io_writev(int fd, iovec *parts, int count);

// As io_writev, into a pipe: the pages are handed over by reference
// (vmsplice), so they must not change for the rest of the run. Where the
// kernel refuses, they are written, from then on for good.
map_result io_give_pages(int fd, iovec *parts, int count);

// fsync, retried when interrupted.
map_result io_sync(int fd);

// Whether two open files hold the same bytes: one inode, or a loop device
// and the file behind it, or two loop devices over one file. One that
// cannot be looked at might be the other.
bool io_same_bytes(int a, int b);

// Whether two paths name one file (links followed); false where either
// cannot be looked at.
bool io_same_path(const char *a, const char *b);

// Whether two paths lead, through any symbolic links, to one name of one
// file, so that replacing the file under either replaces it under both:
// the file's only name, or the same name once links are resolved. Another
// hard link is not.
bool io_same_entry(const char *a, const char *b);

// How a run holds a map against other runs of either tool on it.
enum io_lock_kind {
    io_unlocked,
    io_lock_shared,    // runs that only read it hold it together
    io_lock_exclusive, // a run that replaces it holds it alone
};

// How a lock was had: held, or not kept by the file system at all.
enum io_lock_result {
    io_locked,
    io_no_locks,    // the file system keeps none (ENOLCK, EOPNOTSUPP): the run goes on unlocked
    io_lock_failed, // any other failure, errno set: the run must not go on
};

// Locks `fd` (flock), waiting as long as another run holds it; a signal
// that ends the process ends the wait too, and an interrupted wait is
// taken up again.
io_lock_result io_lock(int fd, io_lock_kind kind);

// As io_lock, for a file no one else can have yet: it never waits.
io_lock_result io_lock_new(int fd);

// Opens the directory part of `path` (relative to `at`) into `*dir`, for
// working by name inside it, and copies the last part into `*name`
// (malloc'ed). Returns map_done, or map_open_failed with neither set.
map_result io_split_path(int at, const char *path, int *dir, char **name);

#endif
