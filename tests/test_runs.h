// What the tests share of processes and runs: runs of the built map_shift
// with what they print, their status and the files they leave, from a file
// or a fed FIFO into a file or a drained one, and the fixtures for every
// route, both inputs and runs that fail.
#ifndef MAP_SHIFT_TESTS_TEST_RUNS_H
#define MAP_SHIFT_TESTS_TEST_RUNS_H

#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace map_shift_test {

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

enum class input_kind { file, pipe };
enum class output_kind { file, pipe };

// Where a run reads from and writes to.
struct route {
    input_kind in;
    output_kind out;
};

// Every route, as EveryRoute's tests run them.
constexpr route all_routes[] = {{input_kind::file, output_kind::file},
                                {input_kind::pipe, output_kind::file},
                                {input_kind::file, output_kind::pipe},
                                {input_kind::pipe, output_kind::pipe}};

// A route as a test's name gives it: "FileToPipe".
inline std::string route_name(const testing::TestParamInfo<route> &info)
{
    return std::string(info.param.in == input_kind::file ? "File" : "Pipe") + "To" +
           (info.param.out == output_kind::file ? "File" : "Pipe");
}

class MapShift : public ScratchDir {
  protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        capture = dir / "capture";
        fs::create_directory(capture);
    }

    fs::path file(const std::string &name) const { return dir / name; }

    // The map the next runs read as "in": a regular file, or a FIFO fed by a
    // child process, which only the in-memory engine can take.
    void put_input(const std::string &bytes)
    {
        if (kind == input_kind::file) {
            write_file(file("in"), bytes);
            return;
        }
        if (!fs::exists(file("in"))) {
            ASSERT_EQ(mkfifo(file("in").c_str(), 0600), 0);
        }
        fed = bytes;
        feeding = true;
    }

    // The output the next runs write as "out": a regular file, or a FIFO that
    // a child drains into the capture folder, as for a pipe to another tool.
    std::string output() const
    {
        return read_file(out_kind == output_kind::file ? file("out") : capture / "piped");
    }

    // What "out" holds before a run, where it can hold anything.
    void put_old_output(const std::string &bytes) const
    {
        if (out_kind == output_kind::file) {
            write_file(file("out"), bytes);
        }
    }

    void start_drainer()
    {
        if (fs::exists(file("out")) && !fs::is_fifo(file("out"))) {
            fs::remove(file("out"));
        }
        if (!fs::exists(file("out"))) {
            ASSERT_EQ(mkfifo(file("out").c_str(), 0600), 0);
        }
        write_file(capture / "piped", "");
        drainer = fork();
        if (drainer == 0) {
            const int from = open(file("out").c_str(), O_RDONLY);
            const int to = open((capture / "piped").c_str(), O_WRONLY | O_TRUNC);
            std::vector<char> buffer(65536);
            ssize_t n = 0;
            while (from >= 0 && to >= 0 && (n = read(from, buffer.data(), buffer.size())) > 0) {
                if (write(to, buffer.data(), static_cast<std::size_t>(n)) != n) {
                    break;
                }
            }
            _exit(0);
        }
    }

    // Lets the drainer see the end: a run that never opened the FIFO leaves
    // it waiting for a writer, which a writer that opens and closes ends.
    void stop_drainer()
    {
        while (drainer > 0 && waitpid(drainer, nullptr, WNOHANG) == 0) {
            const int fd = open(file("out").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        drainer = -1;
    }

    void start_feeder()
    {
        feeder = fork();
        if (feeder == 0) {
            signal(SIGPIPE, SIG_DFL);
            const int fd = open(file("in").c_str(), O_WRONLY);
            for (std::size_t done = 0; fd >= 0 && done < fed.size();) {
                const ssize_t n = write(fd, fed.data() + done, fed.size() - done);
                if (n <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            _exit(0);
        }
    }

    void stop_feeder()
    {
        if (feeder > 0) {
            kill(feeder, SIGKILL);
            waitpid(feeder, nullptr, 0);
            feeder = -1;
        }
    }

    pid_t spawn(const std::vector<std::string> &args, const std::string &argv0 = MAP_SHIFT_BIN,
                const std::string &program = MAP_SHIFT_BIN)
    {
        if (feeding) {
            start_feeder();
        }
        if (out_kind == output_kind::pipe) {
            start_drainer();
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(argv0.c_str()));
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (capture / "out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (capture / "err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << "cannot start " << program;
        return pid;
    }

    run_result finish(pid_t pid)
    {
        run_result r;
        int wstatus = 0;
        if (waitpid(pid, &wstatus, 0) == pid) {
            r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        }
        stop_feeder();
        stop_drainer();
        r.out = read_file(capture / "out");
        r.err = read_file(capture / "err");
        return r;
    }

    run_result run(const std::vector<std::string> &args, const std::string &argv0 = MAP_SHIFT_BIN)
    {
        return finish(spawn(args, argv0));
    }

    // Runs map_shift from a shell that first runs `setup`.
    run_result run_after(const std::string &setup, const std::vector<std::string> &args)
    {
        std::vector<std::string> shell_args = {"-c", setup + " exec \"$0\" \"$@\"", MAP_SHIFT_BIN};
        shell_args.insert(shell_args.end(), args.begin(), args.end());
        return finish(spawn(shell_args, "sh", "/bin/sh"));
    }

    // strace's path where it is installed and may trace here, or "".
    std::string usable_strace()
    {
        std::string strace = find_program("strace");
        if (strace.empty() || run_after("exec '" + strace + "' -o /dev/null true;", {}).status != 0) {
            return "";
        }
        return strace;
    }

    // Files may grow to 2 KiB only, as on a disk that fills up (room for the
    // messages, not for a map of 64 x 64 cells): writes
    // past that fail (SIGXFSZ ignored) instead of ending the run.
    run_result run_on_small_disk(const std::vector<std::string> &args)
    {
        return run_after("ulimit -f 4; trap '' XFSZ;", args);
    }

    // "in", the four numbers, "out".
    std::vector<std::string> in_numbers_out(const std::vector<std::string> &numbers) const
    {
        std::vector<std::string> args = {file("in")};
        args.insert(args.end(), numbers.begin(), numbers.end());
        args.push_back(file("out"));
        return args;
    }

    // Names in the work directory, the capture folder aside.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir)) {
            if (e.path() != capture) {
                names.push_back(e.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path capture;
    input_kind kind = input_kind::file;
    output_kind out_kind = output_kind::file;
    std::string fed;
    bool feeding = false;
    pid_t feeder = -1;
    pid_t drainer = -1;
};

// The behaviour every run must share, whatever it reads and writes: files
// are read where each row lies, pipes once in order, and a pipe into
// anything but a file is held whole before it goes out.
class EveryRoute : public MapShift, public testing::WithParamInterface<route> {
  protected:
    void SetUp() override
    {
        MapShift::SetUp();
        kind = GetParam().in;
        out_kind = GetParam().out;
    }
};

// Failures of the output itself, from either kind of input.
class BothInputs : public MapShift, public testing::WithParamInterface<input_kind> {
  protected:
    void SetUp() override
    {
        MapShift::SetUp();
        kind = GetParam();
    }
};

// Reads up to `bytes` from `fd`, fewer only at its end.
inline std::string read_up_to(int fd, std::size_t bytes)
{
    std::string got;
    constexpr std::size_t chunk = 65536;
    std::vector<char> buffer(chunk);
    while (got.size() < bytes) {
        const ssize_t n = read(fd, buffer.data(), std::min(buffer.size(), bytes - got.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return got;
}

struct map_run {
    const char *why;
    int width, height, sx, sy;
};

// Runs that fail after the settings are printed.
class FailedRun : public MapShift {
  protected:
    static std::vector<std::string> args_for(const map_run &t, const fs::path &in, const fs::path &out)
    {
        return {
            in, std::to_string(t.width), std::to_string(t.height), std::to_string(t.sx), std::to_string(t.sy),
            out};
    }

    // Exit 1 after the settings, with `messages` on standard error.
    static void expect_failed(const run_result &r, const std::string &messages, const map_run &t,
                              const fs::path &in, const fs::path &out)
    {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, messages);
        EXPECT_EQ(r.out, banner_of(r.out) + settings(in, out, t.width, t.height, t.sx, t.sy));
    }

    // Runs `t` on `input` into a FIFO; once `read_before` bytes have come out,
    // the input file is cut to nothing. Returns all that came out.
    std::string run_shrinking(const map_run &t, const std::string &input, std::size_t read_before,
                              run_result &r)
    {
        write_file(file("in"), input);
        fs::remove(file("out"));
        EXPECT_EQ(mkfifo(file("out").c_str(), 0600), 0);
        const pid_t pid = spawn(args_for(t, file("in"), file("out")));
        const int reader = open(file("out").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(reader, 0);
        std::string got = read_up_to(reader, read_before);
        EXPECT_EQ(truncate(file("in").c_str(), 0), 0);
        got += read_up_to(reader, input.size());
        close(reader);
        r = finish(pid);
        return got;
    }
};

} // namespace map_shift_test

#endif
