// The streaming engine: shifts a map read from a file whose size is known,
// a block of rows at a time, in constant memory.
#ifndef MAP_SHIFT_MAP_STREAM_H
#define MAP_SHIFT_MAP_STREAM_H

#include <cstddef>
#include <cstdint>

enum stream_result { stream_done, stream_short_input, stream_write_failed };

// Told the output bytes written so far, and of how many, once per block.
using map_progress = void (*)(std::uint64_t done_bytes, std::uint64_t total_bytes);

// Bytes read and written per step. Both buffers together stay within the
// second-level cache, so a block is still there when it goes out, and each
// step moves enough to make its calls cheap: smaller blocks cost a third
// more in calls, blocks of several MiB fall out of cache and lose as much.
constexpr std::size_t stream_block_bytes = std::size_t{512} * 1024;

// Whether `fd` is an input this engine can take: its size known up front
// and any part of it readable again.
bool stream_can_read(int fd);

// Writes the shifted map read from `in_fd` to the output, in order. A short
// input is reported here, as the loader reports it; a failed write is left
// to the caller, which knows the file's name. `progress`, when given, is
// called after each block written.
stream_result stream_map(int in_fd, std::size_t block_bytes, map_progress progress = nullptr);

#endif
