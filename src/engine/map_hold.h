// A seekable place for an input that can be read only once: a temporary
// file in $TMPDIR, or memory.
#ifndef MAP_SHIFT_MAP_HOLD_H
#define MAP_SHIFT_MAP_HOLD_H

#include "io/map_io.h"

#include <cstdint>

// The memory free for this process now: the least of the machine's
// MemAvailable and, for its memory control group and each one above it
// (cgroup v1 or v2), the limit less what the group uses, its reclaimable
// page cache (inactive_file) not counted. Every file is read below `root`:
// "" on a live system, a folder of fake /proc and /sys files in a test.
std::uint64_t free_memory(const char *root);

// A place for a whole map: memory, or a file open for reading and writing.
struct hold_place {
    char *memory = nullptr;
    int fd = -1;
    std::uint64_t bytes = 0;
};

// Opens a place for `bytes` bytes that disappears with the process however
// it ends. It is an unnamed file in $TMPDIR (/tmp when unset or empty) with
// its bytes reserved (where the file system cannot reserve, with room for
// them free and within the file size limit), unless $TMPDIR is in memory
// (tmpfs, ramfs), on FUSE, missing, read-only or without that room. Then it
// is memory, if the map fits `memory_max` (0: free_memory("") less room for
// the run itself); where the mapping is refused (an address-space limit,
// say), a file in a $TMPDIR in memory. A $TMPDIR on FUSE takes the map
// after memory, in a file that keeps its name until hold_close (HUP, INT,
// QUIT and TERM remove it; SIGKILL leaves it). Returns map_done or
// map_no_memory.
map_result hold_open(std::uint64_t bytes, std::uint64_t memory_max, hold_place *place);

// Called once the place holds every byte, before any is read back: a file
// that kept its name is read from here on through a descriptor opened anew.
// Returns map_done, or map_no_memory where that fails.
map_result hold_filled(hold_place *place);

// Gives the place back.
void hold_close(hold_place *place);

// After hold_open and hold_close: the path of a temporary whose name could
// not be removed (emptied where it could be), for the caller to report, and
// in `*dir` the directory it is in; nullptr where there is none.
const char *hold_left_behind(const char **dir);

#endif
