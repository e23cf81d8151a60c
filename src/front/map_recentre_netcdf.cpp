// map_recentre on a netCDF classic file: its header read and its longitude
// axes checked, the output named as netCDF, the new file planned, then
// written beside the output's name and landed as a raw grid's is.
#include "front/map_recentre_netcdf.h"

#include "formats/netcdf/nc4.h"
#include "formats/netcdf/netcdf.h"
#include "front/map_console.h"
#include "front/map_progress.h"
#include "front/map_refusals.h"
#include "io/map_apart.h"
#include "io/map_io.h"
#include "io/map_names.h"
#include "output/map_output.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/stat.h>

namespace {

// Room for an ISO 8601 time, and for the shortest decimal of a double.
constexpr std::size_t time_text_max = 32;
constexpr std::size_t number_text_max = 32;

void refuse(const std::string &line)
{
    console_error("%s\n", run_one_line(line).c_str());
}

// The time a history line gives: SOURCE_DATE_EPOCH where set, for builds
// and tests that must come out the same, else now.
std::time_t history_time()
{
    const char *epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (epoch != nullptr && *epoch != '\0') {
        char *end = nullptr;
        errno = 0;
        const long long seconds = std::strtoll(epoch, &end, 10);
        if (errno == 0 && *end == '\0' && seconds >= 0) {
            return static_cast<std::time_t>(seconds);
        }
    }
    return std::time(nullptr);
}

// "2027-01-05T10:00:00Z: map_recentre in.nc out.nc -180", as NCO and CDO
// put a command first in a file's history.
std::string history_line(int argc, char **argv)
{
    const std::time_t now = history_time();
    std::tm utc{};
    char when[time_text_max] = "";
    if (gmtime_r(&now, &utc) != nullptr) {
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    }
    std::string line = std::string(when) + ":";
    for (int i = 0; i < argc; ++i) {
        line += " ";
        line += argv[i];
    }
    return line;
}

// The shortest decimal that reads back as `value`.
std::string edge_text(double value)
{
    char text[number_text_max] = "";
    const auto written = std::to_chars(text, text + sizeof text - 1, value);
    *written.ptr = '\0';
    return text;
}

// In place only under the input's own name; else a new file, named as
// netCDF, and a regular one.
int check_output(const run_files &opened, const char *in_path, const char *out_path, bool &in_place)
{
    const bool names_input = io_is_input(opened.out, opened.in);
    in_place = names_input && io_same_entry(in_path, out_path);
    if (names_input && !in_place) {
        refuse(console_text(recentre_text(recentre_another_name), out_path, in_path));
        return exit_failure;
    }
    const char *other = in_place ? nullptr : netcdf_output_named_otherwise(out_path);
    if (other != nullptr) {
        refuse(console_text(recentre_text(recentre_netcdf_output_name), out_path, other,
                            shell_word(converted_name(out_path, "", ".nc")).c_str()));
        return exit_failure;
    }
    if (opened.out.exists && !S_ISREG(opened.out.st.st_mode)) {
        refuse(console_text(recentre_text(recentre_netcdf_output_not_regular), out_path));
        return exit_failure;
    }
    return exit_ok;
}

// Opens the output, staged, as the commit lands it: for a library that
// opens it by name, under a name of its own.
int open_output(const run_files &opened, const char *out_path, bool in_place,
                output_mode mode = output_staged)
{
    errno = 0;
    const map_result out_opened = output_open(opened.out, opened.in, mode);
    const int error = errno;
    if (out_opened != map_done || output_replaces_input() != in_place) {
        output_abandon();
        run_failed_output(out_path, recentre_table, out_opened != map_done ? error : 0);
        return exit_failure;
    }
    return exit_ok;
}

// The input's descriptor, which the child opens through /proc.
int opened_input_fd = -1;

// A name the netCDF library opens for a descriptor the run holds: the
// same file, locked by the run, whatever becomes of its name.
std::string descriptor_name(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// The netCDF library runs apart from the run (io_apart): HDF5 may crash
// on a failed write or close, and prints as it fails. The child reports,
// in order, a verdict on the file and, when it writes, how far it is and
// how the writing ended.
enum report_tag : char { report_verdict = 'V', report_progress = 'P', report_written = 'W' };

struct nc4_job {
    double west = 0;
    std::string history;
    // Where set, the child writes the file there too.
    std::string out_name;
};

void send(int fd, const void *bytes, std::size_t count)
{
    // A report lost is a failure the caller sees as one.
    static_cast<void>(io_write(fd, bytes, count, io_in_order));
}

template <typename T> void send_value(std::string &record, const T &value)
{
    record.append(reinterpret_cast<const char *>(&value), sizeof value);
}

void send_text(std::string &record, const std::string &text)
{
    send_value(record, static_cast<std::uint32_t>(text.size()));
    record += text;
}

int report_fd_of_progress = -1;

void send_progress(std::uint64_t done, std::uint64_t total)
{
    std::string record(1, report_progress);
    send_value(record, done);
    send_value(record, total);
    send(report_fd_of_progress, record.data(), record.size());
}

int nc4_work(void *state, int report_fd)
{
    const auto *job = static_cast<const nc4_job *>(state);
    nc4_file file;
    netcdf_refusal verdict = nc4_read(descriptor_name(opened_input_fd).c_str(), file);
    if (verdict.why == netcdf_ok) {
        verdict = nc4_plan(file, job->west, job->history);
    }
    std::string record(1, report_verdict);
    send_value(record, static_cast<std::int32_t>(verdict.why));
    send_text(record, verdict.name);
    send_text(record, verdict.detail);
    send_value(record, verdict.why == netcdf_ok ? file.moves[0].shift : std::int64_t{0});
    send_value(record, verdict.why == netcdf_ok ? file.moves[0].west_edge : 0.0);
    send(report_fd, record.data(), record.size());
    if (verdict.why != netcdf_ok || job->out_name.empty()) {
        nc4_close(file);
        return 0;
    }
    report_fd_of_progress = report_fd;
    const map_result written = nc4_write(file, job->out_name.c_str(), send_progress);
    nc4_close(file);
    record.assign(1, report_written);
    send_value(record, static_cast<std::int32_t>(written));
    send_text(record, file.error);
    send(report_fd, record.data(), record.size());
    return 0;
}

// What the child said, as far as it got.
struct nc4_heard {
    std::string bytes;
    std::size_t at = 0;
    bool verdict = false;
    netcdf_refusal refusal;
    std::int64_t shift = 0;
    double west_edge = 0;
    bool written = false;
    map_result result = map_write_failed;
    std::string error;
};

template <typename T> bool take_value(nc4_heard &h, T &value)
{
    if (h.bytes.size() - h.at < sizeof value) {
        return false;
    }
    std::memcpy(&value, h.bytes.data() + h.at, sizeof value);
    h.at += sizeof value;
    return true;
}

bool take_text(nc4_heard &h, std::string &text)
{
    std::uint32_t size = 0;
    if (!take_value(h, size) || h.bytes.size() - h.at < size) {
        return false;
    }
    text.assign(h.bytes, h.at, size);
    h.at += size;
    return true;
}

// Takes each whole record heard so far; the progress line is told at once.
void heard(void *listener, const char *bytes, std::size_t count)
{
    auto *h = static_cast<nc4_heard *>(listener);
    h->bytes.append(bytes, count);
    for (;;) {
        const std::size_t start = h->at;
        if (h->at == h->bytes.size()) {
            break;
        }
        const char tag = h->bytes[h->at++];
        bool whole = false;
        if (tag == report_progress) {
            std::uint64_t done = 0;
            std::uint64_t total = 0;
            whole = take_value(*h, done) && take_value(*h, total);
            if (whole) {
                progress_report(done, total);
            }
        }
        else if (tag == report_verdict) {
            std::int32_t why = 0;
            whole = take_value(*h, why) && take_text(*h, h->refusal.name) &&
                    take_text(*h, h->refusal.detail) && take_value(*h, h->shift) &&
                    take_value(*h, h->west_edge);
            h->refusal.why = static_cast<netcdf_why>(why);
            h->verdict = whole;
        }
        else if (tag == report_written) {
            std::int32_t result = 0;
            whole = take_value(*h, result) && take_text(*h, h->error);
            h->result = static_cast<map_result>(result);
            h->written = whole;
        }
        if (!whole) {
            h->at = start;
            break;
        }
    }
}

// Runs the job apart; false where the child did not say all it had to.
bool run_nc4(nc4_job &job, nc4_heard &h)
{
    const int status = io_apart(nc4_work, &job, heard, &h);
    return status == 0 && h.verdict && (job.out_name.empty() || h.refusal.why != netcdf_ok || h.written);
}

// A file the plan cannot re-centre: WEST's words where it is too far, else
// the file's.
int refuse_plan(const netcdf_refusal &refused, const char *in_path, const char *west_text)
{
    if (refused.why == netcdf_west_too_far) {
        refuse(
            console_text(recentre_text(recentre_edge_rows + edge_too_far), run_one_line(west_text).c_str()));
    }
    else {
        refuse(netcdf_refusal_line(refused, in_path));
    }
    return exit_failure;
}

// After the output has landed or been given up: the line of a complete run,
// or `unread`, the words for an input that could not be read to its end;
// a failed write is reported already, with what was left behind.
int finish(map_result result, const std::string &unread, const std::string &out_shown, std::int64_t shift,
           double west_edge)
{
    switch (result) {
    case map_done:
        break;
    case map_short_input:
        refuse(unread);
        return exit_failure;
    case map_no_memory:
        run_failed_write(out_shown.c_str(), recentre_table);
        return exit_failure;
    case map_write_failed:
    case map_open_failed:
        return exit_failure;
    }
    console_print(recentre_text(recentre_shifted), out_shown.c_str(), static_cast<int>(shift),
                  edge_text(west_edge).c_str());
    run_end(recentre_table);
    return exit_ok;
}

} // namespace

int recentre_netcdf(run_files &opened, const char *in_path, const char *out_path, double west,
                    const char *west_text, int argc, char **argv)
{
    const io_file &in = opened.in;
    netcdf_file file;
    netcdf_refusal refused = netcdf_read(in.fd, static_cast<std::uint64_t>(in.st.st_size), file);
    if (refused.why != netcdf_ok) {
        refuse(netcdf_refusal_line(refused, in_path));
        return exit_failure;
    }
    bool in_place = false;
    if (check_output(opened, in_path, out_path, in_place) != exit_ok) {
        return exit_failure;
    }
    netcdf_plan plan;
    refused = netcdf_plan_recentre(in.fd, file, west, history_line(argc, argv), plan);
    if (refused.why != netcdf_ok) {
        return refuse_plan(refused, in_path, west_text);
    }
    if (open_output(opened, out_path, in_place) != exit_ok) {
        return exit_failure;
    }
    const std::string out_shown = run_one_line(out_path);
    const map_result result =
        run_shift_pieces(opened.in, out_shown.c_str(), recentre_table, {}, netcdf_pieces(plan));
    return finish(result, console_text(recentre_text(recentre_netcdf_rows + netcdf_truncated), in_path),
                  out_shown, plan.shift, plan.west_edge);
}

int recentre_netcdf4(const run_files &opened, const char *in_path, const char *out_path, double west,
                     const char *west_text, int argc, char **argv)
{
    if (!nc4_available()) {
        refuse(netcdf_refusal_line({netcdf_library_missing, {}, {}}, in_path));
        return exit_failure;
    }
    opened_input_fd = opened.in.fd;
    nc4_job job{west, history_line(argc, argv), {}};
    nc4_heard checked;
    if (!run_nc4(job, checked)) {
        refuse(netcdf_refusal_line({netcdf_library_error, "it failed reading the file", {}}, in_path));
        return exit_failure;
    }
    bool in_place = false;
    if (checked.refusal.why == netcdf_ok && check_output(opened, in_path, out_path, in_place) != exit_ok) {
        return exit_failure;
    }
    if (checked.refusal.why != netcdf_ok) {
        return refuse_plan(checked.refusal, in_path, west_text);
    }
    if (open_output(opened, out_path, in_place, output_staged_named) != exit_ok) {
        return exit_failure;
    }
    job.out_name = descriptor_name(output_fd());
    nc4_heard h;
    const std::string out_shown = run_one_line(out_path);
    progress_start();
    const bool told = run_nc4(job, h);
    map_result written = told ? h.result : map_write_failed;
    if (told && h.refusal.why != netcdf_ok) {
        // The file changed between the two looks at it.
        written = map_short_input;
        h.error = "the file changed during the run";
    }
    const map_result result = run_landed(opened.in, out_shown.c_str(), recentre_table, written);
    return finish(result, netcdf_refusal_line({netcdf_library_error, h.error, {}}, in_path), out_shown,
                  h.shift, h.west_edge);
}
