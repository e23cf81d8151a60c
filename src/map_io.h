// The ground floor: the process's standard descriptors and signals, and the
// read, write and sync loops that every other room uses. Prints nothing.
#ifndef MAP_SHIFT_MAP_IO_H
#define MAP_SHIFT_MAP_IO_H

// Called first by each front end. A closed standard descriptor gets
// /dev/null, opened the wrong way round (standard output read-only): no
// file of the run takes its number, and writing a closed standard output
// still fails, as it did. SIGPIPE and SIGXFSZ are
// ignored, so that a reader that has gone or a file-size limit is a failed
// write (EPIPE, EFBIG) that the run reports and cleans up after, not a death
// that leaves half a result.
void io_start();

// Whether two open files hold the same bytes: one inode, or a loop device
// and the file behind it, or two loop devices over one file.
bool io_same_bytes(int a, int b);

#endif
