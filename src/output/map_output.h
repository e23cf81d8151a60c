// The output files and their commit: the map, and the files that must land
// with it (a header, a projection file), all made complete under no name of
// theirs, then put under their names together. Prints nothing; the caller
// reports failures.
#ifndef MAP_SHIFT_MAP_OUTPUT_H
#define MAP_SHIFT_MAP_OUTPUT_H

#include "io/map_io.h"
#include "io/map_names.h"

#include <cstddef>

// How the map is written when it is not the input: straight into the file,
// as map_shift does, or into a temporary that lands at the commit, as a map
// with companions must.
// output_staged_named: staged in a temporary that has a name in the
// output's folder from the start, for a library that opens its files by
// name and resolves that name to a path (HDF5 does).
enum output_mode { output_direct, output_staged, output_staged_named };

// The map and its companions, at most.
constexpr std::size_t output_files_max = 16;

// Opens the output `out` for the map of a run that reads `in`, both opened
// and locked together (io_open_locked). When `out` is the input, a regular
// file, the map goes to a temporary beside it that replaces it at the
// commit; the caller must be able to write the file, and the replacement
// gets its owner, group, extended attributes and permission bits. So does
// a file staged over, and a file in a folder others can write that is not
// the caller's alone: it is replaced by name, never written through.
// Staged, the output must be a regular file or new. Every temporary is
// locked from the start to the end of the run. Refused with
// map_open_failed: an output that cannot be opened or take over what the
// file was, the file or pipe that standard output goes to, or the input's
// bytes under another inode (a loop device).
map_result output_open(const io_file &out, const io_file &in, output_mode mode);

// The map's descriptor, for the engine's writes.
int output_fd();

// The map as the engine writes it: its descriptor, and in st.st_mode what
// it is (a regular file, a FIFO, a device), as the open found it.
io_file output_file();

// Whether the map replaces the input.
bool output_replaces_input();

// A file that lands with the map under `path`, resolved as io_resolve
// does: `bytes` of `data`, written now. A file there now is replaced by
// name and its owner, group, extended attributes and permission bits kept;
// one the caller may not write, or that is not a regular file, gives
// map_open_failed before any work.
map_result output_add(const char *path, const void *data, std::size_t bytes);

// Lands every file: a direct map is closed; each staged file, synced where
// it replaces one, goes under its name, the map first. Names that exist are
// swapped (RENAME_EXCHANGE), so that a failure puts every file back, but
// the last, which is renamed over its name. Where the file system cannot
// swap, the original is kept under a second name, by a hard link or, where
// there are none, by a rename, until every file has landed; where it cannot
// rename without replacing, a new file is renamed in once its name is seen
// to be free. From here on HUP, INT, QUIT and TERM wait until the process
// exits, so that its status says whether the files landed. Returns
// map_done, or map_write_failed with nothing changed but what
// output_left_behind lists.
map_result output_commit();

// Gives up: nothing staged lands and no temporary stays. A direct map in a
// regular file is emptied, as it is when HUP, INT, QUIT or TERM stop the
// run; a pipe or a device keeps what reached it.
void output_abandon();

// A file that the commit or an abandon meant to remove or put back and
// could not: `path`, which belongs with the file named `name`.
enum output_left_kind {
    output_left_temporary, // a temporary that never landed
    output_left_original,  // the original of `name`, moved aside
    output_left_result,    // `name` itself, which already holds the new file
};
struct output_left_file {
    const char *path;
    const char *name;
    output_left_kind kind;
};

// After a commit or an abandon: the files that could not be removed or put
// back, and what each holds. Sets `*list` and returns how many.
std::size_t output_left_behind(const output_left_file **list);

#endif
