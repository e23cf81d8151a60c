// The ground floor of every room.
#include "map_io.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

void io_start()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // Open the wrong way round, so that using the stream still fails.
            const int wrong_way = fd == STDIN_FILENO ? O_WRONLY : O_RDONLY;
            if (open("/dev/null", wrong_way) != fd) {
                // No stand-in: the run goes on as it would have.
            }
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

namespace {

// Where a file's bytes live: its own inode, or for a loop device the file
// behind it.
struct bytes_home {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
};

bool find_home(int fd, bytes_home &home)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return false;
    }
    home = {st.st_dev, st.st_ino};
    loop_info64 loop{};
    if (S_ISBLK(st.st_mode) && ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
        home = {loop.lo_device, loop.lo_inode};
    }
    return true;
}

} // namespace

bool io_same_bytes(int a, int b)
{
    bytes_home home_a;
    bytes_home home_b;
    // One that cannot be looked at might be the other.
    return !find_home(a, home_a) || !find_home(b, home_b) ||
           (home_a.dev == home_b.dev && home_a.ino == home_b.ino);
}
