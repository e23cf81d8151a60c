// The holding place: an unnamed file in $TMPDIR where it is on a disk, else
// memory, and only as much as is free now.
#include "map_hold.h"

#include "map_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

// An unnamed file in `dir`; where the file system has none, a named one
// removed at once. Either way nothing is left behind, SIGKILL included
// (bar the moment between creating and removing the named one).
int open_unnamed_file(const char *dir)
{
    constexpr mode_t private_mode = S_IRUSR | S_IWUSR;
    const int fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, private_mode);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s/map_shift.XXXXXX", dir) >= static_cast<int>(sizeof path)) {
        return -1;
    }
    const int named = mkostemp(path, O_CLOEXEC);
    if (named >= 0) {
        unlink(path);
    }
    return named;
}

bool in_memory_file_system(int fd)
{
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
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

} // namespace

// A file on a disk comes first: its pages are page cache, which the kernel
// can write back and drop under pressure, where a map in memory is that
// many pages that nothing can reclaim. Memory is for where there is no such
// file, and then only what is free.
map_result hold_open(std::uint64_t bytes, std::uint64_t memory_max, hold_place *place)
{
    if (bytes == 0 || bytes > static_cast<std::uint64_t>(INT64_MAX)) {
        return map_no_memory;
    }
    place->bytes = bytes;
    int fd = open_unnamed_file(temp_directory());
    const bool file_in_memory = fd >= 0 && in_memory_file_system(fd);
    if (fd >= 0 && !file_in_memory) {
        if (reserve(fd, bytes)) {
            place->fd = fd;
            return map_done;
        }
        close(fd);
        fd = -1;
    }
    std::uint64_t room = memory_max;
    if (room == 0) {
        const std::uint64_t left = free_memory("");
        room = left - std::min(left, run_memory);
    }
    if (bytes <= room) {
        place->memory = open_in_memory(bytes);
        if (place->memory != nullptr) {
            if (fd >= 0) {
                close(fd);
            }
            return map_done;
        }
        // A limit on the address space holds for mappings, not for a file
        // in memory, which is read and written through its descriptor.
        if (file_in_memory && reserve(fd, bytes)) {
            place->fd = fd;
            return map_done;
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return map_no_memory;
}

void hold_close(hold_place *place)
{
    if (place->memory != nullptr) {
        munmap(place->memory, static_cast<std::size_t>(place->bytes));
        place->memory = nullptr;
    }
    if (place->fd >= 0) {
        close(place->fd);
        place->fd = -1;
    }
}
