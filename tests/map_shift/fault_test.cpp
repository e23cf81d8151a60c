// Single system calls failed on purpose (strace fault injection): what a run
// that meets a failing disk, a full log pipe or an interrupted call leaves
// behind, what it prints and how it ends.
#include "test_runs.h"

#include <cerrno>
#include <fstream>
#include <regex>

#include <poll.h>

namespace {

using namespace map_shift_test;

enum class map_in { file, pipe, in_place };
enum class map_out { file, pipe, in_place };

// Which of the run's files the failed call must touch, as strace's path
// filter sees it: its path, or a descriptor open on it.
enum class watched { map_input, standard_output, any };

enum class outcome {
    done,            // exit 0, every line, the right map
    refused,         // exit 1 at the output's open, every file as it was
    input_refused,   // exit 1 at the input's open, every file as it was
    stdout_failed,   // exit 1 before any map byte, the output empty
    done_but_stdout, // exit 0 with the map written, an error on stderr
};

struct fault_case {
    const char *why;
    map_in input;
    map_out output;
    const char *calls; // strace syscall set; each one is counted on its own
    watched on;
    const char *error;       // errno name
    int when;                // which matching call fails; 0: the last one
    bool nonblocking_stdout; // standard output a pipe in O_NONBLOCK mode
    outcome expected;
};

constexpr int map_width = 5;
constexpr int map_height = 4;
constexpr int shift_x = 2; // not 0: a rows-only shift may splice a pipe instead of reading it
constexpr int shift_y = -1;

// The descriptor a piped output is reached through, as /dev/fd/N.
constexpr int output_pipe_fd = 7;

// Long enough for a traced run of a small map on a loaded machine; a run
// that takes longer hangs.
constexpr auto run_deadline = std::chrono::seconds(60);

const std::string old_output = "old content";

struct fault_result {
    int status = -1;
    std::string out;
    std::string err;
    std::string piped; // what reached a piped output
};

class Fault : public MapShift {
  protected:
    // Sets up the run's files afresh and returns MAP_INFILE and MAP_OUTFILE.
    std::pair<std::string, std::string> prepare(const fault_case &t, const std::string &input)
    {
        for (const auto &e : entries()) {
            fs::remove_all(file(e));
        }
        for (const auto &e : fs::directory_iterator(capture)) {
            fs::remove_all(e.path());
        }
        feeding = false;
        std::string in_path = file("in");
        std::string out_path = file("out");
        switch (t.input) {
        case map_in::file:
            kind = input_kind::file;
            put_input(input);
            break;
        case map_in::pipe:
            kind = input_kind::pipe;
            put_input(input);
            break;
        case map_in::in_place:
            in_path = out_path = file("map");
            write_file(in_path, input);
            break;
        }
        if (t.output == map_out::file) {
            write_file(out_path, old_output);
        }
        if (t.output == map_out::pipe) {
            out_path = "/dev/fd/" + std::to_string(output_pipe_fd);
        }
        return {in_path, out_path};
    }

    std::string standard_output() const { return (capture / "stdout").string(); }

    // Runs map_shift under strace with `trace_args`; standard output goes to
    // a file or a FIFO, a piped output to a pipe whose far end the test keeps.
    fault_result run_traced(const std::string &strace, const fault_case &t,
                            const std::vector<std::string> &trace_args, const std::string &in_path,
                            const std::string &out_path)
    {
        std::vector<std::string> args = {strace, "-f", "-E", "ASAN_OPTIONS=detect_leaks=0"};
        args.insert(args.end(), trace_args.begin(), trace_args.end());
        for (const std::string &a :
             {std::string(MAP_SHIFT_BIN), in_path, std::to_string(map_width), std::to_string(map_height),
              std::to_string(shift_x), std::to_string(shift_y), out_path}) {
            args.push_back(a);
        }
        std::vector<char *> argv;
        argv.reserve(args.size() + 1);
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);

        int stdout_reader = -1;
        if (t.nonblocking_stdout) {
            EXPECT_EQ(mkfifo(standard_output().c_str(), 0600), 0);
            // Open before the writer, which would find no reader otherwise.
            stdout_reader = open(standard_output().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            EXPECT_GE(stdout_reader, 0);
        }
        int output_pipe[2] = {-1, -1};
        if (t.output == map_out::pipe) {
            // The tool's end blocks, as a shell gives it; the test's does not.
            EXPECT_EQ(pipe2(output_pipe, O_CLOEXEC), 0);
            EXPECT_EQ(fcntl(output_pipe[0], F_SETFL, O_NONBLOCK), 0);
        }
        if (feeding) {
            start_feeder();
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(
            &actions, STDOUT_FILENO, standard_output().c_str(),
            t.nonblocking_stdout ? O_WRONLY | O_NONBLOCK : O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (capture / "err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (t.output == map_out::pipe) {
            posix_spawn_file_actions_adddup2(&actions, output_pipe[1], output_pipe_fd);
        }
        // Its own process group, so that a hung run goes as a whole.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, strace.c_str(), &actions, &attributes, argv.data(), environ), 0);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (output_pipe[1] >= 0) {
            close(output_pipe[1]);
        }

        fault_result r;
        int wstatus = 0;
        const auto deadline = std::chrono::steady_clock::now() + run_deadline;
        while (waitpid(pid, &wstatus, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the run hangs";
                kill(-pid, SIGKILL);
                waitpid(pid, &wstatus, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        stop_feeder();
        // A small map and its messages fit in the pipes: all is there by now.
        r.out = t.nonblocking_stdout ? drain(stdout_reader) : read_file(standard_output());
        r.piped = drain(output_pipe[0]);
        r.err = read_file(capture / "err");
        return r;
    }

    // What a non-blocking reading end holds, then closes it.
    static std::string drain(int fd)
    {
        std::string got;
        if (fd < 0) {
            return got;
        }
        char buffer[4096];
        for (ssize_t n = 0; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
        return got;
    }

    std::vector<std::string> path_filter(const fault_case &t, const std::string &in_path) const
    {
        switch (t.on) {
        case watched::map_input:
            return {"-P", in_path};
        case watched::standard_output:
            return {"-P", standard_output()};
        case watched::any:
            break;
        }
        return {};
    }

    // How many calls of `t.calls` an unfaulted run makes on what `t` watches.
    int count_calls(const std::string &strace, const fault_case &t, const std::string &input)
    {
        const auto [in_path, out_path] = prepare(t, input);
        const fs::path log = dir / "calls.log"; // outside capture, which prepare empties
        std::vector<std::string> trace_args = {"-o", log.string(), "-e", std::string("trace=") + t.calls};
        const std::vector<std::string> filter = path_filter(t, in_path);
        trace_args.insert(trace_args.end(), filter.begin(), filter.end());
        const fault_result dry = run_traced(strace, t, trace_args, in_path, out_path);
        EXPECT_EQ(dry.status, 0) << "the run without a fault fails: " << dry.err;
        std::ifstream lines(log);
        const std::regex call("^[0-9]+ +[a-z0-9_]+\\(");
        int count = 0;
        for (std::string line; std::getline(lines, line);) {
            count += std::regex_search(line, call) ? 1 : 0;
        }
        fs::remove(log);
        return count;
    }
};

// One row for each kind of fault the tool must survive: a check that decides
// between truncating and replacing fails; standard output fails before or
// after the map is committed; an interrupted call on the map's files.
TEST_F(Fault, SingleFailedCallsLoseNoDataAndNoMessage)
{
    const std::string strace = usable_strace();
    if (strace.empty()) {
        GTEST_SKIP() << "strace is not installed or cannot trace here";
    }
    const fault_case cases[] = {
        // The looks that find the input and the output, and decide whether
        // one is the other: any that fails refuses the run.
        {"in place, the look at the map's name as the input fails", map_in::in_place, map_out::in_place,
         "%stat,%fstat", watched::map_input, "EIO", 1, false, outcome::input_refused},
        {"in place, the look at the map's name as the output fails", map_in::in_place, map_out::in_place,
         "%stat,%fstat", watched::map_input, "EIO", 3, false, outcome::refused},
        {"in place, the look at the opened input fails", map_in::in_place, map_out::in_place, "%stat,%fstat",
         watched::map_input, "ENOMEM", 2, false, outcome::input_refused},
        {"the banner cannot be written", map_in::file, map_out::file, "write", watched::standard_output,
         "EIO", 1, false, outcome::stdout_failed},
        {"the settings cannot be written, piped input", map_in::pipe, map_out::file, "write",
         watched::standard_output, "ENOSPC", 2, false, outcome::stdout_failed},
        {"a non-blocking standard output is full, piped output", map_in::file, map_out::pipe, "write",
         watched::standard_output, "EAGAIN", 1, true, outcome::done},
        {"in place, \"All done!\" cannot be written after the rename", map_in::in_place, map_out::in_place,
         "write", watched::standard_output, "EIO", 0, false, outcome::done_but_stdout},
        {"in place, the temporary's sync is interrupted", map_in::in_place, map_out::in_place,
         "fsync,fdatasync", watched::any, "EINTR", 1, false, outcome::done},
        {"a read of a piped input is interrupted", map_in::pipe, map_out::file, "read,readv,splice",
         watched::map_input, "EINTR", 1, false, outcome::done},
        {"a read of a piped input is interrupted, piped output", map_in::pipe, map_out::pipe,
         "read,readv,splice", watched::map_input, "EINTR", 1, false, outcome::done},
    };
    const std::string banner = banner_of(run({}).out);
    const std::string input = numbered_map(map_width, map_height);
    const std::string result = shifted(input, map_width, map_height, shift_x, shift_y);
    for (const fault_case &t : cases) {
        SCOPED_TRACE(t.why);
        const int when = t.when != 0 ? t.when : count_calls(strace, t, input);
        ASSERT_GT(when, 0) << "no call to fail";
        const auto [in_path, out_path] = prepare(t, input);
        const std::vector<std::string> names = entries();
        std::vector<std::string> trace_args = {
            "-o", "/dev/null",
            "-e", std::string("trace=") + t.calls,
            "-e", std::string("inject=") + t.calls + ":error=" + t.error + ":when=" + std::to_string(when)};
        const std::vector<std::string> filter = path_filter(t, in_path);
        trace_args.insert(trace_args.end(), filter.begin(), filter.end());

        const fault_result r = run_traced(strace, t, trace_args, in_path, out_path);
        const std::string every_line =
            banner + settings(in_path, out_path, map_width, map_height, shift_x, shift_y) + "All done!\n";
        const bool map_written = t.expected == outcome::done || t.expected == outcome::done_but_stdout;
        switch (t.expected) {
        case outcome::done:
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, every_line);
            break;
        case outcome::refused:
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Error! Failed to open " + out_path + " for writing.\n");
            EXPECT_EQ(r.out, banner) << "nothing after the banner";
            break;
        case outcome::input_refused:
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Error! Failed to open " + in_path + " for reading.\n");
            EXPECT_EQ(r.out, banner) << "nothing after the banner";
            break;
        case outcome::stdout_failed:
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Error! Failed to write the standard output.\n");
            EXPECT_EQ(r.out.find("All done!"), std::string::npos) << r.out;
            break;
        case outcome::done_but_stdout:
            EXPECT_EQ(r.status, 0) << "the map is replaced: a retry would shift it twice";
            EXPECT_EQ(r.err.rfind("Error! ", 0), 0U) << r.err;
            EXPECT_EQ(r.out.find("All done!"), std::string::npos) << r.out;
            break;
        }
        switch (t.output) {
        case map_out::in_place:
            EXPECT_TRUE(read_file(out_path) == (map_written ? result : input)) << "the map is damaged";
            break;
        case map_out::file:
            EXPECT_TRUE(read_file(out_path) == (map_written ? result : "")) << "the output is wrong";
            break;
        case map_out::pipe:
            EXPECT_TRUE(r.piped == (map_written ? result : "")) << "the piped output is wrong";
            break;
        }
        if (t.input == map_in::file) {
            EXPECT_TRUE(read_file(in_path) == input) << "the input changed";
        }
        EXPECT_EQ(entries(), names) << "no temporary left behind";
    }
}

// A failed run in place that cannot remove its named temporary says where it
// is, so that nobody has to search for it. The named temporary is the way
// taken where the file system has no unnamed one: the test refuses that
// open, then the rename, then the removal.
TEST_F(Fault, ATemporaryLeftBehindIsNamed)
{
    const std::string strace = usable_strace();
    if (strace.empty()) {
        GTEST_SKIP() << "strace is not installed or cannot trace here";
    }
    const fault_case t = {"in place", map_in::in_place, map_out::in_place, "openat", watched::any, "", 0,
                          false,      outcome::done};
    const std::string input = numbered_map(map_width, map_height);

    // Which open asks for the unnamed temporary, in a run without faults.
    auto [in_path, out_path] = prepare(t, input);
    const fs::path log = dir / "calls.log";
    ASSERT_EQ(run_traced(strace, t, {"-o", log.string(), "-e", "trace=openat"}, in_path, out_path).status, 0);
    std::ifstream lines(log);
    int unnamed = 0;
    int calls = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("openat(") != std::string::npos) {
            ++calls;
            unnamed = line.find("O_TMPFILE") != std::string::npos && unnamed == 0 ? calls : unnamed;
        }
    }
    fs::remove(log);
    ASSERT_GT(unnamed, 0) << "no unnamed temporary is asked for here";

    std::tie(in_path, out_path) = prepare(t, input);
    const fault_result r =
        run_traced(strace, t,
                   {"-o", "/dev/null", "-e", "trace=openat,renameat,renameat2,unlinkat", "-e",
                    "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed), "-e",
                    "inject=renameat,renameat2:error=EIO", "-e", "inject=unlinkat:error=EIO"},
                   in_path, out_path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(in_path), input) << "the map is damaged";
    std::vector<std::string> left;
    for (const std::string &name : entries()) {
        if (name != "map") {
            left.push_back(name);
        }
    }
    ASSERT_EQ(left.size(), 1U) << "one temporary is left";
    EXPECT_EQ(r.err, "Error! Failed to write " + out_path + ".\nError! The temporary file " +
                         (dir / left[0]).string() + " beside " + out_path + " could not be removed.\n");
}

} // namespace
