// The ground floor of every room.
#include "map_io.h"

#include <csignal>

void io_start()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}
