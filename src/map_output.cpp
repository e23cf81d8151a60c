// The output file, plain or replacing the input, and the full-write loops.
#include "map_output.h"

#include "map_io.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

int out_fd = -1;

// When the output is the input file, truncating it would destroy the input
// before it is read. The result then goes to a temporary file beside it,
// which replaces it by a rename only once it is complete. Everything is done
// relative to the directory's descriptor, so any path that opens will do.
bool replacing = false;
int dir_fd = -1;
char *target_name = nullptr; // the real file's name in dir_fd, links followed
// The temporary's name once it has one; a signal handler reads it only
// while temp_named is set.
char temp_name[NAME_MAX + 1];
volatile std::sig_atomic_t temp_named = 0;
// Set once the output refuses to take pages by reference.
bool vmsplice_refused = false;
// Set when a failed run could not remove its named temporary.
bool temp_left = false;
// How an unnamed temporary gets its name: by its descriptor alone, or
// through /proc where the kernel does not allow that.
bool link_by_descriptor = false;

constexpr mode_t created_mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t private_mode = S_IRUSR | S_IWUSR;
constexpr mode_t permission_bits = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;

// As many symbolic links in a row as the kernel itself follows.
constexpr int link_hops_max = 40;

// Room for ".map_shift-PID-N" after (a cut of) the target's name.
constexpr int temp_suffix_max = 40;
// Fresh names to try for the temporary before giving up.
constexpr int temp_name_attempts = 100;

constexpr int fatal_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// A small whole file replaced beside the map (see output_replace_prepare),
// and its temporary's name once it has one.
int small_dir_fd = -1;
char *small_name = nullptr;
char small_temp_name[NAME_MAX + 1];
bool small_synced = false;
volatile std::sig_atomic_t small_temp_named = 0;

// A named temporary must not outlive an interrupted run.
extern "C" void remove_temp_and_die(int sig)
{
    if (temp_named != 0) {
        unlinkat(dir_fd, temp_name, 0);
    }
    if (small_temp_named != 0) {
        unlinkat(small_dir_fd, small_temp_name, 0);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// A plain output written out of order is emptied when a run is stopped, so
// that no file with holes looks like a result.
volatile std::sig_atomic_t holes = 0;
extern "C" void empty_and_die(int sig)
{
    if (holes != 0 && ftruncate(out_fd, 0) != 0) {
        // Nothing more can be done from here.
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the messages go to `target` too. A character device (a terminal,
// /dev/null) keeps nothing, so mixing does not spoil it.
bool is_standard_output(const struct stat &target)
{
    struct stat out {};
    if (fstat(STDOUT_FILENO, &out) != 0) {
        // A closed standard output goes nowhere; one that cannot be looked
        // at might go here.
        return errno != EBADF && !S_ISCHR(target.st_mode);
    }
    return same_inode(out, target) && !S_ISCHR(target.st_mode);
}

// A directory to work in: readable where possible, so that it can be
// synced, else only usable as a place.
int open_directory(int at, const char *path)
{
    const int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Opens the directory part of `path`, relative to `at`, into `*dir` and
// copies the last part into `*name`. Returns 0, or 1 with neither set.
int open_parent(int at, const char *path, int *dir, char **name)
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
        return 1;
    }
    return 0;
}

// The text of the symbolic link `name` in `dir`, or nullptr.
char *read_link(int dir, const char *name)
{
    std::size_t room = NAME_MAX + 1;
    for (;;) {
        char *text = static_cast<char *>(std::malloc(room));
        if (text == nullptr) {
            return nullptr;
        }
        const ssize_t length = readlinkat(dir, name, text, room);
        if (length >= 0 && static_cast<std::size_t>(length) < room) {
            text[length] = '\0';
            return text;
        }
        std::free(text);
        if (length < 0) {
            return nullptr;
        }
        room *= 2;
    }
}

// Sets dir_fd and target_name to the file that `path` ends at, following
// symbolic links as open would, so that the link stays and its target is
// replaced. That file must be `expected`.
int find_target(const char *path, const struct stat &expected)
{
    int dir = -1;
    char *name = nullptr;
    if (open_parent(AT_FDCWD, path, &dir, &name) != 0) {
        return 1;
    }
    for (int hop = 0;; ++hop) {
        struct stat st {};
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            (!S_ISLNK(st.st_mode) && !same_inode(st, expected)) ||
            (S_ISLNK(st.st_mode) && hop == link_hops_max)) {
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            dir_fd = dir;
            target_name = name;
            return 0;
        }
        char *link = read_link(dir, name);
        int next_dir = -1;
        char *next_name = nullptr;
        const int failed = link == nullptr ? 1 : open_parent(dir, link, &next_dir, &next_name);
        std::free(link);
        close(dir);
        std::free(name);
        if (failed != 0) {
            return 1;
        }
        dir = next_dir;
        name = next_name;
    }
    close(dir);
    std::free(name);
    return 1;
}

// Whether the caller may write the target, as any other output must allow.
int check_writable()
{
    const int fd = openat(dir_fd, target_name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return 1;
    }
    return close(fd) == 0 ? 0 : 1;
}

// Writes the next candidate name for a temporary beside the file `beside`
// into `name`, which holds NAME_MAX + 1 bytes.
void make_temp_name(char *name, const char *beside, int attempt)
{
    constexpr int name_room = NAME_MAX - temp_suffix_max;
    std::snprintf(name, NAME_MAX + 1, "%.*s.map_shift-%ld-%d", name_room, beside, static_cast<long>(getpid()),
                  attempt);
}

// An unnamed file in the target's directory, or -1 where the system has
// none or could not name it once it is complete.
int open_unnamed_temp()
{
#ifdef O_TMPFILE
    const int fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, private_mode);
    if (fd < 0) {
        return -1;
    }
    // Linking it onto a name that exists fails with EEXIST when the kernel
    // allows linking by descriptor, and creates nothing either way.
    link_by_descriptor = linkat(fd, "", dir_fd, target_name, AT_EMPTY_PATH) != 0 && errno == EEXIST;
    if (link_by_descriptor || access("/proc/self/fd", X_OK) == 0) {
        return fd;
    }
    close(fd);
#endif
    return -1;
}

// Sends the usual termination signals to `handler`.
void catch_termination(void (*handler)(int))
{
    for (int sig : fatal_signals) {
        // A signal ignored by whoever started us (nohup, say) stays ignored.
        if (std::signal(sig, handler) == SIG_IGN) {
            std::signal(sig, SIG_IGN);
        }
    }
}

// Named temporaries are removed on the usual termination signals.
void remove_temps_on_signals()
{
    catch_termination(remove_temp_and_die);
}

// A named temporary, removed on the usual termination signals.
int open_named_temp()
{
    remove_temps_on_signals();
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        make_temp_name(temp_name, target_name, attempt);
        const int fd = openat(dir_fd, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_mode);
        if (fd >= 0) {
            temp_named = 1;
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

// Copies the extended attributes (ACLs and security labels among them) of
// `from` to `to`, leaving out those the caller may not set.
int copy_attributes(int from, int to)
{
    const ssize_t list_size = flistxattr(from, nullptr, 0);
    if (list_size <= 0) {
        return 0; // none, or none the file system keeps
    }
    char *names = static_cast<char *>(std::malloc(static_cast<std::size_t>(list_size)));
    const ssize_t listed =
        names == nullptr ? -1 : flistxattr(from, names, static_cast<std::size_t>(list_size));
    int failed = listed < 0 ? 1 : 0;
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char *name = names + at;
        const ssize_t size = fgetxattr(from, name, nullptr, 0);
        void *value = size < 0 ? nullptr : std::malloc(static_cast<std::size_t>(size) + 1);
        if (value == nullptr) {
            failed = 1;
            break;
        }
        const bool copied = fgetxattr(from, name, value, static_cast<std::size_t>(size)) == size &&
                            fsetxattr(to, name, value, static_cast<std::size_t>(size), 0) == 0;
        const bool ok = copied || errno == EPERM || errno == EACCES || errno == ENOTSUP;
        std::free(value);
        if (!ok) {
            failed = 1;
            break;
        }
    }
    std::free(names);
    return failed;
}

// The replacement takes over what the target was: owner and group first,
// since a change of owner clears set-id bits, then its extended attributes,
// then its permission bits. An owner or group the caller cannot give it
// refuses the run: nothing may change hands unseen.
int keep_what_it_was(int from, int to, const struct stat &target)
{
    if (fchown(to, target.st_uid, target.st_gid) != 0 || copy_attributes(from, to) != 0) {
        return 1;
    }
    return fchmod(to, target.st_mode & permission_bits) == 0 ? 0 : 1;
}

int open_replacement(const char *path, int in_fd, const struct stat &target)
{
    if (find_target(path, target) != 0 || check_writable() != 0) {
        return 1;
    }
    int fd = open_unnamed_temp();
    // Always true only on systems without O_TMPFILE.
    // cppcheck-suppress knownConditionTrueFalse
    if (fd < 0) {
        fd = open_named_temp();
        if (fd < 0) {
            return 1;
        }
    }
    out_fd = fd;
    replacing = true;
    return keep_what_it_was(in_fd, fd, target);
}

// Gives the unnamed temporary a fresh name beside the target.
int name_temp()
{
    char proc_path[temp_suffix_max];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", out_fd);
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        make_temp_name(temp_name, target_name, attempt);
        const int linked = link_by_descriptor
                               ? linkat(out_fd, "", dir_fd, temp_name, AT_EMPTY_PATH)
                               : linkat(AT_FDCWD, proc_path, dir_fd, temp_name, AT_SYMLINK_FOLLOW);
        if (linked == 0) {
            temp_named = 1;
            return 0;
        }
        if (errno != EEXIST) {
            return 1;
        }
    }
    return 1;
}

// From the rename on, the file may be replaced: a termination signal then
// waits, for good, so that the exit status says whether it was.
void hold_termination_signals()
{
    sigset_t held;
    sigemptyset(&held);
    for (int sig : fatal_signals) {
        sigaddset(&held, sig);
    }
    sigprocmask(SIG_BLOCK, &held, nullptr);
}

// Whether a write that failed with errno may be tried again: a signal
// came first, or `fd` is non-blocking (a pipe shared with others, say) and
// full, and has room again.
bool retry_write(int fd)
{
    if (errno == EINTR) {
        return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
    }
    pollfd ready = {fd, POLLOUT, 0};
    int polled = 0;
    do {
        polled = poll(&ready, 1, -1);
    } while (polled < 0 && errno == EINTR);
    return polled > 0 && (ready.revents & POLLOUT) != 0;
}

// fsync, which a signal may interrupt before it is done.
int sync_file(int fd)
{
    int synced = 0;
    do {
        synced = fsync(fd);
    } while (synced != 0 && errno == EINTR);
    return synced;
}

// Removes a named temporary, if there is one; one that cannot be removed
// is left for the caller to name.
void remove_temp()
{
    if (temp_named != 0) {
        temp_named = 0;
        if (unlinkat(dir_fd, temp_name, 0) != 0 && errno != ENOENT) {
            temp_left = true;
        }
    }
}

} // namespace

map_result output_open(const char *path, int in_fd)
{
    // Opened before anything is decided, and not truncated: whether it is
    // the input is asked of the open files, never of a path looked up twice.
    bool created = false;
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, created_mode);
        if (fd < 0 && errno == EEXIST) {
            // A symbolic link to a file not yet there.
            fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, created_mode);
        }
        created = fd >= 0;
    }
    if (fd < 0) {
        return map_open_failed;
    }
    struct stat target {};
    struct stat in {};
    // A loop device and the file behind it are one map under two inodes:
    // writing one would destroy the other before it is read.
    if (fstat(fd, &target) != 0 || fstat(in_fd, &in) != 0 || is_standard_output(target) ||
        (!same_inode(in, target) && io_same_bytes(in_fd, fd))) {
        // A check that cannot be made refuses the run: nothing is truncated
        // on a guess.
        close(fd);
        if (created) {
            unlink(path);
        }
        return map_open_failed;
    }
    // Only a regular file is replaced; a FIFO or a device that is also the
    // input is written as it is, like any output of its kind.
    if (S_ISREG(target.st_mode) && same_inode(in, target)) {
        close(fd);
        if (open_replacement(path, in_fd, target) != 0) {
            remove_temp();
            return map_open_failed;
        }
        return map_done;
    }
    if (S_ISREG(target.st_mode) && !created && ftruncate(fd, 0) != 0) {
        close(fd);
        return map_open_failed;
    }
    out_fd = fd;
    return map_done;
}

int output_fd()
{
    return out_fd;
}

namespace {

// Where write_exactly writes: at the descriptor's own offset.
constexpr std::int64_t in_order = -1;

int write_exactly(int fd, const void *data, std::size_t bytes, std::int64_t offset)
{
    const char *next = static_cast<const char *>(data);
    while (bytes > 0) {
        const ssize_t written = offset == in_order ? write(fd, next, bytes) : pwrite(fd, next, bytes, offset);
        if (written < 0 && retry_write(fd)) {
            continue;
        }
        if (written <= 0) {
            return 1;
        }
        next += written;
        bytes -= static_cast<std::size_t>(written);
        if (offset != in_order) {
            offset += written;
        }
    }
    return 0;
}

} // namespace

int write_full(int fd, const void *data, std::size_t bytes)
{
    return write_exactly(fd, data, bytes, in_order);
}

int write_full_at(int fd, const void *data, std::size_t bytes, std::uint64_t offset)
{
    return write_exactly(fd, data, bytes, static_cast<std::int64_t>(offset));
}

int output_write(const void *data, std::size_t bytes)
{
    return write_full(out_fd, data, bytes);
}

int output_write_at(const void *data, std::size_t bytes, std::uint64_t offset)
{
    return write_full_at(out_fd, data, bytes, offset);
}

void output_expect_holes()
{
    holes = 1;
    catch_termination(empty_and_die);
}

namespace {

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

} // namespace

int output_writev(iovec *parts, int count)
{
    while (count > 0) {
        const ssize_t written = writev(out_fd, parts, count);
        if (written < 0 && retry_write(out_fd)) {
            continue;
        }
        if (written <= 0) {
            return 1;
        }
        skip_sent(&parts, &count, static_cast<std::size_t>(written));
    }
    return 0;
}

int output_give_pages(iovec *parts, int count)
{
    while (count > 0 && !vmsplice_refused) {
        const ssize_t moved = vmsplice(out_fd, parts, static_cast<unsigned long>(count), 0);
        if (moved < 0 && (errno == EINVAL || errno == ENOSYS || errno == EBADF)) {
            vmsplice_refused = true;
            break;
        }
        if (moved < 0 && retry_write(out_fd)) {
            continue;
        }
        if (moved <= 0) {
            return 1;
        }
        skip_sent(&parts, &count, static_cast<std::size_t>(moved));
    }
    return output_writev(parts, count);
}

namespace {

// Closes what is left of the output: an unnamed temporary goes with it, and
// a pipe's reader sees its end.
void close_output()
{
    remove_temp();
    if (out_fd >= 0) {
        holes = 0;
        close(out_fd);
        out_fd = -1;
    }
}

} // namespace

map_result output_finish()
{
    if (!replacing) {
        // An output written out of order that fails to close is emptied
        // through a second descriptor, as any failed run of its kind.
        const int spare = holes != 0 ? dup(out_fd) : -1;
        const bool closed = close(out_fd) == 0;
        out_fd = spare;
        if (!closed) {
            output_abandon_empty();
            return map_write_failed;
        }
        close_output();
        return map_done;
    }
    if (sync_file(out_fd) != 0) {
        remove_temp();
        return map_write_failed;
    }
    hold_termination_signals();
    const bool named = temp_named != 0 || name_temp() == 0;
    const bool closed = close(out_fd) == 0;
    if (!named || !closed || renameat(dir_fd, temp_name, dir_fd, target_name) != 0) {
        remove_temp();
        return map_write_failed;
    }
    temp_named = 0;
    // So that the new entry survives a crash. The file is replaced by now,
    // whatever this says, and a directory opened only as a place cannot be
    // synced.
    sync_file(dir_fd);
    return map_done;
}

void output_abandon()
{
    if (holes != 0) {
        output_abandon_empty();
        return;
    }
    close_output();
}

void output_abandon_empty()
{
    if (!replacing && out_fd >= 0 && ftruncate(out_fd, 0) != 0) {
        // A pipe or a device cannot be emptied: it keeps what reached it.
    }
    close_output();
}

const char *output_left_behind()
{
    return temp_left ? temp_name : nullptr;
}

// A map with a header beside it: the two replace their inputs together, so
// the replacement is made ready first and swapped in by the caller.

bool output_replaces_input()
{
    return replacing;
}

int output_prepare()
{
    if (!replacing) {
        return output_finish();
    }
    remove_temps_on_signals();
    if (sync_file(out_fd) != 0) {
        remove_temp();
        return 1;
    }
    const bool named = temp_named != 0 || name_temp() == 0;
    const bool closed = close(out_fd) == 0;
    out_fd = -1;
    if (!named || !closed) {
        remove_temp();
        return 1;
    }
    return 0;
}

int output_exchange()
{
    hold_termination_signals();
    if (renameat2(dir_fd, temp_name, dir_fd, target_name, RENAME_EXCHANGE) != 0) {
        remove_temp();
        return 1;
    }
    // The temporary's name holds the input now: nothing may remove it unasked.
    temp_named = 0;
    return 0;
}

int output_exchange_back()
{
    if (renameat2(dir_fd, temp_name, dir_fd, target_name, RENAME_EXCHANGE) != 0) {
        return 1;
    }
    temp_named = 1;
    remove_temp();
    sync_file(dir_fd);
    return 0;
}

int output_drop_input()
{
    const int removed = unlinkat(dir_fd, temp_name, 0);
    sync_file(dir_fd);
    return removed == 0 ? 0 : 1;
}

char *output_temp_path()
{
    char proc_path[temp_suffix_max];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", dir_fd);
    char *dir = read_link(AT_FDCWD, proc_path);
    const std::size_t room = (dir == nullptr ? 0 : std::strlen(dir) + 1) + std::strlen(temp_name) + 1;
    char *path = static_cast<char *>(std::malloc(room));
    if (path != nullptr) {
        std::snprintf(path, room, "%s%s%s", dir == nullptr ? "" : dir, dir == nullptr ? "" : "/", temp_name);
    }
    std::free(dir);
    return path;
}

int output_remove(const char *path)
{
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        return unlink(path) == 0 ? 0 : 1;
    }
    // Through a link, or not a file: only what was written can go.
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && truncate(path, 0) != 0 ? 1 : 0;
}

int output_replace_prepare(const char *path, const void *data, std::size_t bytes, bool synced)
{
    if (open_parent(AT_FDCWD, path, &small_dir_fd, &small_name) != 0) {
        small_dir_fd = -1;
        small_name = nullptr;
        return 1;
    }
    remove_temps_on_signals();
    int fd = -1;
    for (int attempt = 0; attempt < temp_name_attempts && fd < 0; ++attempt) {
        make_temp_name(small_temp_name, small_name, attempt);
        fd = openat(small_dir_fd, small_temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, created_mode);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        output_replace_discard();
        return 1;
    }
    small_temp_named = 1;
    // A file replaced keeps its permission bits.
    struct stat old {};
    bool ok =
        fstatat(small_dir_fd, small_name, &old, 0) != 0 || fchmod(fd, old.st_mode & permission_bits) == 0;
    ok = ok && write_full(fd, data, bytes) == 0;
    small_synced = synced;
    ok = ok && (!synced || sync_file(fd) == 0);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        output_replace_discard();
        return 1;
    }
    return 0;
}

int output_replace_commit()
{
    if (renameat(small_dir_fd, small_temp_name, small_dir_fd, small_name) != 0) {
        output_replace_discard();
        return 1;
    }
    small_temp_named = 0;
    if (small_synced) {
        sync_file(small_dir_fd);
    }
    output_replace_discard();
    return 0;
}

void output_replace_discard()
{
    if (small_temp_named != 0) {
        small_temp_named = 0;
        unlinkat(small_dir_fd, small_temp_name, 0);
    }
    if (small_dir_fd >= 0) {
        close(small_dir_fd);
        small_dir_fd = -1;
    }
    std::free(small_name);
    small_name = nullptr;
}

int output_replace_file(const char *path, const void *data, std::size_t bytes)
{
    return output_replace_prepare(path, data, bytes, false) != 0 ? 1 : output_replace_commit();
}
