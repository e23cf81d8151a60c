// A seekable place for an input that can be read only once: an unnamed
// temporary file in $TMPDIR, or memory.
#ifndef MAP_SHIFT_MAP_HOLD_H
#define MAP_SHIFT_MAP_HOLD_H

#include "map_io.h"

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
// (tmpfs, ramfs), missing, read-only or without that room. Then it is
// memory, if the map fits `memory_max` (0: free_memory("") less room for
// the run itself); where the mapping is refused (an address-space limit,
// say), a file in a $TMPDIR in memory. Returns map_done or map_no_memory.
map_result hold_open(std::uint64_t bytes, std::uint64_t memory_max, hold_place *place);

// Gives the place back.
void hold_close(hold_place *place);

#endif
