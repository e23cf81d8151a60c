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

#endif
