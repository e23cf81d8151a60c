// Naming, landing and putting back one file of the output.
#include "output/map_landing.h"

#include "io/map_io.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Room for ".map_shift-PID-N" after (a cut of) the name, and for a
// /proc/self/fd path.
constexpr int temp_suffix_max = 40;
// Fresh names to try for a temporary before giving up.
constexpr int temp_name_attempts = 100;

output_left_file left[output_files_max];
std::size_t left_count = 0;
// The paths in `left`, malloc'ed.
char *left_paths[2 * output_files_max];

// What a file system without a renameat2 flag, or a FUSE one that passes no
// flags on, answers.
bool cannot_do(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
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

// Puts a fresh name beside f's name into `into` (NAME_MAX + 1 bytes) and
// has `make` create something under it; `make` fails with EEXIST where the
// name is taken.
bool pick_name(out_file &f, char *into, bool (*make)(out_file &, const char *))
{
    constexpr int name_room = NAME_MAX - temp_suffix_max;
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        std::snprintf(into, NAME_MAX + 1, "%.*s.map_shift-%ld-%d", name_room, f.name,
                      static_cast<long>(getpid()), attempt);
        if (make(f, into)) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// A temporary for a new file is made as any new file is, the umask
// applied; one that replaces a file is private until it takes that file's
// permission bits.
mode_t temp_mode(const out_file &f)
{
    return f.replaces ? private_mode : created_mode;
}

bool create_named(out_file &f, const char *name)
{
    f.fd = openat(f.dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, temp_mode(f));
    return f.fd >= 0;
}

// Links the unnamed temporary `f.fd` in as `name` of f.dir.
bool link_unnamed(out_file &f, const char *name)
{
    if (f.by_fd) {
        return linkat(f.fd, "", f.dir, name, AT_EMPTY_PATH) == 0;
    }
    char proc_path[temp_suffix_max];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", f.fd);
    return linkat(AT_FDCWD, proc_path, f.dir, name, AT_SYMLINK_FOLLOW) == 0;
}

} // namespace

// Renames `from` to `to` in f.dir, where nothing may be under `to`: in one
// step where the file system can, else by looking first.
bool rename_to_free(const out_file &f, const char *from, const char *to)
{
    if (renameat2(f.dir, from, f.dir, to, RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (!cannot_do(errno)) {
        return false;
    }
    struct stat there {};
    if (fstatat(f.dir, to, &there, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return errno == ENOENT && renameat(f.dir, from, f.dir, to) == 0;
}

namespace {

// A second name for the file that f replaces.
bool link_original(out_file &f, const char *name)
{
    return linkat(f.dir, f.name, f.dir, name, 0) == 0;
}

// The file that f replaces, moved to `name`, where there are no hard links.
bool move_original(out_file &f, const char *name)
{
    return rename_to_free(f, f.name, name);
}

// Names f's temporary by `make`; the signal handler removes it from then
// on. The signals wait meanwhile, so that no name is made unregistered.
bool name_temp(out_file &f, bool (*make)(out_file &, const char *))
{
    sigset_t before;
    io_block_termination(&before);
    const bool named = pick_name(f, f.temp, make);
    f.named = named ? 1 : 0;
    io_unblock_termination(before);
    return named;
}

// A temporary in f.dir: unnamed where the file system has them and it can
// be linked in later, else named and removed on the usual signals.
map_result make_temp(out_file &f)
{
#ifdef O_TMPFILE
    f.fd = f.wants_name ? -1 : openat(f.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, temp_mode(f));
    if (f.fd >= 0) {
        // Linking onto "." fails with EEXIST where the kernel allows
        // linking by descriptor, and creates nothing either way.
        f.by_fd = linkat(f.fd, "", f.dir, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST;
        if (f.by_fd || access("/proc/self/fd", X_OK) == 0) {
            f.unnamed = true;
            return map_done;
        }
        close(f.fd);
        f.fd = -1;
    }
#endif
    return name_temp(f, create_named) ? map_done : map_open_failed;
}

} // namespace

// A temporary as make_temp makes it, locked from the start through a
// second descriptor kept to the end, so that a run that opens it under its
// new name waits until every name has landed.
map_result open_temp(out_file &f)
{
    if (make_temp(f) != map_done) {
        return map_open_failed;
    }
    f.held = dup(f.fd);
    return f.held >= 0 && io_lock_new(f.held) != io_lock_failed ? map_done : map_open_failed;
}

namespace {

// `name_in_dir` of f's directory as a path the caller can use: the
// directory's own path where it can be found (malloc'ed, or nullptr).
char *path_in_dir(const out_file &f, const char *name_in_dir)
{
    char proc_path[temp_suffix_max];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", f.dir);
    char *dir = read_link(AT_FDCWD, proc_path);
    const std::size_t room = (dir == nullptr ? 0 : std::strlen(dir) + 1) + std::strlen(name_in_dir) + 1;
    char *path = static_cast<char *>(std::malloc(room));
    if (path != nullptr) {
        std::snprintf(path, room, "%s%s%s", dir == nullptr ? "" : dir, dir == nullptr ? "" : "/",
                      name_in_dir);
    }
    std::free(dir);
    return path;
}

} // namespace

// Notes a file that could not be removed or put back.
void note_left(const out_file &f, const char *name_in_dir, output_left_kind kind)
{
    if (left_count == output_files_max) {
        return;
    }
    char *path = path_in_dir(f, name_in_dir);
    char *name = path_in_dir(f, f.name);
    left_paths[2 * left_count] = path;
    left_paths[2 * left_count + 1] = name;
    left[left_count] = {path != nullptr ? path : name_in_dir, name != nullptr ? name : f.name, kind};
    ++left_count;
}

// Removes f's named temporary, if it has one; one that cannot be removed
// is noted.
void remove_temp(out_file &f)
{
    if (f.named != 0) {
        f.named = 0;
        if (unlinkat(f.dir, f.temp, 0) != 0 && errno != ENOENT) {
            note_left(f, f.temp, output_left_temporary);
        }
    }
}

namespace {

// Puts the original that f keeps aside back under f's name, over
// whatever is there; one that stays aside is noted.
void put_original_back(out_file &f)
{
    if (renameat(f.dir, f.aside, f.dir, f.name) != 0) {
        note_left(f, f.aside, output_left_original);
    }
    f.kept = out_file::kept_not;
}

} // namespace

// Puts f's name back as it was before the commit.
void roll_back(out_file &f)
{
    if (!f.landed) {
        return;
    }
    f.landed = false;
    if (f.kept == out_file::kept_by_exchange) {
        if (renameat2(f.dir, f.aside, f.dir, f.name, RENAME_EXCHANGE) == 0) {
            // The new file is under the temporary's name again.
            std::memcpy(f.temp, f.aside, sizeof f.temp);
            f.named = 1;
            remove_temp(f);
        }
        else {
            note_left(f, f.aside, output_left_original);
        }
        f.kept = out_file::kept_not;
    }
    else if (f.kept != out_file::kept_not) {
        put_original_back(f);
    }
    else if (f.replaces || unlinkat(f.dir, f.name, 0) != 0) {
        // Renamed over, or not removable: the name holds the result.
        note_left(f, f.name, output_left_result);
    }
}

namespace {

// Keeps the original of f's name aside, for a failure to put back: swapped
// with the temporary in one step, else given a second name, else, where
// there are no hard links, moved to a name of its own.
bool keep_original(out_file &f)
{
    if (renameat2(f.dir, f.temp, f.dir, f.name, RENAME_EXCHANGE) == 0) {
        // The temporary's name holds the original now: never removed
        // unasked.
        f.named = 0;
        std::memcpy(f.aside, f.temp, sizeof f.aside);
        f.kept = out_file::kept_by_exchange;
        return true;
    }
    if (!cannot_do(errno)) {
        return false;
    }
    if (pick_name(f, f.aside, link_original)) {
        f.kept = out_file::kept_by_link;
    }
    else if (pick_name(f, f.aside, move_original)) {
        f.kept = out_file::kept_by_move;
    }
    return f.kept != out_file::kept_not;
}

} // namespace

// Puts f under its name. The original of a name that exists is kept aside
// to come back by, but for the `last` name, which is renamed over.
bool land(out_file &f, bool last)
{
    if (!f.replaces) {
        // A new file takes a name that must still be free.
        f.landed = f.unnamed ? link_unnamed(f, f.name) : rename_to_free(f, f.temp, f.name);
        if (f.landed) {
            f.named = 0;
        }
        return f.landed;
    }
    if (!last && !keep_original(f)) {
        return false;
    }
    if (f.kept == out_file::kept_by_exchange) {
        f.landed = true;
        return true;
    }
    if (renameat(f.dir, f.temp, f.dir, f.name) != 0) {
        const int saved = errno;
        if (f.kept == out_file::kept_by_move) {
            put_original_back(f);
        }
        else if (f.kept == out_file::kept_by_link && unlinkat(f.dir, f.aside, 0) != 0) {
            // The original is under its name too.
            note_left(f, f.aside, output_left_original);
        }
        f.kept = out_file::kept_not;
        errno = saved;
        return false;
    }
    f.named = 0;
    f.landed = true;
    return true;
}

// The fd of a staged file is closed, checked, before it lands; an unnamed
// new file needs its descriptor to be linked in, and closes after.
bool close_checked(out_file &f)
{
    const bool closed = close(f.fd) == 0;
    f.fd = -1;
    return closed;
}

bool name_unnamed(out_file &f)
{
    return name_temp(f, link_unnamed);
}

std::size_t output_left(const output_left_file **list)
{
    *list = left;
    return left_count;
}

void output_forget_left()
{
    for (char *&path : left_paths) {
        std::free(path);
        path = nullptr;
    }
    left_count = 0;
}
