// map_recentre on a netCDF classic file: its header read and its longitude
// axes checked, the output named as netCDF, the new file planned, then
// written beside the output's name and landed as a raw grid's is.
#include "front/map_recentre_netcdf.h"

#include "formats/netcdf/nc4.h"
#include "formats/netcdf/netcdf.h"
#include "front/map_console.h"
#include "front/map_refusals.h"
#include "io/map_names.h"
#include "output/map_output.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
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

// A name the netCDF library opens for a descriptor the run holds: the
// same file, locked by the run, whatever becomes of its name.
std::string descriptor_name(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

struct nc4_run {
    nc4_file *file;
    std::string out_name;
};

map_result write_nc4(void *state, map_progress progress)
{
    auto *run = static_cast<nc4_run *>(state);
    return nc4_write(*run->file, run->out_name.c_str(), progress);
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
    if (refused.why == netcdf_west_too_far) {
        refuse(
            console_text(recentre_text(recentre_edge_rows + edge_too_far), run_one_line(west_text).c_str()));
        return exit_failure;
    }
    if (refused.why != netcdf_ok) {
        refuse(netcdf_refusal_line(refused, in_path));
        return exit_failure;
    }

    if (open_output(opened, out_path, in_place) != exit_ok) {
        return exit_failure;
    }
    const std::string out_shown = run_one_line(out_path);
    switch (run_shift_pieces(opened.in, out_shown.c_str(), recentre_table, {}, netcdf_pieces(plan))) {
    case map_done:
        break;
    case map_short_input:
        refuse(console_text(recentre_text(recentre_netcdf_rows + netcdf_truncated), in_path));
        return exit_failure;
    case map_no_memory:
        run_failed_write(out_shown.c_str(), recentre_table);
        return exit_failure;
    case map_write_failed:
    case map_open_failed:
        return exit_failure;
    }
    console_print(recentre_text(recentre_shifted), out_shown.c_str(), static_cast<int>(plan.shift),
                  edge_text(plan.west_edge).c_str());
    run_end(recentre_table);
    return exit_ok;
}

int recentre_netcdf4(run_files &opened, const char *in_path, const char *out_path, double west,
                     const char *west_text, int argc, char **argv)
{
    nc4_file file;
    netcdf_refusal refused = nc4_read(descriptor_name(opened.in.fd).c_str(), file);
    bool in_place = false;
    if (refused.why == netcdf_ok && check_output(opened, in_path, out_path, in_place) != exit_ok) {
        nc4_close(file);
        return exit_failure;
    }
    if (refused.why == netcdf_ok) {
        refused = nc4_plan(file, west, history_line(argc, argv));
    }
    if (refused.why == netcdf_west_too_far) {
        nc4_close(file);
        refuse(
            console_text(recentre_text(recentre_edge_rows + edge_too_far), run_one_line(west_text).c_str()));
        return exit_failure;
    }
    if (refused.why != netcdf_ok) {
        nc4_close(file);
        refuse(netcdf_refusal_line(refused, in_path));
        return exit_failure;
    }
    if (open_output(opened, out_path, in_place, output_staged_named) != exit_ok) {
        nc4_close(file);
        return exit_failure;
    }
    nc4_run run{&file, descriptor_name(output_fd())};
    const std::string out_shown = run_one_line(out_path);
    const map_result written = run_write(opened.in, out_shown.c_str(), recentre_table, write_nc4, &run);
    nc4_close(file);
    switch (written) {
    case map_done:
        break;
    case map_short_input:
        refuse(netcdf_refusal_line({netcdf_library_error, file.error, {}}, in_path));
        return exit_failure;
    case map_no_memory:
    case map_write_failed:
    case map_open_failed:
        // Reported, with what was left behind.
        return exit_failure;
    }
    console_print(recentre_text(recentre_shifted), out_shown.c_str(), static_cast<int>(file.moves[0].shift),
                  edge_text(file.moves[0].west_edge).c_str());
    run_end(recentre_table);
    return exit_ok;
}
