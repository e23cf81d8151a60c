// The layout walks: the cells of any size moved along the rows of a file
// laid out with headers, padding and bands, every other byte kept where it
// is, read and written in order a block at a time.
#include "engine/map_walks.h"

#include "engine/map_grid.h"
#include "engine/map_mover.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sys/uio.h>

namespace {

// a * b + c in *out, or false where it passes 64 bits.
bool times_plus(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t *out)
{
    std::uint64_t product = 0;
    return !__builtin_mul_overflow(a, b, &product) && !__builtin_add_overflow(product, c, out);
}

// The layout's sizes, where its runs, rows and groups each start no sooner
// than the one before ends and the grid ends within the file.
bool measure_layout(const stream_layout &layout, layout_sizes *sizes)
{
    if (layout.cells == 0 || layout.cell_bytes == 0 || layout.runs == 0 || layout.rows == 0) {
        return false;
    }
    sizes->group_rows = layout.group_rows == 0 ? layout.rows : layout.group_rows;
    if (layout.rows % sizes->group_rows != 0) {
        return false;
    }
    sizes->groups = layout.rows / sizes->group_rows;
    std::uint64_t runs_end = 0;
    std::uint64_t group_extent = 0;
    std::uint64_t groups_start = 0;
    if (!times_plus(layout.cells, layout.cell_bytes, 0, &sizes->run_bytes) ||
        !times_plus(layout.runs - 1, layout.run_stride, sizes->run_bytes, &runs_end) ||
        __builtin_add_overflow(runs_end, layout.run_offset, &sizes->row_extent) ||
        !times_plus(sizes->group_rows - 1, layout.row_stride, sizes->row_extent, &group_extent) ||
        !times_plus(sizes->groups - 1, layout.group_stride, layout.first_row, &groups_start) ||
        __builtin_add_overflow(groups_start, group_extent, &sizes->grid_end) ||
        !times_plus(layout.rows, layout.runs, 0, &sizes->all_runs)) {
        return false;
    }
    const bool apart = layout.first_row >= layout.file_start &&
                       (layout.runs == 1 || layout.run_stride >= sizes->run_bytes) &&
                       (sizes->group_rows == 1 || layout.row_stride >= sizes->row_extent) &&
                       (sizes->groups == 1 || layout.group_stride >= group_extent);
    return apart && sizes->grid_end <= layout.file_bytes;
}

// Where the walk through a layout's runs, in file order, has got to.
struct run_walk {
    std::uint64_t run = 0;
    std::uint64_t row = 0;
    std::uint64_t group = 0;
    // The next run's start, and how many runs are left from it on.
    std::uint64_t start = 0;
    std::uint64_t left = 0;
};

run_walk walk_start(const stream_layout &layout, const layout_sizes &sizes)
{
    return {0, 0, 0, layout.first_row + layout.run_offset, sizes.all_runs};
}

void walk_on(const stream_layout &layout, const layout_sizes &sizes, run_walk &walk)
{
    --walk.left;
    if (++walk.run < layout.runs) {
        walk.start += layout.run_stride;
        return;
    }
    walk.run = 0;
    if (++walk.row == sizes.group_rows) {
        walk.row = 0;
        ++walk.group;
    }
    walk.start = layout.first_row + walk.group * layout.group_stride + walk.row * layout.row_stride +
                 layout.run_offset;
}

// Runs at least this long go out as parts of one writev, straight from the
// input block; shorter ones cost less copied into the output block.
constexpr std::uint64_t gathered_run_min = 2048;

// The pieces of one block of output, gathered for one write.
struct piece_sink {
    // Copied into the output block, or pointed to where they are.
    bool copied = false;
    std::size_t bytes = 0;
    iovec parts[IOV_MAX] = {};
    int count = 0;
};

map_result flush_pieces(const mover &m, piece_sink &sink)
{
    const map_result result =
        sink.copied ? mover_send_buffer(m, reinterpret_cast<const char *>(mover_out_block), sink.bytes)
                    : mover_send_parts(m, sink.parts, sink.count);
    sink.bytes = 0;
    sink.count = 0;
    return result;
}

// Adds `bytes` at `from` to the block's output. A block of more parts than
// one writev takes goes out in several.
map_result put_piece(const mover &m, piece_sink &sink, const char *from, std::size_t bytes)
{
    if (bytes == 0) {
        return map_done;
    }
    if (sink.copied) {
        std::memcpy(reinterpret_cast<char *>(mover_out_block) + sink.bytes, from, bytes);
        sink.bytes += bytes;
        return map_done;
    }
    if (sink.count == IOV_MAX && flush_pieces(m, sink) != map_done) {
        return map_write_failed;
    }
    // writev only reads its parts.
    sink.parts[sink.count++] = {const_cast<char *>(from), bytes};
    return map_done;
}

// Writes the bytes from *done to the end of the run at `walk` and of as
// many runs after it as fit in a block with it, each run's cells moved;
// *done and `walk` move past them.
map_result layout_block(mover &m, const stream_layout &layout, const layout_sizes &sizes, std::uint64_t split,
                        std::uint64_t *done, run_walk &walk, piece_sink &sink)
{
    const std::uint64_t from = *done;
    run_walk last = walk;
    std::uint64_t end = walk.start + sizes.run_bytes;
    while (last.left > 1) {
        run_walk next = last;
        walk_on(layout, sizes, next);
        if (next.start + sizes.run_bytes - from > m.block_bytes) {
            break;
        }
        last = next;
        end = next.start + sizes.run_bytes;
    }
    const char *at = nullptr;
    if (mover_fetch(m, from, static_cast<std::size_t>(end - from), &at) != map_done) {
        return map_short_input;
    }
    for (;;) {
        const char *start = at + (walk.start - from);
        if (put_piece(m, sink, at + (*done - from), walk.start - *done) != map_done ||
            put_piece(m, sink, start + split, sizes.run_bytes - split) != map_done ||
            put_piece(m, sink, start, split) != map_done) {
            return map_write_failed;
        }
        *done = walk.start + sizes.run_bytes;
        const bool was_last = walk.start == last.start;
        walk_on(layout, sizes, walk);
        if (was_last) {
            break;
        }
    }
    if (flush_pieces(m, sink) != map_done) {
        return map_write_failed;
    }
    mover_advance(m, end - from);
    return map_done;
}

// The file with runs that fill a block whole, in order, a block of runs at
// a time: bytes around the runs as they are, each run's cells moved.
map_result layout_gathered(mover &m, const stream_layout &layout, const layout_sizes &sizes,
                           std::uint64_t split)
{
    piece_sink sink;
    sink.copied = sizes.run_bytes < gathered_run_min;
    std::uint64_t done = layout.file_start;
    run_walk walk = walk_start(layout, sizes);
    while (walk.left > 0) {
        map_result result = map_done;
        if (walk.start - done + sizes.run_bytes > m.block_bytes) {
            // What comes before the run (a header, a band gap) goes on its
            // own when it and the run would overfill a block.
            result = mover_copy_range(m, done, walk.start - done);
            done = walk.start;
        }
        if (result == map_done && sizes.run_bytes > m.block_bytes) {
            // A run longer than a block: its two parts, each streamed.
            result = mover_copy_range(m, walk.start + split, sizes.run_bytes - split);
            if (result == map_done) {
                result = mover_copy_range(m, walk.start, split);
            }
            done = walk.start + sizes.run_bytes;
            walk_on(layout, sizes, walk);
        }
        else if (result == map_done) {
            result = layout_block(m, layout, sizes, split, &done, walk, sink);
        }
        if (result != map_done) {
            return result;
        }
    }
    return mover_copy_range(m, done, layout.file_bytes - done);
}

// A layout's short runs are moved through both blocks: the input read a
// block at a time, the output put together by copying and written a block
// at a time, each read and write ending on a multiple of the block from the
// file's start, as cp's do. On a virtual machine that hands free memory back
// to its host, 1 GiB written in calls of 91 rows of 1440 bytes each (not a
// multiple of the page) took 1.3 times as long as cp; ended on whole blocks,
// 1.05 times; gathered by writev from the input block, or scattered by
// preadv, longer than by copying.
struct layout_blocks {
    // Input bytes from `in_at` on are in the input block, `in_bytes` of them.
    std::uint64_t in_at = 0;
    std::size_t in_bytes = 0;
    // Output bytes gathered in the output block, to go out at `out_at`, and
    // where the block they are in ends.
    std::uint64_t out_at = 0;
    std::size_t out_bytes = 0;
    std::uint64_t out_end = 0;
};

// The input block holds two of a layout's blocks: a run, or the bytes
// before it, and the block read after them.
static_assert(2 * stream_layout_block_bytes <= sizeof mover_in_block);

// Where the block after `offset` starts.
std::uint64_t next_block(std::uint64_t offset, std::size_t block_bytes)
{
    return (offset / block_bytes + 1) * block_bytes;
}

// Reads ahead until the input block holds the file's bytes up to `end`,
// each read up to the next block's start, dropping what lies before
// `from` when there is no room left.
map_result hold_input(const mover &m, const stream_layout &layout, layout_blocks &blocks, std::uint64_t from,
                      std::uint64_t end)
{
    char *const held = reinterpret_cast<char *>(mover_in_block);
    if (from >= blocks.in_at + blocks.in_bytes) {
        blocks.in_at = from;
        blocks.in_bytes = 0;
    }
    while (blocks.in_at + blocks.in_bytes < end) {
        const std::uint64_t at = blocks.in_at + blocks.in_bytes;
        const auto piece =
            static_cast<std::size_t>(std::min(next_block(at, m.block_bytes), layout.file_bytes) - at);
        // Kept within two blocks, which stay in cache.
        if (blocks.in_bytes + piece > 2 * m.block_bytes) {
            const auto kept = static_cast<std::size_t>(blocks.in_at + blocks.in_bytes - from);
            std::memmove(held, held + (from - blocks.in_at), kept);
            blocks.in_at = from;
            blocks.in_bytes = kept;
        }
        if (mover_read(m, held + blocks.in_bytes, piece, at) != map_done) {
            return map_short_input;
        }
        blocks.in_bytes += piece;
    }
    return map_done;
}

map_result flush_output(mover &m, layout_blocks &blocks)
{
    if (blocks.out_bytes == 0) {
        return map_done;
    }
    if (mover_send_buffer(m, reinterpret_cast<const char *>(mover_out_block), blocks.out_bytes) != map_done) {
        return map_write_failed;
    }
    mover_advance(m, blocks.out_bytes);
    blocks.out_at += blocks.out_bytes;
    blocks.out_bytes = 0;
    blocks.out_end = next_block(blocks.out_at, m.block_bytes);
    return map_done;
}

// Appends the input's `bytes` at `offset`, held in the input block, to the
// output, which goes out whenever it reaches a block's end.
map_result put_output(mover &m, layout_blocks &blocks, std::uint64_t offset, std::uint64_t bytes)
{
    const char *from = reinterpret_cast<const char *>(mover_in_block) + (offset - blocks.in_at);
    char *const to = reinterpret_cast<char *>(mover_out_block);
    while (bytes > 0) {
        const std::uint64_t room = blocks.out_end - blocks.out_at - blocks.out_bytes;
        const auto piece = static_cast<std::size_t>(std::min(room, bytes));
        std::memcpy(to + blocks.out_bytes, from, piece);
        blocks.out_bytes += piece;
        from += piece;
        bytes -= piece;
        if (piece == room && flush_output(m, blocks) != map_done) {
            return map_write_failed;
        }
    }
    return map_done;
}

// The input's bytes from `done` to `end`, as they are (a header, padding, a
// band gap, what follows the grid): through the blocks, or past a block
// streamed on their own.
map_result put_unmoved(mover &m, const stream_layout &layout, layout_blocks &blocks, std::uint64_t done,
                       std::uint64_t end)
{
    if (end - done > m.block_bytes) {
        if (flush_output(m, blocks) != map_done) {
            return map_write_failed;
        }
        // copy_range reads through the input block.
        blocks.in_bytes = 0;
        const map_result result = mover_copy_range(m, done, end - done);
        blocks.out_at = end + m.out_ahead;
        blocks.out_end = next_block(blocks.out_at, m.block_bytes);
        return result;
    }
    if (hold_input(m, layout, blocks, done, end) != map_done) {
        return map_short_input;
    }
    return put_output(m, blocks, done, end - done);
}

// The file with runs no longer than a block, in order: bytes around the
// runs as they are, each run's cells moved.
map_result layout_short_runs(mover &m, const stream_layout &layout, const layout_sizes &sizes,
                             std::uint64_t split)
{
    layout_blocks blocks;
    // Blocks end where they would in the output file the layout is part of.
    blocks.in_at = layout.file_start;
    blocks.out_at = layout.file_start + m.out_ahead;
    blocks.out_end = next_block(blocks.out_at, m.block_bytes);
    std::uint64_t done = layout.file_start;
    for (run_walk walk = walk_start(layout, sizes); walk.left > 0; walk_on(layout, sizes, walk)) {
        const std::uint64_t end = walk.start + sizes.run_bytes;
        map_result result = put_unmoved(m, layout, blocks, done, walk.start);
        if (result == map_done) {
            result = hold_input(m, layout, blocks, walk.start, end);
        }
        if (result == map_done) {
            result = put_output(m, blocks, walk.start + split, sizes.run_bytes - split);
        }
        if (result == map_done) {
            result = put_output(m, blocks, walk.start, split);
        }
        if (result != map_done) {
            return result;
        }
        done = end;
    }
    const map_result result = put_unmoved(m, layout, blocks, done, layout.file_bytes);
    return result == map_done ? flush_output(m, blocks) : result;
}

} // namespace

map_result walk_layout(mover &m, const layout_plan &plan)
{
    const stream_layout &layout = plan.layout;
    const layout_sizes &sizes = plan.sizes;
    const std::uint64_t split = plan.cut.split_bytes;
    if (split == 0) {
        return mover_copy_range(m, layout.file_start, layout.file_bytes - layout.file_start);
    }
    if (sizes.run_bytes >= gathered_run_min && m.block_bytes % sizes.run_bytes == 0) {
        // Runs that fill a block whole: gathered from the input block
        // without copying, each write a whole block where nothing lies
        // between them.
        return layout_gathered(m, layout, sizes, split);
    }
    if (sizes.run_bytes <= m.block_bytes) {
        return layout_short_runs(m, layout, sizes, split);
    }
    // Runs longer than a block: what comes before each, then its two parts,
    // each streamed.
    std::uint64_t done = layout.file_start;
    for (run_walk walk = walk_start(layout, sizes); walk.left > 0; walk_on(layout, sizes, walk)) {
        map_result result = mover_copy_range(m, done, walk.start - done);
        if (result == map_done) {
            result = mover_copy_range(m, walk.start + split, sizes.run_bytes - split);
        }
        if (result == map_done) {
            result = mover_copy_range(m, walk.start, split);
        }
        if (result != map_done) {
            return result;
        }
        done = walk.start + sizes.run_bytes;
    }
    return mover_copy_range(m, done, layout.file_bytes - done);
}

bool plan_layout(const stream_layout &layout, layout_plan *plan)
{
    // A run is cut as a row of its cells; a file holds fewer than INT64_MAX.
    if (!measure_layout(layout, &plan->sizes) || layout.cells > INT64_MAX) {
        return false;
    }
    plan->layout = layout;
    plan->cut = map_cut(run_shape(layout.cells, layout.shift), layout.cell_bytes);
    return true;
}
