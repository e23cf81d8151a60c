// A seekable place for an input that can be read only once: memory, or an
// unnamed temporary file in $TMPDIR.
#ifndef MAP_SHIFT_MAP_HOLD_H
#define MAP_SHIFT_MAP_HOLD_H

#include "map_grid.h"

#include <cstdint>

// The memory this process may use: the machine's, or less where its control
// group or one above it sets a limit.
std::uint64_t usable_memory();

// Opens a place for `bytes` bytes into *fd, readable and writable at any
// offset, that disappears with the process however it ends. It is memory
// while `bytes` leaves room within `memory_max` (0: usable_memory()), else a
// file in $TMPDIR (/tmp when unset or empty) with its bytes reserved; a
// $TMPDIR in memory counts as memory. Returns map_done or map_no_memory.
map_result hold_open(std::uint64_t bytes, std::uint64_t memory_max, int *fd);

#endif
