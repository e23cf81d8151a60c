// The steps of a run that both tools take, and their reports, written
// once.
#include "map_run.h"

#include "map_console.h"
#include "map_hold.h"
#include "map_io.h"
#include "map_output.h"
#include "map_progress.h"
#include "map_stream.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include <pwd.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

void report_temporary(const char *path, const char *beside)
{
    console_error("Error! The temporary file %s beside %s could not be removed.\n", path, beside);
}

} // namespace

// The output room gives an array with its count, the holding place at most one path, null when
// nothing is left. A successful run_shift calls this too, since a commit can land the file and
// still leave something beside it.
void run_left_behind()
{
    const output_left_file *left = nullptr;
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
    const char *held = hold_left_behind(&dir);
    if (held != nullptr) {
        report_temporary(held, dir);
    }
}

namespace {

void report_failed_open(const char *path, io_role role)
{
    console_error("Error! Failed to open %s for %s.\n", path, role == io_role_input ? "reading" : "writing");
}

// The owner of a refused link, as a person reads it.
std::string owner_words(uid_t owner)
{
    // An owner with no passwd entry gives null and is shown by number, such as "uid 1234"; the
    // cast fits %lu whatever the width of uid_t.
    const passwd *user = getpwuid(owner); // NOLINT(concurrency-mt-unsafe): one thread
    return user != nullptr ? console_text("user %s", user->pw_name)
                           : console_text("uid %lu", static_cast<unsigned long>(owner));
}

} // namespace

// Control bytes become escapes, so a name holding a newline cannot split a report in two. A
// backslash already in the text passes unchanged, so the result is for display, not for opening a
// file.
std::string run_one_line(const std::string &text)
{
    std::string shown;
    for (const char c : text) {
        // A plain char may be negative, and iscntrl is defined only for unsigned char values and
        // EOF.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '\n':
            shown += "\\n";
            break;
        case '\r':
            shown += "\\r";
            break;
        case '\t':
            shown += "\\t";
            break;
        default:
            // Three octal digits cover every byte: 27 is shown as \033 and 127 as \177.
            shown += std::iscntrl(byte) != 0 ? console_text("\\%03o", static_cast<unsigned>(byte))
                                             : std::string(1, c);
        }
    }
    return shown;
}

// Returns false without printing when io_refused_link has none to give, so that callers go on to
// their ordinary report.
bool run_refused_link()
{
    io_link_refusal link;
    if (!io_refused_link(link)) {
        return false;
    }
    console_error("Error! %s is a symbolic link of %s, not followed: a link is followed only if it is "
                  "yours, or its folder's owner's in a folder no one else can write.\n",
                  run_one_line(link.link).c_str(), owner_words(link.owner).c_str());
    return true;
}

namespace {

// The one report of a file of the run that cannot be had: with reasons,
// the name shown on one line and the C library's words for the failure.
void report_not_had(const io_file &f, const io_open_failure &failure, run_words words)
{
    if (words == run_words_plain) {
        report_failed_open(f.path, f.role);
        return;
    }
    // ELOOP also comes from a genuine loop of links; run_refused_link then returns false and the
    // strerror report below is used.
    if (failure.step == io_step_open && failure.error == ELOOP && run_refused_link()) {
        return;
    }
    const std::string name = run_one_line(f.path);
    if (failure.step == io_step_lock) {
        console_error("Error! Failed to lock %s: %s.\n", name.c_str(), std::strerror(failure.error));
        return;
    }
    const char *role = f.role == io_role_input ? "reading" : "writing";
    // With no errno recorded, strerror(0) would print a success text as the reason.
    if (failure.error == 0) {
        console_error("Error! Failed to open %s for %s.\n", name.c_str(), role);
        return;
    }
    console_error("Error! Failed to open %s for %s: %s.\n", name.c_str(), role, std::strerror(failure.error));
}

} // namespace

void run_failed_output(const char *path, run_words words, int error)
{
    if (words == run_words_reasons && run_refused_link()) {
        return;
    }
    io_file f;
    f.path = path;
    f.role = io_role_output;
    report_not_had(f, {0, io_step_open, error}, words);
}

bool run_open_input(run_files &files, const char *path, run_words words)
{
    files.in = io_file{};
    files.in.path = path;
    files.in.role = io_role_input;
    io_open_failure failure;
    if (io_resolve(path, files.in.place) == map_done) {
        files.in.fd = io_open_at(files.in.place, O_RDONLY | O_CLOEXEC);
    }
    // A failed io_resolve skips the open, so this one test covers both failures only while a fresh
    // io_file starts with a negative fd.
    if (files.in.fd < 0) {
        // errno is copied first because the report and io_forget may overwrite it.
        failure.error = errno;
        report_not_had(files.in, failure, words);
        io_forget(files.in.place);
        return false;
    }
    return true;
}

// Needs files.in as run_open_input left it: only files.out is reset here.
bool run_open_files(run_files &files, const char *out_path, run_words words)
{
    files.out = io_file{};
    files.out.path = out_path;
    files.out.role = io_role_output;
    // failure.file is an index into this array, 0 for the input and 1 for the output, so the order
    // must match the choice made below.
    io_file *const both[] = {&files.in, &files.out};
    io_open_failure failure;
    if (io_open_locked(both, std::size(both), failure) != map_done) {
        report_not_had(failure.file == 0 ? files.in : files.out, failure, words);
        return false;
    }
    return true;
}

void run_failed_write(const char *path)
{
    console_error("Error! Failed to write %s.\n", path);
    run_left_behind();
}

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
        output_abandon();
        return shifted;
    case map_write_failed:
    case map_open_failed:
        // Abandoning comes first, so that run_left_behind, called by run_failed_write, can list a
        // temporary that could not be removed.
        output_abandon();
        run_failed_write(out_path);
        return shifted;
    }
    if (output_commit() != map_done) {
        run_failed_write(out_path);
        return map_write_failed;
    }
    // Reached only after a commit that succeeded; each earlier return leaves in_fd open for the
    // caller.
    close(in_fd);
    run_left_behind();
    return map_done;
}

void run_end()
{
    // Nothing is returned, so a failed flush does not by itself change the caller's exit status.
    if (!console_flush()) {
        console_failed_standard_output();
    }
}
