// The byte mover. Every byte is read once and written once, as a copy
// would: through the block buffers, or by the kernel (splice) where runs are
// long enough to pay for it.
#include "engine/map_mover.h"

#include "io/map_io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

std::uint16_t mover_in_block[stream_block_bytes / cell_bytes];
std::uint16_t mover_out_block[stream_block_bytes / cell_bytes];

namespace {

// Runs this long are moved by the kernel (splice), page by page, instead of
// through the block buffer: measured faster from about here on.
constexpr std::uint64_t splice_run_min = std::uint64_t{256} * 1024;
// A pipe this large carries a spliced run in few calls, and lets a writer
// feeding our input run ahead by as much.
constexpr int pipe_bytes = 1024 * 1024;

char *in_bytes()
{
    return reinterpret_cast<char *>(mover_in_block);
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

// The pipe for spliced runs between two files, made on first use.
bool open_carrier(mover &m)
{
    if (m.carrier[0] >= 0) {
        return true;
    }
    if (pipe2(m.carrier, O_CLOEXEC) != 0) {
        return false;
    }
    mover_raise_pipe(m.carrier[1]);
    return true;
}

// Drains `bytes` left in the carrier after the output refused a splice,
// so that they go out the ordinary way, in order.
map_result drain_carrier(const mover &m, std::size_t bytes)
{
    while (bytes > 0) {
        const std::size_t piece = std::min(bytes, m.block_bytes);
        if (io_read(m.carrier[0], mover_in_block, piece, io_in_order) != map_done) {
            return map_write_failed;
        }
        if (io_write(m.out_fd, mover_in_block, piece, io_in_order) != map_done) {
            return map_write_failed;
        }
        bytes -= piece;
    }
    return map_done;
}

// Splices `bytes` that wait in the carrier on to the output. Where the
// output refuses, they go out the ordinary way, in order.
map_result empty_carrier(mover &m, std::size_t bytes)
{
    while (bytes > 0) {
        const ssize_t out = splice(m.carrier[0], nullptr, m.out_fd, nullptr, bytes, SPLICE_F_MOVE);
        if (out < 0 && errno == EINTR) {
            continue;
        }
        if (out < 0 && splice_refusal(errno)) {
            m.splice_refused = true;
            return drain_carrier(m, bytes);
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
map_result splice_from_file(mover &m, std::uint64_t *offset, std::uint64_t *bytes)
{
    if (!m.output_is_pipe && !open_carrier(m)) {
        m.splice_refused = true;
        return map_done;
    }
    const int to = m.output_is_pipe ? m.out_fd : m.carrier[1];
    while (*bytes > 0 && !m.splice_refused) {
        auto from = static_cast<loff_t>(*offset);
        const std::size_t want = std::min<std::uint64_t>(*bytes, pipe_bytes);
        const ssize_t moved = splice(m.in_fd, &from, to, nullptr, want, SPLICE_F_MOVE | SPLICE_F_MORE);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved < 0 && splice_refusal(errno)) {
            m.splice_refused = true;
            return map_done;
        }
        if (moved <= 0) {
            // Into a pipe, either end may have failed; through the carrier,
            // only the input can have.
            return moved < 0 && m.output_is_pipe ? map_write_failed : map_short_input;
        }
        if (!m.output_is_pipe) {
            const map_result carried = empty_carrier(m, static_cast<std::size_t>(moved));
            if (carried != map_done) {
                return carried;
            }
        }
        *offset += static_cast<std::uint64_t>(moved);
        *bytes -= static_cast<std::uint64_t>(moved);
        mover_advance(m, static_cast<std::uint64_t>(moved));
    }
    return map_done;
}

} // namespace

void mover_advance(mover &m, std::uint64_t bytes)
{
    m.progress_done += bytes;
    if (m.progress != nullptr) {
        m.progress(m.progress_done, m.progress_total);
    }
}

// Raises a pipe's buffer to pipe_bytes or what the system allows. Only ever
// up.
void mover_raise_pipe(int fd)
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

std::uint64_t mover_input_size(int fd, const struct stat &st)
{
    if (S_ISBLK(st.st_mode)) {
        const off_t end = lseek(fd, 0, SEEK_END);
        return end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool mover_buffered(const mover &m)
{
    return m.held != nullptr || m.source.read != nullptr || m.sink.write != nullptr;
}

map_result mover_read(const mover &m, char *to, std::size_t bytes, std::uint64_t offset)
{
    if (m.source.read != nullptr) {
        return m.source.read(m.source.state, to, bytes, offset);
    }
    return io_read(m.in_fd, to, bytes, static_cast<std::int64_t>(offset));
}

map_result mover_fetch(const mover &m, std::uint64_t offset, std::size_t bytes, const char **at)
{
    if (m.held != nullptr) {
        *at = m.held + offset;
        return map_done;
    }
    *at = in_bytes();
    return mover_read(m, in_bytes(), bytes, offset);
}

// A held map stays as it is to the end of the run, so a pipe may take its
// pages by reference, uncopied.
map_result mover_send(const mover &m, const char *at, std::size_t bytes)
{
    if (m.sink.write != nullptr || (m.held != nullptr && m.output_is_pipe)) {
        iovec part = {const_cast<char *>(at), bytes};
        return mover_send_parts(m, &part, 1);
    }
    return io_write(m.out_fd, at, bytes, io_in_order);
}

map_result mover_send_buffer(const mover &m, const char *at, std::size_t bytes)
{
    if (m.sink.write != nullptr) {
        iovec part = {const_cast<char *>(at), bytes};
        return m.sink.write(m.sink.state, &part, 1);
    }
    return io_write(m.out_fd, at, bytes, io_in_order);
}

map_result mover_send_parts(const mover &m, iovec *parts, int count)
{
    if (m.sink.write != nullptr) {
        return m.sink.write(m.sink.state, parts, count);
    }
    return m.held != nullptr && m.output_is_pipe ? io_give_pages(m.out_fd, parts, count)
                                                 : io_writev(m.out_fd, parts, count);
}

map_result mover_copy_range(mover &m, std::uint64_t offset, std::uint64_t bytes)
{
    const std::uint64_t run_min = m.output_is_pipe ? pipe_run_min : splice_run_min;
    if (bytes >= run_min && !m.splice_refused && !mover_buffered(m)) {
        const map_result spliced = splice_from_file(m, &offset, &bytes);
        if (spliced != map_done) {
            return spliced;
        }
    }
    while (bytes > 0) {
        // Ahead of the input, the output's pieces end on its own blocks.
        const std::uint64_t to_block = m.block_bytes - (offset + m.out_ahead) % m.block_bytes;
        const std::size_t piece = std::min<std::uint64_t>(bytes, m.out_ahead != 0 ? to_block : m.block_bytes);
        const char *at = nullptr;
        if (mover_fetch(m, offset, piece, &at) != map_done) {
            return map_short_input;
        }
        if (mover_send(m, at, piece) != map_done) {
            return map_write_failed;
        }
        offset += piece;
        bytes -= piece;
        mover_advance(m, piece);
    }
    return map_done;
}

// (Splicing from the pipe measured slower here than reading it: the pages
// must be copied into the file either way.)
map_result mover_pipe_to(mover &m, int fd, std::uint64_t offset, std::uint64_t bytes)
{
    while (bytes > 0) {
        const std::size_t piece = std::min<std::uint64_t>(bytes, m.block_bytes);
        if (io_read(m.in_fd, mover_in_block, piece, io_in_order) != map_done) {
            return map_short_input;
        }
        if (io_write(fd, mover_in_block, piece, static_cast<std::int64_t>(offset)) != map_done) {
            return map_write_failed;
        }
        offset += piece;
        bytes -= piece;
        mover_advance(m, piece);
    }
    return map_done;
}

map_result mover_pipe_to_memory(mover &m, char *to, std::uint64_t bytes)
{
    for (std::uint64_t done = 0; done < bytes;) {
        const std::size_t piece = std::min<std::uint64_t>(bytes - done, m.block_bytes);
        if (io_read(m.in_fd, to + done, piece, io_in_order) != map_done) {
            return map_short_input;
        }
        done += piece;
        mover_advance(m, piece);
    }
    return map_done;
}

void mover_close(mover &m)
{
    for (int &end : m.carrier) {
        if (end >= 0) {
            close(end);
            end = -1;
        }
    }
}
