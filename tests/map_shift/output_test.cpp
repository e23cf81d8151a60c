// The output file at the process level: what may be replaced in place, what
// the replacement keeps, and what a run that is stopped leaves behind.
#include "test_runs.h"

#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <functional>

namespace {

using namespace map_shift_test;

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
constexpr uid_t other_user = 1; // daemon: neither root nor nobody
constexpr gid_t other_group = 1;
const std::string note_attribute = "user.map_note";

const std::vector<std::string> map_numbers = {"5", "4", "2", "-1"};

// What a file is, as far as a replacement must keep it.
struct file_facts {
    mode_t mode = 0; // type and permission bits
    uid_t owner = 0;
    gid_t group = 0;
    std::string note;
};

file_facts facts_of(const fs::path &path)
{
    file_facts f;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        f.mode = st.st_mode;
        f.owner = st.st_uid;
        f.group = st.st_gid;
    }
    char value[64];
    const ssize_t n = lgetxattr(path.c_str(), note_attribute.c_str(), value, sizeof value);
    if (n > 0) {
        f.note.assign(value, static_cast<std::size_t>(n));
    }
    return f;
}

void expect_same_facts(const file_facts &after, const file_facts &before)
{
    EXPECT_EQ(after.mode, before.mode) << std::oct << after.mode << " was " << before.mode;
    EXPECT_EQ(after.owner, before.owner);
    EXPECT_EQ(after.group, before.group);
    EXPECT_EQ(after.note, before.note);
}

// A regular file "map" holding `bytes`, with the given owner, group and
// permission bits.
void make_map(const fs::path &path, const std::string &bytes, uid_t owner, gid_t group, mode_t mode)
{
    write_file(path, bytes);
    ASSERT_EQ(chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

enum class outcome {
    replaced,      // exit 0, the file holds the shifted map
    refused,       // exit 1 before any work, the file untouched
    written_as_is, // exit 0, a FIFO or device written like any output
};

struct output_case {
    const char *why;
    bool needs_root; // to make files of other users, devices
    bool as_nobody;  // run by an unprivileged user
    std::function<void(const fs::path &map, const std::string &bytes)> make;
    std::string out_arg; // empty: the map itself
    outcome expected;
};

// Runs map_shift as a user without privileges.
class OutputTarget : public MapShift {
  protected:
    run_result run_as(bool as_nobody, const std::vector<std::string> &args)
    {
        if (!as_nobody) {
            return run(args);
        }
        std::vector<std::string> setpriv_args = {"--reuid=" + std::to_string(nobody),
                                                 "--regid=" + std::to_string(nogroup), "--clear-groups",
                                                 MAP_SHIFT_BIN};
        setpriv_args.insert(setpriv_args.end(), args.begin(), args.end());
        return finish(spawn(setpriv_args, "setpriv", "/usr/bin/setpriv"));
    }
};

// One row per way an output can meet the input or standard output.
TEST_F(OutputTarget, ReplacesOnlyWhatMayBeReplacedAndKeepsWhatItWas)
{
    const bool root = geteuid() == 0;
    // A regular map with the given owner, group and mode, and with an
    // extended attribute where `note` says so.
    const auto regular = [](uid_t owner, gid_t group, mode_t mode, bool note = false) {
        return [=](const fs::path &map, const std::string &bytes) {
            make_map(map, bytes, owner, group, mode);
            if (note && setxattr(map.c_str(), note_attribute.c_str(), "kept", 4, 0) != 0) {
                ASSERT_EQ(errno, ENOTSUP) << "cannot set an extended attribute";
            }
        };
    };
    const output_case cases[] = {
        {"the same FIFO in and out", false, false,
         [this](const fs::path &map, const std::string &bytes) {
             ASSERT_EQ(mkfifo(map.c_str(), 0600), 0);
             kind = input_kind::pipe;
             put_input(bytes);
         },
         "", outcome::written_as_is},
        {"the same character device in and out", true, false,
         [](const fs::path &map, const std::string &) {
             ASSERT_EQ(mknod(map.c_str(), S_IFCHR | 0644, makedev(1, 5)), 0); // as /dev/zero
         },
         "", outcome::written_as_is},
        {"a read-only file of the caller's own", false, true, regular(nobody, nogroup, 0444), "",
         outcome::refused},
        {"another user's file that the caller may not write", true, true,
         regular(other_user, other_group, 0644), "", outcome::refused},
        {"another user's file that the caller may write but not give back", true, true,
         regular(other_user, other_group, 0666), "", outcome::refused},
        {"a file of the caller's own in a group the caller is not in", true, true,
         regular(nobody, other_group, 0664), "", outcome::refused},
        {"a file of the caller's own, with an extended attribute", false, true,
         regular(nobody, nogroup, 0640, true), "", outcome::replaced},
        {"another user's set-id file with an extended attribute, replaced by root", true, false,
         regular(other_user, other_group, 06750, true), "", outcome::replaced},
        {"/dev/stdout while standard output goes to a file", false, false,
         [](const fs::path &map, const std::string &bytes) { write_file(map, bytes); }, "/dev/stdout",
         outcome::refused},
    };
    const std::string input = numbered_map(5, 4);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0); // the unprivileged runs work here too
    for (const output_case &t : cases) {
        SCOPED_TRACE(t.why);
        if ((t.needs_root || t.as_nobody) && !root) {
            std::cout << "[ SKIPPED  ] " << t.why << ": needs root to set up\n";
            continue;
        }
        for (const auto &e : entries()) {
            fs::remove_all(file(e));
        }
        kind = input_kind::file;
        feeding = false;
        const fs::path map = file("in"); // the name a fed FIFO has
        t.make(map, input);
        const file_facts before = facts_of(map);
        const std::vector<std::string> names = entries();
        const std::string out_arg = t.out_arg.empty() ? map.string() : t.out_arg;

        const run_result r = run_as(t.as_nobody, {map, "5", "4", "2", "-1", out_arg});
        const std::string settings_text = settings(map, out_arg, 5, 4, 2, -1);
        switch (t.expected) {
        case outcome::refused:
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Error! Failed to open " + out_arg + " for writing.\n");
            EXPECT_EQ(r.out, banner_of(r.out)) << "nothing after the banner, no map bytes";
            EXPECT_EQ(read_file(map), input);
            break;
        case outcome::replaced:
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, banner_of(r.out) + settings_text + "All done!\n");
            EXPECT_EQ(read_file(map), shifted(input, 5, 4, 2, -1));
            break;
        case outcome::written_as_is:
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, banner_of(r.out) + settings_text + "All done!\n");
            break;
        }
        expect_same_facts(facts_of(map), before);
        EXPECT_EQ(entries(), names) << "no temporary left behind";
    }
}

// Standard output as a pipe with room for the banner but not for the
// settings after it: the run stops once its output is open, until the test
// drains the pipe.
struct held_run {
    pid_t pid = -1;
    int out = -1; // the pipe's reading end
};

class HeldRun : public MapShift {
  protected:
    held_run spawn_held(const std::vector<std::string> &command, std::size_t banner_bytes,
                        std::size_t settings_bytes)
    {
        held_run h;
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const long page = sysconf(_SC_PAGESIZE);
        EXPECT_EQ(fcntl(fds[1], F_SETPIPE_SZ, page), page);
        const std::string filler(static_cast<std::size_t>(page) - banner_bytes - settings_bytes / 2, '.');
        EXPECT_EQ(write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

        std::vector<char *> argv;
        argv.reserve(command.size() + 1);
        for (const std::string &a : command) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (capture / "err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(posix_spawn(&h.pid, command[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        h.out = fds[0];
        return h;
    }

    // Whether the run holds a file in the work directory open for writing
    // other than the map itself: its temporary.
    bool holds_temporary(pid_t pid) const
    {
        const fs::path fdinfo = fs::path("/proc") / std::to_string(pid) / "fd";
        std::error_code ec;
        for (const auto &fd : fs::directory_iterator(fdinfo, ec)) {
            const std::string target = fs::read_symlink(fd.path(), ec).string();
            if (target.rfind(dir.string() + "/", 0) == 0 && target.rfind(capture.string(), 0) != 0 &&
                target != file("map").string()) {
                return true;
            }
        }
        return false;
    }

    // Status of the held run once `sig` is sent, draining its output.
    static int stop(const held_run &h, int sig)
    {
        kill(h.pid, sig);
        char sink[4096];
        while (read(h.out, sink, sizeof sink) > 0) {
        }
        close(h.out);
        int wstatus = 0;
        waitpid(h.pid, &wstatus, 0);
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
};

// A run in place that is stopped by a signal leaves the map as it was and no
// temporary, also where /proc is not there to name it by.
TEST_F(HeldRun, StoppedRunInPlaceLeavesTheMapAndNoTemporary)
{
    const std::string banner = banner_of(run({}).out);
    const std::string input = numbered_map(5, 4);
    const std::string map = file("map").string();
    const std::vector<std::string> tool = {MAP_SHIFT_BIN, map, "5", "4", "2", "-1", map};
    const std::size_t settings_bytes = settings(map, map, 5, 4, 2, -1).size();

    struct stop_case {
        int sig;
        bool without_proc;
    };
    for (const stop_case t : {stop_case{SIGKILL, false}, stop_case{SIGTERM, false}, stop_case{SIGINT, false},
                              stop_case{SIGKILL, true}}) {
        SCOPED_TRACE(testing::Message() << "signal " << t.sig << (t.without_proc ? ", no /proc" : ""));
        std::vector<std::string> command = tool;
        if (t.without_proc) {
            if (geteuid() != 0 || system("unshare -m true 2>/dev/null") != 0) {
                std::cout << "[ SKIPPED  ] without /proc: needs root and unshare\n";
                continue;
            }
            command = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "umount -l /proc && exec \"$0\" \"$@\""};
            command.insert(command.end(), tool.begin(), tool.end());
        }
        write_file(map, input);
        const held_run h = spawn_held(command, banner.size(), settings_bytes);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!holds_temporary(h.pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(holds_temporary(h.pid));
        EXPECT_EQ(stop(h, t.sig), 128 + t.sig);
        EXPECT_EQ(read_file(map), input);
        EXPECT_EQ(entries(), std::vector<std::string>{"map"});
    }
}

// A termination signal that arrives while the result is renamed over the
// map waits until the run is over: the run then ends 0 with the map
// replaced. strace holds the rename for a second to let the signal in (the
// leak checker cannot run under a tracer).
TEST_F(MapShift, SignalDuringTheRenameWaitsForTheRunToEnd)
{
    const std::string strace = usable_strace();
    if (strace.empty()) {
        GTEST_SKIP() << "strace is not installed or cannot trace here";
    }
    const std::string input = numbered_map(5, 4);
    const std::string map = file("map").string();
    write_file(map, input);
    const pid_t tracer = spawn({"-f", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                                "inject=rename,renameat,renameat2:delay_enter=1000000", MAP_SHIFT_BIN, map,
                                "5", "4", "2", "-1", map},
                               "strace", strace);
    // The named temporary appears just before the rename.
    const auto named = [&] {
        const auto names = entries();
        return std::any_of(names.begin(), names.end(), [](const auto &name) { return name != "map"; });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!named() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(named());
    // The tool is the tracer's only child.
    const std::string children =
        read_file(fs::path("/proc") / std::to_string(tracer) / "task" / std::to_string(tracer) / "children");
    ASSERT_FALSE(children.empty());
    kill(std::stoi(children), SIGTERM);

    const run_result r = finish(tracer);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner_of(r.out) + settings(map, map, 5, 4, 2, -1) + "All done!\n");
    EXPECT_EQ(read_file(map), shifted(input, 5, 4, 2, -1));
    EXPECT_EQ(entries(), std::vector<std::string>{"map"});
}

// A map in place under a path longer than PATH_MAX, reached from inside it.
TEST_F(MapShift, MapDeeperThanPathMaxIsReplacedInPlace)
{
    const std::string level(NAME_MAX, 'd');
    std::string descend = "cd '" + dir.string() + "'";
    for (std::size_t length = 0; length <= PATH_MAX; length += level.size() + 1) {
        descend.append(" && mkdir -p ").append(level).append(" && cd -P ").append(level);
    }
    const std::string input = numbered_map(5, 4);
    std::string octal_input;
    for (const unsigned char c : input) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", c);
        octal_input += octal;
    }
    const run_result r = run_after(descend + " && printf '" + octal_input + "' > m.map &&",
                                   {"m.map", "5", "4", "2", "-1", "m.map"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner_of(r.out) + settings("m.map", "m.map", 5, 4, 2, -1) + "All done!\n");
    // Read back, and clean up, from inside too: the whole path opens nowhere.
    const run_result check = run_after(descend + " && ls -a >&2 && cat m.map && cd '" + dir.string() +
                                           "' && rm -rf " + level + "; exit;",
                                       {});
    EXPECT_EQ(check.out, shifted(input, 5, 4, 2, -1));
    EXPECT_EQ(check.err, ".\n..\nm.map\n") << "no temporary left behind";
}

} // namespace
