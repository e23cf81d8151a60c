// The output file, plain or replacing the input, and the full-write loops.
#include "map_output.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

int out_fd = -1;

// When the output names the input file, truncating it would destroy the
// input before it is read. The result then goes to a temporary file beside
// the real one, which replaces it by a rename only once it is complete.
bool replacing = false;
const char *target_path = nullptr; // the real file, symbolic links resolved
// The temporary's name once it has one; a signal handler reads it only
// while temp_named is set.
// Room for the target's name and a suffix such as ".map_shift-PID-N", and
// for "/proc/self/fd/N".
constexpr std::size_t name_suffix_max = 64;
char temp_path[PATH_MAX + name_suffix_max];
volatile std::sig_atomic_t temp_named = 0;

constexpr mode_t created_mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t permission_bits = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;

// A named temporary must not outlive an interrupted run.
extern "C" void remove_temp_and_die(int sig)
{
    if (temp_named != 0) {
        unlink(temp_path);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

constexpr int fatal_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Fresh names to try for the finished temporary before giving up.
constexpr int temp_name_attempts = 100;

// 0 when snprintf's result `length` fitted in temp_path, else 1.
int fits_temp_path(int length)
{
    return length >= 0 && static_cast<std::size_t>(length) < sizeof temp_path ? 0 : 1;
}

// Gives the unnamed temporary behind `fd` a fresh name beside the target.
int name_temp(int fd)
{
    char proc_path[name_suffix_max];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        if (fits_temp_path(std::snprintf(temp_path, sizeof temp_path, "%s.map_shift-%ld-%d", target_path,
                                         static_cast<long>(getpid()), attempt)) != 0) {
            return 1;
        }
        if (linkat(AT_FDCWD, proc_path, AT_FDCWD, temp_path, AT_SYMLINK_FOLLOW) == 0) {
            temp_named = 1;
            return 0;
        }
        if (errno != EEXIST) {
            return 1;
        }
    }
    return 1;
}

// An unnamed file in the target's directory, or -1 where the system has
// none or could not name it later through /proc.
int open_unnamed_temp()
{
#ifdef O_TMPFILE
    if (access("/proc/self/fd", X_OK) == 0) {
        // realpath gives an absolute path: there is always a slash.
        const auto dir_length = static_cast<int>(std::strrchr(target_path, '/') - target_path + 1);
        char dir[PATH_MAX + 1];
        std::snprintf(dir, sizeof dir, "%.*s", dir_length, target_path);
        return open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    }
#endif
    return -1;
}

// Opens a temporary file for the result in the target's directory, with the
// target's permission bits. An unnamed one (where the system has them)
// vanishes by itself if the process dies; a named one is removed on the
// usual termination signals.
int open_replacement(const char *path, mode_t mode)
{
    target_path = realpath(path, nullptr);
    if (target_path == nullptr) {
        return 1;
    }

    for (int sig : fatal_signals) {
        // A signal ignored by whoever started us (nohup, say) stays ignored.
        if (std::signal(sig, remove_temp_and_die) == SIG_IGN) {
            std::signal(sig, SIG_IGN);
        }
    }

    int fd = open_unnamed_temp();
    // Always true only on systems without O_TMPFILE.
    // cppcheck-suppress knownConditionTrueFalse
    if (fd < 0) {
        if (fits_temp_path(std::snprintf(temp_path, sizeof temp_path, "%s.map_shift-XXXXXX", target_path)) !=
            0) {
            return 1;
        }
        fd = mkstemp(temp_path);
        if (fd < 0) {
            return 1;
        }
        temp_named = 1;
    }
    if (fchmod(fd, mode & permission_bits) != 0) {
        close(fd);
        return 1;
    }
    out_fd = fd;
    replacing = true;
    return 0;
}

// Removes a named temporary, if there is one.
void remove_temp()
{
    if (temp_named != 0) {
        temp_named = 0;
        unlink(temp_path);
    }
}

} // namespace

int output_open(const char *path, int in_fd)
{
    struct stat in_stat {};
    struct stat out_stat {};
    const bool same_file = fstat(in_fd, &in_stat) == 0 && stat(path, &out_stat) == 0 &&
                           in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino;
    if (same_file) {
        if (open_replacement(path, out_stat.st_mode) != 0) {
            remove_temp();
            return 1;
        }
        return 0;
    }
    out_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, created_mode);
    return out_fd < 0 ? 1 : 0;
}

int output_fd()
{
    return out_fd;
}

int output_write(const void *data, std::size_t bytes)
{
    const char *next = static_cast<const char *>(data);
    while (bytes > 0) {
        const ssize_t written = write(out_fd, next, bytes);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return 1;
        }
        next += written;
        bytes -= static_cast<std::size_t>(written);
    }
    return 0;
}

int output_writev(iovec *parts, int count)
{
    while (count > 0) {
        ssize_t written = writev(out_fd, parts, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return 1;
        }
        // Skip what went out; a part cut short is finished on the next turn.
        while (count > 0 && static_cast<std::size_t>(written) >= parts->iov_len) {
            written -= static_cast<ssize_t>(parts->iov_len);
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char *>(parts->iov_base) + written;
            parts->iov_len -= static_cast<std::size_t>(written);
        }
    }
    return 0;
}

int output_finish()
{
    if (!replacing) {
        return close(out_fd) == 0 ? 0 : 1;
    }
    const bool ok = fsync(out_fd) == 0 && (temp_named != 0 || name_temp(out_fd) == 0);
    const bool closed = close(out_fd) == 0;
    if (!ok || !closed || std::rename(temp_path, target_path) != 0) {
        remove_temp();
        return 1;
    }
    temp_named = 0;
    return 0;
}

void output_abandon()
{
    // An unnamed temporary goes with the process.
    remove_temp();
}

void output_abandon_empty()
{
    if (!replacing && out_fd >= 0 && ftruncate(out_fd, 0) != 0) {
        // A pipe or a device cannot be emptied: it keeps what reached it.
    }
    output_abandon();
}
