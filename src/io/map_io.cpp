// The ground floor of every room.
#include "io/map_io.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

void io_start()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // Open the wrong way round, so that using the stream still fails.
            const int wrong_way = fd == STDIN_FILENO ? O_WRONLY : O_RDONLY;
            if (open("/dev/null", wrong_way) != fd) {
                // No stand-in: the run goes on as it would have.
            }
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

namespace {

constexpr int termination_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr std::size_t termination_count = sizeof termination_signals / sizeof termination_signals[0];
// The holding place and the output files, with room to spare.
constexpr std::size_t cleanups_max = 8;

io_cleanup cleanups[cleanups_max];
volatile std::sig_atomic_t cleanup_count = 0;
// The handlers there were before the first registration, passed on to.
struct sigaction handlers_before[termination_count];

extern "C" void clean_up_and_pass_on(int sig, siginfo_t *info, void *context)
{
    for (std::sig_atomic_t i = cleanup_count; i-- > 0;) {
        cleanups[i]();
    }
    for (std::size_t i = 0; i < termination_count; ++i) {
        if (termination_signals[i] != sig) {
            continue;
        }
        const struct sigaction &before = handlers_before[i];
        if ((before.sa_flags & SA_SIGINFO) != 0) {
            before.sa_sigaction(sig, info, context);
            return;
        }
        if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
            before.sa_handler(sig);
            return;
        }
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

sigset_t termination_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : termination_signals) {
        sigaddset(&set, sig);
    }
    return set;
}

// Installed as the first cleanup comes, over whatever handles the signal
// then, which is passed on to.
void install_handlers()
{
    struct sigaction action {};
    action.sa_sigaction = clean_up_and_pass_on;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    action.sa_mask = termination_set();
    for (std::size_t i = 0; i < termination_count; ++i) {
        struct sigaction now {};
        if (sigaction(termination_signals[i], nullptr, &now) != 0 ||
            ((now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == clean_up_and_pass_on)) {
            continue;
        }
        handlers_before[i] = now;
        if (now.sa_handler != SIG_IGN) {
            sigaction(termination_signals[i], &action, nullptr);
        }
    }
}

// Put back once the last cleanup has gone.
void restore_handlers()
{
    for (std::size_t i = 0; i < termination_count; ++i) {
        struct sigaction now {};
        if (sigaction(termination_signals[i], nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
            now.sa_sigaction == clean_up_and_pass_on) {
            sigaction(termination_signals[i], &handlers_before[i], nullptr);
        }
    }
}

} // namespace

void io_block_termination(sigset_t *before)
{
    const sigset_t held = termination_set();
    sigprocmask(SIG_BLOCK, &held, before);
}

void io_unblock_termination(const sigset_t &before)
{
    const int saved = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
}

void io_on_termination(io_cleanup cleanup)
{
    sigset_t before;
    io_block_termination(&before);
    if (cleanup_count == 0) {
        install_handlers();
    }
    bool known = false;
    for (std::sig_atomic_t i = 0; i < cleanup_count; ++i) {
        known = known || cleanups[i] == cleanup;
    }
    if (!known && static_cast<std::size_t>(cleanup_count) < cleanups_max) {
        cleanups[cleanup_count] = cleanup;
        cleanup_count = cleanup_count + 1;
    }
    io_unblock_termination(before);
}

// cppcheck-suppress constParameter ; a function, which const would not change
void io_off_termination(io_cleanup cleanup)
{
    sigset_t before;
    io_block_termination(&before);
    std::sig_atomic_t kept = 0;
    for (std::sig_atomic_t i = 0; i < cleanup_count; ++i) {
        if (cleanups[i] != cleanup) {
            cleanups[kept] = cleanups[i];
            ++kept;
        }
    }
    cleanup_count = kept;
    if (kept == 0) {
        restore_handlers();
    }
    io_unblock_termination(before);
}

namespace {

// Whether a call on `fd` that failed with errno may be made again: a
// signal came first, or `fd` is non-blocking (a pipe shared with others,
// say) and is ready again for `events`.
bool try_again(int fd, short events)
{
    if (errno == EINTR) {
        return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
    }
    pollfd ready = {fd, events, 0};
    int polled = 0;
    do {
        polled = poll(&ready, 1, -1);
    } while (polled < 0 && errno == EINTR);
    return polled > 0 && (ready.revents & events) != 0;
}

// The read loop: up to `bytes`, stopping early only at the input's end.
map_result read_loop(int fd, void *to, std::size_t bytes, std::int64_t offset, std::size_t *got)
{
    char *next = static_cast<char *>(to);
    *got = 0;
    while (*got < bytes) {
        const std::size_t want = bytes - *got;
        const ssize_t n = offset == io_in_order ? read(fd, next, want) : pread(fd, next, want, offset);
        if (n < 0 && try_again(fd, POLLIN)) {
            continue;
        }
        if (n < 0) {
            return map_short_input;
        }
        if (n == 0) {
            break;
        }
        next += n;
        *got += static_cast<std::size_t>(n);
        if (offset != io_in_order) {
            offset += n;
        }
    }
    return map_done;
}

// Steps past the `sent` bytes that went out of `*count` parts; a part cut
// short is finished on the next turn.
void skip_sent(iovec **parts, int *count, std::size_t sent)
{
    while (*count > 0 && sent >= (*parts)->iov_len) {
        sent -= (*parts)->iov_len;
        ++*parts;
        --*count;
    }
    if (*count > 0) {
        (*parts)->iov_base = static_cast<char *>((*parts)->iov_base) + sent;
        (*parts)->iov_len -= sent;
    }
}

// One call of the write loop; a single part goes by write or pwrite, the
// calls a reader of a trace expects.
ssize_t write_once(int fd, const iovec *parts, int count, std::int64_t offset)
{
    if (count == 1) {
        return offset == io_in_order ? write(fd, parts->iov_base, parts->iov_len)
                                     : pwrite(fd, parts->iov_base, parts->iov_len, offset);
    }
    return offset == io_in_order ? writev(fd, parts, count) : pwritev(fd, parts, count, offset);
}

// The write loop: every byte of `count` parts, at `offset` or in order.
map_result write_loop(int fd, iovec *parts, int count, std::int64_t offset)
{
    // Empty parts first: a write of nothing would look like a failure.
    skip_sent(&parts, &count, 0);
    while (count > 0) {
        const ssize_t n = write_once(fd, parts, count, offset);
        if (n < 0 && try_again(fd, POLLOUT)) {
            continue;
        }
        if (n <= 0) {
            return map_write_failed;
        }
        skip_sent(&parts, &count, static_cast<std::size_t>(n));
        if (offset != io_in_order) {
            offset += n;
        }
    }
    return map_done;
}

// Set once the kernel will not take pages by reference.
bool pages_refused = false;

// Where a file's bytes live: its own inode, or for a loop device the file
// behind it.
struct bytes_home {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
};

bool find_home(int fd, bytes_home &home)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return false;
    }
    home = {st.st_dev, st.st_ino};
    loop_info64 loop{};
    if (S_ISBLK(st.st_mode) && ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
        home = {loop.lo_device, loop.lo_inode};
    }
    return true;
}

// A directory to work in: readable where possible, so that it can be
// synced, else only usable as a place.
int open_directory(int at, const char *path)
{
    const int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

map_result io_read(int fd, void *to, std::size_t bytes, std::int64_t offset)
{
    std::size_t got = 0;
    const map_result read = read_loop(fd, to, bytes, offset, &got);
    return read == map_done && got == bytes ? map_done : map_short_input;
}

map_result io_read_upto(int fd, void *to, std::size_t bytes, std::size_t *got)
{
    return read_loop(fd, to, bytes, io_in_order, got);
}

map_result io_write(int fd, const void *from, std::size_t bytes, std::int64_t offset)
{
    iovec part = {const_cast<void *>(from), bytes};
    return write_loop(fd, &part, 1, offset);
}

map_result io_writev(int fd, iovec *parts, int count)
{
    return write_loop(fd, parts, count, io_in_order);
}

map_result io_give_pages(int fd, iovec *parts, int count)
{
    while (count > 0 && !pages_refused) {
        const ssize_t n = vmsplice(fd, parts, static_cast<unsigned long>(count), 0);
        if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EBADF)) {
            pages_refused = true;
            break;
        }
        if (n < 0 && try_again(fd, POLLOUT)) {
            continue;
        }
        if (n <= 0) {
            return map_write_failed;
        }
        skip_sent(&parts, &count, static_cast<std::size_t>(n));
    }
    return io_writev(fd, parts, count);
}

map_result io_sync(int fd)
{
    int synced = 0;
    do {
        synced = fsync(fd);
    } while (synced != 0 && errno == EINTR);
    return synced == 0 ? map_done : map_write_failed;
}

bool io_same_bytes(int a, int b)
{
    bytes_home home_a;
    bytes_home home_b;
    return !find_home(a, home_a) || !find_home(b, home_b) ||
           (home_a.dev == home_b.dev && home_a.ino == home_b.ino);
}

bool io_same_path(const char *a, const char *b)
{
    struct stat sa {};
    struct stat sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

io_lock_result lock_with(int fd, int how)
{
    int locked = 0;
    do {
        locked = flock(fd, how);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        return io_locked;
    }
    return errno == ENOLCK || errno == EOPNOTSUPP ? io_no_locks : io_lock_failed;
}

} // namespace

io_lock_result io_lock(int fd, io_lock_kind kind)
{
    if (kind == io_unlocked) {
        return io_no_locks;
    }
    return lock_with(fd, kind == io_lock_exclusive ? LOCK_EX : LOCK_SH);
}

io_lock_result io_lock_new(int fd)
{
    return lock_with(fd, LOCK_EX | LOCK_NB);
}

bool io_same_entry(const char *a, const char *b)
{
    struct stat sa {};
    struct stat sb {};
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0 || sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino) {
        return false;
    }
    if (sa.st_nlink == 1) {
        return true;
    }
    char *resolved_a = realpath(a, nullptr);
    char *resolved_b = realpath(b, nullptr);
    const bool same =
        resolved_a != nullptr && resolved_b != nullptr && std::strcmp(resolved_a, resolved_b) == 0;
    std::free(resolved_a);
    std::free(resolved_b);
    return same;
}

map_result io_split_path(int at, const char *path, int *dir, char **name)
{
    const char *slash = std::strrchr(path, '/');
    char *dir_part = slash == nullptr ? strdup(".")
                     : slash == path  ? strdup("/")
                                      : strndup(path, static_cast<std::size_t>(slash - path));
    *name = strdup(slash == nullptr ? path : slash + 1);
    *dir = dir_part == nullptr ? -1 : open_directory(at, dir_part);
    std::free(dir_part);
    if (*dir < 0 || *name == nullptr) {
        if (*dir >= 0) {
            close(*dir);
        }
        std::free(*name);
        *dir = -1;
        *name = nullptr;
        return map_open_failed;
    }
    return map_done;
}
