// A child process for work that must not take the run down with it.
#include "io/map_apart.h"

#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reports are read this much at a time.
constexpr std::size_t report_chunk = 4096;
constexpr int child_failed = 127;
// How often a reader with nothing to read looks whether the child is gone.
constexpr int child_poll_ms = 100;

[[noreturn]] void run_child(io_apart_work work, void *state, int report_fd, pid_t parent)
{
    // The caller's cleanups are the caller's: a signal ends the child as
    // it would any process, and the caller's death ends it.
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        std::signal(signal, SIG_DFL);
    }
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(child_failed);
    }
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDERR_FILENO) < 0) {
        _exit(child_failed);
    }
    // _exit: nothing of the caller's (its streams, its exit handlers) runs
    // in the child.
    _exit(work(state, report_fd));
}

// The reports, read until they end, or until the child is gone and nothing
// is left to read: the caller's own end of the pipe is closed, but a close
// that failed must not keep the run waiting for ever. Returns whether the
// child was seen to exit, its status in *status.
bool read_reports(int fd, pid_t child, io_apart_heard heard, void *listener, int *status)
{
    std::array<char, report_chunk> chunk{};
    bool exited = false;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, exited ? 0 : child_poll_ms);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled > 0) {
            const ssize_t got = read(fd, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return exited;
            }
            heard(listener, chunk.data(), static_cast<std::size_t>(got));
            continue;
        }
        if (exited || polled < 0) {
            return exited;
        }
        exited = waitpid(child, status, WNOHANG) == child;
    }
}

} // namespace

int io_apart(io_apart_work work, void *state, io_apart_heard heard, void *listener)
{
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        run_child(work, state, ends[1], parent);
    }
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        return -1;
    }
    int status = 0;
    bool exited = read_reports(ends[0], child, heard, listener, &status);
    close(ends[0]);
    if (!exited) {
        pid_t waited = 0;
        do {
            waited = waitpid(child, &status, 0);
        } while (waited < 0 && errno == EINTR);
        exited = waited == child;
    }
    return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
