// The ground floor's names: a path resolved once, part by part, relative to
// descriptors of its folders, following only the symbolic links that no one
// else could have planted; and the files of a run opened and locked
// together, in one order, before anything is decided about them. Prints
// nothing.
#ifndef MAP_SHIFT_MAP_NAMES_H
#define MAP_SHIFT_MAP_NAMES_H

#include "io/map_io.h"

#include <cstddef>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

// Where a name leads: the folder that holds its last part, open, and that
// part. Opened there with O_NOFOLLOW, so that nothing planted since is
// followed, unless `by_kernel`: a link of /proc's to something with no
// name of its own (a pipe, a socket), which only the kernel can follow.
struct io_place {
    int dir = -1;
    std::string name;
    bool by_kernel = false;
    bool dir_shared = false; // others than the folder's owner may write it
};

// Resolves `path`, following a symbolic link only where it belongs to the
// caller, or to the owner of its folder where no one else may write that
// folder. The last part need not exist. Returns map_done, or
// map_open_failed with errno set (ELOOP for a link refused, which
// io_refused_link then describes).
map_result io_resolve(const char *path, io_place &place);

// Closes the folder of `place`.
void io_forget(io_place &place);

// Opens `place` with `flags` (O_NOFOLLOW added but for a link the kernel
// follows), or -1.
int io_open_at(const io_place &place, int flags, mode_t mode = 0);

// What is at `place` (not followed, but for a link the kernel follows);
// false, with errno, where nothing can be looked at there.
bool io_look_at(const io_place &place, struct stat &st);

// The last link io_resolve refused, if the last resolve refused one: its
// path as walked and its owner.
struct io_link_refusal {
    std::string link;
    uid_t owner = 0;
};
bool io_refused_link(io_link_refusal &refusal);

// A file of a run: what it is for, and once opened, where it is and what.
enum io_role {
    io_role_input,  // read; must exist
    io_role_output, // replaced or written, if it exists; else made
};
struct io_file {
    const char *path = nullptr;
    io_role role = io_role_input;
    io_place place;
    int fd = -1; // open on it: the input to read, an existing regular output to write
    bool exists = false;
    struct stat st {}; // what is at the name, where it exists
    bool locked = false;
};

// Why the run's files could not be had.
enum io_open_step { io_step_open, io_step_lock };
struct io_open_failure {
    std::size_t file = 0;
    io_open_step step = io_step_open;
    int error = 0;
};

// Opens the files `files` point to and locks each distinct regular file once, in ascending
// (device, inode): the input shared, or exclusive where an output is the
// same file; an existing output exclusive. A device or a FIFO is never
// locked. Then checks that every name still leads where it did, and starts
// again where one does not, so that a run that replaced one of them
// meanwhile is seen. An output that is a regular file other than an input
// is opened to write, without truncating it; an output that is the input is
// never opened to write. Returns map_done, or map_open_failed with
// `failure` set and nothing held.
map_result io_open_locked(io_file *const *files, std::size_t count, io_open_failure &failure);

// Whether the output `out` is the input `in`: one regular file.
bool io_is_input(const io_file &out, const io_file &in);

#endif
