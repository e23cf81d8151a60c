// The ground floor's names: which symbolic links a name is resolved
// through, where it then leads, and how a run's files are opened and
// locked together.
#include "io/map_names.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace map_shift_test;

// An owner that is neither root nor the caller, given by root's lchown.
constexpr uid_t stranger = 54321;

class Names : public ScratchDir {
  protected:
    // A folder `name` of `owner` with `mode`, holding a file "target".
    fs::path folder(const std::string &name, uid_t owner, mode_t mode)
    {
        fs::path f = dir / name;
        fs::create_directory(f);
        write_file(f / "target", "bytes");
        EXPECT_EQ(chown(f.c_str(), owner, 0), 0);
        EXPECT_EQ(chmod(f.c_str(), mode), 0);
        return f;
    }

    // A symbolic link at `at` to `to`, belonging to `owner`.
    static void link_of(const fs::path &at, const std::string &to, uid_t owner)
    {
        fs::create_symlink(to, at);
        EXPECT_EQ(lchown(at.c_str(), owner, 0), 0);
    }
};

// Each link in a folder of each kind: followed only where no one else
// could have planted it. Root alone can give a link away.
TEST_F(Names, LinksFollowedOnlyWhereNoOneElseCouldPlantThem)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "links of other owners are made by root";
    }
    constexpr mode_t shared_sticky = 01777;
    constexpr mode_t group_writable = 02770;
    constexpr mode_t private_folder = 0755;
    struct link_case {
        const char *why;
        uid_t folder_owner;
        mode_t folder_mode;
        uid_t link_owner;
        bool followed;
    };
    const link_case cases[] = {
        {"the caller's own, in a sticky folder anyone can write", stranger, shared_sticky, 0, true},
        {"another's, in a sticky folder anyone can write", 0, shared_sticky, stranger, false},
        {"another's, in a group's folder that is not sticky", 0, group_writable, stranger, false},
        {"the folder owner's, where only that owner may write", stranger, private_folder, stranger, true},
        {"the folder owner's, in a folder its group may write", stranger, group_writable, stranger, false},
        {"a third's, in a folder only its owner may write", 0, private_folder, stranger, false},
    };
    int n = 0;
    for (const link_case &t : cases) {
        SCOPED_TRACE(t.why);
        const fs::path f = folder("f" + std::to_string(n++), t.folder_owner, t.folder_mode);
        link_of(f / "link", "target", t.link_owner);
        // The link as the last part, and as a folder on the way.
        link_of(f / "up", ".", t.link_owner);
        const std::pair<fs::path, fs::path> names[] = {{f / "link", f / "link"},
                                                       {f / "up" / "target", f / "up"}};
        for (const auto &[path, link] : names) {
            io_place place;
            const map_result resolved = io_resolve(path.c_str(), place);
            io_link_refusal refusal;
            if (t.followed) {
                ASSERT_EQ(resolved, map_done) << path;
                EXPECT_EQ(place.name, "target");
                EXPECT_FALSE(io_refused_link(refusal));
                EXPECT_EQ(place.dir_shared, (t.folder_mode & (S_IWGRP | S_IWOTH)) != 0);
            }
            else {
                EXPECT_EQ(resolved, map_open_failed) << path;
                EXPECT_EQ(errno, ELOOP);
                ASSERT_TRUE(io_refused_link(refusal));
                EXPECT_EQ(refusal.owner, t.link_owner);
                EXPECT_EQ(refusal.link, link.string());
            }
            io_forget(place);
        }
    }
}

// A dangling link of the caller's leads to where its target would be; a
// path through /proc to a pipe is opened as the kernel follows it, and to a
// file, by that file's own name.
TEST_F(Names, DanglingLinksAndTheKernelsOwn)
{
    fs::create_directory(dir / "real");
    fs::create_symlink("real/new.map", dir / "dangling");
    io_place place;
    ASSERT_EQ(io_resolve((dir / "dangling").c_str(), place), map_done);
    EXPECT_EQ(place.name, "new.map");
    struct stat st {};
    EXPECT_FALSE(io_look_at(place, st));
    EXPECT_EQ(errno, ENOENT);
    const int made = io_open_at(place, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    close(made);
    EXPECT_TRUE(fs::exists(dir / "real" / "new.map"));
    io_forget(place);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const std::string through_pipe = "/dev/fd/" + std::to_string(pipe_fds[0]);
    ASSERT_EQ(io_resolve(through_pipe.c_str(), place), map_done);
    EXPECT_TRUE(place.by_kernel);
    io_forget(place);

    const int file = open((dir / "real" / "new.map").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    const std::string through_file = "/proc/self/fd/" + std::to_string(file);
    ASSERT_EQ(io_resolve(through_file.c_str(), place), map_done);
    EXPECT_FALSE(place.by_kernel);
    EXPECT_EQ(place.name, "new.map");
    io_forget(place);
    close(file);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// The input and the output opened together: in place, the one file is
// locked once, exclusively, and never opened to write; to another file,
// the input is shared and the output exclusive; a name that moved while
// the run waited for its lock is opened again.
TEST_F(Names, FilesOpenedAndLockedTogether)
{
    write_file(dir / "a", "a");
    write_file(dir / "b", "b");
    const std::string a = dir / "a";
    const std::string b = dir / "b";
    const auto open_pair = [](const char *in_path, const char *out_path, io_file &in, io_file &out) {
        in = io_file{};
        out = io_file{};
        in.path = in_path;
        in.role = io_role_input;
        out.path = out_path;
        out.role = io_role_output;
        io_file *const both[] = {&in, &out};
        io_open_failure failure;
        return io_open_locked(both, 2, failure);
    };
    // Whether another descriptor of `path` could take a lock of `how`.
    const auto free_for = [](const std::string &path, int how) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool free = flock(fd, how | LOCK_NB) == 0;
        close(fd);
        return free;
    };
    io_file in;
    io_file out;
    ASSERT_EQ(open_pair(a.c_str(), a.c_str(), in, out), map_done);
    EXPECT_TRUE(io_is_input(out, in));
    EXPECT_EQ(out.fd, -1) << "the input is never opened to write";
    EXPECT_FALSE(free_for(a, LOCK_SH));
    close(in.fd);
    io_forget(in.place);
    io_forget(out.place);

    ASSERT_EQ(open_pair(a.c_str(), b.c_str(), in, out), map_done);
    EXPECT_FALSE(io_is_input(out, in));
    EXPECT_TRUE(free_for(a, LOCK_SH));
    EXPECT_FALSE(free_for(a, LOCK_EX));
    EXPECT_FALSE(free_for(b, LOCK_SH));
    close(in.fd);
    close(out.fd);
    io_forget(in.place);
    io_forget(out.place);

    // Another run holds b, and replaces it before it lets go: the run
    // waiting for b then opens and locks the new file.
    const int other = open(b.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(other);
        char first = 0;
        const bool read_new = open_pair(b.c_str(), b.c_str(), in, out) == map_done &&
                              pread(in.fd, &first, 1, 0) == 1 && first == 'n';
        _exit(read_new ? 0 : 1);
    }
    constexpr useconds_t time_to_block = 200000;
    usleep(time_to_block);
    write_file(dir / "new", "new");
    ASSERT_EQ(rename((dir / "new").c_str(), b.c_str()), 0);
    close(other);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the file that replaced b is not the one read";
}

} // namespace
