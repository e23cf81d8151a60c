// The bare map's pipe routes. A pipe is read once, in order: into a file,
// each block goes straight to its place; into anything else, the whole map
// is held first (map_hold), since nothing may reach such an output before
// the input has proved whole.
#include "engine/map_walks.h"

#include "engine/map_grid.h"
#include "engine/map_hold.h"
#include "engine/map_kernels.h"
#include "engine/map_mover.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

map_result walk_pipe_into_file(mover &m, const bare_plan &plan)
{
    // Input row r belongs at output row (r - first_row) mod H, its run from
    // the split on at the row's start and the run before it at the row's
    // end.
    const row_cut &cut = plan.cut;
    const std::int64_t height = plan.shape.height;
    const int out_fd = m.out_fd;
    auto place = [&](std::int64_t r) {
        return static_cast<std::uint64_t>(map_output_row(plan.shape, cut, r)) * cut.row_bytes;
    };

    if (cut.split_bytes == 0) {
        // Whole rows: the rows above first_row go to the bottom, in one run.
        const auto top = static_cast<std::uint64_t>(cut.first_row) * cut.row_bytes;
        const map_result result = mover_pipe_to(m, out_fd, place(0), top);
        return result == map_done ? mover_pipe_to(m, out_fd, 0, plan.grid_bytes - top) : result;
    }
    if (cut.row_bytes > m.block_bytes) {
        // Rows longer than a block: each run goes to its place as it comes.
        for (std::int64_t r = 0; r < height; ++r) {
            map_result result = mover_pipe_to(m, out_fd, place(r) + cut.lead_bytes, cut.split_bytes);
            if (result == map_done) {
                result = mover_pipe_to(m, out_fd, place(r), cut.lead_bytes);
            }
            if (result != map_done) {
                return result;
            }
        }
        return map_done;
    }

    const auto rows_per_block = static_cast<std::int64_t>(m.block_bytes / cut.row_bytes);
    for (std::int64_t r = 0; r < height;) {
        // A block's output rows follow one another: it stops at first_row.
        const std::int64_t end = r < cut.first_row ? cut.first_row : height;
        const std::int64_t count = std::min(rows_per_block, end - r);
        const std::size_t bytes = static_cast<std::size_t>(count) * cut.row_bytes;
        if (io_read(m.in_fd, mover_in_block, bytes, io_in_order) != map_done) {
            return map_short_input;
        }
        shift_block(mover_out_block, mover_in_block, count, plan.shape.width, plan.from.split);
        if (io_write(out_fd, mover_out_block, bytes, static_cast<std::int64_t>(place(r))) != map_done) {
            return map_write_failed;
        }
        r += count;
        mover_advance(m, bytes);
    }
    return map_done;
}

map_result walk_held(mover &m, const bare_plan &plan, std::uint64_t memory_max)
{
    const std::uint64_t total = plan.grid_bytes;
    hold_place place;
    if (hold_open(total, memory_max, &place) != map_done) {
        return map_no_memory;
    }
    map_result result = place.memory != nullptr ? mover_pipe_to_memory(m, place.memory, total)
                                                : mover_pipe_to(m, place.fd, 0, total);
    if (result == map_done && hold_filled(&place) != map_done) {
        result = map_write_failed;
    }
    if (result == map_done) {
        // The held bytes are all there: a failed read of them is the
        // holding place's failure, not the input's.
        m.in_fd = place.fd;
        m.held = place.memory;
        result = walk_bare_file(m, plan, total);
        if (result == map_short_input) {
            result = map_no_memory;
        }
    }
    else if (result == map_write_failed) {
        result = map_no_memory;
    }
    hold_close(&place);
    return result;
}
