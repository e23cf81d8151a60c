// Piped maps in a control group with a memory limit, end to end: held in a
// temporary on the disk they shift, held in memory they are refused.
#include "test_runs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace map_shift_test;

// The memory control group that this process belongs to, as a directory,
// with the name of its limit file; an empty directory where there is none.
struct memory_group {
    fs::path dir;
    std::string limit_file;
};

memory_group own_memory_group()
{
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    memory_group v2;
    while (std::getline(cgroups, line)) {
        // "ID:CONTROLLERS:PATH"; v2 has the ID 0 and no controllers.
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            return {fs::path("/sys/fs/cgroup/memory" + path), "memory.limit_in_bytes"};
        }
        for (const char *root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            if (controllers.empty() && fs::exists(fs::path(root + path) / "memory.max")) {
                v2 = {fs::path(root + path), "memory.max"};
            }
        }
    }
    return v2;
}

// A new control group below this process's own, limited to `limit` bytes;
// an empty path, and why, where none can be made.
fs::path make_limited_group(std::uint64_t limit, std::string &why)
{
    const memory_group parent = own_memory_group();
    if (parent.dir.empty()) {
        why = "no memory control group found for this process";
        return {};
    }
    fs::path group = parent.dir / ("map_shift_test-" + std::to_string(getpid()));
    if (mkdir(group.c_str(), S_IRWXU) != 0) {
        why = "cannot create the control group " + group.string() + ": " + std::strerror(errno);
        return {};
    }
    std::ofstream(group / parent.limit_file) << limit << "\n";
    if (read_file(group / parent.limit_file) != std::to_string(limit) + "\n") {
        rmdir(group.c_str());
        why = "cannot set a memory limit on " + group.string();
        return {};
    }
    return group;
}

// A process that joins `group` first, from the shell that runs the tool;
// it exits with joined_not when it cannot.
constexpr int joined_not = 99;
std::string join_command(const fs::path &group)
{
    return "echo $$ > '" + (group / "cgroup.procs").string() + "' || exit " + std::to_string(joined_not) +
           ";";
}

// A piped map into a pipe in a memory-limited group, run twice: held in a
// temporary in $TMPDIR on the disk, which must shift it, and with $TMPDIR
// on tmpfs, which counts as memory and must refuse it up front.
class HeldInAGroup : public FailedRun {
  protected:
    struct held_runs {
        run_result on_disk, in_memory;
        bool disk_right = false;
        std::string memory_out;
        bool shm = false;
    };

    held_runs run_both_ways(const map_run &t, const std::string &input, const fs::path &group)
    {
        kind = input_kind::pipe;
        out_kind = output_kind::pipe;
        held_runs r;
        fs::create_directory(file("tmp"));
        put_input(input);
        r.on_disk = run_after("export TMPDIR='" + file("tmp").string() + "';" + join_command(group),
                              args_for(t, file("in"), file("out")));
        r.disk_right = output() == shifted(input, t.width, t.height, t.sx, t.sy);
        r.shm = fs::is_directory("/dev/shm");
        if (r.shm) {
            put_input(input);
            r.in_memory = run_after("export TMPDIR=/dev/shm;" + join_command(group),
                                    args_for(t, file("in"), file("out")));
            r.memory_out = output();
        }
        return r;
    }

    void expect_both_ways(const held_runs &r, const map_run &t)
    {
        EXPECT_EQ(r.on_disk.status, 0) << r.on_disk.err;
        EXPECT_TRUE(r.disk_right);
        EXPECT_TRUE(fs::is_empty(file("tmp"))) << "the temporary outlived the run";
        if (r.shm) {
            expect_failed(r.in_memory, std::string("Error! Not enough memory!\n") + load_failed, t,
                          file("in"), file("out"));
            EXPECT_EQ(r.memory_out, "");
        }
    }
};

// A piped map three times the memory limit of the run's control group
// shifts into a file, which takes each block as it comes, and into a pipe,
// through a temporary in $TMPDIR; a $TMPDIR in memory is memory, and is
// refused up front. The runs go into a child group of the test's own.
TEST_F(HeldInAGroup, PipedMapBeyondTheMemoryLimitShifts)
{
    constexpr std::uint64_t limit = std::uint64_t{32} << 20;
    std::string why;
    const fs::path group = make_limited_group(limit, why);
    if (group.empty()) {
        GTEST_SKIP() << why;
    }
    kind = input_kind::pipe;
    const map_run big = {"three times the limit", 4096, 12288, 5, -7};
    const std::string input = random_map(big.width, big.height);
    put_input(input);
    const run_result into_file = run_after(join_command(group), args_for(big, file("in"), file("out")));
    const bool file_right = output() == shifted(input, big.width, big.height, big.sx, big.sy);
    const held_runs held = run_both_ways(big, input, group);

    // The runs have ended: the group is empty and can go.
    EXPECT_EQ(rmdir(group.c_str()), 0) << "cannot remove " << group << ": " << std::strerror(errno);
    if (into_file.status == joined_not) {
        GTEST_SKIP() << "cannot move a process into " << group;
    }
    EXPECT_EQ(into_file.status, 0) << into_file.err;
    EXPECT_TRUE(file_right);
    expect_both_ways(held, big);
}

// A neighbour in the group already holds most of its limit: a piped map
// bound for a pipe shifts through a temporary in $TMPDIR, and where that is
// memory (tmpfs) it is refused up front, not left to the kernel's OOM
// killer. Either way the neighbour lives on.
TEST_F(HeldInAGroup, PipedMapBesideANeighbourInTheGroupShifts)
{
    constexpr std::uint64_t limit = std::uint64_t{160} << 20;
    constexpr std::size_t neighbour_bytes = std::size_t{112} << 20;
    std::string why;
    const fs::path group = make_limited_group(limit, why);
    if (group.empty()) {
        GTEST_SKIP() << why;
    }
    int ready[2] = {-1, -1};
    ASSERT_EQ(pipe(ready), 0);
    const pid_t neighbour = fork();
    ASSERT_GE(neighbour, 0);
    if (neighbour == 0) {
        // Joined first, so that the pages it touches are charged to the group.
        std::ofstream(group / "cgroup.procs") << getpid() << "\n";
        void *held =
            mmap(nullptr, neighbour_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (held == MAP_FAILED) {
            _exit(1);
        }
        std::memset(held, 1, neighbour_bytes);
        const char byte = 'y';
        if (write(ready[1], &byte, 1) != 1) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    const bool holding = read(ready[0], &byte, 1) == 1;
    close(ready[0]);

    const map_run t = {"beside a neighbour", 4096, 8192, 1365, -2730};
    const held_runs held = run_both_ways(t, random_map(t.width, t.height), group);

    const bool neighbour_alive = waitpid(neighbour, nullptr, WNOHANG) == 0;
    kill(neighbour, SIGKILL);
    waitpid(neighbour, nullptr, 0);
    EXPECT_EQ(rmdir(group.c_str()), 0) << "cannot remove " << group << ": " << std::strerror(errno);
    if (held.on_disk.status == joined_not) {
        GTEST_SKIP() << "cannot move a process into " << group;
    }
    ASSERT_TRUE(holding) << "the neighbour could not take its memory";
    EXPECT_TRUE(neighbour_alive) << "the neighbour was killed";
    expect_both_ways(held, t);
}

} // namespace
