// The engine: shifts a map from any input into the output it is handed, a
// block of rows at a time, in constant memory.
#ifndef MAP_SHIFT_MAP_STREAM_H
#define MAP_SHIFT_MAP_STREAM_H

#include "map_io.h"

#include <cstddef>
#include <cstdint>

// Bytes read and written per step: large enough to make the calls cheap,
// small enough that a block is still in cache when it goes out. Measured at
// 1 GiB, narrow rows ran 5-10% faster than with 512 KiB, and twice this
// fell out of cache and lost a third.
constexpr std::size_t stream_block_bytes = std::size_t{1024} * 1024;

// Called once a block, so that a front end can show how far a run is.
using map_progress = void (*)(std::uint64_t done_bytes, std::uint64_t total_bytes);

struct stream_settings {
    std::size_t block_bytes = stream_block_bytes;
    // Memory a held input may take where $TMPDIR cannot hold it (0: what is
    // free now, less room for the run).
    std::uint64_t memory_max = 0;
    // Told how far the run is after every block, or nullptr.
    map_progress progress = nullptr;
    // Whether a file's bytes after the grid follow the shifted cells, as
    // they are: a map with a header keeps all its file holds. An input
    // that can be read only once has none read.
    bool keep_tail = false;
};

// Writes the shifted map read from `in_fd` to `out_fd`: a regular file,
// empty and open for writing at its start (not appending), a pipe or a
// device. A file is read where each row lies, and the output written in
// order. A pipe is read once, in order: into a file, each block goes
// straight to its place; into anything else, the whole map is held first
// (map_hold), since nothing may reach such an output before the input has
// proved whole. The output holds the grid alone unless settings.keep_tail.
// Returns map_done, map_short_input, map_no_memory (nowhere to hold the
// map, or the holding place failed) or map_write_failed.
map_result stream_map(int in_fd, int out_fd, const stream_settings &settings);

#endif
