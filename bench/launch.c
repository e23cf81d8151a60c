/* launch: runs one command and reports its wall time, its own peak RSS and
 * how it ended, as "SECONDS PEAK_RSS_KIB STATUS" on standard output.
 *
 * A small process that forks, so the child's ru_maxrss is the child's own:
 * a child forked from a large interpreter would start with the parent's
 * high-water mark on its books.
 *
 * usage: launch [-i FILE | -p FILE] [-o FILE] [-e FILE] [-a BYTES] [-g DIR] -- PROG [ARG]...
 *   -i FILE   the child's standard input is FILE (default /dev/null)
 *   -p FILE   the child's standard input is a pipe that a second child fills
 *             from FILE with splice; the time runs until both have ended
 *   -o FILE   the child's standard output goes to FILE, created or truncated
 *             (default /dev/null)
 *   -e FILE   the same for standard error
 *   -a BYTES  RLIMIT_AS for the child
 *   -g DIR    the child joins the control group DIR before it runs PROG
 * STATUS is the exit status, or "signal N".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void die(const char *what)
{
    perror(what);
    _exit(127);
}

static void redirect(const char *path, int target, int flags)
{
    int fd = open(path, flags, 0644);
    if (fd < 0) {
        die(path);
    }
    if (fd != target) {
        if (dup2(fd, target) < 0) {
            die("dup2");
        }
        close(fd);
    }
}

static void join_cgroup(const char *dir)
{
    char path[4096];
    char pid[32];
    snprintf(path, sizeof path, "%s/cgroup.procs", dir);
    int fd = open(path, O_WRONLY);
    if (fd < 0) {
        die(path);
    }
    int n = snprintf(pid, sizeof pid, "%d\n", (int)getpid());
    if (write(fd, pid, (size_t)n) != n) {
        die(path);
    }
    close(fd);
}

/* Fills the pipe from the file. splice moves page references rather than
 * copying bytes, so the feeder costs next to nothing and the reader's own
 * speed decides the time; read/write only where splice is not supported. */
static void feed(const char *path, int out)
{
    int in = open(path, O_RDONLY);
    if (in < 0) {
        die(path);
    }
    for (;;) {
        ssize_t n = splice(in, NULL, out, NULL, 1 << 20, SPLICE_F_MOVE | SPLICE_F_MORE);
        if (n == 0) {
            _exit(0);
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EPIPE) {
                _exit(0); /* the reader stopped after the cells it needs */
            }
            if (errno != EINVAL) {
                die("splice");
            }
            break;
        }
    }
    static char buf[1 << 20];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            die("read");
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EPIPE) {
                    _exit(0);
                }
                die("write");
            }
            done += w;
        }
    }
    _exit(0);
}

int main(int argc, char **argv)
{
    const char *in = "/dev/null", *pipe_from = NULL, *out = "/dev/null", *err = "/dev/null";
    const char *cgroup = NULL;
    long long as_limit = -1;
    int opt;
    while ((opt = getopt(argc, argv, "+i:p:o:e:a:g:")) != -1) {
        switch (opt) {
        case 'i': in = optarg; break;
        case 'p': pipe_from = optarg; break;
        case 'o': out = optarg; break;
        case 'e': err = optarg; break;
        case 'a': as_limit = atoll(optarg); break;
        case 'g': cgroup = optarg; break;
        default:
            fprintf(stderr, "usage: launch [-i FILE | -p FILE] [-o FILE] [-e FILE] [-a BYTES] [-g DIR] -- PROG [ARG]...\n");
            return 2;
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "launch: no command\n");
        return 2;
    }
    /* A reader that stops early must not kill the feeder. */
    signal(SIGPIPE, SIG_IGN);

    int fds[2] = {-1, -1};
    if (pipe_from != NULL && pipe2(fds, O_CLOEXEC) != 0) {
        die("pipe");
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);

    pid_t feeder = -1;
    if (pipe_from != NULL) {
        feeder = fork();
        if (feeder < 0) {
            die("fork");
        }
        if (feeder == 0) {
            close(fds[0]);
            feed(pipe_from, fds[1]);
        }
    }
    pid_t child = fork();
    if (child < 0) {
        die("fork");
    }
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        if (cgroup != NULL) {
            join_cgroup(cgroup);
        }
        if (as_limit >= 0) {
            struct rlimit lim = {(rlim_t)as_limit, (rlim_t)as_limit};
            if (setrlimit(RLIMIT_AS, &lim) != 0) {
                die("setrlimit");
            }
        }
        if (pipe_from != NULL) {
            if (dup2(fds[0], 0) < 0) {
                die("dup2");
            }
        } else {
            redirect(in, 0, O_RDONLY);
        }
        redirect(out, 1, O_WRONLY | O_CREAT | O_TRUNC);
        redirect(err, 2, O_WRONLY | O_CREAT | O_TRUNC);
        execvp(argv[optind], argv + optind);
        die(argv[optind]);
    }
    if (pipe_from != NULL) {
        close(fds[0]);
        close(fds[1]);
    }

    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            die("wait4");
        }
    }
    if (feeder > 0) {
        int feeder_status;
        while (waitpid(feeder, &feeder_status, 0) < 0 && errno == EINTR) {
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);

    double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    if (WIFSIGNALED(status)) {
        printf("%.6f %ld signal %d\n", seconds, usage.ru_maxrss, WTERMSIG(status));
    } else {
        printf("%.6f %ld %d\n", seconds, usage.ru_maxrss, WEXITSTATUS(status));
    }
    return 0;
}
