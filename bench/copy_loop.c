/* copy_loop: the plainest copy, read and write through one 1 MiB buffer.
 * usage: copy_loop IN OUT */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define BUFFER_SIZE (1 << 20)

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: copy_loop IN OUT\n");
        return 2;
    }
    int in = open(argv[1], O_RDONLY);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char *buf = malloc(BUFFER_SIZE);
    if (in < 0 || out < 0 || buf == NULL) {
        perror("copy_loop");
        return 1;
    }
    for (;;) {
        ssize_t n = read(in, buf, BUFFER_SIZE);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            perror("read");
            return 1;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                perror("write");
                return 1;
            }
            done += w;
        }
    }
    if (close(out) != 0) {
        perror("close");
        return 1;
    }
    free(buf);
    return 0;
}
