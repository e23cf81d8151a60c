// The engine. From a file it reads the input's rows in output order and
// writes each block of output rows with one call; from a pipe it reads the
// input once, in order, and puts each block where it belongs. Either way
// every byte is read once and written once, as a copy would.
#include "map_stream.h"

#include "map_grid.h"
#include "map_hold.h"
#include "map_kernels.h"
#include "map_io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// One block of input and one of output, in file byte order throughout:
// cells are only moved, never looked at. Static rather than in the run:
// 2 MiB is too much for the stack, static space can never fail to be had,
// and the process makes one run at a time.
std::uint16_t in_block[stream_block_bytes / cell_bytes];
std::uint16_t out_block[stream_block_bytes / cell_bytes];

// Two runs a row, and writev takes at most IOV_MAX parts.
constexpr int parts_per_row = 2;
constexpr std::int64_t rows_per_writev = IOV_MAX / parts_per_row;

// Runs this long are moved by the kernel (splice), page by page, instead of
// through the block buffer: measured faster from about here on.
constexpr std::uint64_t splice_run_min = std::uint64_t{256} * 1024;
// Into a pipe no carrier is needed: the pipe takes the file's pages by
// reference, so runs pay from this length on, and rows of two such runs go
// out run by run (a 1 GiB square map, held in TMPDIR, measured about a
// quarter faster than through the block buffer).
constexpr std::uint64_t pipe_run_min = std::uint64_t{16} * 1024;
// A pipe this large carries a spliced run in few calls, and lets a writer
// feeding our input run ahead by as much.
constexpr int pipe_bytes = 1024 * 1024;
// A file's layout moves in blocks no larger than cp's and cat's writes: on
// a virtual machine that hands free memory back to its host, 1 GiB grids
// written 1 MiB a call took 4 to 8 times as long as cp, and 128 KiB a call
// as long as cp.
constexpr std::size_t layout_block_bytes = std::size_t{128} * 1024;

// What one run works on and how far it is, handed from step to step.
struct stream_run {
    // Where the map is read: the input, or once a pipe's map is held, its
    // holding place.
    int in_fd = -1;
    int out_fd = -1;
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
};

void advance(stream_run &run, std::uint64_t bytes)
{
    run.progress_done += bytes;
    if (run.progress != nullptr) {
        run.progress(run.progress_done, run.progress_total);
    }
}

bool splice_refusal(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// The largest pipe an unprivileged process may ask for, or 0.
int pipe_size_max()
{
    std::FILE *f = std::fopen("/proc/sys/fs/pipe-max-size", "re");
    if (f == nullptr) {
        return 0;
    }
    constexpr int decimal = 10;
    constexpr std::size_t number_text_max = 32;
    char text[number_text_max];
    long size = 0;
    if (std::fgets(text, sizeof text, f) != nullptr) {
        size = std::strtol(text, nullptr, decimal);
    }
    std::fclose(f);
    return size > 0 && size <= INT_MAX ? static_cast<int>(size) : 0;
}

// Raises a pipe's buffer to pipe_bytes or what the system allows. Only ever
// up, and a refusal changes nothing: the run is only slower.
void raise_pipe_buffer(int fd)
{
    const int now = fcntl(fd, F_GETPIPE_SZ);
    if (now < 0 || now >= pipe_bytes) {
        return;
    }
    if (fcntl(fd, F_SETPIPE_SZ, pipe_bytes) < 0) {
        const int most = pipe_size_max();
        if (most > now && most < pipe_bytes) {
            fcntl(fd, F_SETPIPE_SZ, most);
        }
    }
}

std::uint64_t input_size(int fd, const struct stat &st)
{
    if (S_ISBLK(st.st_mode)) {
        const off_t end = lseek(fd, 0, SEEK_END);
        return end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The `bytes` of the input at `offset`, in *at: read into the input block,
// or, for a map held in memory, where they already are.
map_result fetch(const stream_run &run, std::uint64_t offset, std::size_t bytes, const char **at)
{
    if (run.held != nullptr) {
        *at = run.held + offset;
        return map_done;
    }
    *at = reinterpret_cast<const char *>(in_block);
    return io_read(run.in_fd, in_block, bytes, static_cast<std::int64_t>(offset));
}

// Writes `bytes` at `at` to the output. A held map stays as it is to the
// end of the run, so a pipe may take its pages by reference, uncopied.
map_result send(const stream_run &run, const char *at, std::size_t bytes)
{
    if (run.held != nullptr && run.output_is_pipe) {
        iovec part = {const_cast<char *>(at), bytes};
        return io_give_pages(run.out_fd, &part, 1);
    }
    return io_write(run.out_fd, at, bytes, io_in_order);
}

// The pipe for spliced runs between two files, made on first use.
bool open_carrier(stream_run &run)
{
    if (run.carrier[0] >= 0) {
        return true;
    }
    if (pipe2(run.carrier, O_CLOEXEC) != 0) {
        return false;
    }
    raise_pipe_buffer(run.carrier[1]);
    return true;
}

void close_carrier(stream_run &run)
{
    for (int &end : run.carrier) {
        if (end >= 0) {
            close(end);
            end = -1;
        }
    }
}

// Drains `bytes` left in the carrier after the output refused a splice,
// so that they go out the ordinary way, in order.
map_result drain_carrier(const stream_run &run, std::size_t bytes)
{
    while (bytes > 0) {
        const std::size_t piece = std::min(bytes, run.block_bytes);
        if (io_read(run.carrier[0], in_block, piece, io_in_order) != map_done) {
            return map_write_failed;
        }
        if (io_write(run.out_fd, in_block, piece, io_in_order) != map_done) {
            return map_write_failed;
        }
        bytes -= piece;
    }
    return map_done;
}

// Splices `bytes` that wait in the carrier on to the output. Where the
// output refuses, they go out the ordinary way, in order.
map_result empty_carrier(stream_run &run, std::size_t bytes)
{
    while (bytes > 0) {
        const ssize_t out = splice(run.carrier[0], nullptr, run.out_fd, nullptr, bytes, SPLICE_F_MOVE);
        if (out < 0 && errno == EINTR) {
            continue;
        }
        if (out < 0 && splice_refusal(errno)) {
            run.splice_refused = true;
            return drain_carrier(run, bytes);
        }
        if (out <= 0) {
            return map_write_failed;
        }
        bytes -= static_cast<std::size_t>(out);
    }
    return map_done;
}

// Splices bytes from the file at *offset to the output, straight into a
// pipe, else through the carrier. *offset and *bytes follow what moved;
// when splice is refused, they say where the ordinary way takes over.
map_result splice_from_file(stream_run &run, std::uint64_t *offset, std::uint64_t *bytes)
{
    if (!run.output_is_pipe && !open_carrier(run)) {
        run.splice_refused = true;
        return map_done;
    }
    const int to = run.output_is_pipe ? run.out_fd : run.carrier[1];
    while (*bytes > 0 && !run.splice_refused) {
        auto from = static_cast<loff_t>(*offset);
        const std::size_t want = std::min<std::uint64_t>(*bytes, pipe_bytes);
        const ssize_t moved = splice(run.in_fd, &from, to, nullptr, want, SPLICE_F_MOVE | SPLICE_F_MORE);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved < 0 && splice_refusal(errno)) {
            run.splice_refused = true;
            return map_done;
        }
        if (moved <= 0) {
            // Into a pipe, either end may have failed; through the carrier,
            // only the input can have.
            return moved < 0 && run.output_is_pipe ? map_write_failed : map_short_input;
        }
        if (!run.output_is_pipe) {
            const map_result carried = empty_carrier(run, static_cast<std::size_t>(moved));
            if (carried != map_done) {
                return carried;
            }
        }
        *offset += static_cast<std::uint64_t>(moved);
        *bytes -= static_cast<std::uint64_t>(moved);
        advance(run, static_cast<std::uint64_t>(moved));
    }
    return map_done;
}

// Appends `bytes` of the file from `offset` to the output: long runs by
// splice, the rest (and all of it where splice is refused) a block at a
// time.
map_result copy_range(stream_run &run, std::uint64_t offset, std::uint64_t bytes)
{
    const std::uint64_t run_min = run.output_is_pipe ? pipe_run_min : splice_run_min;
    if (bytes >= run_min && !run.splice_refused && run.held == nullptr) {
        const map_result spliced = splice_from_file(run, &offset, &bytes);
        if (spliced != map_done) {
            return spliced;
        }
    }
    while (bytes > 0) {
        const std::size_t piece = std::min<std::uint64_t>(bytes, run.block_bytes);
        const char *at = nullptr;
        if (fetch(run, offset, piece, &at) != map_done) {
            return map_short_input;
        }
        if (send(run, at, piece) != map_done) {
            return map_write_failed;
        }
        offset += piece;
        bytes -= piece;
        advance(run, piece);
    }
    return map_done;
}

// Writes `count` rows at `at` as their two runs, the run from
// `split_bytes` on first, with one call.
map_result send_runs(const stream_run &run, const char *at, std::int64_t count, std::uint64_t row_bytes,
                     std::uint64_t split_bytes)
{
    iovec parts[IOV_MAX];
    // writev only reads its parts.
    char *rows_at = const_cast<char *>(at);
    for (std::int64_t r = 0; r < count; ++r) {
        char *row = rows_at + static_cast<std::size_t>(r) * row_bytes;
        parts[parts_per_row * r] = {row + split_bytes, row_bytes - split_bytes};
        parts[parts_per_row * r + 1] = {row, split_bytes};
    }
    const int part_count = static_cast<int>(parts_per_row * count);
    return run.held != nullptr && run.output_is_pipe ? io_give_pages(run.out_fd, parts, part_count)
                                                     : io_writev(run.out_fd, parts, part_count);
}

// Writes `rows` output rows whose source rows start at `src_row` and follow
// one another, each cut at column `split`.
map_result file_rows(stream_run &run, std::int64_t src_row, std::int64_t rows, std::int64_t split)
{
    const std::int64_t width = grid_width();
    const auto row_bytes = static_cast<std::uint64_t>(width) * cell_bytes;
    const auto first_bytes = static_cast<std::uint64_t>(width - split) * cell_bytes;
    const auto second_bytes = static_cast<std::uint64_t>(split) * cell_bytes;
    std::uint64_t offset = static_cast<std::uint64_t>(src_row) * row_bytes;

    if (split == 0) {
        return copy_range(run, offset, static_cast<std::uint64_t>(rows) * row_bytes);
    }
    const bool spliced_rows =
        run.output_is_pipe && run.held == nullptr && !run.splice_refused && row_bytes >= 2 * pipe_run_min;
    if (row_bytes > run.block_bytes || spliced_rows) {
        // Rows longer than a block, or spliced into a pipe: each run
        // streamed on its own.
        for (std::int64_t r = 0; r < rows; ++r, offset += row_bytes) {
            map_result result = copy_range(run, offset + second_bytes, first_bytes);
            if (result == map_done) {
                result = copy_range(run, offset, second_bytes);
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
    const auto rows_per_block = static_cast<std::int64_t>(run.block_bytes / row_bytes);
    const std::int64_t rows_per_step = long_rows ? std::min(rows_per_block, rows_per_writev) : rows_per_block;
    for (std::int64_t done = 0; done < rows;) {
        const std::int64_t count = std::min(rows_per_step, rows - done);
        const std::size_t bytes = static_cast<std::size_t>(count) * row_bytes;
        const char *at = nullptr;
        if (fetch(run, offset, bytes, &at) != map_done) {
            return map_short_input;
        }
        map_result sent = map_done;
        if (long_rows) {
            sent = send_runs(run, at, count, row_bytes, second_bytes);
        }
        else {
            shift_block(out_block, reinterpret_cast<const std::uint16_t *>(at), count, width, split);
            sent = io_write(run.out_fd, out_block, bytes, io_in_order);
        }
        if (sent != map_done) {
            return map_write_failed;
        }
        done += count;
        offset += bytes;
        advance(run, bytes);
    }
    return map_done;
}

// The map from a file, or a held input, that can be read anywhere: the
// output is written in order.
map_result shift_file(stream_run &run, std::uint64_t size)
{
    if (size < static_cast<std::uint64_t>(cell_count()) * cell_bytes) {
        return map_short_input;
    }
    // Rows from the first source row to the bottom, then those that wrapped
    // round to the top.
    const row_split from = map_split();
    const std::int64_t height = grid_height();
    const map_result result = file_rows(run, from.first_row, height - from.first_row, from.split);
    return result == map_done ? file_rows(run, 0, from.first_row, from.split) : result;
}

// Moves `bytes` from the input pipe to `fd` at `offset`, in the order they come,
// through the block buffer. (Splicing from the pipe measured slower here
// than reading it: the pages must be copied into the file either way.) A
// failure to write `fd` gives map_write_failed.
map_result pipe_to(stream_run &run, int fd, std::uint64_t offset, std::uint64_t bytes)
{
    while (bytes > 0) {
        const std::size_t piece = std::min<std::uint64_t>(bytes, run.block_bytes);
        if (io_read(run.in_fd, in_block, piece, io_in_order) != map_done) {
            return map_short_input;
        }
        if (io_write(fd, in_block, piece, static_cast<std::int64_t>(offset)) != map_done) {
            return map_write_failed;
        }
        offset += piece;
        bytes -= piece;
        advance(run, piece);
    }
    return map_done;
}

// The map from a pipe into a file, in one pass: input row r belongs at
// output row (r - first_row) mod H, its run from column `split` on at the
// row's start and the run before it at the row's end.
map_result shift_pipe_into_file(stream_run &run)
{
    const std::int64_t width = grid_width();
    const std::int64_t height = grid_height();
    const auto row_bytes = static_cast<std::uint64_t>(width) * cell_bytes;
    const row_split from = map_split();
    const int out_fd = run.out_fd;
    // Output row of input row r, for rows that do not cross first_row.
    auto place = [&](std::int64_t r) {
        return static_cast<std::uint64_t>(r < from.first_row ? r + height - from.first_row
                                                             : r - from.first_row) *
               row_bytes;
    };

    if (from.split == 0) {
        // Whole rows: the rows above first_row go to the bottom, in one run.
        const auto top = static_cast<std::uint64_t>(from.first_row) * row_bytes;
        const map_result result = pipe_to(run, out_fd, place(0), top);
        return result == map_done
                   ? pipe_to(run, out_fd, 0, static_cast<std::uint64_t>(height) * row_bytes - top)
                   : result;
    }
    if (row_bytes > run.block_bytes) {
        // Rows longer than a block: each run goes to its place as it comes.
        const auto first_bytes = static_cast<std::uint64_t>(width - from.split) * cell_bytes;
        const auto second_bytes = static_cast<std::uint64_t>(from.split) * cell_bytes;
        for (std::int64_t r = 0; r < height; ++r) {
            map_result result = pipe_to(run, out_fd, place(r) + first_bytes, second_bytes);
            if (result == map_done) {
                result = pipe_to(run, out_fd, place(r), first_bytes);
            }
            if (result != map_done) {
                return result;
            }
        }
        return map_done;
    }

    const auto rows_per_block = static_cast<std::int64_t>(run.block_bytes / row_bytes);
    for (std::int64_t r = 0; r < height;) {
        // A block's output rows follow one another: it stops at first_row.
        const std::int64_t end = r < from.first_row ? from.first_row : height;
        const std::int64_t count = std::min(rows_per_block, end - r);
        const std::size_t bytes = static_cast<std::size_t>(count) * row_bytes;
        if (io_read(run.in_fd, in_block, bytes, io_in_order) != map_done) {
            return map_short_input;
        }
        shift_block(out_block, in_block, count, width, from.split);
        if (io_write(out_fd, out_block, bytes, static_cast<std::int64_t>(place(r))) != map_done) {
            return map_write_failed;
        }
        r += count;
        advance(run, bytes);
    }
    return map_done;
}

// Reads the whole map from the pipe into memory, a block at a time.
map_result pipe_to_memory(stream_run &run, char *to, std::uint64_t bytes)
{
    for (std::uint64_t done = 0; done < bytes;) {
        const std::size_t piece = std::min<std::uint64_t>(bytes - done, run.block_bytes);
        if (io_read(run.in_fd, to + done, piece, io_in_order) != map_done) {
            return map_short_input;
        }
        done += piece;
        advance(run, piece);
    }
    return map_done;
}

// The map from a pipe into a pipe or a device: held whole first, then
// shifted from the holding place as from a file.
map_result shift_held(stream_run &run, std::uint64_t memory_max)
{
    const auto total = static_cast<std::uint64_t>(cell_count()) * cell_bytes;
    hold_place place;
    if (hold_open(total, memory_max, &place) != map_done) {
        return map_no_memory;
    }
    map_result result =
        place.memory != nullptr ? pipe_to_memory(run, place.memory, total) : pipe_to(run, place.fd, 0, total);
    if (result == map_done && hold_filled(&place) != map_done) {
        result = map_write_failed;
    }
    if (result == map_done) {
        // The held bytes are all there: a failed read of them is the
        // holding place's failure, not the input's.
        run.in_fd = place.fd;
        run.held = place.memory;
        result = shift_file(run, total);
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

// The run on a file, or on a pipe once its kind of output is known.
map_result shift_input(stream_run &run, const struct stat &in, const struct stat &out,
                       const stream_settings &settings)
{
    const auto total = static_cast<std::uint64_t>(cell_count()) * cell_bytes;
    if (S_ISREG(in.st_mode) || S_ISBLK(in.st_mode)) {
        const std::uint64_t size = input_size(run.in_fd, in);
        const std::uint64_t tail = settings.keep_tail && size > total ? size - total : 0;
        run.progress_total = total + tail;
        const map_result result = shift_file(run, size);
        return result == map_done && tail > 0 ? copy_range(run, total, tail) : result;
    }
    raise_pipe_buffer(run.in_fd);
    if (S_ISREG(out.st_mode)) {
        // Blocks land out of order, so a run cut short leaves holes; the
        // output room empties it on any failure, signals included.
        return shift_pipe_into_file(run);
    }
    // Reading the input and writing the output both count.
    run.progress_total = 2 * total;
    return shift_held(run, settings.memory_max);
}

// The sizes a layout implies, each checked against passing 64 bits.
struct layout_sizes {
    std::uint64_t run_bytes = 0;
    // From a row's start to its last run's end.
    std::uint64_t row_extent = 0;
    std::uint64_t group_rows = 0;
    std::uint64_t groups = 0;
    std::uint64_t grid_end = 0;
    std::uint64_t all_runs = 0;
};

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
    const bool apart = (layout.runs == 1 || layout.run_stride >= sizes->run_bytes) &&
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

map_result flush_pieces(const stream_run &run, piece_sink &sink)
{
    const map_result result = sink.copied ? io_write(run.out_fd, out_block, sink.bytes, io_in_order)
                                          : io_writev(run.out_fd, sink.parts, sink.count);
    sink.bytes = 0;
    sink.count = 0;
    return result;
}

// Adds `bytes` at `from` to the block's output. A block of more parts than
// one writev takes goes out in several.
map_result put_piece(const stream_run &run, piece_sink &sink, const char *from, std::size_t bytes)
{
    if (bytes == 0) {
        return map_done;
    }
    if (sink.copied) {
        std::memcpy(reinterpret_cast<char *>(out_block) + sink.bytes, from, bytes);
        sink.bytes += bytes;
        return map_done;
    }
    if (sink.count == IOV_MAX && flush_pieces(run, sink) != map_done) {
        return map_write_failed;
    }
    // writev only reads its parts.
    sink.parts[sink.count++] = {const_cast<char *>(from), bytes};
    return map_done;
}

// Writes the bytes from *done to the end of the run at `walk` and of as
// many runs after it as fit in a block with it, each run's cells moved;
// *done and `walk` move past them.
map_result layout_block(stream_run &run, const stream_layout &layout, const layout_sizes &sizes,
                        std::uint64_t *done, run_walk &walk, piece_sink &sink)
{
    const std::uint64_t from = *done;
    run_walk last = walk;
    std::uint64_t end = walk.start + sizes.run_bytes;
    while (last.left > 1) {
        run_walk next = last;
        walk_on(layout, sizes, next);
        if (next.start + sizes.run_bytes - from > run.block_bytes) {
            break;
        }
        last = next;
        end = next.start + sizes.run_bytes;
    }
    const char *at = nullptr;
    if (fetch(run, from, static_cast<std::size_t>(end - from), &at) != map_done) {
        return map_short_input;
    }
    const std::uint64_t split = layout.shift % layout.cells * layout.cell_bytes;
    for (;;) {
        const char *start = at + (walk.start - from);
        if (put_piece(run, sink, at + (*done - from), walk.start - *done) != map_done ||
            put_piece(run, sink, start + split, sizes.run_bytes - split) != map_done ||
            put_piece(run, sink, start, split) != map_done) {
            return map_write_failed;
        }
        *done = walk.start + sizes.run_bytes;
        const bool was_last = walk.start == last.start;
        walk_on(layout, sizes, walk);
        if (was_last) {
            break;
        }
    }
    if (flush_pieces(run, sink) != map_done) {
        return map_write_failed;
    }
    advance(run, end - from);
    return map_done;
}

// The file with runs that fill a block whole, in order, a block of runs at
// a time: bytes around the runs as they are, each run's cells moved.
map_result layout_gathered(stream_run &run, const stream_layout &layout, const layout_sizes &sizes,
                           std::uint64_t split)
{
    piece_sink sink;
    sink.copied = sizes.run_bytes < gathered_run_min;
    std::uint64_t done = 0;
    run_walk walk = walk_start(layout, sizes);
    while (walk.left > 0) {
        map_result result = map_done;
        if (walk.start - done + sizes.run_bytes > run.block_bytes) {
            // What comes before the run (a header, a band gap) goes on its
            // own when it and the run would overfill a block.
            result = copy_range(run, done, walk.start - done);
            done = walk.start;
        }
        if (result == map_done && sizes.run_bytes > run.block_bytes) {
            // A run longer than a block: its two parts, each streamed.
            result = copy_range(run, walk.start + split, sizes.run_bytes - split);
            if (result == map_done) {
                result = copy_range(run, walk.start, split);
            }
            done = walk.start + sizes.run_bytes;
            walk_on(layout, sizes, walk);
        }
        else if (result == map_done) {
            result = layout_block(run, layout, sizes, &done, walk, sink);
        }
        if (result != map_done) {
            return result;
        }
    }
    return copy_range(run, done, layout.file_bytes - done);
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
static_assert(2 * layout_block_bytes <= sizeof in_block);

// Where the block after `offset` starts.
std::uint64_t next_block(std::uint64_t offset, std::size_t block_bytes)
{
    return (offset / block_bytes + 1) * block_bytes;
}

// Reads ahead until the input block holds the file's bytes up to `end`,
// each read up to the next block's start, dropping what lies before
// `from` when there is no room left.
map_result hold_input(const stream_run &run, const stream_layout &layout, layout_blocks &blocks,
                      std::uint64_t from, std::uint64_t end)
{
    char *const held = reinterpret_cast<char *>(in_block);
    if (from >= blocks.in_at + blocks.in_bytes) {
        blocks.in_at = from;
        blocks.in_bytes = 0;
    }
    while (blocks.in_at + blocks.in_bytes < end) {
        const std::uint64_t at = blocks.in_at + blocks.in_bytes;
        const auto piece =
            static_cast<std::size_t>(std::min(next_block(at, run.block_bytes), layout.file_bytes) - at);
        // Kept within two blocks, which stay in cache.
        if (blocks.in_bytes + piece > 2 * run.block_bytes) {
            const auto kept = static_cast<std::size_t>(blocks.in_at + blocks.in_bytes - from);
            std::memmove(held, held + (from - blocks.in_at), kept);
            blocks.in_at = from;
            blocks.in_bytes = kept;
        }
        if (io_read(run.in_fd, held + blocks.in_bytes, piece, static_cast<std::int64_t>(at)) != map_done) {
            return map_short_input;
        }
        blocks.in_bytes += piece;
    }
    return map_done;
}

map_result flush_output(stream_run &run, layout_blocks &blocks)
{
    if (blocks.out_bytes == 0) {
        return map_done;
    }
    if (io_write(run.out_fd, out_block, blocks.out_bytes, io_in_order) != map_done) {
        return map_write_failed;
    }
    advance(run, blocks.out_bytes);
    blocks.out_at += blocks.out_bytes;
    blocks.out_bytes = 0;
    blocks.out_end = next_block(blocks.out_at, run.block_bytes);
    return map_done;
}

// Appends the input's `bytes` at `offset`, held in the input block, to the
// output, which goes out whenever it reaches a block's end.
map_result put_output(stream_run &run, layout_blocks &blocks, std::uint64_t offset, std::uint64_t bytes)
{
    const char *from = reinterpret_cast<const char *>(in_block) + (offset - blocks.in_at);
    char *const to = reinterpret_cast<char *>(out_block);
    while (bytes > 0) {
        const std::uint64_t room = blocks.out_end - blocks.out_at - blocks.out_bytes;
        const auto piece = static_cast<std::size_t>(std::min(room, bytes));
        std::memcpy(to + blocks.out_bytes, from, piece);
        blocks.out_bytes += piece;
        from += piece;
        bytes -= piece;
        if (piece == room && flush_output(run, blocks) != map_done) {
            return map_write_failed;
        }
    }
    return map_done;
}

// The input's bytes from `done` to `end`, as they are (a header, padding, a
// band gap, what follows the grid): through the blocks, or past a block
// streamed on their own.
map_result put_unmoved(stream_run &run, const stream_layout &layout, layout_blocks &blocks,
                       std::uint64_t done, std::uint64_t end)
{
    if (end - done > run.block_bytes) {
        if (flush_output(run, blocks) != map_done) {
            return map_write_failed;
        }
        // copy_range reads through the input block.
        blocks.in_bytes = 0;
        const map_result result = copy_range(run, done, end - done);
        blocks.out_at = end;
        blocks.out_end = next_block(end, run.block_bytes);
        return result;
    }
    if (hold_input(run, layout, blocks, done, end) != map_done) {
        return map_short_input;
    }
    return put_output(run, blocks, done, end - done);
}

// The file with runs no longer than a block, in order: bytes around the
// runs as they are, each run's cells moved.
map_result layout_short_runs(stream_run &run, const stream_layout &layout, const layout_sizes &sizes,
                             std::uint64_t split)
{
    layout_blocks blocks;
    blocks.out_end = run.block_bytes;
    std::uint64_t done = 0;
    for (run_walk walk = walk_start(layout, sizes); walk.left > 0; walk_on(layout, sizes, walk)) {
        const std::uint64_t end = walk.start + sizes.run_bytes;
        map_result result = put_unmoved(run, layout, blocks, done, walk.start);
        if (result == map_done) {
            result = hold_input(run, layout, blocks, walk.start, end);
        }
        if (result == map_done) {
            result = put_output(run, blocks, walk.start + split, sizes.run_bytes - split);
        }
        if (result == map_done) {
            result = put_output(run, blocks, walk.start, split);
        }
        if (result != map_done) {
            return result;
        }
        done = end;
    }
    const map_result result = put_unmoved(run, layout, blocks, done, layout.file_bytes);
    return result == map_done ? flush_output(run, blocks) : result;
}

// The file as the layout has it, in order: bytes around the runs as they
// are, each run's cells moved.
map_result layout_file(stream_run &run, const stream_layout &layout, const layout_sizes &sizes)
{
    const std::uint64_t split = layout.shift % layout.cells * layout.cell_bytes;
    if (split == 0) {
        return copy_range(run, 0, layout.file_bytes);
    }
    if (sizes.run_bytes >= gathered_run_min && run.block_bytes % sizes.run_bytes == 0) {
        // Runs that fill a block whole: gathered from the input block
        // without copying, each write a whole block where nothing lies
        // between them.
        return layout_gathered(run, layout, sizes, split);
    }
    if (sizes.run_bytes <= run.block_bytes) {
        return layout_short_runs(run, layout, sizes, split);
    }
    // Runs longer than a block: what comes before each, then its two parts,
    // each streamed.
    std::uint64_t done = 0;
    for (run_walk walk = walk_start(layout, sizes); walk.left > 0; walk_on(layout, sizes, walk)) {
        map_result result = copy_range(run, done, walk.start - done);
        if (result == map_done) {
            result = copy_range(run, walk.start + split, sizes.run_bytes - split);
        }
        if (result == map_done) {
            result = copy_range(run, walk.start, split);
        }
        if (result != map_done) {
            return result;
        }
        done = walk.start + sizes.run_bytes;
    }
    return copy_range(run, done, layout.file_bytes - done);
}

} // namespace

bool stream_layout_fits(const stream_layout &layout)
{
    layout_sizes sizes;
    return measure_layout(layout, &sizes);
}

map_result stream_layout_map(int in_fd, int out_fd, const stream_layout &layout,
                             const stream_settings &settings)
{
    layout_sizes sizes;
    struct stat in {};
    if (!measure_layout(layout, &sizes) || fstat(in_fd, &in) != 0 ||
        !(S_ISREG(in.st_mode) || S_ISBLK(in.st_mode)) || input_size(in_fd, in) < layout.file_bytes) {
        return map_short_input;
    }
    struct stat out {};
    if (fstat(out_fd, &out) != 0) {
        return map_write_failed;
    }
    stream_run run;
    run.in_fd = in_fd;
    run.out_fd = out_fd;
    run.output_is_pipe = S_ISFIFO(out.st_mode);
    run.block_bytes = std::clamp<std::size_t>(settings.block_bytes, 1, layout_block_bytes);
    run.progress = settings.progress;
    run.progress_total = layout.file_bytes;
    const map_result result = layout_file(run, layout, sizes);
    close_carrier(run);
    return result;
}

map_result stream_map(int in_fd, int out_fd, const stream_settings &settings)
{
    stream_run run;
    run.in_fd = in_fd;
    run.out_fd = out_fd;
    // Whole cells, at least one, and no more than the buffers hold.
    run.block_bytes =
        std::clamp(settings.block_bytes / cell_bytes * cell_bytes, cell_bytes, stream_block_bytes);
    run.progress = settings.progress;
    run.progress_total = static_cast<std::uint64_t>(cell_count()) * cell_bytes;

    struct stat in {};
    struct stat out {};
    // A read error is not told apart from the input's end.
    if (fstat(in_fd, &in) != 0) {
        return map_short_input;
    }
    if (fstat(out_fd, &out) != 0) {
        return map_write_failed;
    }
    run.output_is_pipe = S_ISFIFO(out.st_mode);
    if (run.output_is_pipe) {
        raise_pipe_buffer(out_fd);
    }
    const map_result result = shift_input(run, in, out, settings);
    close_carrier(run);
    return result;
}
