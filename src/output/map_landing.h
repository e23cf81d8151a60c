// Inside the output room: one file of the output as the commit keeps it,
// and the steps that name, land and put back such a file, each on one
// file. map_output.cpp runs them over all of the run's files.
#ifndef MAP_SHIFT_MAP_LANDING_H
#define MAP_SHIFT_MAP_LANDING_H

#include "io/map_io.h"
#include "output/map_output.h"

#include <climits>
#include <csignal>
#include <cstddef>

#include <sys/stat.h>

// One file of the output: the map (files[0]) or a companion. Everything is
// done relative to its directory's descriptor, so any path that opens will
// do, and a symbolic link stays a link while its target is replaced.
struct out_file {
    int dir = -1;            // the directory of its name
    char *name = nullptr;    // its name there
    int fd = -1;             // what is written: the file itself, or a temporary
    int held = -1;           // a second descriptor of a temporary, whose lock outlives fd's close
    bool direct = false;     // written under its name, never replaced
    bool replaces = false;   // a file is under the name, and is replaced
    bool unnamed = false;    // an O_TMPFILE temporary, linked in at the commit
    bool by_fd = false;      // ... by its descriptor, else through /proc
    bool wants_name = false; // a temporary named from the start, never unnamed
    // A temporary's name once it has one; a signal handler reads it only
    // while `named` is set.
    char temp[NAME_MAX + 1] = {};
    volatile std::sig_atomic_t named = 0;
    // Once landed over a file: how its original is kept, under `aside`, so
    // that a failure can put it back.
    enum { kept_not, kept_by_exchange, kept_by_link, kept_by_move } kept = kept_not;
    char aside[NAME_MAX + 1] = {};
    bool landed = false;
};

// A new file is made as any new file is, the umask applied; a temporary
// that replaces a file is private until it takes that file's permission
// bits.
constexpr mode_t created_mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t private_mode = S_IRUSR | S_IWUSR;

// A temporary in f.dir, locked from the start to the end of the run.
map_result open_temp(out_file &f);

// Names f's unnamed temporary by a link, where it replaces a file, so that
// the renames can swap it in; the signals wait meanwhile.
bool name_unnamed(out_file &f);

// Renames `from` to `to` in f.dir, where nothing may be under `to`.
bool rename_to_free(const out_file &f, const char *from, const char *to);

// Puts f under its name; the original of a name that exists is kept aside
// to come back by, but for the `last` name, which is renamed over.
bool land(out_file &f, bool last);

// Puts f's name back as it was before the commit.
void roll_back(out_file &f);

// Removes f's named temporary, if it has one.
void remove_temp(out_file &f);

// Closes f's descriptor, checked.
bool close_checked(out_file &f);

// Notes a file that could not be removed or put back.
void note_left(const out_file &f, const char *name_in_dir, output_left_kind kind);

// The files noted, and forgetting them for the next run.
std::size_t output_left(const output_left_file **list);
void output_forget_left();

#endif
