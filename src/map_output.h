// The output file: a plain one, or a temporary that replaces the input once
// the result is complete. Prints nothing; the caller reports failures.
#ifndef MAP_SHIFT_MAP_OUTPUT_H
#define MAP_SHIFT_MAP_OUTPUT_H

#include "map_grid.h"

#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

// Opens `path` for the result of a run that reads `in_fd`. When the path
// names the input and it is a regular file, the result goes to a temporary
// beside it instead, so the input is read whole before it is replaced; the
// caller must be able to write the file, and the replacement gets its owner,
// group, extended attributes and permission bits. Returns map_done, or
// map_open_failed when the output cannot be opened, cannot take over what
// the file was, or is the file or pipe that standard output goes to.
map_result output_open(const char *path, int in_fd);

// The output's descriptor, for copies made by the kernel.
int output_fd();

// Write all of the bytes, or return 1: to `fd`, at its offset or at
// `offset`, or to the output.
int write_full(int fd, const void *data, std::size_t bytes);
int write_full_at(int fd, const void *data, std::size_t bytes, std::uint64_t offset);
int output_write(const void *data, std::size_t bytes);
int output_write_at(const void *data, std::size_t bytes, std::uint64_t offset);
int output_writev(iovec *parts, int count);

// As output_writev, for an output that is a pipe: the pages are handed to
// it by reference (vmsplice), not copied, so they must not change for the
// rest of the run. Where the output refuses, they are written.
int output_give_pages(iovec *parts, int count);

// For a plain output written out of order, which is full-size with holes
// until the run ends: from now on a failed run, or one stopped by HUP, INT,
// QUIT or TERM, leaves it empty.
void output_expect_holes();

// Makes the result final: a plain output is closed; a replacement is synced,
// renamed over the input and its directory synced. From the rename on,
// termination signals are held until the process exits, so that its status
// says whether the file was replaced. Returns map_done, or map_write_failed
// when any step failed, after discarding the replacement.
map_result output_finish();

// For a run that fails: a replacement is discarded, the input untouched; a
// plain output is left as far as it was written.
void output_abandon();

// For a run that fails before its result is written: as output_abandon, and
// a plain output is left empty.
void output_abandon_empty();

// After a failed run: the name of a temporary beside the output that could
// not be removed, or nullptr.
const char *output_left_behind();

// A map with a header beside it, where both must replace their inputs
// together: the replacement is made ready, then swapped in.

// Whether the output replaces the input.
bool output_replaces_input();

// Completes the output without making it final. A plain output is closed,
// as by output_finish; a replacement is synced and given a temporary name
// beside the input, which is still as it was. Returns 0, or 1 after
// discarding the replacement.
int output_prepare();

// Swaps the prepared replacement in: the input's name holds the result, and
// the temporary's name the input. Termination signals are held from here
// on. Returns 0, or 1 after discarding the replacement, the input as it was.
int output_exchange();

// Swaps the input back under its name, after a later step failed, and
// discards the replacement. Returns 0, or 1 when the files stay swapped.
int output_exchange_back();

// Removes the input, now under the temporary's name. Returns 0, or 1.
int output_drop_input();

// The temporary's path, for telling what it holds; malloc'ed, or nullptr.
char *output_temp_path();

// Removes a complete plain output, as when a file that belongs with it could
// not be written. Returns 0, or 1.
int output_remove(const char *path);

// A small whole file, such as a header, replaced in one step: written to a
// temporary beside `path`, synced if so asked (a file it replaces keeps its
// permission bits), then renamed over it by output_replace_commit. One such
// file is in hand at a time. Each returns 0, or 1 with nothing left behind.
int output_replace_prepare(const char *path, const void *data, std::size_t bytes, bool synced);
int output_replace_commit();
void output_replace_discard();
// Both steps at once, unsynced, as for the companion of a plain output:
// a sync would wait for the whole map to reach the disk.
int output_replace_file(const char *path, const void *data, std::size_t bytes);

#endif
