// The steps of a run that both tools take, and their reports, written
// once.
#include "map_run.h"

#include "map_console.h"
#include "map_hold.h"
#include "map_io.h"
#include "map_output.h"
#include "map_progress.h"
#include "map_stream.h"

#include <cstddef>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Serves both lists in run_left_behind: `beside` is the output's recorded name for a file of the
// output, but the directory for the holding place's file.
void report_temporary(const char *path, const char *beside)
{
    console_error("Error! The temporary file %s beside %s could not be removed.\n", path, beside);
}

} // namespace

void run_left_behind()
{
    const output_left_file *left = nullptr;
    // A count of 0 skips the loop, so a run that left nothing prints nothing and this can be
    // called after success as well as failure.
    const std::size_t count = output_left_behind(&left);
    for (std::size_t i = 0; i < count; ++i) {
        switch (left[i].kind) {
        case output_left_temporary:
            report_temporary(left[i].path, left[i].name);
            break;
        case output_left_original:
            console_error("Error! The original of %s is left in %s.\n", left[i].name, left[i].path);
            break;
        case output_left_result:
            console_error("Error! %s holds the new file already and could not be put back.\n", left[i].path);
            break;
        }
    }
    const char *dir = nullptr;
    // `dir` is read only when `held` is not null.
    const char *held = hold_left_behind(&dir);
    if (held != nullptr) {
        report_temporary(held, dir);
    }
}

namespace {

// The one report of an input that cannot be opened.
void report_failed_read(const char *path)
{
    console_error("Error! Failed to open %s for reading.\n", path);
}

} // namespace

int run_open_input(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_failed_read(path);
    }
    return fd;
}

bool run_lock_input(int *in_fd, const char *path, const char *out_path, io_lock_kind apart)
{
    // The descriptor goes in by pointer and may come back changed, so callers must go on with
    // *in_fd, not an earlier copy.
    if (io_lock_input(in_fd, path, out_path, apart) != map_done) {
        report_failed_read(path);
        return false;
    }
    return true;
}

void run_failed_write(const char *path)
{
    console_error("Error! Failed to write %s.\n", path);
    run_left_behind();
}

// `settings` is taken by value, so setting its progress callback leaves the caller's copy alone.
map_result run_shift(int in_fd, const char *out_path, stream_settings settings, const stream_layout *layout)
{
    settings.progress = progress_report;
    progress_start();
    const map_result shifted = layout != nullptr ? stream_layout_map(in_fd, output_fd(), *layout, settings)
                                                 : stream_map(in_fd, output_fd(), settings);
    // Every message from here on starts on a clean line.
    progress_end();
    switch (shifted) {
    case map_done:
        break;
    case map_short_input:
    case map_no_memory:
        // Abandoning comes before any report, so that run_left_behind, called later by map_shift's
        // report_failed_load, can list what could not be removed.
        output_abandon();
        return shifted;
    case map_write_failed:
    case map_open_failed:
        output_abandon();
        run_failed_write(out_path);
        return shifted;
    }
    // Whatever the commit returns other than map_done, the caller sees map_write_failed.
    if (output_commit() != map_done) {
        run_failed_write(out_path);
        return map_write_failed;
    }
    // Reached only on success: the earlier returns leave `in_fd` open.
    close(in_fd);
    run_left_behind();
    return map_done;
}

void run_end()
{
    // A failed flush yields a message but no return value, so map_shift still exits with exit_ok.
    if (!console_flush()) {
        console_failed_standard_output();
    }
}
