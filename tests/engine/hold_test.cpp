// The holding place of a piped map bound for a pipe: which place each kind
// of $TMPDIR and each limit leads to, and the free memory as read from fed
// /proc and control group files.
#include "engine/map_hold.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using map_shift_test::find_program;
using map_shift_test::read_file;
using map_shift_test::ScratchDir;
using map_shift_test::write_file;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

std::string bytes_text(std::uint64_t bytes)
{
    return std::to_string(bytes) + "\n";
}

// Files below the fed root, by path, and the free memory they make.
struct free_case {
    const char *why;
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t want;
};

// The kernel's "no limit" in cgroup v1.
const std::string v1_unlimited = "9223372036854771712\n";
const std::string meminfo_8g = "MemTotal: 16777216 kB\nMemFree: 1048576 kB\nMemAvailable: 8388608 kB\n";
const std::string v2 = "sys/fs/cgroup";
const std::string v1 = "sys/fs/cgroup/memory";

using FreeMemory = ScratchDir;

TEST_F(FreeMemory, LeastOverTheGroupsAndTheMachine)
{
    const free_case cases[] = {
        {"no group sets a limit: MemAvailable", {{"proc/self/cgroup", "0::/job\n"}}, 8192 * mib},
        {"no MemAvailable (before Linux 3.14): MemFree",
         {{"proc/meminfo", "MemTotal: 16777216 kB\nMemFree: 1048576 kB\n"}, {"proc/self/cgroup", "0::/\n"}},
         1024 * mib},
        {"v2: the limit less use, inactive page cache free",
         {{"proc/self/cgroup", "0::/job\n"},
          {v2 + "/job/memory.max", bytes_text(256 * mib)},
          {v2 + "/job/memory.current", bytes_text(200 * mib)},
          {v2 + "/job/memory.stat", "anon 157286400\nactive_file 0\ninactive_file 52428800\n"}},
         106 * mib},
        {"v2: memory.high below memory.max",
         {{"proc/self/cgroup", "0::/job\n"},
          {v2 + "/job/memory.max", bytes_text(512 * mib)},
          {v2 + "/job/memory.high", bytes_text(128 * mib)},
          {v2 + "/job/memory.current", bytes_text(100 * mib)}},
         28 * mib},
        {"v2: an ancestor's limit, the group's own max",
         {{"proc/self/cgroup", "0::/a/b\n"},
          {v2 + "/a/memory.max", bytes_text(64 * mib)},
          {v2 + "/a/memory.current", bytes_text(60 * mib)},
          {v2 + "/a/b/memory.max", "max\n"},
          {v2 + "/a/b/memory.high", "max\n"},
          {v2 + "/a/b/memory.current", bytes_text(10 * mib)}},
         4 * mib},
        {"v2 on a hybrid system, below cgroup/unified",
         {{"proc/self/cgroup", "1:name=systemd:/\n0::/job\n"},
          {v2 + "/unified/job/memory.max", bytes_text(300 * mib)},
          {v2 + "/unified/job/memory.current", bytes_text(100 * mib)}},
         200 * mib},
        {"v2: use over the limit leaves nothing",
         {{"proc/self/cgroup", "0::/job\n"},
          {v2 + "/job/memory.max", bytes_text(100 * mib)},
          {v2 + "/job/memory.current", bytes_text(120 * mib)}},
         0},
        {"v1: the limit less usage, total_inactive_file free",
         {{"proc/self/cgroup", "5:cpu,cpuacct:/\n4:memory:/job\n0::/\n"},
          {v1 + "/job/memory.limit_in_bytes", bytes_text(300 * mib)},
          {v1 + "/job/memory.usage_in_bytes", bytes_text(100 * mib)},
          {v1 + "/job/memory.stat", "cache 41943040\ninactive_file 1048576\ntotal_inactive_file 41943040\n"}},
         240 * mib},
        {"v1: an ancestor's limit, the group and the root unlimited",
         {{"proc/self/cgroup", "4:blkio,memory:/a/b\n"},
          {v1 + "/memory.limit_in_bytes", v1_unlimited},
          {v1 + "/memory.usage_in_bytes", bytes_text(4096 * mib)},
          {v1 + "/a/memory.limit_in_bytes", bytes_text(128 * mib)},
          {v1 + "/a/memory.usage_in_bytes", bytes_text(100 * mib)},
          {v1 + "/a/b/memory.limit_in_bytes", v1_unlimited},
          {v1 + "/a/b/memory.usage_in_bytes", bytes_text(90 * mib)}},
         28 * mib},
        {"v1: a controller whose name only contains memory",
         {{"proc/self/cgroup", "4:memory_x:/job\n"}, {v1 + "/job/memory.limit_in_bytes", bytes_text(mib)}},
         8192 * mib},
        {"MemAvailable below what the group leaves",
         {{"proc/meminfo", "MemAvailable: 307200 kB\n"},
          {"proc/self/cgroup", "0::/job\n"},
          {v2 + "/job/memory.max", bytes_text(1024 * mib)},
          {v2 + "/job/memory.current", "0\n"}},
         300 * mib},
    };
    for (const free_case &c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path root = dir / "root";
        fs::remove_all(root);
        fs::create_directories(root / "proc/self");
        write_file(root / "proc/meminfo", meminfo_8g);
        for (const auto &[path, text] : c.files) {
            fs::create_directories((root / path).parent_path());
            write_file(root / path, text);
        }
        EXPECT_EQ(free_memory(root.c_str()), c.want);
    }
}

// Where hold_open put a map, as a child reports it in its exit status.
enum held_in { held_on_disk, held_in_memory, held_in_memory_file, held_nowhere, place_not_made = 77 };

const char *place_name(int place)
{
    switch (place) {
    case held_on_disk:
        return "a file on a disk";
    case held_in_memory:
        return "memory";
    case held_in_memory_file:
        return "a file on tmpfs";
    case held_nowhere:
        return "nowhere (Not enough memory)";
    default:
        return "unknown";
    }
}

// What $TMPDIR is for a case: the child mounts all but the first two in a
// mount namespace of its own, so they need root. ext2 reserves nothing
// (fallocate gives EOPNOTSUPP).
enum class tmpdir_kind { disk, missing, tmpfs, full_disk, read_only, ext2, full_ext2 };

bool on_loop_device(tmpdir_kind kind)
{
    return kind == tmpdir_kind::full_disk || kind == tmpdir_kind::ext2 || kind == tmpdir_kind::full_ext2;
}

struct place_case {
    const char *why;
    tmpdir_kind tmpdir;
    bool memory_free;   // whether the map fits the memory said to be free
    bool address_limit; // an RLIMIT_AS that leaves less than the map
    bool file_limit;    // an RLIMIT_FSIZE below the map
    int want;
};

class HoldPlace : public ScratchDir {
  protected:
    static constexpr std::uint64_t map_bytes = 64 * mib;

    // Sets up `tmpdir` as $TMPDIR; false where it cannot be made here.
    bool make_tmpdir(tmpdir_kind kind, const fs::path &tmpdir) const
    {
        if (kind == tmpdir_kind::missing) {
            return true;
        }
        fs::create_directory(tmpdir);
        if (kind == tmpdir_kind::disk) {
            return true;
        }
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return false;
        }
        switch (kind) {
        case tmpdir_kind::tmpfs:
            return mount("tmpfs", tmpdir.c_str(), "tmpfs", 0, "size=128m") == 0;
        case tmpdir_kind::read_only:
            return mount(tmpdir.c_str(), tmpdir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                   mount(nullptr, tmpdir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        default: {
            // 4 MiB, far less than the map, or room for it and more.
            const std::string image = (dir / "disk.img").string();
            const char *size = kind == tmpdir_kind::ext2 ? "96M" : "4M";
            const char *type = kind == tmpdir_kind::full_disk ? "ext4" : "ext2";
            const std::string make = std::string("PATH=\"$PATH:/usr/sbin:/sbin\"; truncate -s ") + size +
                                     " '" + image + "' && mkfs." + type + " -q '" + image +
                                     "' && mount -o loop '" + image + "' '" + tmpdir.string() + "'";
            return std::system(make.c_str()) == 0;
        }
        }
    }

    // Runs hold_open in a child, as a case sets it up, and reports where the
    // map went.
    int held_place(const place_case &c) const
    {
        const fs::path tmpdir = dir / "tmp";
        const pid_t pid = fork();
        if (pid == 0) {
            if (!make_tmpdir(c.tmpdir, tmpdir)) {
                _exit(place_not_made);
            }
            setenv("TMPDIR", tmpdir.c_str(), 1);
            if (c.address_limit) {
                // Half the map beyond what is mapped already, so that the
                // child's own small allocations still succeed.
                std::ifstream status("/proc/self/status");
                std::string word;
                std::uint64_t mapped_kib = 0;
                while (status >> word && word != "VmSize:") {
                }
                status >> mapped_kib;
                const rlimit as = {mapped_kib * 1024 + map_bytes / 2, RLIM_INFINITY};
                setrlimit(RLIMIT_AS, &as);
            }
            if (c.file_limit) {
                signal(SIGXFSZ, SIG_IGN);
                const rlimit fsize = {map_bytes / 2, RLIM_INFINITY};
                setrlimit(RLIMIT_FSIZE, &fsize);
            }
            hold_place place;
            int where = held_nowhere;
            if (hold_open(map_bytes, c.memory_free ? map_bytes : 1, &place) == map_done) {
                struct statfs fs {};
                const bool on_tmpfs =
                    place.fd >= 0 && fstatfs(place.fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
                where = place.memory != nullptr ? held_in_memory
                        : on_tmpfs              ? held_in_memory_file
                                                : held_on_disk;
            }
            hold_close(&place);
            _exit(where);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// A disk comes first whatever memory is free; memory only where $TMPDIR
// cannot be used, and only what is free; a tmpfs $TMPDIR is memory, and
// takes the map where a limit refuses the mapping.
TEST_F(HoldPlace, DiskFirstThenWhatMemoryIsFree)
{
    const place_case cases[] = {
        {"a disk, memory free", tmpdir_kind::disk, true, false, false, held_on_disk},
        {"a disk, no memory free", tmpdir_kind::disk, false, false, false, held_on_disk},
        {"a disk, an address-space limit below the map", tmpdir_kind::disk, true, true, false, held_on_disk},
        {"a file size limit below the map", tmpdir_kind::disk, true, false, true, held_in_memory},
        {"missing, memory free", tmpdir_kind::missing, true, false, false, held_in_memory},
        {"missing, no memory free", tmpdir_kind::missing, false, false, false, held_nowhere},
        {"missing, an address-space limit below the map", tmpdir_kind::missing, true, true, false,
         held_nowhere},
        {"tmpfs, memory free", tmpdir_kind::tmpfs, true, false, false, held_in_memory},
        {"tmpfs, no memory free", tmpdir_kind::tmpfs, false, false, false, held_nowhere},
        {"tmpfs, an address-space limit below the map", tmpdir_kind::tmpfs, true, true, false,
         held_in_memory_file},
        {"a full disk, memory free", tmpdir_kind::full_disk, true, false, false, held_in_memory},
        {"a full disk, no memory free", tmpdir_kind::full_disk, false, false, false, held_nowhere},
        {"read-only, memory free", tmpdir_kind::read_only, true, false, false, held_in_memory},
        {"no reservations, room on the disk", tmpdir_kind::ext2, false, false, false, held_on_disk},
        {"no reservations, a file size limit below the map", tmpdir_kind::ext2, true, false, true,
         held_in_memory},
        {"no reservations, a full disk, memory free", tmpdir_kind::full_ext2, true, false, false,
         held_in_memory},
        {"no reservations, a full disk, no memory free", tmpdir_kind::full_ext2, false, false, false,
         held_nowhere},
    };
    const bool can_mount = geteuid() == 0;
    const bool can_mkfs = !find_program("mkfs.ext4").empty() || fs::exists("/usr/sbin/mkfs.ext4") ||
                          fs::exists("/sbin/mkfs.ext4");
    std::vector<std::string> skipped;
    for (const place_case &c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove_all(dir / "tmp");
        const bool mounted = c.tmpdir != tmpdir_kind::disk && c.tmpdir != tmpdir_kind::missing;
        if (mounted && (!can_mount || (on_loop_device(c.tmpdir) && !can_mkfs))) {
            skipped.emplace_back(c.why);
            continue;
        }
        const int got = held_place(c);
        if (got == place_not_made) {
            skipped.emplace_back(c.why);
            continue;
        }
        EXPECT_EQ(got, c.want) << "held in " << place_name(got) << ", not in " << place_name(c.want);
    }
    if (!skipped.empty()) {
        std::string list;
        for (const std::string &s : skipped) {
            list += (list.empty() ? "" : "; ") + s;
        }
        GTEST_SKIP() << "$TMPDIR cannot be mounted here (root and mount namespaces needed): " << list;
    }
}

} // namespace

// What a child found of a holding file on a FUSE $TMPDIR, as bits of its
// exit status.
enum fuse_finding {
    fuse_not_mounted = 77,
    fuse_not_a_named_file = 1,
    fuse_read_back_wrong = 2,
    fuse_left_after_close = 4,
    fuse_left_after_signal = 8,
    fuse_handler_lost = 16,
};

// The handler that was there before, which the holding place passes a
// signal on to: the run's own clean-up.
extern "C" void earlier_handler(int /*sig*/)
{
    _exit(42);
}

// On FUSE the map is held in memory where it fits; else in a file that
// keeps its name until it is given back, read back through a descriptor
// opened anew (fusefat hands back stale bytes of a partly written last page
// through the one that wrote them), and removed by a termination signal
// before the handler that was there runs. A vfat image through fusefat, the
// file system that shows both faults.
TEST_F(HoldPlace, OnFuseMemoryFirstThenAFileThatKeepsItsName)
{
    if (geteuid() != 0 || find_program("fusefat").empty() || access("/dev/fuse", R_OK | W_OK) != 0 ||
        (find_program("mkfs.vfat").empty() && !fs::exists("/usr/sbin/mkfs.vfat") &&
         !fs::exists("/sbin/mkfs.vfat"))) {
        GTEST_SKIP() << "fusefat cannot be mounted here (root, /dev/fuse, fusefat and dosfstools needed)";
    }
    const fs::path tmpdir = dir / "tmp";
    const fs::path image = dir / "fat.img";
    fs::create_directory(tmpdir);
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string make = "PATH=\"$PATH:/usr/sbin:/sbin\"; truncate -s 16M '" + image.string() +
                                 "' && mkfs.vfat '" + image.string() + "' > /dev/null && fusefat -o rw+ '" +
                                 image.string() + "' '" + tmpdir.string() + "' > /dev/null 2>&1";
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            std::system(make.c_str()) != 0) {
            _exit(fuse_not_mounted);
        }
        setenv("TMPDIR", tmpdir.c_str(), 1);
        int found = 0;
        // Not a whole number of pages, as the fault needs.
        constexpr std::size_t bytes = 9000;
        std::string map(bytes, '\0');
        for (std::size_t i = 0; i < bytes; ++i) {
            map[i] = static_cast<char>(i * 7 + i / 251);
        }
        hold_place in_memory;
        if (hold_open(bytes, bytes, &in_memory) != map_done || in_memory.memory == nullptr) {
            found |= fuse_not_a_named_file;
        }
        hold_close(&in_memory);

        hold_place place;
        std::string back(bytes, '\0');
        if (hold_open(bytes, 1, &place) != map_done || place.fd < 0 || fs::is_empty(tmpdir)) {
            found |= fuse_not_a_named_file;
        }
        else if (pwrite(place.fd, map.data(), bytes, 0) != static_cast<ssize_t>(bytes) ||
                 hold_filled(&place) != map_done ||
                 pread(place.fd, back.data(), bytes, 0) != static_cast<ssize_t>(bytes) || back != map) {
            found |= fuse_read_back_wrong;
        }
        hold_close(&place);
        found |= fs::is_empty(tmpdir) ? 0 : fuse_left_after_close;

        const pid_t stopped = fork();
        if (stopped == 0) {
            signal(SIGTERM, earlier_handler);
            hold_place held;
            if (hold_open(bytes, 1, &held) != map_done ||
                pwrite(held.fd, map.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
                _exit(1);
            }
            raise(SIGTERM);
            _exit(2);
        }
        int status = 0;
        waitpid(stopped, &status, 0);
        found |= WIFEXITED(status) && WEXITSTATUS(status) == 42 ? 0 : fuse_handler_lost;
        found |= fs::is_empty(tmpdir) ? 0 : fuse_left_after_signal;
        // The FUSE daemon ends with its mount.
        if (umount(tmpdir.c_str()) != 0) {
            umount2(tmpdir.c_str(), MNT_DETACH);
        }
        _exit(found);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const int found = WEXITSTATUS(status);
    if (found == fuse_not_mounted) {
        GTEST_SKIP() << "fusefat cannot be mounted here";
    }
    EXPECT_EQ(found & fuse_not_a_named_file, 0) << "not in memory, or not in a named file, as asked";
    EXPECT_EQ(found & fuse_read_back_wrong, 0) << "the held bytes read back wrong";
    EXPECT_EQ(found & fuse_left_after_close, 0) << "a file is left in TMPDIR after hold_close";
    EXPECT_EQ(found & fuse_left_after_signal, 0) << "a file is left in TMPDIR after SIGTERM";
    EXPECT_EQ(found & fuse_handler_lost, 0) << "the handler that was there before did not run";
}
