// The engine's door. Each entry builds its run's description once and
// checks it once (the shape and cut of a bare map, the sizes and cut of a
// layout), sets up the mover, and hands both to the walk that fits the
// input and the output. From a file the walks read the input's rows in
// output order; from a pipe they read it once, in order, and put each block
// where it belongs. Either way every byte is read once and written once, as
// a copy would.
#include "engine/map_stream.h"

#include "engine/map_grid.h"
#include "engine/map_mover.h"
#include "io/map_names.h"
#include "engine/map_walks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

namespace {

bare_plan plan_bare(const grid_shape &shape)
{
    bare_plan plan;
    plan.shape = shape;
    plan.from = map_split(shape);
    plan.cut = map_cut(shape, cell_bytes);
    plan.grid_bytes = static_cast<std::uint64_t>(shape.width * shape.height) * cell_bytes;
    return plan;
}

// The run on a file, or on a pipe once its kind of output is known.
map_result shift_input(mover &m, const bare_plan &plan, const struct stat &in, const struct stat &out,
                       const stream_settings &settings)
{
    const std::uint64_t total = plan.grid_bytes;
    if (S_ISREG(in.st_mode) || S_ISBLK(in.st_mode)) {
        const std::uint64_t size = mover_input_size(m.in_fd, in);
        const std::uint64_t tail = settings.keep_tail && size > total ? size - total : 0;
        m.progress_total = total + tail;
        const map_result result = walk_bare_file(m, plan, size);
        return result == map_done && tail > 0 ? mover_copy_range(m, total, tail) : result;
    }
    mover_raise_pipe(m.in_fd);
    if (S_ISREG(out.st_mode)) {
        // Blocks land out of order, so a run cut short leaves holes; the
        // output room empties it on any failure, signals included.
        return walk_pipe_into_file(m, plan);
    }
    // Reading the input and writing the output both count.
    m.progress_total = 2 * total;
    return walk_held(m, plan, settings.memory_max);
}

// The mover of a layout's run, in blocks no larger than the layout's.
mover layout_mover(const layout_plan &plan, const stream_settings &settings)
{
    mover m;
    m.block_bytes = std::clamp<std::size_t>(settings.block_bytes, 1, stream_layout_block_bytes);
    m.progress = settings.progress;
    m.progress_total = plan.layout.file_bytes;
    return m;
}

// The input as a run that has only its descriptor has it.
io_file looked_at(int fd)
{
    io_file in;
    in.fd = fd;
    in.exists = fstat(fd, &in.st) == 0;
    return in;
}

} // namespace

bool stream_layout_fits(const stream_layout &layout)
{
    layout_plan plan;
    return plan_layout(layout, &plan);
}

map_result stream_layout_map(const io_file &in, const io_file &out, const stream_layout &layout,
                             const stream_settings &settings)
{
    layout_plan plan;
    if (!plan_layout(layout, &plan) || !in.exists || !(S_ISREG(in.st.st_mode) || S_ISBLK(in.st.st_mode)) ||
        mover_input_size(in.fd, in.st) < layout.file_bytes) {
        return map_short_input;
    }
    if (!out.exists) {
        return map_write_failed;
    }
    mover m = layout_mover(plan, settings);
    m.in_fd = in.fd;
    m.out_fd = out.fd;
    m.output_is_pipe = S_ISFIFO(out.st.st_mode);
    const map_result result = walk_layout(m, plan);
    mover_close(m);
    return result;
}

map_result stream_layout_map(int in_fd, int out_fd, const stream_layout &layout,
                             const stream_settings &settings)
{
    return stream_layout_map(looked_at(in_fd), looked_at(out_fd), layout, settings);
}

namespace {

// The layout of a piece the n-th time it comes, `by` bytes further on.
stream_layout moved_by(stream_layout layout, std::uint64_t by)
{
    layout.file_start += by;
    layout.file_bytes += by;
    layout.first_row += by;
    return layout;
}

// Whether a piece, its input `by` bytes further on, fits in an input of
// `size` bytes, and what it adds to the output.
bool piece_fits(const stream_piece &piece, std::uint64_t by, std::uint64_t size, std::uint64_t *bytes)
{
    if (piece.made != nullptr) {
        *bytes = piece.made_bytes;
        return true;
    }
    const stream_layout &layout = piece.layout;
    std::uint64_t end = 0;
    if (layout.file_start > layout.file_bytes || __builtin_add_overflow(layout.file_bytes, by, &end) ||
        end > size) {
        return false;
    }
    *bytes = layout.file_bytes - layout.file_start;
    return layout.cells == 0 || stream_layout_fits(moved_by(layout, by));
}

// The output's size, where every piece fits in an input of `size` bytes:
// the repeated ones checked the first and the last time they come, which
// bound every other.
bool pieces_fit(const stream_pieces &pieces, std::uint64_t size, std::uint64_t *total)
{
    std::uint64_t sum = 0;
    const auto add = [&](const stream_piece *list, std::size_t count, std::uint64_t by, std::uint64_t times) {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint64_t bytes = 0;
            std::uint64_t all = 0;
            if (!piece_fits(list[i], by, size, &bytes) || __builtin_mul_overflow(bytes, times, &all) ||
                __builtin_add_overflow(sum, all, &sum)) {
                return false;
            }
        }
        return true;
    };
    std::uint64_t last_by = 0;
    if (pieces.repeats > 0 && __builtin_mul_overflow(pieces.repeats - 1, pieces.repeat_stride, &last_by)) {
        return false;
    }
    const bool fits =
        add(pieces.first, pieces.first_count, 0, 1) &&
        (pieces.repeats == 0 || (add(pieces.repeated, pieces.repeated_count, 0, pieces.repeats) &&
                                 add(pieces.repeated, pieces.repeated_count, last_by, 0))) &&
        add(pieces.last, pieces.last_count, 0, 1);
    *total = sum;
    return fits;
}

map_result move_piece(mover &m, const stream_piece &piece, std::uint64_t by)
{
    if (piece.made != nullptr) {
        const map_result sent = mover_send_buffer(m, piece.made, static_cast<std::size_t>(piece.made_bytes));
        if (sent == map_done) {
            mover_advance(m, piece.made_bytes);
        }
        return sent;
    }
    const stream_layout layout = moved_by(piece.layout, by);
    if (layout.cells == 0) {
        return mover_copy_range(m, layout.file_start, layout.file_bytes - layout.file_start);
    }
    layout_plan plan;
    return plan_layout(layout, &plan) ? walk_layout(m, plan) : map_short_input;
}

map_result move_pieces(mover &m, const stream_piece *list, std::size_t count, std::uint64_t by)
{
    for (std::size_t i = 0; i < count; ++i) {
        const map_result result = move_piece(m, list[i], by);
        if (result != map_done) {
            return result;
        }
    }
    return map_done;
}

} // namespace

map_result stream_pieces_map(const io_file &in, const io_file &out, const stream_pieces &pieces,
                             const stream_settings &settings)
{
    std::uint64_t total = 0;
    if (!in.exists || !S_ISREG(in.st.st_mode) ||
        !pieces_fit(pieces, mover_input_size(in.fd, in.st), &total)) {
        return map_short_input;
    }
    mover m;
    m.in_fd = in.fd;
    m.out_fd = out.fd;
    m.block_bytes = std::clamp<std::size_t>(settings.block_bytes, 1, stream_layout_block_bytes);
    m.progress = settings.progress;
    m.progress_total = total;
    m.out_ahead = pieces.out_ahead;
    map_result result = move_pieces(m, pieces.first, pieces.first_count, 0);
    for (std::uint64_t n = 0; n < pieces.repeats && result == map_done; ++n) {
        result = move_pieces(m, pieces.repeated, pieces.repeated_count, n * pieces.repeat_stride);
    }
    if (result == map_done) {
        result = move_pieces(m, pieces.last, pieces.last_count, 0);
    }
    mover_close(m);
    return result;
}

map_result stream_layout_coded(const stream_source &source, const stream_sink &sink,
                               const stream_layout &layout, const stream_settings &settings)
{
    layout_plan plan;
    if (source.read == nullptr || sink.write == nullptr || !plan_layout(layout, &plan)) {
        return map_short_input;
    }
    mover m = layout_mover(plan, settings);
    m.source = source;
    m.sink = sink;
    return walk_layout(m, plan);
}

map_result stream_map(const io_file &in, const io_file &out, const grid_shape &shape,
                      const stream_settings &settings)
{
    const bare_plan plan = plan_bare(shape);
    mover m;
    m.in_fd = in.fd;
    m.out_fd = out.fd;
    // Whole cells, at least one, and no more than the buffers hold.
    m.block_bytes =
        std::clamp(settings.block_bytes / cell_bytes * cell_bytes, cell_bytes, stream_block_bytes);
    m.progress = settings.progress;
    m.progress_total = plan.grid_bytes;

    // A read error is not told apart from the input's end.
    if (!in.exists) {
        return map_short_input;
    }
    if (!out.exists) {
        return map_write_failed;
    }
    m.output_is_pipe = S_ISFIFO(out.st.st_mode);
    if (m.output_is_pipe) {
        mover_raise_pipe(out.fd);
    }
    const map_result result = shift_input(m, plan, in.st, out.st, settings);
    mover_close(m);
    return result;
}

map_result stream_map(int in_fd, int out_fd, const stream_settings &settings)
{
    return stream_map(looked_at(in_fd), looked_at(out_fd), grid_now(), settings);
}
