// The ground floor of every room.
#include "map_io.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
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
