// The streaming engine: reads the input's rows in output order and writes
// each block of output rows with one call, so every byte is read once and
// written once, as a copy would.
#include "map_stream.h"

#include "map_grid.h"
#include "map_output.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// One block of input and one of output, in file byte order throughout:
// cells are only moved, never looked at.
std::uint16_t in_block[stream_block_bytes / cell_bytes];
std::uint16_t out_block[stream_block_bytes / cell_bytes];

// Two runs a row, and writev takes at most IOV_MAX parts.
constexpr int parts_per_row = 2;
constexpr std::int64_t rows_per_writev = IOV_MAX / parts_per_row;
iovec parts[IOV_MAX];

// The caller's progress function, and what it has been told.
map_progress report_progress = nullptr;
std::uint64_t bytes_done = 0;
std::uint64_t bytes_total = 0;

void block_written(std::uint64_t bytes)
{
    bytes_done += bytes;
    if (report_progress != nullptr) {
        report_progress(bytes_done, bytes_total);
    }
}

std::uint64_t input_size(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return 0;
    }
    if (S_ISBLK(st.st_mode)) {
        const off_t end = lseek(fd, 0, SEEK_END);
        return end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Reads exactly `bytes` from `offset`. A file that shrank since its size was
// taken, or fails to read, gives stream_short_input.
stream_result read_at(int fd, void *to, std::size_t bytes, std::uint64_t offset)
{
    char *next = static_cast<char *>(to);
    while (bytes > 0) {
        const ssize_t got = pread(fd, next, bytes, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return stream_short_input;
        }
        next += got;
        bytes -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return stream_done;
}

// Appends `bytes` of the input from `offset` to the output, a block at a
// time. (A copy made by the kernel, as cp makes it, measured a third slower
// here: runs of a shifted row start off the page boundaries.)
stream_result copy_range(int in_fd, std::uint64_t offset, std::uint64_t bytes, std::size_t block_bytes)
{
    while (bytes > 0) {
        const std::size_t piece = std::min<std::uint64_t>(bytes, block_bytes);
        if (read_at(in_fd, in_block, piece, offset) != stream_done) {
            return stream_short_input;
        }
        if (output_write(in_block, piece) != 0) {
            return stream_write_failed;
        }
        block_written(piece);
        offset += piece;
        bytes -= piece;
    }
    return stream_done;
}

// Writes `rows` output rows whose source rows start at `src_row` and follow
// one another, each cut at column `split`.
stream_result stream_rows(int in_fd, std::int64_t src_row, std::int64_t rows, std::int64_t split,
                          std::size_t block_bytes)
{
    const std::int64_t width = grid_width();
    const auto row_bytes = static_cast<std::uint64_t>(width) * cell_bytes;
    const auto first_bytes = static_cast<std::uint64_t>(width - split) * cell_bytes;
    const auto second_bytes = static_cast<std::uint64_t>(split) * cell_bytes;
    std::uint64_t offset = static_cast<std::uint64_t>(src_row) * row_bytes;

    if (split == 0) {
        return copy_range(in_fd, offset, static_cast<std::uint64_t>(rows) * row_bytes, block_bytes);
    }
    if (row_bytes > block_bytes) {
        // Rows longer than a block: each run streamed on its own.
        for (std::int64_t r = 0; r < rows; ++r, offset += row_bytes) {
            stream_result result = copy_range(in_fd, offset + second_bytes, first_bytes, block_bytes);
            if (result == stream_done) {
                result = copy_range(in_fd, offset, second_bytes, block_bytes);
            }
            if (result != stream_done) {
                return result;
            }
        }
        return stream_done;
    }

    // Long rows go out as their two runs straight from the input block;
    // narrow ones are shifted into the output block first.
    const bool long_rows = width > narrow_cells_max;
    const auto rows_per_block = static_cast<std::int64_t>(block_bytes / row_bytes);
    const std::int64_t rows_per_step = long_rows ? std::min(rows_per_block, rows_per_writev) : rows_per_block;
    auto *in_bytes = reinterpret_cast<char *>(in_block);
    for (std::int64_t done = 0; done < rows;) {
        const std::int64_t count = std::min(rows_per_step, rows - done);
        const std::size_t bytes = static_cast<std::size_t>(count) * row_bytes;
        if (read_at(in_fd, in_block, bytes, offset) != stream_done) {
            return stream_short_input;
        }
        int failed = 0;
        if (long_rows) {
            for (std::int64_t r = 0; r < count; ++r) {
                char *row = in_bytes + static_cast<std::size_t>(r) * row_bytes;
                parts[parts_per_row * r] = {row + second_bytes, first_bytes};
                parts[parts_per_row * r + 1] = {row, second_bytes};
            }
            failed = output_writev(parts, static_cast<int>(parts_per_row * count));
        }
        else {
            shift_block(out_block, in_block, count, width, split);
            failed = output_write(out_block, bytes);
        }
        if (failed != 0) {
            return stream_write_failed;
        }
        block_written(bytes);
        done += count;
        offset += bytes;
    }
    return stream_done;
}

} // namespace

bool stream_can_read(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

stream_result stream_map(int in_fd, std::size_t block_bytes, map_progress progress)
{
    // Whole cells, at least one, and no more than the buffers hold.
    block_bytes = std::clamp(block_bytes / cell_bytes * cell_bytes, cell_bytes, stream_block_bytes);

    const auto total = static_cast<std::uint64_t>(cell_count()) * cell_bytes;
    report_progress = progress;
    bytes_done = 0;
    bytes_total = total;
    if (input_size(in_fd) < total) {
        report_short_input();
        return stream_short_input;
    }
    // Rows from the first source row to the bottom, then those that wrapped
    // round to the top.
    const row_split from = map_split();
    const std::int64_t height = grid_height();
    stream_result result =
        stream_rows(in_fd, from.first_row, height - from.first_row, from.split, block_bytes);
    if (result == stream_done) {
        result = stream_rows(in_fd, 0, from.first_row, from.split, block_bytes);
    }
    if (result == stream_short_input) {
        report_short_input();
    }
    return result;
}
