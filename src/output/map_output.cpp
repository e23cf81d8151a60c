// The output files and their commit.
#include "output/map_output.h"

#include "io/map_io.h"
#include "output/map_landing.h"
#include "io/map_names.h"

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

// What the map is written to: S_IFREG, or the device's or FIFO's kind.
mode_t map_kind = S_IFREG;

out_file files[output_files_max];
// Read by the signal handler: an entry counts once it is whole.
volatile std::sig_atomic_t file_count = 0;
// A direct map in a regular file, until it is complete: what a failed or
// stopped run leaves of it is emptied, never taken for a result.
volatile std::sig_atomic_t unfinished = 0;
bool in_place = false;

constexpr mode_t permission_bits = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;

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
    output_forget_left();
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
        if (f.replaces && f.unnamed && f.named == 0 && !name_unnamed(f)) {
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
    if (mode != output_direct) {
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
    if (mode != output_direct || replace_by_name(out)) {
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
    if (mode != output_direct) {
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
    map_kind = target.st_mode & S_IFMT;
    count_in();
    return map_done;
}

} // namespace

map_result output_open(const io_file &out, const io_file &in, output_mode mode)
{
    reset();
    // Every output but a device or a FIFO is a regular file: the map's own
    // or its temporary.
    map_kind = S_IFREG;
    io_on_termination(remove_temporaries);
    out_file &f = next_file();
    f.wants_name = mode == output_staged_named;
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

io_file output_file()
{
    io_file map;
    map.fd = files[0].fd;
    map.exists = map.fd >= 0;
    map.st.st_mode = map_kind;
    return map;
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
    return output_left(list);
}
