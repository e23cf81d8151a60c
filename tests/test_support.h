// What the tests share: whole files in and out, pseudo-random maps, the
// closed form of the shift, the shape of the grid, a scratch folder, and
// runs of the built map_shift with what they print, their status and the
// files they leave.
#ifndef MAP_SHIFT_TESTS_TEST_SUPPORT_H
#define MAP_SHIFT_TESTS_TEST_SUPPORT_H

#include "map_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace map_shift_test {

namespace fs = std::filesystem;

inline std::string read_file(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path &path, const std::string &bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string random_bytes(std::size_t count, std::uint32_t seed = 1)
{
    std::mt19937 rng(seed);
    std::string bytes(count, '\0');
    for (char &b : bytes) {
        b = static_cast<char>(rng());
    }
    return bytes;
}

// A pseudo-random map of W x H cells, the same on every run.
inline std::string random_map(int width, int height)
{
    return random_bytes(2 * static_cast<std::size_t>(width) * height,
                        static_cast<std::uint32_t>(width * height));
}

// The shape and shift the engine works on.
inline void set_shape(std::int32_t width, std::int32_t height, std::int32_t sx, std::int32_t sy)
{
    max_x = width - 1;
    max_y = height - 1;
    shift_x = sx;
    shift_y = sy;
}

// The closed form: output cell (x, y) takes input cell ((x + sx) mod W,
// (y + sy) mod H), as an index.
inline std::int64_t closed_form_index(std::int64_t width, std::int64_t height, std::int64_t sx,
                                      std::int64_t sy, std::int64_t x, std::int64_t y)
{
    const std::int64_t col = ((x + sx) % width + width) % width;
    const std::int64_t row = ((y + sy) % height + height) % height;
    return col + row * width;
}

// A fresh folder for each test, removed after it.
class ScratchDir : public testing::Test {
  protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "map_shift_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }

    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
};

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Big-endian bytes of the given cells.
inline std::string cells(const std::vector<std::uint16_t> &values)
{
    std::string bytes;
    for (std::uint16_t v : values) {
        bytes += static_cast<char>(v >> 8);
        bytes += static_cast<char>(v & 0xFF);
    }
    return bytes;
}

// A map of W x H distinct cells.
inline std::string numbered_map(int width, int height)
{
    std::vector<std::uint16_t> values;
    values.reserve(static_cast<std::size_t>(width) * height);
    for (int i = 0; i < width * height; ++i) {
        values.push_back(static_cast<std::uint16_t>(0x0100 * i + 0x0A));
    }
    return cells(values);
}

// What the shift must produce, from the closed form on the file's bytes:
// output row y is input row (y + sy) mod H, rotated left by sx mod W cells.
inline std::string shifted(const std::string &bytes, int width, int height, int sx, int sy)
{
    const auto row = 2 * static_cast<std::size_t>(width);
    const auto split = 2 * static_cast<std::size_t>((sx % width + width) % width);
    std::string result;
    result.reserve(row * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const std::size_t from = static_cast<std::size_t>(((y + sy) % height + height) % height) * row;
        result.append(bytes, from + split, row - split).append(bytes, from, split);
    }
    return result;
}

const std::string banner_first_line = "Vorlan Map Shifter\n";
constexpr int banner_lines = 18;

// The banner as printed: 18 lines, the given ones empty, the paragraphs
// neither empty nor wider than 72 characters.
inline void expect_banner(const std::string &text)
{
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; number <= banner_lines; ++number) {
        ASSERT_TRUE(std::getline(lines, line)) << "banner ends at line " << number;
        if (number == 1) {
            EXPECT_EQ(line + "\n", banner_first_line);
        }
        else if (number == 2 || number == 4 || number == 9 || number == 14 || number == 18) {
            EXPECT_EQ(line, "") << "banner line " << number;
        }
        else {
            EXPECT_FALSE(line.empty()) << "banner line " << number;
            EXPECT_LE(line.size(), 72U) << "banner line " << number;
        }
    }
}

// The banner's bytes, taken from a run that prints nothing else.
inline std::string banner_of(const std::string &out)
{
    std::size_t end = 0;
    for (int i = 0; i < banner_lines && end != std::string::npos; ++i) {
        end = out.find('\n', end) + 1;
    }
    return out.substr(0, end);
}

inline std::string settings(const std::string &in, const std::string &out, int width, int height, int sx,
                            int sy)
{
    std::ostringstream s;
    s << "Input Map:   " << in << "\n"
      << "Output Map:  " << out << "\n"
      << "Map X:       " << width << "\n"
      << "Map Y:       " << height << "\n"
      << "Moving in X: " << sx << "\n"
      << "Moving in Y: " << sy << "\n"
      << "Working...\n";
    return s.str();
}

// The path to `name` in a directory of PATH, or "".
inline std::string find_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::string d;
    while (std::getline(dirs, d, ':')) {
        const fs::path candidate = fs::path(d.empty() ? "." : d) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return "";
}

enum class input_kind { file, pipe };
enum class output_kind { file, pipe };

// Where a run reads from and writes to.
struct route {
    input_kind in;
    output_kind out;
};

inline std::string route_name(const route &r)
{
    return std::string(r.in == input_kind::file ? "File" : "Pipe") + "To" +
           (r.out == output_kind::file ? "File" : "Pipe");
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

} // namespace map_shift_test

#endif
