// Names resolved once, and the files of a run opened and locked together.
#include "io/map_names.h"

#include "io/map_io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// As many symbolic links in a row as the kernel itself follows.
constexpr int link_hops_max = 40;

io_link_refusal last_refusal;
bool refused = false;

// The parts of a path, in order; empty ones and "." are dropped but for a
// last ".", which names the folder itself.
void push_parts(std::vector<std::string> &parts, const std::string &path)
{
    std::vector<std::string> more;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        std::string part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") {
            more.push_back(std::move(part));
        }
        at = slash + 1;
    }
    // `parts` is a stack: the next part last.
    parts.insert(parts.end(), more.rbegin(), more.rend());
}

int open_root(bool absolute)
{
    return open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool on_proc(int fd)
{
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The text of the link open as `link` (O_PATH), or false.
bool read_link_text(int link, std::string &text)
{
    std::size_t room = PATH_MAX;
    for (;;) {
        text.assign(room, '\0');
        const ssize_t length = readlinkat(link, "", text.data(), room);
        if (length < 0) {
            return false;
        }
        if (static_cast<std::size_t>(length) < room) {
            text.resize(static_cast<std::size_t>(length));
            return true;
        }
        room *= 2;
    }
}

// Whether no one could have planted the link `link` in the folder `folder`:
// it is the caller's, or the folder's owner's where only the owner may
// write the folder.
bool link_trusted(const struct stat &link, const struct stat &folder)
{
    if (link.st_uid == geteuid()) {
        return true;
    }
    return link.st_uid == folder.st_uid && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool shared_folder(int dir)
{
    struct stat st {};
    return fstat(dir, &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// `place` for the last part `name` of folder `dir`, which it takes.
map_result found(io_place &place, int dir, std::string name, bool by_kernel)
{
    place.dir = dir;
    place.name = std::move(name);
    place.by_kernel = by_kernel;
    place.dir_shared = shared_folder(dir);
    return map_done;
}

map_result give_up(int dir, int error)
{
    if (dir >= 0) {
        close(dir);
    }
    errno = error;
    return map_open_failed;
}

map_result resolve(const char *path, io_place &place, int depth);

// The last part, a link of /proc's, followed by the kernel: to a file or
// folder with a path, the place of that path where it leads to the same
// file; else the link itself, opened through the kernel.
map_result proc_link(int dir, const std::string &part, const std::string &text, io_place &place, int depth)
{
    struct stat target {};
    if (fstatat(dir, part.c_str(), &target, 0) != 0) {
        return give_up(dir, errno);
    }
    if (!text.empty() && text.front() == '/' && depth < link_hops_max) {
        io_place named;
        struct stat there {};
        if (resolve(text.c_str(), named, depth + 1) == map_done && io_look_at(named, there) &&
            same_file(there, target)) {
            close(dir);
            place = std::move(named);
            return map_done;
        }
        io_forget(named);
    }
    return found(place, dir, part, true);
}

// A resolve under way: the folder reached, the parts still to go, the path
// as walked (to name a refused link by) and the links followed.
struct walk {
    int dir = -1;
    std::vector<std::string> parts; // a stack: the next part last
    std::string walked;
    int hops = 0;
};

std::string joined(const std::string &walked, const std::string &part)
{
    std::string here = walked;
    if (!here.empty() && here.back() != '/') {
        here += '/';
    }
    here += part;
    return here;
}

enum step_result { step_next, step_found, step_failed };

step_result failed_step(walk &w, int error)
{
    give_up(w.dir, error);
    w.dir = -1;
    return step_failed;
}

// The link open as `link` (O_PATH), met at `part`: followed where no one
// else could have planted it, and by the kernel as the last part in /proc.
step_result take_link(walk &w, int link, const struct stat &st, const std::string &part, io_place &place,
                      int depth)
{
    std::string text;
    const bool read = read_link_text(link, text);
    close(link);
    if (!read) {
        return failed_step(w, errno);
    }
    // Nobody plants links in /proc, and its links to open files are the
    // kernel's to follow.
    const bool proc = on_proc(w.dir);
    if (proc && w.parts.empty()) {
        const map_result taken = proc_link(w.dir, part, text, place, depth);
        w.dir = -1;
        return taken == map_done ? step_found : step_failed;
    }
    struct stat folder {};
    if (!proc && fstat(w.dir, &folder) != 0) {
        return failed_step(w, errno);
    }
    if (!proc && !link_trusted(st, folder)) {
        last_refusal = {joined(w.walked, part), st.st_uid};
        refused = true;
        return failed_step(w, ELOOP);
    }
    if (++w.hops > link_hops_max || text.empty()) {
        return failed_step(w, text.empty() ? ENOENT : ELOOP);
    }
    if (text.front() == '/') {
        close(w.dir);
        w.dir = open_root(true);
        if (w.dir < 0) {
            return failed_step(w, errno);
        }
        w.walked.assign(1, '/'); // not = "/": g++ 12 warns falsely of an overlap
    }
    push_parts(w.parts, text);
    return step_next;
}

// The next part of the walk: a folder gone into, a link taken, or the last
// part found.
step_result take_part(walk &w, io_place &place, int depth)
{
    const std::string part = w.parts.back();
    w.parts.pop_back();
    const bool last = w.parts.empty();
    const int fd = openat(w.dir, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && last) {
        found(place, w.dir, part, false);
        return step_found;
    }
    if (fd < 0) {
        return failed_step(w, errno);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        return failed_step(w, error);
    }
    if (S_ISLNK(st.st_mode)) {
        return take_link(w, fd, st, part, place, depth);
    }
    if (last) {
        close(fd);
        found(place, w.dir, part, false);
        return step_found;
    }
    if (!S_ISDIR(st.st_mode)) {
        close(fd);
        return failed_step(w, ENOTDIR);
    }
    close(w.dir);
    w.dir = fd;
    w.walked = joined(w.walked, part);
    return step_next;
}

map_result resolve(const char *path, io_place &place, int depth)
{
    place = io_place{};
    if (*path == '\0') {
        return give_up(-1, ENOENT);
    }
    walk w;
    w.dir = open_root(*path == '/');
    if (w.dir < 0) {
        return give_up(-1, errno);
    }
    push_parts(w.parts, path);
    if (*path == '/') {
        w.walked.assign(1, '/');
    }
    for (;;) {
        // A path that names a folder ("/", "a/..", a link to "."): its
        // own place.
        if (w.parts.empty()) {
            return found(place, w.dir, ".", false);
        }
        switch (take_part(w, place, depth)) {
        case step_next:
            continue;
        case step_found:
            return map_done;
        case step_failed:
            return map_open_failed;
        }
    }
}

void close_all(io_file *const *files, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (files[i]->fd >= 0) {
            close(files[i]->fd);
        }
        files[i]->fd = -1;
        files[i]->locked = false;
        io_forget(files[i]->place);
    }
}

// An input opened again, once another run has replaced it. A FUSE file
// system that renames in two steps (exfat's) may show the name missing for
// a moment after the rename, until its lookups are tried again: the name
// is looked for a while before it counts as gone.
bool open_input_again(io_file &f)
{
    constexpr int tries = 200;
    constexpr useconds_t pause = 10000;
    for (int attempt = 0;; ++attempt) {
        if (io_resolve(f.path, f.place) == map_done) {
            f.fd = io_open_at(f.place, O_RDONLY | O_CLOEXEC);
            f.exists = f.fd >= 0 && fstat(f.fd, &f.st) == 0;
            if (f.exists) {
                return true;
            }
        }
        const int error = errno;
        if (f.fd >= 0) {
            close(f.fd);
            f.fd = -1;
        }
        io_forget(f.place);
        if (error != ENOENT || attempt + 1 == tries) {
            errno = error;
            return false;
        }
        usleep(pause);
    }
}

// How often, and how long apart, an output under the input's own name that
// is missing is looked for again before it counts as new: 2 s, as the input.
constexpr int output_missing_tries = 200;
constexpr useconds_t output_missing_pause = 10000;
int output_missing = 0;

// Whether `place` is the name the input was opened by: the same name in the
// same folder.
bool names_input_place(const io_place &place, const io_file &input)
{
    struct stat a {};
    struct stat b {};
    return place.name == input.place.name && place.dir >= 0 && input.place.dir >= 0 &&
           fstat(place.dir, &a) == 0 && fstat(input.place.dir, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Opens file `f` where it is not open: the input to read, an output that is
// a regular file and not `input` to write.
bool open_one(io_file &f, const io_file *input)
{
    if (f.fd >= 0) {
        f.exists = fstat(f.fd, &f.st) == 0;
        return f.exists;
    }
    if (f.role == io_role_input) {
        return open_input_again(f);
    }
    if (f.place.dir < 0 && io_resolve(f.path, f.place) != map_done) {
        return false;
    }
    f.exists = io_look_at(f.place, f.st);
    if (!f.exists && errno == ENOENT && input != nullptr && names_input_place(f.place, *input) &&
        ++output_missing < output_missing_tries) {
        // The input's own name, gone for a moment: a FUSE file system
        // (bindfs) shows a name replaced by another run missing while its
        // rename settles. Looked at again, as a moved name is.
        usleep(output_missing_pause);
        errno = EAGAIN;
        return false;
    }
    if (!f.exists) {
        return errno == ENOENT;
    }
    if (!S_ISREG(f.st.st_mode) || (input != nullptr && io_is_input(f, *input))) {
        return true;
    }
    // Not waiting on anything: a regular file opens at once.
    f.fd = io_open_at(f.place, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    if (f.fd < 0 || fstat(f.fd, &opened) != 0) {
        return false;
    }
    if (!same_file(opened, f.st)) {
        // Changed between the look and the open: looked at again.
        close(f.fd);
        f.fd = -1;
        errno = EAGAIN;
        return false;
    }
    fcntl(f.fd, F_SETFL, fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

// Whether every name still leads to what was opened, or to nothing where
// nothing was.
bool names_hold(io_file *const *files, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const io_file &f = *files[i];
        struct stat now {};
        const bool there = io_look_at(f.place, now);
        if (there != f.exists || (there && !same_file(now, f.st))) {
            return false;
        }
    }
    return true;
}

struct lock_entry {
    std::size_t file;
    io_lock_kind kind;
};

enum opened_result { opened_all, opened_moved, opened_failed };

// Opens every file not open yet, the outputs once the input is: a name
// that changed between its look and its open counts as moved.
opened_result open_all(io_file *const *files, std::size_t count, io_open_failure &failure)
{
    const io_file *input = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        io_file &f = *files[i];
        if (!open_one(f, input)) {
            if (errno == EAGAIN) {
                return opened_moved;
            }
            failure = {i, io_step_open, errno};
            return opened_failed;
        }
        input = f.role == io_role_input ? &f : input;
    }
    return opened_all;
}

// Each regular file once, exclusive where any of its names is replaced,
// in one order for every run: ascending device, then inode.
std::vector<lock_entry> plan_locks(io_file *const *files, std::size_t count)
{
    std::vector<lock_entry> locks;
    for (std::size_t i = 0; i < count; ++i) {
        const io_file &f = *files[i];
        if (!f.exists || !S_ISREG(f.st.st_mode)) {
            continue;
        }
        const io_lock_kind kind = f.role == io_role_input ? io_lock_shared : io_lock_exclusive;
        const auto same = std::find_if(locks.begin(), locks.end(), [&](const lock_entry &e) {
            return same_file(files[e.file]->st, f.st);
        });
        if (same == locks.end()) {
            locks.push_back({i, kind});
            continue;
        }
        if (kind == io_lock_exclusive) {
            same->kind = io_lock_exclusive;
        }
        // Locked through the name that has it open.
        if (files[same->file]->fd < 0) {
            same->file = i;
        }
    }
    std::sort(locks.begin(), locks.end(), [&](const lock_entry &a, const lock_entry &b) {
        const struct stat &sa = files[a.file]->st;
        const struct stat &sb = files[b.file]->st;
        return sa.st_dev != sb.st_dev ? sa.st_dev < sb.st_dev : sa.st_ino < sb.st_ino;
    });
    return locks;
}

bool lock_all(io_file *const *files, const std::vector<lock_entry> &locks, io_open_failure &failure)
{
    for (const lock_entry &e : locks) {
        io_file &f = *files[e.file];
        const io_lock_result locked = io_lock(f.fd, e.kind);
        if (locked == io_lock_failed) {
            failure = {e.file, io_step_lock, errno};
            return false;
        }
        f.locked = locked == io_locked;
    }
    return true;
}

} // namespace

map_result io_resolve(const char *path, io_place &place)
{
    refused = false;
    return resolve(path, place, 0);
}

void io_forget(io_place &place)
{
    if (place.dir >= 0) {
        close(place.dir);
    }
    place = io_place{};
}

int io_open_at(const io_place &place, int flags, mode_t mode)
{
    return openat(place.dir, place.name.c_str(), flags | (place.by_kernel ? 0 : O_NOFOLLOW), mode);
}

bool io_look_at(const io_place &place, struct stat &st)
{
    return fstatat(place.dir, place.name.c_str(), &st, place.by_kernel ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

bool io_refused_link(io_link_refusal &refusal)
{
    if (refused) {
        refusal = last_refusal;
    }
    return refused;
}

bool io_is_input(const io_file &out, const io_file &in)
{
    return out.exists && in.exists && S_ISREG(in.st.st_mode) && same_file(out.st, in.st);
}

map_result io_open_locked(io_file *const *files, std::size_t count, io_open_failure &failure)
{
    output_missing = 0;
    for (;;) {
        const opened_result opened = open_all(files, count, failure);
        if (opened == opened_failed ||
            (opened == opened_all && !lock_all(files, plan_locks(files, count), failure))) {
            close_all(files, count);
            return map_open_failed;
        }
        if (opened == opened_all && names_hold(files, count)) {
            return map_done;
        }
        // A name moved: another run replaced a file meanwhile. Its new
        // file is opened and locked in turn.
        close_all(files, count);
    }
}
