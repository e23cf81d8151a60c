// The bare map's walk from a file, or from a held input: the input's rows
// read in output order and each block of output rows written with one call.
#include "engine/map_walks.h"

#include "engine/map_grid.h"
#include "engine/map_kernels.h"
#include "engine/map_mover.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

namespace {

// Two runs a row, and writev takes at most IOV_MAX parts.
constexpr int parts_per_row = 2;
constexpr std::int64_t rows_per_writev = IOV_MAX / parts_per_row;

// Writes `count` rows at `at` as their two runs, the run from the split on
// first, with one call.
map_result send_runs(const mover &m, const char *at, std::int64_t count, const row_cut &cut)
{
    iovec parts[IOV_MAX];
    // writev only reads its parts.
    char *rows_at = const_cast<char *>(at);
    for (std::int64_t r = 0; r < count; ++r) {
        char *row = rows_at + static_cast<std::size_t>(r) * cut.row_bytes;
        parts[parts_per_row * r] = {row + cut.split_bytes, cut.lead_bytes};
        parts[parts_per_row * r + 1] = {row, cut.split_bytes};
    }
    return mover_send_parts(m, parts, static_cast<int>(parts_per_row * count));
}

// Writes `rows` output rows whose source rows start at `src_row` and follow
// one another, each cut as the plan says.
map_result file_rows(mover &m, const bare_plan &plan, std::int64_t src_row, std::int64_t rows)
{
    const row_cut &cut = plan.cut;
    const std::int64_t width = plan.shape.width;
    std::uint64_t offset = static_cast<std::uint64_t>(src_row) * cut.row_bytes;

    if (cut.split_bytes == 0) {
        return mover_copy_range(m, offset, static_cast<std::uint64_t>(rows) * cut.row_bytes);
    }
    const bool spliced_rows =
        m.output_is_pipe && !mover_buffered(m) && !m.splice_refused && cut.row_bytes >= 2 * pipe_run_min;
    if (cut.row_bytes > m.block_bytes || spliced_rows) {
        // Rows longer than a block, or spliced into a pipe: each run
        // streamed on its own.
        for (std::int64_t r = 0; r < rows; ++r, offset += cut.row_bytes) {
            map_result result = mover_copy_range(m, offset + cut.split_bytes, cut.lead_bytes);
            if (result == map_done) {
                result = mover_copy_range(m, offset, cut.split_bytes);
            }
            if (result != map_done) {
                return result;
            }
        }
        return map_done;
    }

    // Long rows go out as their two runs straight from the input block;
    // narrow ones are shifted into the output block first.
    const bool long_rows = width > narrow_cells_max;
    const auto rows_per_block = static_cast<std::int64_t>(m.block_bytes / cut.row_bytes);
    const std::int64_t rows_per_step = long_rows ? std::min(rows_per_block, rows_per_writev) : rows_per_block;
    for (std::int64_t done = 0; done < rows;) {
        const std::int64_t count = std::min(rows_per_step, rows - done);
        const std::size_t bytes = static_cast<std::size_t>(count) * cut.row_bytes;
        const char *at = nullptr;
        if (mover_fetch(m, offset, bytes, &at) != map_done) {
            return map_short_input;
        }
        map_result sent = map_done;
        if (long_rows) {
            sent = send_runs(m, at, count, cut);
        }
        else {
            shift_block(mover_out_block, reinterpret_cast<const std::uint16_t *>(at), count, width,
                        plan.from.split);
            sent = mover_send_buffer(m, reinterpret_cast<const char *>(mover_out_block), bytes);
        }
        if (sent != map_done) {
            return map_write_failed;
        }
        done += count;
        offset += bytes;
        mover_advance(m, bytes);
    }
    return map_done;
}

} // namespace

map_result walk_bare_file(mover &m, const bare_plan &plan, std::uint64_t size)
{
    if (size < plan.grid_bytes) {
        return map_short_input;
    }
    // Rows from the first source row to the bottom, then those that wrapped
    // round to the top.
    const std::int64_t first = plan.from.first_row;
    const map_result result = file_rows(m, plan, first, plan.shape.height - first);
    return result == map_done ? file_rows(m, plan, 0, first) : result;
}
