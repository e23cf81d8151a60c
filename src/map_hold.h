// A seekable place for an input that can be read only once: memory, or an
// unnamed temporary file in $TMPDIR.
#ifndef MAP_SHIFT_MAP_HOLD_H
#define MAP_SHIFT_MAP_HOLD_H

#include "map_io.h"

#include <cstdint>

// The memory this process may use: the machine's, or less where its control
// group or one above it sets a limit.
std::uint64_t usable_memory();

// A place for a whole map: memory, or a file open for reading and writing.
struct hold_place {
    char *memory = nullptr;
    int fd = -1;
    std::uint64_t bytes = 0;
};

// Opens a place for `bytes` bytes that disappears with the process however
// it ends. It is memory while `bytes` leaves room within `memory_max` (0:
// usable_memory()), else an unnamed file in $TMPDIR (/tmp when unset or
// empty) with its bytes reserved; a $TMPDIR in memory counts as memory.
// Returns map_done or map_no_memory.
map_result hold_open(std::uint64_t bytes, std::uint64_t memory_max, hold_place *place);

// Gives the place back.
void hold_close(hold_place *place);

#endif
