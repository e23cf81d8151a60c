// The holding place: memory where the map fits what the process may use,
// else an unnamed file in $TMPDIR.
#include "map_hold.h"

#include "map_io.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// Room for a control group file's first line: a number, or "max".
constexpr std::size_t limit_text_max = 32;
// Room for the ID and the controllers' names of a /proc/self/cgroup line.
constexpr std::size_t controllers_max = 256;
constexpr int decimal = 10;

// The smallest memory limit set on the control group `group` (a path below
// the controller's mount `root`) or on any group above it, or `limit` when
// none is lower. `file` names the limit: memory.max (v2) or
// memory.limit_in_bytes (v1).
std::uint64_t group_limit(const char *root, const char *group, const char *file, std::uint64_t limit)
{
    char dir[PATH_MAX];
    if (std::snprintf(dir, sizeof dir, "%s%s", root, group) >= static_cast<int>(sizeof dir)) {
        return limit;
    }
    for (;;) {
        char path[PATH_MAX + sizeof "/memory.limit_in_bytes"];
        std::snprintf(path, sizeof path, "%s/%s", dir, file);
        if (std::FILE *f = std::fopen(path, "re")) {
            char text[limit_text_max];
            if (std::fgets(text, sizeof text, f) != nullptr) {
                // "max" (no limit) is not a number.
                char *end = nullptr;
                errno = 0;
                const unsigned long long value = std::strtoull(text, &end, decimal);
                if (end != text && errno == 0 && value < limit) {
                    limit = value;
                }
            }
            std::fclose(f);
        }
        char *slash = std::strrchr(dir, '/');
        if (slash == nullptr || std::strlen(dir) <= std::strlen(root)) {
            return limit;
        }
        *slash = '\0';
    }
}

} // namespace

// The kernel grants pages only when they are touched, so a hold beyond the
// limits would be killed mid-run, not refused: they are read up front.
std::uint64_t usable_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    std::uint64_t limit = pages > 0 && page_size > 0
                              ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)
                              : UINT64_MAX;
    std::FILE *f = std::fopen("/proc/self/cgroup", "re");
    if (f == nullptr) {
        return limit;
    }
    // Lines "ID:CONTROLLERS:PATH"; v2 has the ID 0 and no controllers.
    char line[PATH_MAX + controllers_max];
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
            limit = group_limit("/sys/fs/cgroup", group, "memory.max", limit);
            limit = group_limit("/sys/fs/cgroup/unified", group, "memory.max", limit);
        }
        else if (std::strstr(controllers, "memory") != nullptr) {
            limit = group_limit("/sys/fs/cgroup/memory", group, "memory.limit_in_bytes", limit);
        }
    }
    std::fclose(f);
    return limit;
}

namespace {

// A held map leaves 1 / memory_share of the memory to everything else.
constexpr std::uint64_t memory_share = 4;

bool fits_in_memory(std::uint64_t bytes, std::uint64_t memory_max)
{
    const std::uint64_t limit = memory_max != 0 ? memory_max : usable_memory();
    return bytes <= limit - limit / memory_share;
}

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

int open_on_disk(std::uint64_t bytes)
{
    const int fd = open_unnamed_file(temp_directory());
    if (fd < 0) {
        return -1;
    }
    // Reserved up front, so that a full disk is found before any work; a
    // file system that cannot reserve still takes the writes.
    if (in_memory_file_system(fd) ||
        (fallocate(fd, 0, 0, static_cast<off_t>(bytes)) != 0 && errno != EOPNOTSUPP)) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

map_result hold_open(std::uint64_t bytes, std::uint64_t memory_max, hold_place *place)
{
    if (bytes == 0 || bytes > static_cast<std::uint64_t>(INT64_MAX)) {
        return map_no_memory;
    }
    place->bytes = bytes;
    if (fits_in_memory(bytes, memory_max)) {
        place->memory = open_in_memory(bytes);
        return place->memory != nullptr ? map_done : map_no_memory;
    }
    place->fd = open_on_disk(bytes);
    return place->fd >= 0 ? map_done : map_no_memory;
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
