// The steps of a run that both tools take, and their reports, written
// once, in the words of the tool's table.
#include "front/map_run.h"

#include "front/map_console.h"
#include "engine/map_hold.h"
#include "io/map_io.h"
#include "output/map_output.h"
#include "front/map_progress.h"
#include "engine/map_stream.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include <pwd.h>

#include <fcntl.h>
#include <unistd.h>

// Takes a run from opening its files to landing the output, wording failures from the caller's
// table. run_open_input comes first, then run_open_files on the same run_files; the output must be
// open before the engine runs, whose result goes to run_land to be committed or abandoned.
// Failures to open meet in report_not_had, failed writes in run_failed_write, which also lists
// what stayed behind. Null rows in the table turn off the reports with reasons, so the same code
// serves tools with and without them.
void run_left_behind(run_words words)
{
    const output_left_file *left = nullptr;
    const std::size_t count = output_left_behind(&left);
    for (std::size_t i = 0; i < count; ++i) {
        switch (left[i].kind) {
        case output_left_temporary:
            console_error(words[run_report_temporary_left].text, left[i].path, left[i].name);
            break;
        case output_left_original:
            // Name before path here, the reverse of the temporary's case: the arguments must
            // follow the order of each row's own placeholders.
            console_error(words[run_report_original_left].text, left[i].name, left[i].path);
            break;
        case output_left_result:
            console_error(words[run_report_result_left].text, left[i].path);
            break;
        }
    }
    const char *dir = nullptr;
    const char *held = hold_left_behind(&dir);
    if (held != nullptr) {
        console_error(words[run_report_temporary_left].text, held, dir);
    }
}

namespace {

// The owner of a refused link, as a person reads it.
std::string owner_words(uid_t owner, run_words words)
{
    // getpwuid may reuse its storage on a later call, so the name is formatted into a string at
    // once. An owner with no account entry gives null and is shown by number.
    const passwd *user = getpwuid(owner); // NOLINT(concurrency-mt-unsafe): one thread
    return user != nullptr ? console_text(words[run_report_link_user].text, user->pw_name)
                           : console_text(words[run_report_link_uid].text, static_cast<unsigned long>(owner));
}

} // namespace

std::string run_one_line(const std::string &text)
{
    std::string shown;
    for (const char c : text) {
        // iscntrl is undefined for a negative char, so bytes from 128 up must be made unsigned
        // first.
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
            // Three octal digits at all times, so a digit that follows is not taken into the
            // escape: byte 27 becomes \033, byte 127 \177.
            shown += std::iscntrl(byte) != 0 ? console_text("\\%03o", static_cast<unsigned>(byte))
                                             : std::string(1, c);
        }
    }
    return shown;
}

bool run_refused_link(run_words words)
{
    io_link_refusal link;
    // The row is tested first: without words for it, as in shift_table, the refusal is never
    // looked up and the caller falls back to its other report.
    if (words[run_report_link_refused].text == nullptr || !io_refused_link(link)) {
        return false;
    }
    console_error(words[run_report_link_refused].text, run_one_line(link.link).c_str(),
                  owner_words(link.owner, words).c_str());
    return true;
}

namespace {

// The one report of a file of the run that cannot be had: with reasons,
// the name shown on one line and the C library's words for the failure.
void report_not_had(const io_file &f, const io_open_failure &failure, run_words words)
{
    const bool input = f.role == io_role_input;
    const char *plain = words[input ? run_report_open_input : run_report_open_output].text;
    // This one row answers for all the reasons: a table that fills it must also fill the lock and
    // output rows, which are used below without a null test.
    if (words[run_report_open_input_because].text == nullptr) {
        console_error(plain, f.path);
        return;
    }
    // ELOOP alone does not prove a refused link; where none is on record, the error gets the
    // general line below.
    if (failure.step == io_step_open && failure.error == ELOOP && run_refused_link(words)) {
        return;
    }
    const std::string name = run_one_line(f.path);
    if (failure.step == io_step_lock) {
        console_error(words[run_report_lock_failed].text, name.c_str(), std::strerror(failure.error));
        return;
    }
    // strerror(0) would describe a success, so a failure without an errno gets the plain line.
    if (failure.error == 0) {
        console_error(plain, name.c_str());
        return;
    }
    console_error(words[input ? run_report_open_input_because : run_report_open_output_because].text,
                  name.c_str(), std::strerror(failure.error));
}

} // namespace

void run_failed_output(const char *path, run_words words, int error)
{
    if (run_refused_link(words)) {
        return;
    }
    io_file f;
    f.path = path;
    f.role = io_role_output;
    // The role set above picks the output's words; the leading 0 is not read by report_not_had.
    report_not_had(f, {0, io_step_open, error}, words);
}

bool run_open_input(run_files &files, const char *path, run_words words)
{
    // A failed io_resolve leaves fd as a fresh io_file has it, and the test below counts on that
    // being negative.
    files.in = io_file{};
    files.in.path = path;
    files.in.role = io_role_input;
    io_open_failure failure;
    if (io_resolve(path, files.in.place) == map_done) {
        files.in.fd = io_open_at(files.in.place, O_RDONLY | O_CLOEXEC);
    }
    if (files.in.fd < 0) {
        // Saved before anything else is called, since reporting may itself change errno.
        failure.error = errno;
        report_not_had(files.in, failure, words);
        io_forget(files.in.place);
        return false;
    }
    return true;
}

bool run_open_files(run_files &files, const char *out_path, run_words words)
{
    files.out = io_file{};
    files.out.path = out_path;
    files.out.role = io_role_output;
    io_file *const both[] = {&files.in, &files.out};
    io_open_failure failure;
    if (io_open_locked(both, std::size(both), failure) != map_done) {
        // failure.file is an index into `both`, so 0 is the input and 1 the output; the order of
        // that array must stay.
        report_not_had(failure.file == 0 ? files.in : files.out, failure, words);
        return false;
    }
    return true;
}

void run_failed_write(const char *path, run_words words)
{
    console_error(words[run_report_write_failed].text, path);
    run_left_behind(words);
}

void run_failed_standard_output(run_words words)
{
    console_error("%s", words[run_report_standard_output_failed].text);
}

namespace {

// After the engine: the output landed, or given up, and reported.
map_result run_land(const io_file &in, const char *out_path, run_words words, map_result shifted)
{
    // Every message from here on starts on a clean line.
    progress_end();
    switch (shifted) {
    case map_done:
        break;
    case map_short_input:
    case map_no_memory:
        // Nothing is printed for these two: the caller words them, and must call run_left_behind
        // itself, as report_failed_load does.
        output_abandon();
        return shifted;
    case map_write_failed:
    case map_open_failed:
        // Abandoned before the report, so that the list of files left behind includes what this
        // clean-up could not remove.
        output_abandon();
        run_failed_write(out_path, words);
        return shifted;
    }
    if (output_commit() != map_done) {
        run_failed_write(out_path, words);
        return map_write_failed;
    }
    // Closing gives up the input's lock, so it must follow the commit. The caller's io_file still
    // holds the old number, which must not be used again.
    close(in.fd);
    run_left_behind(words);
    return map_done;
}

} // namespace

map_result run_shift(const io_file &in, const char *out_path, run_words words, stream_settings settings,
                     const stream_layout *layout)
{
    // `settings` is a copy: a progress callback set by the caller is replaced for this run, and
    // the caller's own stays as it was.
    settings.progress = progress_report;
    progress_start();
    const map_result shifted = layout != nullptr ? stream_layout_map(in, output_file(), *layout, settings)
                                                 : stream_map(in, output_file(), grid_now(), settings);
    return run_land(in, out_path, words, shifted);
}

map_result run_landed(const io_file &in, const char *out_path, run_words words, map_result made)
{
    return run_land(in, out_path, words, made);
}

map_result run_shift_pieces(const io_file &in, const char *out_path, run_words words,
                            stream_settings settings, const stream_pieces &pieces)
{
    settings.progress = progress_report;
    progress_start();
    // The engine runs while the arguments are evaluated, so it has finished before run_land ends
    // the progress line.
    return run_land(in, out_path, words, stream_pieces_map(in, output_file(), pieces, settings));
}

void run_end(run_words words)
{
    // Nothing is returned, so a failed flush cannot change the exit status: main still gives
    // exit_ok after it.
    if (!console_flush()) {
        run_failed_standard_output(words);
    }
}
