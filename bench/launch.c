/* launch: runs one command or a pipeline of commands and reports its wall
 * time and how each stage ended, with each stage's own peak RSS, as
 *
 *     SECONDS RSS_KIB STATUS [RSS_KIB STATUS]...
 *
 * one pair per stage, in order. STATUS is the exit status, or "signal:N".
 *
 * The launcher forks every stage itself and reaps each with wait4, so each
 * ru_maxrss is that stage's alone: a child forked from a large interpreter
 * would start with the parent's high-water mark on its books, and a shell
 * running the pipeline would report the largest of its children.
 *
 * Every stage is forked, set up and joined to its control group first, and
 * waits at a gate; the clock starts when the gate opens, so the time is the
 * commands' own, from their exec until the last has ended, and not the
 * launcher's (moving a process between control groups alone can take
 * milliseconds).
 *
 * usage: launch [-i FILE] [-o FILE] [-e FILE] [-m N] [-g DIR] [-a BYTES] -- STAGE [SEP STAGE]...
 *   -i FILE   the first stage's standard input (default /dev/null)
 *   -o FILE   the last stage's standard output, created or truncated
 *             (default /dev/null)
 *   -e FILE   every stage's standard error, created or truncated
 *             (default /dev/null)
 *   -m N      the measured stage, counted from 0 (default 0): the one that
 *             -g and -a apply to
 *   -g DIR    the measured stage joins the control group DIR before it runs
 *   -a BYTES  RLIMIT_AS for the measured stage
 * SEP is "|", standard output into the next stage's standard input, or
 * "N|" (N from 3 to 9): descriptor N into the next stage, standard output to
 * /dev/null, as a shell's "N>&1 >/dev/null |".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_STAGES 8

struct stage {
    char **argv;
    int out_fd; /* the descriptor that feeds the next stage */
    pid_t pid;
    int status;
    struct rusage usage;
};

static void die(const char *what)
{
    perror(what);
    _exit(127);
}

static int open_or_die(const char *path, int flags)
{
    int fd = open(path, flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        die(path);
    }
    return fd;
}

/* dup2 that also works when fd is already target: then it only has to
 * survive the exec. */
static void move_fd(int fd, int target)
{
    if (fd == target) {
        if (fcntl(fd, F_SETFD, 0) < 0) {
            die("fcntl");
        }
    }
    else if (dup2(fd, target) < 0) {
        die("dup2");
    }
}

static void join_cgroup(const char *dir)
{
    char path[4096];
    char pid[32];
    snprintf(path, sizeof path, "%s/cgroup.procs", dir);
    int fd = open_or_die(path, O_WRONLY);
    int n = snprintf(pid, sizeof pid, "%d\n", (int)getpid());
    if (write(fd, pid, (size_t)n) != n) {
        die(path);
    }
    close(fd);
}

/* "|" gives 1, "N|" gives N, anything else 0. */
static int separator(const char *arg)
{
    if (strcmp(arg, "|") == 0) {
        return 1;
    }
    if (arg[0] >= '3' && arg[0] <= '9' && strcmp(arg + 1, "|") == 0) {
        return arg[0] - '0';
    }
    return 0;
}

int main(int argc, char **argv)
{
    const char *in = "/dev/null", *out = "/dev/null", *err = "/dev/null";
    const char *cgroup = NULL;
    long long as_limit = -1;
    int measured = 0;
    int opt;
    while ((opt = getopt(argc, argv, "+i:o:e:m:g:a:")) != -1) {
        switch (opt) {
        case 'i':
            in = optarg;
            break;
        case 'o':
            out = optarg;
            break;
        case 'e':
            err = optarg;
            break;
        case 'm':
            measured = atoi(optarg);
            break;
        case 'g':
            cgroup = optarg;
            break;
        case 'a':
            as_limit = atoll(optarg);
            break;
        default:
            fprintf(stderr, "usage: launch [-i FILE] [-o FILE] [-e FILE] [-m N] [-g DIR] [-a BYTES] -- "
                            "STAGE [SEP STAGE]...\n");
            return 2;
        }
    }

    /* Cut the command line into stages at the separators. */
    struct stage stages[MAX_STAGES];
    int count = 0;
    for (int i = optind; i < argc;) {
        if (count == MAX_STAGES) {
            fprintf(stderr, "launch: more than %d stages\n", MAX_STAGES);
            return 2;
        }
        struct stage *s = &stages[count++];
        s->argv = argv + i;
        s->out_fd = 1;
        while (i < argc && separator(argv[i]) == 0) {
            ++i;
        }
        if (i < argc) {
            s->out_fd = separator(argv[i]);
            argv[i++] = NULL;
        }
        if (s->argv[0] == NULL) {
            fprintf(stderr, "launch: empty stage\n");
            return 2;
        }
    }
    if (count == 0 || measured < 0 || measured >= count) {
        fprintf(stderr, "launch: no command, or no stage %d\n", measured);
        return 2;
    }

    int err_fd = open_or_die(err, O_WRONLY | O_CREAT | O_TRUNC);
    int null_fd = open_or_die("/dev/null", O_WRONLY);
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) {
        die("pipe");
    }
    int next_in = open_or_die(in, O_RDONLY);
    for (int k = 0; k < count; ++k) {
        struct stage *s = &stages[k];
        int fds[2];
        int stage_out;
        if (k + 1 < count) {
            if (pipe2(fds, O_CLOEXEC) != 0) {
                die("pipe");
            }
            stage_out = fds[1];
        }
        else {
            stage_out = open_or_die(out, O_WRONLY | O_CREAT | O_TRUNC);
        }
        s->pid = fork();
        if (s->pid < 0) {
            die("fork");
        }
        if (s->pid == 0) {
            if (k == measured && cgroup != NULL) {
                join_cgroup(cgroup);
            }
            if (k == measured && as_limit >= 0) {
                struct rlimit lim = {(rlim_t)as_limit, (rlim_t)as_limit};
                if (setrlimit(RLIMIT_AS, &lim) != 0) {
                    die("setrlimit");
                }
            }
            /* Every source is above 2, so the standard descriptors go
             * first and the feeding one last, when nothing else is left
             * to move. */
            move_fd(err_fd, 2);
            if (s->out_fd != 1) {
                move_fd(null_fd, 1);
            }
            move_fd(next_in, 0);
            move_fd(stage_out, s->out_fd);
            /* Wait for the gate to open: the write end closing. */
            close(gate[1]);
            char byte;
            while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            execvp(s->argv[0], s->argv);
            die(s->argv[0]);
        }
        close(next_in);
        close(stage_out);
        if (k + 1 < count) {
            next_in = fds[0];
        }
    }

    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    close(gate[1]);
    for (int k = 0; k < count; ++k) {
        while (wait4(stages[k].pid, &stages[k].status, 0, &stages[k].usage) < 0) {
            if (errno != EINTR) {
                die("wait4");
            }
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);

    double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    printf("%.6f", seconds);
    for (int k = 0; k < count; ++k) {
        int status = stages[k].status;
        if (WIFSIGNALED(status)) {
            printf(" %ld signal:%d", stages[k].usage.ru_maxrss, WTERMSIG(status));
        }
        else {
            printf(" %ld %d", stages[k].usage.ru_maxrss, WEXITSTATUS(status));
        }
    }
    printf("\n");
    return 0;
}
