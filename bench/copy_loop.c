/* copy_loop: the plainest copy of a file through a process, pread and write
 * through one buffer; what any tool that reads the bytes into its own memory
 * pays at least.
 * usage: copy_loop IN OUT */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* GNU cat's size. Here it copies as fast as cp, where buffers of 256 KiB
 * and more, which no longer stay in the second-level cache, take 1.7 to 2
 * times as long. */
#define BUFFER_SIZE (128 << 10)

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
    for (off_t offset = 0;;) {
        ssize_t n = pread(in, buf, BUFFER_SIZE, offset);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            perror("pread");
            return 1;
        }
        offset += n;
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
