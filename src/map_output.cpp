// The output files and their commit.
#include "map_output.h"

#include "map_io.h"
#include "map_names.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// One file of the output: the map (files[0]) or a companion. Everything is
// done relative to its directory's descriptor, so any path that opens will
// do, and a symbolic link stays a link while its target is replaced.
struct out_file {
    int dir = -1;          // the directory of its name
    char *name = nullptr;  // its name there
    int fd = -1;           // what is written: the file itself, or a temporary
    int held = -1;         // a second descriptor of a temporary, whose lock outlives fd's close
    bool direct = false;   // written under its name, never replaced
    bool replaces = false; // a file is under the name, and is replaced
    bool unnamed = false;  // an O_TMPFILE temporary, linked in at the commit
    bool by_fd = false;    // ... by its descriptor, else through /proc
    // A temporary's name once it has one; a signal handler reads it only
    // while `named` is set.
    char temp[NAME_MAX + 1] = {};
    volatile std::sig_atomic_t named = 0;
    // Once landed over a file: how its original is kept, under `aside`, so
    // that a failure can put it back.
    enum { kept_not, kept_by_exchange, kept_by_link, kept_by_move } kept = kept_not;
    char aside[NAME_MAX + 1] = {};
    bool landed = false;
};

out_file files[output_files_max];
// Read by the signal handler: an entry counts once it is whole.
volatile std::sig_atomic_t file_count = 0;
// A direct map in a regular file, until it is complete: what a failed or
// stopped run leaves of it is emptied, never taken for a result.
volatile std::sig_atomic_t unfinished = 0;
bool in_place = false;

output_left_file left[output_files_max];
std::size_t left_count = 0;
// The paths in `left`, malloc'ed.
char *left_paths[2 * output_files_max];

constexpr mode_t created_mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t private_mode = S_IRUSR | S_IWUSR;
constexpr mode_t permission_bits = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;

// Room for ".map_shift-PID-N" after (a cut of) the name, and for a
// /proc/self/fd path.
constexpr int temp_suffix_max = 40;
// Fresh names to try for a temporary before giving up.
constexpr int temp_name_attempts = 100;

// A stopped run leaves no named temporary, and no unfinished direct map
// that could look like a result.
void remove_temporaries()
{
    for (std::sig_atomic_t i = 0; i < file_count; ++i) {
        if (files[i].named != 0) {
            unlinkat(files[i].dir, files[i].temp, 0);
        }
    }
    if (unfinished != 0 && ftruncate(files[0].fd, 0) != 0) {
        // Nothing more can be done from here.
    }
}

// What a file system without a renameat2 flag, or a FUSE one that passes no
// flags on, answers.
bool cannot_do(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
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
        // One that cannot be looked at might go here.
        return !S_ISCHR(target.st_mode);
    }
    return same_inode(out, target) && !S_ISCHR(target.st_mode);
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
    f.fd = openat(f.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, temp_mode(f));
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

// Copies the extended attributes (ACLs and security labels among them) of
// `from` to `to`, leaving out those the caller may not set.
bool copy_attributes(int from, int to)
{
    const ssize_t list_size = flistxattr(from, nullptr, 0);
    if (list_size <= 0) {
        return true; // none, or none the file system keeps
    }
    char *names = static_cast<char *>(std::malloc(static_cast<std::size_t>(list_size)));
    const ssize_t listed =
        names == nullptr ? -1 : flistxattr(from, names, static_cast<std::size_t>(list_size));
    bool copied_all = listed >= 0;
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char *name = names + at;
        const ssize_t size = fgetxattr(from, name, nullptr, 0);
        void *value = size < 0 ? nullptr : std::malloc(static_cast<std::size_t>(size) + 1);
        if (value == nullptr) {
            copied_all = false;
            break;
        }
        const bool copied = fgetxattr(from, name, value, static_cast<std::size_t>(size)) == size &&
                            fsetxattr(to, name, value, static_cast<std::size_t>(size), 0) == 0;
        const bool ok = copied || errno == EPERM || errno == EACCES || errno == ENOTSUP;
        std::free(value);
        if (!ok) {
            copied_all = false;
            break;
        }
    }
    std::free(names);
    return copied_all;
}

// The replacement takes over what the file was: owner and group first,
// since a change of owner clears set-id bits, then its extended attributes,
// then its permission bits. An owner or group the caller cannot give it
// refuses the run: nothing may change hands unseen. What is already as it
// was is left alone, for file systems that can change none of it (vfat).
bool keep_what_it_was(int from, int to, const struct stat &was)
{
    struct stat now {};
    if (fstat(to, &now) != 0) {
        return false;
    }
    if ((now.st_uid != was.st_uid || now.st_gid != was.st_gid) && fchown(to, was.st_uid, was.st_gid) != 0) {
        return false;
    }
    if (!copy_attributes(from, to) || fstat(to, &now) != 0) {
        return false;
    }
    return (now.st_mode & permission_bits) == (was.st_mode & permission_bits) ||
           fchmod(to, was.st_mode & permission_bits) == 0;
}

void close_fd(out_file &f)
{
    if (f.fd >= 0) {
        close(f.fd);
        f.fd = -1;
    }
}

// The entry for the next file, fresh.
out_file &next_file()
{
    out_file &f = files[file_count];
    f = out_file{};
    return f;
}

// Counts the next entry in, for the commit and the signal handler.
void count_in()
{
    file_count = file_count + 1;
}

// Forgets an earlier run's files, for a process that makes more than one.
void reset()
{
    file_count = 0;
    for (out_file &f : files) {
        close_fd(f);
        if (f.held >= 0) {
            close(f.held);
        }
        if (f.dir >= 0) {
            close(f.dir);
        }
        std::free(f.name);
        f = out_file{};
    }
    for (char *&path : left_paths) {
        std::free(path);
        path = nullptr;
    }
    left_count = 0;
    unfinished = 0;
    in_place = false;
}

// Takes the folder and name of `place` for f.
bool take_place(out_file &f, const io_place &place)
{
    f.dir = fcntl(place.dir, F_DUPFD_CLOEXEC, 0);
    f.name = strdup(place.name.c_str());
    return f.dir >= 0 && f.name != nullptr && !place.by_kernel;
}

// Stages `f` for the file `was` at `place`, opened as `was_fd`, which the
// caller must be able to write.
map_result stage_over(out_file &f, const io_place &place, int was_fd, const struct stat &was)
{
    if (!S_ISREG(was.st_mode) || !take_place(f, place)) {
        return map_open_failed;
    }
    // Writable by name, as any output; asked, not opened, since on some
    // FUSE file systems (fusefat) a descriptor open to write spoils what
    // another one reads of the file.
    if (faccessat(f.dir, f.name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        return map_open_failed;
    }
    f.replaces = true;
    count_in();
    if (open_temp(f) != map_done || !keep_what_it_was(was_fd, f.fd, was)) {
        return map_open_failed;
    }
    return map_done;
}

// Stages `f` for a new file at `place`.
map_result stage_new(out_file &f, const io_place &place)
{
    if (!take_place(f, place)) {
        return map_open_failed;
    }
    count_in();
    return open_temp(f);
}

// Notes a file that could not be removed or put back.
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

// Puts the original that f keeps aside back under f's name, over
// whatever is there; one that stays aside is noted.
void put_original_back(out_file &f)
{
    if (renameat(f.dir, f.aside, f.dir, f.name) != 0) {
        note_left(f, f.aside, output_left_original);
    }
    f.kept = out_file::kept_not;
}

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

// The map, written: a direct one closed, a replacement synced.
bool map_complete(out_file &map)
{
    if (!map.direct) {
        return !map.replaces || io_sync(map.fd) == map_done;
    }
    // Its close is the commit: a termination signal waits from here on,
    // and a map that fails to close is emptied through a second
    // descriptor, as any failed run.
    io_block_termination(nullptr);
    const int fd = map.fd;
    map.fd = unfinished != 0 ? dup(fd) : -1;
    if (close(fd) != 0) {
        return false;
    }
    unfinished = 0;
    close_fd(map);
    return true;
}

// Every name the renames need is made before the first of them, so that
// the files disagree for as short a time as can be. A temporary named from
// the start is closed, checked, first: nothing links it in by descriptor.
bool name_all(std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        out_file &f = files[i];
        if (f.direct) {
            continue;
        }
        if (f.replaces && f.unnamed && f.named == 0 && !name_temp(f, link_unnamed)) {
            return false;
        }
        if (!f.unnamed && !close_checked(f)) {
            return false;
        }
    }
    return true;
}

// Lands the staged files in order, one rename or link after another, then
// closes them, checked; a failure puts back every file already in.
bool land_all(std::size_t count)
{
    std::size_t last = 0;
    for (std::size_t i = 0; i < count; ++i) {
        last = files[i].direct ? last : i;
    }
    bool landed = true;
    std::size_t i = 0;
    for (; i < count && landed; ++i) {
        landed = files[i].direct || land(files[i], i == last);
    }
    for (std::size_t j = 0; j < count && landed; ++j) {
        out_file &f = files[j];
        // A file that replaces one was synced before the commit: its close
        // cannot lose what fsync confirmed, and its name has landed.
        if (f.replaces) {
            close_fd(f);
        }
        landed = f.fd < 0 || f.direct || close_checked(f);
    }
    if (!landed) {
        for (std::size_t back = i; back-- > 0;) {
            roll_back(files[back]);
        }
    }
    return landed;
}

// A new direct map at `place`, or -1: made there, never through a name
// that has appeared since it was looked at.
int create_direct(const io_place &place)
{
    return io_open_at(place, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, created_mode);
}

// Whether a file there now is replaced by name rather than written
// through: in a folder others can write, one that is not the caller's
// alone may be a link planted to someone else's file.
bool replace_by_name(const io_file &out)
{
    return out.place.dir_shared && (out.st.st_uid != geteuid() || out.st.st_nlink > 1);
}

// A map that could not be staged leaves nothing behind.
map_result staged(map_result result)
{
    if (result != map_done) {
        output_abandon();
    }
    return result;
}

} // namespace

namespace {

// `f` as a direct map in the regular file open as `fd`, emptied where it
// was not new.
map_result direct_file(out_file &f, int fd, bool created)
{
    f.fd = fd;
    if (!created && ftruncate(f.fd, 0) != 0) {
        close_fd(f);
        return map_open_failed;
    }
    f.direct = true;
    count_in();
    unfinished = 1;
    return map_done;
}

// An output that does not exist yet: staged, or made now, and locked from
// the start, so that a run that reads it waits until it is complete.
map_result open_new(out_file &f, const io_file &out, output_mode mode)
{
    if (mode == output_staged) {
        return staged(stage_new(f, out.place));
    }
    const int fd = create_direct(out.place);
    if (fd < 0) {
        return map_open_failed;
    }
    if (io_lock(fd, io_lock_exclusive) == io_lock_failed) {
        close(fd);
        unlinkat(out.place.dir, out.place.name.c_str(), 0);
        return map_open_failed;
    }
    return direct_file(f, fd, true);
}

// A regular file other than the input, open and locked as `out.fd`.
map_result open_over_file(out_file &f, const io_file &out, const io_file &in, output_mode mode)
{
    // A loop device and the file behind it are one map under two inodes:
    // writing one would destroy the other before it is read.
    if (out.fd < 0 || is_standard_output(out.st) || io_same_bytes(in.fd, out.fd)) {
        return map_open_failed;
    }
    if (mode == output_staged || replace_by_name(out)) {
        return staged(stage_over(f, out.place, out.fd, out.st));
    }
    // Written through a second descriptor of the one that holds its lock,
    // so that closing it, checked, keeps the lock.
    const int fd = fcntl(out.fd, F_DUPFD_CLOEXEC, 0);
    return fd < 0 ? map_open_failed : direct_file(f, fd, false);
}

// A FIFO or a device is written as it is, a FIFO waited for until it has
// a reader. One that is also the input is written as any of its kind.
map_result open_device(out_file &f, const io_file &out, const io_file &in, output_mode mode)
{
    if (mode == output_staged) {
        return map_open_failed;
    }
    const int fd = io_open_at(out.place, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    struct stat target {};
    if (fd < 0 || fstat(fd, &target) != 0 || is_standard_output(target) ||
        (!same_inode(in.st, target) && io_same_bytes(in.fd, fd))) {
        if (fd >= 0) {
            close(fd);
        }
        return map_open_failed;
    }
    f.fd = fd;
    f.direct = true;
    count_in();
    return map_done;
}

} // namespace

map_result output_open(const io_file &out, const io_file &in, output_mode mode)
{
    reset();
    io_on_termination(remove_temporaries);
    out_file &f = next_file();
    if (io_is_input(out, in)) {
        if (is_standard_output(in.st)) {
            return map_open_failed;
        }
        in_place = true;
        return staged(stage_over(f, out.place, in.fd, in.st));
    }
    if (!out.exists) {
        return open_new(f, out, mode);
    }
    return S_ISREG(out.st.st_mode) ? open_over_file(f, out, in, mode) : open_device(f, out, in, mode);
}

int output_fd()
{
    return files[0].fd;
}

bool output_replaces_input()
{
    return in_place;
}

map_result output_add(const char *path, const void *data, std::size_t bytes)
{
    if (static_cast<std::size_t>(file_count) == output_files_max) {
        return map_open_failed;
    }
    out_file &f = next_file();
    io_place place;
    if (io_resolve(path, place) != map_done) {
        return map_open_failed;
    }
    struct stat was {};
    map_result staged = map_open_failed;
    if (io_look_at(place, was)) {
        // Opened to take over what it is, never written.
        const int fd =
            S_ISREG(was.st_mode) ? io_open_at(place, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
        struct stat opened {};
        if (fd >= 0 && fstat(fd, &opened) == 0 && same_inode(opened, was)) {
            staged = stage_over(f, place, fd, was);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    else if (errno == ENOENT) {
        staged = stage_new(f, place);
    }
    io_forget(place);
    if (staged != map_done) {
        return staged;
    }
    // Synced now where it replaces a file, so that the commit waits only
    // for the map.
    if (io_write(f.fd, data, bytes, io_in_order) != map_done || (f.replaces && io_sync(f.fd) != map_done)) {
        return map_write_failed;
    }
    return map_done;
}

map_result output_commit()
{
    const auto count = static_cast<std::size_t>(file_count);
    if (count == 0 || !map_complete(files[0])) {
        output_abandon();
        return map_write_failed;
    }
    // From the first name on, names change: a termination signal then
    // waits, for good, so that the exit status says whether they did.
    io_block_termination(nullptr);
    if (!name_all(count) || !land_all(count)) {
        output_abandon();
        return map_write_failed;
    }
    // The originals go once everything has landed; the new entries are
    // synced, so that they survive a crash. The files are in place by now,
    // whatever the syncs say.
    for (std::size_t i = 0; i < count; ++i) {
        out_file &f = files[i];
        if (f.kept != out_file::kept_not && unlinkat(f.dir, f.aside, 0) != 0) {
            note_left(f, f.aside, output_left_original);
        }
        if (f.dir >= 0) {
            io_sync(f.dir);
        }
    }
    return map_done;
}

void output_abandon()
{
    for (std::size_t i = 0; i < static_cast<std::size_t>(file_count); ++i) {
        out_file &f = files[i];
        if (f.direct && unfinished != 0 && ftruncate(f.fd, 0) != 0) {
            // Nothing more can be done; a pipe or a device keeps what reached
            // it, and is never emptied.
        }
        unfinished = 0;
        remove_temp(f);
        close_fd(f);
        if (f.held >= 0) {
            close(f.held);
            f.held = -1;
        }
    }
}

std::size_t output_left_behind(const output_left_file **list)
{
    *list = left;
    return left_count;
}
