// The holding place: an unnamed file in $TMPDIR where it is on a disk, else
// memory, and only as much as is free now.
#include "engine/map_hold.h"

#include "io/map_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr int decimal = 10;
constexpr std::uint64_t kib = 1024;
// Room for a line of /proc/self/cgroup (the group's path and the
// controllers' names), of memory.stat or of /proc/meminfo.
constexpr std::size_t line_max = PATH_MAX + 256;
// Room for a control group's path below `root` and a file's name.
constexpr std::size_t path_max = std::size_t{2} * PATH_MAX;

// `text` as a count: decimal digits after optional blanks. "max" (no
// limit), a sign or a count beyond 64 bits is none.
bool parse_count(const char *text, std::uint64_t *count)
{
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    if (std::isdigit(static_cast<unsigned char>(*text)) == 0) {
        return false;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(text, nullptr, decimal);
    if (errno == ERANGE) {
        return false;
    }
    *count = value;
    return true;
}

// The count on the first line of `path`.
bool read_count(const char *path, std::uint64_t *count)
{
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr) {
        return false;
    }
    char line[line_max];
    const bool found = std::fgets(line, sizeof line, f) != nullptr && parse_count(line, count);
    std::fclose(f);
    return found;
}

// The count after `key` on a line of `path` that starts with it: "key N"
// in memory.stat, "key: N kB" in /proc/meminfo.
bool read_field(const char *path, const char *key, std::uint64_t *count)
{
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr) {
        return false;
    }
    const std::size_t key_length = std::strlen(key);
    char line[line_max];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        found = std::strncmp(line, key, key_length) == 0 && parse_count(line + key_length, count);
    }
    std::fclose(f);
    return found;
}

// The names of one version's files.
struct group_files {
    const char *limit;
    const char *lower_limit; // nullptr where there is none
    const char *usage;
    const char *inactive_file; // its key in memory.stat
};
constexpr group_files v2_files = {"memory.max", "memory.high", "memory.current", "inactive_file "};
constexpr group_files v1_files = {"memory.limit_in_bytes", nullptr, "memory.usage_in_bytes",
                                  "total_inactive_file "};

// What the limit of the group in `dir` leaves free, if it sets one: use
// over the limit leaves nothing. The page cache that nothing is using is
// reclaimed before anything is killed, so it counts as free.
bool group_free(const char *dir, const group_files &files, std::uint64_t *left)
{
    char path[path_max + sizeof "/memory.limit_in_bytes"];
    std::uint64_t limit = 0;
    std::snprintf(path, sizeof path, "%s/%s", dir, files.limit);
    bool limited = read_count(path, &limit);
    std::uint64_t lower = 0;
    if (files.lower_limit != nullptr) {
        std::snprintf(path, sizeof path, "%s/%s", dir, files.lower_limit);
        if (read_count(path, &lower) && (!limited || lower < limit)) {
            limit = lower;
            limited = true;
        }
    }
    if (!limited) {
        return false;
    }
    std::uint64_t usage = 0;
    std::snprintf(path, sizeof path, "%s/%s", dir, files.usage);
    read_count(path, &usage);
    std::uint64_t inactive = 0;
    std::snprintf(path, sizeof path, "%s/memory.stat", dir);
    read_field(path, files.inactive_file, &inactive);
    const std::uint64_t kept = usage - std::min(usage, inactive);
    *left = limit - std::min(limit, kept);
    return true;
}

// The least that the group `group` (a path as /proc/self/cgroup gives it)
// and the groups above it leave free, below the hierarchy's mount `mount`;
// `left` where none leaves less.
std::uint64_t groups_free(const char *mount, const char *group, const group_files &files, std::uint64_t left)
{
    char dir[path_max];
    if (std::snprintf(dir, sizeof dir, "%s%s", mount, group) >= static_cast<int>(sizeof dir)) {
        return left;
    }
    const std::size_t mount_length = std::strlen(mount);
    for (;;) {
        std::uint64_t here = 0;
        if (group_free(dir, files, &here)) {
            left = std::min(left, here);
        }
        char *slash = std::strrchr(dir, '/');
        if (slash == nullptr || std::strlen(dir) <= mount_length) {
            return left;
        }
        *slash = '\0';
    }
}

// Whether `name` is one of the comma-separated `names`.
bool listed(const char *names, const char *name)
{
    const std::size_t length = std::strlen(name);
    for (const char *at = names;; ++at) {
        if (std::strncmp(at, name, length) == 0 && (at[length] == ',' || at[length] == '\0')) {
            return true;
        }
        at = std::strchr(at, ',');
        if (at == nullptr) {
            return false;
        }
    }
}

} // namespace

// The kernel grants pages only when they are touched, so a hold beyond what
// is free would be killed mid-run (or get a neighbour killed), not refused:
// it is measured up front.
std::uint64_t free_memory(const char *root)
{
    char path[path_max];
    std::uint64_t left = UINT64_MAX;
    std::uint64_t available_kib = 0;
    std::snprintf(path, sizeof path, "%s/proc/meminfo", root);
    if (read_field(path, "MemAvailable:", &available_kib) || read_field(path, "MemFree:", &available_kib)) {
        left = available_kib <= UINT64_MAX / kib ? available_kib * kib : UINT64_MAX;
    }
    std::snprintf(path, sizeof path, "%s/proc/self/cgroup", root);
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr) {
        return left;
    }
    // Lines "ID:CONTROLLERS:PATH"; v2 has the ID 0 and no controllers.
    char line[line_max];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        char *controllers = std::strchr(line, ':');
        char *group = controllers != nullptr ? std::strchr(controllers + 1, ':') : nullptr;
        if (group == nullptr) {
            continue;
        }
        *group++ = '\0';
        ++controllers;
        if (*controllers == '\0') {
            for (const char *mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
                std::snprintf(path, sizeof path, "%s%s", root, mount);
                left = groups_free(path, group, v2_files, left);
            }
        }
        else if (listed(controllers, "memory")) {
            std::snprintf(path, sizeof path, "%s/sys/fs/cgroup/memory", root);
            left = groups_free(path, group, v1_files, left);
        }
    }
    std::fclose(f);
    return left;
}

namespace {

// What a held map leaves of the free memory to the rest of the run: its
// blocks, the C library, the shell around it.
constexpr std::uint64_t run_memory = std::uint64_t{16} << 20;

// Anonymous pages: they come zero-filled, and a request that cannot be met
// just fails, where malloc-style allocators may abort on absurd sizes.
char *open_in_memory(std::uint64_t bytes)
{
    if (bytes > SIZE_MAX) {
        return nullptr;
    }
    void *block = mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    // Faulting in fresh pages costs as much as copying the cells; huge pages
    // take a fraction of the faults. Only a hint: a refusal changes nothing.
    madvise(block, static_cast<std::size_t>(bytes), MADV_HUGEPAGE);
#endif
    return static_cast<char *>(block);
}

// The directory for a temporary: $TMPDIR, or /tmp when it is unset or empty.
const char *temp_directory()
{
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A holding file that keeps its name for the run (on FUSE), its path and
// descriptor: the signal handler reads them while `held_named` is set.
char held_path[PATH_MAX];
volatile std::sig_atomic_t held_named = 0;
volatile std::sig_atomic_t held_fd = -1;

// A name that could not be removed, for the caller to report.
char left_path[PATH_MAX];
char left_dir[PATH_MAX];
bool name_left = false;

void note_name_left(const char *dir)
{
    std::snprintf(left_path, sizeof left_path, "%s", held_path);
    std::snprintf(left_dir, sizeof left_dir, "%s", dir);
    name_left = true;
}

// A stopped run leaves no holding file: closed first, since a FUSE file
// system that still sees it open only hides it (libfuse's .fuse_hidden
// files, whose names fusefat mangles, so that they stay).
void remove_held_file()
{
    if (held_named != 0) {
        if (held_fd >= 0) {
            close(held_fd);
        }
        unlink(held_path);
    }
}

// What a file system without reservations takes beyond a file's bytes, at
// most, for its block maps: ext2's indirect blocks are a 256th of the data
// with 1 KiB blocks, a 1024th with 4 KiB ones.
constexpr std::uint64_t block_map_share = 128;

// Where the file system cannot reserve, what a reservation would have
// found is looked at instead: the free space and the file size limit. A
// file system that cannot tell its free space still takes the writes.
bool has_room(int fd, std::uint64_t bytes)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && bytes > limit.rlim_cur) {
        return false;
    }
    struct statvfs fs {};
    if (fstatvfs(fd, &fs) != 0) {
        return true;
    }
    const std::uint64_t block = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    if (block == 0 || fs.f_blocks == 0) {
        return true;
    }
    const std::uint64_t needed = bytes + bytes / block_map_share;
    return needed / block + (needed % block != 0 ? 1 : 0) <= fs.f_bavail;
}

// Reserves the file's bytes up front, so that a full disk, a quota or a
// file size limit (EFBIG, with SIGXFSZ ignored) is found before any work
// and another place taken.
bool reserve(int fd, std::uint64_t bytes)
{
    int done = 0;
    do {
        done = fallocate(fd, 0, 0, static_cast<off_t>(bytes));
    } while (done != 0 && errno == EINTR);
    return done == 0 || (errno == EOPNOTSUPP && has_room(fd, bytes));
}

// Removes the name the holding file kept; one that cannot be removed is
// emptied where it can be, and noted.
void remove_held_name()
{
    if (held_named == 0) {
        return;
    }
    if (unlink(held_path) != 0 && errno != ENOENT) {
        const int fd = open(held_path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
        }
        note_name_left(temp_directory());
    }
    held_named = 0;
    io_off_termination(remove_held_file);
}

// Closes a holding file, then removes the name it kept: closed first, for
// FUSE (see remove_and_pass_on).
void close_file(int fd)
{
    if (held_named == 0) {
        close(fd);
        return;
    }
    sigset_t before;
    io_block_termination(&before);
    held_fd = -1;
    close(fd);
    io_unblock_termination(before);
    remove_held_name();
}

// The holding file in `dir`: an unnamed file where the file system has
// them, else a named one removed at once. On FUSE it is named, and the name
// stays until the file is closed: fusefat hands back stale bytes through the
// descriptor that wrote them, so the file is read through one opened anew
// (hold_filled), and it corrupts the file whose name is removed while open.
// The termination signals wait from before the name is made until it is
// gone or known to their handler, so that none leaves it; SIGKILL leaves a
// kept one. A name that cannot be removed at once is noted, and its file
// not used.
int open_hold_file(const char *dir, bool on_fuse)
{
    constexpr mode_t private_mode = S_IRUSR | S_IWUSR;
    if (!on_fuse) {
        const int fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, private_mode);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
            return fd;
        }
    }
    if (std::snprintf(held_path, sizeof held_path, "%s/map_shift.XXXXXX", dir) >=
        static_cast<int>(sizeof held_path)) {
        return -1;
    }
    sigset_t before;
    io_block_termination(&before);
    int fd = mkostemp(held_path, O_CLOEXEC);
    if (fd >= 0 && on_fuse) {
        held_fd = fd;
        held_named = 1;
        io_on_termination(remove_held_file);
    }
    else if (fd >= 0 && unlink(held_path) != 0 && errno != ENOENT) {
        close(fd);
        fd = -1;
        note_name_left(dir);
    }
    io_unblock_termination(before);
    return fd;
}

// A holding file in `dir` with room for `bytes`, or false.
bool hold_in_file(const char *dir, bool on_fuse, std::uint64_t bytes, hold_place *place)
{
    const int fd = open_hold_file(dir, on_fuse);
    if (fd < 0) {
        return false;
    }
    if (!reserve(fd, bytes)) {
        close_file(fd);
        return false;
    }
    place->fd = fd;
    return true;
}

// Where $TMPDIR is, for the order of the places.
enum class tmpdir_place { disk, memory, fuse };

tmpdir_place place_of(const char *dir)
{
    struct statfs fs {};
    if (statfs(dir, &fs) != 0) {
        // One that cannot be told takes the way that is right on every
        // file system; where it is missing, no file opens there either.
        return tmpdir_place::fuse;
    }
    if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) {
        return tmpdir_place::memory;
    }
    return fs.f_type == FUSE_SUPER_MAGIC ? tmpdir_place::fuse : tmpdir_place::disk;
}

} // namespace

// A file on a disk comes first: its pages are page cache, which the kernel
// can write back and drop under pressure, where a map in memory is that
// many pages that nothing can reclaim. Memory is for where there is no such
// file, and then only what is free. A file on FUSE comes after memory, as
// its name is left by SIGKILL.
map_result hold_open(std::uint64_t bytes, std::uint64_t memory_max, hold_place *place)
{
    name_left = false;
    if (bytes == 0 || bytes > static_cast<std::uint64_t>(INT64_MAX)) {
        return map_no_memory;
    }
    place->bytes = bytes;
    const char *dir = temp_directory();
    const tmpdir_place where = place_of(dir);
    if (where == tmpdir_place::disk && hold_in_file(dir, false, bytes, place)) {
        return map_done;
    }
    std::uint64_t room = memory_max;
    if (room == 0) {
        const std::uint64_t left = free_memory("");
        room = left - std::min(left, run_memory);
    }
    if (bytes <= room) {
        place->memory = open_in_memory(bytes);
        if (place->memory != nullptr) {
            return map_done;
        }
        // A limit on the address space holds for mappings, not for a file
        // in memory, which is read and written through its descriptor.
        if (where == tmpdir_place::memory && hold_in_file(dir, false, bytes, place)) {
            return map_done;
        }
    }
    if (where == tmpdir_place::fuse && hold_in_file(dir, true, bytes, place)) {
        return map_done;
    }
    return map_no_memory;
}

map_result hold_filled(hold_place *place)
{
    if (place->fd < 0 || held_named == 0) {
        return map_done;
    }
    const int fd = open(held_path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    struct stat written {};
    if (fd < 0 || fstat(fd, &opened) != 0 || fstat(place->fd, &written) != 0 ||
        opened.st_dev != written.st_dev || opened.st_ino != written.st_ino) {
        if (fd >= 0) {
            close(fd);
        }
        return map_no_memory;
    }
    sigset_t before;
    io_block_termination(&before);
    held_fd = fd;
    // The writer's close is the last word on its writes.
    const bool closed = close(place->fd) == 0;
    place->fd = fd;
    io_unblock_termination(before);
    return closed ? map_done : map_no_memory;
}

void hold_close(hold_place *place)
{
    if (place->memory != nullptr) {
        munmap(place->memory, static_cast<std::size_t>(place->bytes));
        place->memory = nullptr;
    }
    if (place->fd >= 0) {
        close_file(place->fd);
        place->fd = -1;
    }
}

const char *hold_left_behind(const char **dir)
{
    *dir = left_dir;
    return name_left ? left_path : nullptr;
}
