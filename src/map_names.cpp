// Names resolved once, and the files of a run opened and locked together.
#include "map_names.h"

#include "map_io.h"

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

map_result resolve(const char *path, io_place &place, int depth)
{
    place = io_place{};
    if (*path == '\0') {
        return give_up(-1, ENOENT);
    }
    int dir = open_root(*path == '/');
    if (dir < 0) {
        return give_up(-1, errno);
    }
    std::vector<std::string> parts;
    push_parts(parts, path);
    // The path as walked, to name a refused link by.
    std::string walked = *path == '/' ? "/" : "";
    int hops = 0;
    while (!parts.empty()) {
        const std::string part = parts.back();
        parts.pop_back();
        const bool last = parts.empty();
        const int fd = openat(dir, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && last) {
            return found(place, dir, part, false);
        }
        if (fd < 0) {
            return give_up(dir, errno);
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            const int error = errno;
            close(fd);
            return give_up(dir, error);
        }
        const std::string here = walked + (walked.empty() || walked.back() == '/' ? "" : "/") + part;
        if (S_ISLNK(st.st_mode)) {
            std::string text;
            const bool read = read_link_text(fd, text);
            close(fd);
            if (!read) {
                return give_up(dir, errno);
            }
            // Nobody plants links in /proc, and its links to open files
            // are the kernel's to follow.
            const bool proc = on_proc(dir);
            if (proc && last) {
                return proc_link(dir, part, text, place, depth);
            }
            struct stat folder {};
            if (!proc && fstat(dir, &folder) != 0) {
                return give_up(dir, errno);
            }
            if (!proc && !link_trusted(st, folder)) {
                last_refusal = {here, st.st_uid};
                refused = true;
                return give_up(dir, ELOOP);
            }
            if (++hops > link_hops_max || text.empty()) {
                return give_up(dir, text.empty() ? ENOENT : ELOOP);
            }
            if (text.front() == '/') {
                close(dir);
                dir = open_root(true);
                if (dir < 0) {
                    return give_up(-1, errno);
                }
                walked.assign(1, '/'); // not = "/": g++ 12 warns falsely of an overlap
            }
            push_parts(parts, text);
            if (parts.empty()) {
                // A link to "/" or ".": the folder itself.
                return found(place, dir, ".", false);
            }
            continue;
        }
        if (last) {
            close(fd);
            return found(place, dir, part, false);
        }
        if (!S_ISDIR(st.st_mode)) {
            close(fd);
            return give_up(dir, ENOTDIR);
        }
        close(dir);
        dir = fd;
        walked = here;
    }
    // The path named a folder ("/", "a/.."): its own place.
    return found(place, dir, ".", false);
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

// Opens file `f` where it is not open: the input to read, an output that is
// a regular file and not `input` to write.
bool open_one(io_file &f, const io_file *input)
{
    if (f.fd >= 0) {
        f.exists = fstat(f.fd, &f.st) == 0;
        return f.exists;
    }
    if (f.place.dir < 0 && io_resolve(f.path, f.place) != map_done) {
        return false;
    }
    if (f.role == io_role_input) {
        f.fd = io_open_at(f.place, O_RDONLY | O_CLOEXEC);
        f.exists = f.fd >= 0 && fstat(f.fd, &f.st) == 0;
        return f.exists;
    }
    f.exists = io_look_at(f.place, f.st);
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
    for (;;) {
        const io_file *input = nullptr;
        bool moved = false;
        for (std::size_t i = 0; i < count && !moved; ++i) {
            io_file &f = *files[i];
            // An output is looked at once the input is open.
            if (!open_one(f, input)) {
                moved = errno == EAGAIN;
                if (!moved) {
                    failure = {i, io_step_open, errno};
                    close_all(files, count);
                    return map_open_failed;
                }
            }
            input = f.role == io_role_input ? &f : input;
        }
        // Each regular file once, exclusive where any of its names is
        // replaced, in one order for every run.
        std::vector<lock_entry> locks;
        for (std::size_t i = 0; i < count && !moved; ++i) {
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
            if (files[same->file]->fd < 0) {
                same->file = i;
            }
        }
        std::sort(locks.begin(), locks.end(), [&](const lock_entry &a, const lock_entry &b) {
            const struct stat &sa = files[a.file]->st;
            const struct stat &sb = files[b.file]->st;
            return sa.st_dev != sb.st_dev ? sa.st_dev < sb.st_dev : sa.st_ino < sb.st_ino;
        });
        for (const lock_entry &e : locks) {
            io_file &f = *files[e.file];
            const io_lock_result locked = io_lock(f.fd, e.kind);
            if (locked == io_lock_failed) {
                failure = {e.file, io_step_lock, errno};
                close_all(files, count);
                return map_open_failed;
            }
            f.locked = locked == io_locked;
        }
        if (!moved && names_hold(files, count)) {
            return map_done;
        }
        // A name moved: another run replaced a file meanwhile. Its new
        // file is opened and locked in turn.
        close_all(files, count);
    }
}
