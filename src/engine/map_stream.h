// The engine's door: shifts a map from any input into the output it is
// handed, a block of rows at a time, in constant memory; and moves the cells
// of any size along the rows of a file laid out with headers, padding and
// bands, keeping every other byte where it is. Each run's description is
// built and checked here, once; the walks (map_walks.h) are handed it, and
// move their bytes with the mover (map_mover.h).
#ifndef MAP_SHIFT_MAP_STREAM_H
#define MAP_SHIFT_MAP_STREAM_H

#include "engine/map_grid.h"
#include "io/map_io.h"
#include "io/map_names.h"

#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

// Bytes read and written per step: large enough to make the calls cheap,
// small enough that a block is still in cache when it goes out. Measured at
// 1 GiB, narrow rows ran 5-10% faster than with 512 KiB, and twice this
// fell out of cache and lost a third.
constexpr std::size_t stream_block_bytes = std::size_t{1024} * 1024;
// A file's layout moves in blocks no larger than cp's and cat's writes: on
// a virtual machine that hands free memory back to its host, 1 GiB grids
// written 1 MiB a call took 4 to 8 times as long as cp, and 128 KiB a call
// as long as cp.
constexpr std::size_t stream_layout_block_bytes = std::size_t{128} * 1024;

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
// map, or the holding place failed) or map_write_failed. `in` is the input
// as the run opened it: its descriptor and its fstat, taken once; `out` the
// output's descriptor, and in st.st_mode what it is.
map_result stream_map(const io_file &in, const io_file &out, const grid_shape &shape,
                      const stream_settings &settings);
// The same, for a caller that has only the descriptors: the shape the
// globals hold, the input and output looked at here.
map_result stream_map(int in_fd, int out_fd, const stream_settings &settings);

// Where the cells of a file lie, for a run that moves them along their rows
// and leaves every other byte where it is. The grid is rows in file order
// (a band-sequential file's bands one after another), the rows in groups
// (its bands) with a gap between groups; each row holds `runs` runs (a
// row-interleaved file's bands) of `cells` cells, each `cell_bytes` long (a
// value, or a pixel-interleaved file's every band). Bytes before the first
// row, between runs, rows and groups, and after the grid are copied as they
// are.
struct stream_layout {
    // The file's bytes from file_start to file_bytes: the output gets all
    // of them, and the layout's offsets are the file's.
    std::uint64_t file_start = 0;
    std::uint64_t file_bytes = 0;
    // Where the first row starts, after any header.
    std::uint64_t first_row = 0;
    // Every row of every group.
    std::uint64_t rows = 0;
    // From one row's start to the next's, padding included.
    std::uint64_t row_stride = 0;
    // Rows in a group, which `rows` is a multiple of; 0: one group.
    std::uint64_t group_rows = 0;
    // From one group's first row to the next's, the gap included.
    std::uint64_t group_stride = 0;
    // Runs in a row, the first `run_offset` bytes into it and each
    // `run_stride` bytes after the one before.
    std::uint64_t runs = 1;
    std::uint64_t run_offset = 0;
    std::uint64_t run_stride = 0;
    std::uint64_t cells = 0;
    std::uint64_t cell_bytes = 0;
    // Output cell x of each run is input cell (x + shift) mod cells.
    std::uint64_t shift = 0;
};

// Whether the layout's runs, rows and groups follow one another without
// overlapping, and all lie within its file_bytes.
bool stream_layout_fits(const stream_layout &layout);

// Writes to `out_fd`, a regular file empty and open for writing at its
// start, the `layout.file_bytes` of the regular file `in_fd` with the cells
// of every run moved, read and written in order a block at a time, with
// settings.progress told after every block. Returns map_done,
// map_write_failed, or map_short_input: the input is not a regular file,
// holds fewer than file_bytes or fails during the run, or the layout does
// not fit. All but a failure during the run are found before a byte is
// written.
map_result stream_layout_map(const io_file &in, const io_file &out, const stream_layout &layout,
                             const stream_settings &settings);
// The same, for a caller that has only the descriptors.
map_result stream_layout_map(int in_fd, int out_fd, const stream_layout &layout,
                             const stream_settings &settings);

// A piece of an output put together in order: bytes the run made (a new
// header, rewritten values), or a stretch of the input as a layout places
// it, its runs' cells moved (a plain copy where the shift is 0).
struct stream_piece {
    // Where set, the piece is these `made_bytes`; else the layout's.
    const char *made = nullptr;
    std::uint64_t made_bytes = 0;
    stream_layout layout;
};

// An output of pieces: the first ones once, then the repeated ones
// `repeats` times (a file's records), the n-th time with every input offset
// `n * repeat_stride` further on, then the last ones.
struct stream_pieces {
    const stream_piece *first = nullptr;
    std::size_t first_count = 0;
    const stream_piece *repeated = nullptr;
    std::size_t repeated_count = 0;
    std::uint64_t repeats = 0;
    std::uint64_t repeat_stride = 0;
    const stream_piece *last = nullptr;
    std::size_t last_count = 0;
    // How far the output runs ahead of the input: every piece after the
    // first one's made bytes writes input offset x at x + out_ahead.
    std::uint64_t out_ahead = 0;
};

// Writes to `out_fd`, a regular file empty and open for writing at its
// start, every piece in order, a block at a time, with settings.progress
// told after every block. Returns map_done, map_write_failed, or
// map_short_input: the input is not a regular file, is shorter than a
// piece's layout, fails during the run, or a layout does not fit. All but a
// failure during the run are found before a byte is written.
map_result stream_pieces_map(const io_file &in, const io_file &out, const stream_pieces &pieces,
                             const stream_settings &settings);

// The seam where a format's cells are coded (strips, tiles, chunks,
// compressed): the layout walk reads the grid's decoded bytes from a source
// at the offsets the layout gives, and writes the output's, in order, to a
// sink that codes them; the walk is the same as for a raw file. A block
// moves whole, never decoded, when block_moves_whole (map_grid.h) says so:
// when the grid's width and the shift are both multiples of the block's
// width. A source or sink may then pass such blocks on as they are.
struct stream_source {
    // Puts the decoded bytes at `offset`, `bytes` of them, at `to`:
    // map_done, or map_short_input where they cannot be had.
    map_result (*read)(void *state, char *to, std::size_t bytes, std::uint64_t offset) = nullptr;
    void *state = nullptr;
};
struct stream_sink {
    // Takes the output's next bytes, `count` parts, which it may use up:
    // map_done, or map_write_failed.
    map_result (*write)(void *state, iovec *parts, int count) = nullptr;
    void *state = nullptr;
};

// As stream_layout_map, from `source` into `sink`; the source answers for
// the layout's file_bytes.
map_result stream_layout_coded(const stream_source &source, const stream_sink &sink,
                               const stream_layout &layout, const stream_settings &settings);

#endif
