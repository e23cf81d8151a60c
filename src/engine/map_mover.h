// The byte mover: every read and write the engine's walks make, and how
// they are made (the block buffers, splice and its carrier pipe, pages handed
// to a pipe by reference). A walk says which bytes go where, in what order;
// the mover moves them. Prints nothing.
#ifndef MAP_SHIFT_MAP_MOVER_H
#define MAP_SHIFT_MAP_MOVER_H

#include "engine/map_grid.h"
#include "io/map_io.h"
#include "engine/map_stream.h"

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>
#include <sys/uio.h>

// One block of input and one of output, in file byte order throughout:
// cells are only moved, never looked at. Static rather than in the run:
// 2 MiB is too much for the stack, static space can never fail to be had,
// and the process makes one run at a time.
extern std::uint16_t mover_in_block[stream_block_bytes / cell_bytes];
extern std::uint16_t mover_out_block[stream_block_bytes / cell_bytes];

// Runs this long into a pipe are spliced page by page: the pipe takes the
// file's pages by reference, so runs pay from this length on.
constexpr std::uint64_t pipe_run_min = std::uint64_t{16} * 1024;

// What one run moves and how far it is, handed from step to step.
struct mover {
    // Where the map is read: the input, or once a pipe's map is held, its
    // holding place.
    int in_fd = -1;
    int out_fd = -1;
    // The seam for coded formats: where set, every read and write of the
    // walk goes through it instead of the descriptors (and nothing is
    // spliced or handed by reference).
    stream_source source;
    stream_sink sink;
    // Whether the output is a pipe: spliced into straight, and handed a held
    // map's pages by reference.
    bool output_is_pipe = false;
    std::size_t block_bytes = stream_block_bytes;
    map_progress progress = nullptr;
    std::uint64_t progress_done = 0;
    std::uint64_t progress_total = 0;
    // Once the kernel refuses to splice (some file systems and devices do),
    // the run goes on through the buffer.
    bool splice_refused = false;
    // The pipe that carries spliced runs from file to file, made on first
    // use.
    int carrier[2] = {-1, -1};
    // A map held in memory, read from there instead of from a file.
    const char *held = nullptr;
    // How far the output runs ahead of the input (a longer header before
    // the same bytes): writes end on the output's own blocks, as cp's do.
    // Written on the first block's end, 1 GiB in calls that ended 4 KiB
    // past each took 1.3 times as long as cp.
    std::uint64_t out_ahead = 0;
};

// Tells the progress function of `bytes` more done.
void mover_advance(mover &m, std::uint64_t bytes);

// Raises a pipe's buffer as far as the mover's splices want, where the
// system lets it. A refusal changes nothing: the run is only slower.
void mover_raise_pipe(int fd);

// The size of the input whose fstat the run took: a regular file's, or a
// block device's end.
std::uint64_t mover_input_size(int fd, const struct stat &st);

// Whether runs go through the block buffer only: a held map, or a source or
// sink of the seam.
bool mover_buffered(const mover &m);

// Reads the input's `bytes` at `offset` into `to`.
map_result mover_read(const mover &m, char *to, std::size_t bytes, std::uint64_t offset);

// The `bytes` of the input at `offset`, in *at: read into the input block,
// or, for a map held in memory, where they already are.
map_result mover_fetch(const mover &m, std::uint64_t offset, std::size_t bytes, const char **at);

// Writes `bytes` at `at` to the output, in order.
map_result mover_send(const mover &m, const char *at, std::size_t bytes);

// Writes `bytes` at `at`, in a buffer that changes after: never handed
// by reference.
map_result mover_send_buffer(const mover &m, const char *at, std::size_t bytes);

// Writes `count` parts to the output, in order, with as few calls as the
// kernel takes; the parts are used up. A held map's pages go to a pipe by
// reference.
map_result mover_send_parts(const mover &m, iovec *parts, int count);

// Appends `bytes` of the input from `offset` to the output: long runs by
// splice, the rest (and all of it where splice is refused) a block at a
// time.
map_result mover_copy_range(mover &m, std::uint64_t offset, std::uint64_t bytes);

// Moves `bytes` from the input pipe to `fd` at `offset`, in the order they
// come, through the block buffer. A failure to write `fd` gives
// map_write_failed.
map_result mover_pipe_to(mover &m, int fd, std::uint64_t offset, std::uint64_t bytes);

// Reads `bytes` from the input pipe into memory at `to`, a block at a time.
map_result mover_pipe_to_memory(mover &m, char *to, std::uint64_t bytes);

// Closes the carrier pipe, if one was made.
void mover_close(mover &m);

#endif
