// map_recentre: moves the western edge of a global latitude/longitude grid
// of 16-bit cells, and its georeferencing header with it.
#include "map_console.h"
#include "map_grid.h"
#include "map_header.h"
#include "map_io.h"
#include "map_output.h"
#include "map_progress.h"
#include "map_stream.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;

// MAP_INFILE MAP_OUTFILE [WEST], after the program name.
constexpr int arg_in_path = 1;
constexpr int arg_out_path = 2;
constexpr int arg_west = 3;
constexpr int arg_count_min = 3;

constexpr const char *default_west = "-180";

constexpr const char *usage =
    "USAGE:\n"
    "      %s MAP_INFILE MAP_OUTFILE [WEST]\n"
    "\n"
    "Moves the western edge of a global grid, and its header, to the cell boundary\n"
    "nearest to WEST degrees east (default -180). See the manual page.\n";

// A number of degrees, in the C locale's notation whatever the locale.
bool read_degrees(const char *text, double &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    // Decimal only: strtod would also take hexadecimal.
    return end != text && *end == '\0' && errno == 0 && std::isfinite(value) &&
           std::strpbrk(text, "xX") == nullptr;
}

const char *refusal_text(header_result result)
{
    switch (result) {
    case header_unknown_form:
        return "it is neither an ENVI header nor an ESRI (EHdr) header";
    case header_no_size:
        return "it gives no width and height of at least 2 by 1 cells";
    case header_not_16_bit:
        return "its cells are not 16-bit integers (ENVI data type 2 or 12, ESRI NBITS 16)";
    case header_bands:
        return "it has more than one band";
    case header_offset:
        return "its cells do not start at byte 0 or its rows are padded";
    case header_byte_order:
        return "its byte order is neither 0 nor 1 (ENVI), nor I nor M (ESRI)";
    case header_no_map_info:
        return "it gives no georeferencing (ENVI map info, ESRI ULXMAP, ULYMAP, XDIM and YDIM)";
    case header_rotated:
        return "its grid is rotated";
    default:
        return "it cannot be read";
    }
}

bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa {};
    struct stat sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool same_file(int fd, const char *path)
{
    struct stat sa {};
    struct stat sb {};
    return fstat(fd, &sa) == 0 && stat(path, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The one call into the engine, which writes the shifted map to the output,
// with the progress line on a terminal.
map_result shift_into_output(int in_fd)
{
    stream_settings settings;
    settings.progress = progress_report;
    progress_start();
    const map_result result = stream_map(in_fd, settings);
    // Every message from here on starts on a clean line.
    progress_end();
    return result;
}

// The georeferencing of the map at `in_path`, checked, and the whole cells
// that its western edge moves by to come nearest to `west`.
int read_georeferencing(const char *in_path, double west, const char *west_text, map_header &header,
                        std::int64_t &cells)
{
    const header_result found = header_find(in_path, header);
    if (found == header_unreadable) {
        std::fprintf(stderr, "Error! Failed to look for the header beside %s.\n", in_path);
        return exit_failure;
    }
    if (found != header_ok) {
        std::fprintf(stderr, "Error! No header found beside %s (ENVI or ESRI, named as GDAL looks for it).\n",
                     in_path);
        return exit_failure;
    }
    if (header_read(header) != header_ok) {
        std::fprintf(stderr, "Error! Failed to read the header %s.\n", header.path.c_str());
        return exit_failure;
    }
    const header_result result = header_parse(header);
    if (result != header_ok) {
        std::fprintf(stderr, "Error! Cannot re-centre %s: %s.\n", header.path.c_str(), refusal_text(result));
        return exit_failure;
    }
    const auto width = static_cast<long long>(header.width);
    switch (header_check_global(header)) {
    case header_ok:
        break;
    case header_repeated_seam:
        std::fprintf(stderr,
                     "Error! The last column of %s repeats the first: its %lld columns span 360 degrees "
                     "and one cell. Drop that column first, for example with "
                     "gdal_translate -srcwin 0 0 %lld %lld.\n",
                     in_path, width, width - 1, static_cast<long long>(header.height));
        return exit_failure;
    default:
        std::fprintf(stderr,
                     "Error! %s is not a global grid: its %lld columns of %s degrees span %s degrees, "
                     "not 360.\n",
                     in_path, width, header_number(header.cell_x).c_str(),
                     header_number(static_cast<double>(header.width) * header.cell_x).c_str());
        return exit_failure;
    }
    if (header_west_cells(header, west, cells) != header_ok) {
        std::fprintf(stderr, "Error! WEST is out of range! %s is too far from the grid's western edge.\n",
                     west_text);
        return exit_failure;
    }
    return exit_ok;
}

// What goes beside the output map.
struct companions {
    bool in_place = false;
    std::string header_path;
    std::string header_text;
    std::string prj_path; // empty: no projection file to copy
    std::string prj_text;
};

// The output's header and projection file: never over the input's own,
// unless the input is the output, and never where a reader would take
// another file first.
int plan_companions(const char *in_path, int in_fd, const char *out_path, const map_header &header,
                    std::int64_t cells, companions &out)
{
    out.header_path = header_path_for(header, out_path);
    out.in_place = same_file(in_fd, out_path);
    const bool serves_input =
        same_file(out.header_path, header.path) || header_would_serve(in_path, out.header_path);
    if (serves_input != out.in_place) {
        std::fprintf(stderr, "Error! The header of %s would be %s, %s.\n", out_path, out.header_path.c_str(),
                     out.in_place ? "not the header of the map it replaces"
                                  : "one that GIS readers take for the input's");
        return exit_failure;
    }
    std::string hidden;
    if (header_hidden_by(header, out_path, hidden) != header_ok) {
        std::fprintf(stderr, "Error! Failed to read %s, which GIS readers would take first.\n",
                     hidden.c_str());
        return exit_failure;
    }
    if (!hidden.empty()) {
        std::fprintf(stderr, "Error! The header %s would be hidden by %s, which GIS readers take first.\n",
                     out.header_path.c_str(), hidden.c_str());
        return exit_failure;
    }
    std::string in_prj;
    if (header_prj_path(in_path, out_path, in_prj, out.prj_path) != header_ok) {
        std::fprintf(stderr, "Error! Failed to look for the projection file beside %s.\n", in_path);
        return exit_failure;
    }
    if (in_prj.empty() || same_file(in_prj, out.prj_path)) {
        out.prj_path.clear();
    }
    else if (header_read_file(in_prj, out.prj_text) != header_ok) {
        std::fprintf(stderr, "Error! Failed to read %s.\n", in_prj.c_str());
        return exit_failure;
    }
    out.header_text = header_recentred(header, cells);
    return exit_ok;
}

void report_failed_write(const char *path)
{
    std::fprintf(stderr, "Error! Failed to write %s.\n", path);
}

// A new map: its header and projection file follow it, or it goes.
int write_beside(const char *out_path, const companions &files)
{
    if (output_replace_file(files.header_path.c_str(), files.header_text.data(), files.header_text.size()) !=
        0) {
        output_remove(out_path);
        std::fprintf(stderr, "Error! Failed to write %s; %s is removed.\n", files.header_path.c_str(),
                     out_path);
        return exit_failure;
    }
    if (!files.prj_path.empty() &&
        output_replace_file(files.prj_path.c_str(), files.prj_text.data(), files.prj_text.size()) != 0) {
        output_remove(out_path);
        output_remove(files.header_path.c_str());
        std::fprintf(stderr, "Error! Failed to write %s; %s and %s are removed.\n", files.prj_path.c_str(),
                     out_path, files.header_path.c_str());
        return exit_failure;
    }
    return exit_ok;
}

// In place: map and header are both complete and synced before either
// replaces anything; then the map is swapped in and the header renamed,
// and a failed rename swaps the map back.
int replace_in_place(const char *out_path, const companions &files)
{
    const char *header_path = files.header_path.c_str();
    if (output_replace_prepare(header_path, files.header_text.data(), files.header_text.size(), true) != 0) {
        output_abandon();
        report_failed_write(header_path);
        return exit_failure;
    }
    if (output_exchange() != 0) {
        output_replace_discard();
        report_failed_write(out_path);
        return exit_failure;
    }
    if (output_replace_commit() == 0) {
        if (output_drop_input() != 0) {
            char *original = output_temp_path();
            std::fprintf(stderr, "Error! The original map is left in %s.\n",
                         original == nullptr ? "a temporary file" : original);
            std::free(original);
        }
        return exit_ok;
    }
    if (output_exchange_back() == 0) {
        std::fprintf(stderr, "Error! Failed to write %s; %s is as it was.\n", header_path, out_path);
        return exit_failure;
    }
    char *original = output_temp_path();
    std::fprintf(stderr,
                 "Error! Failed to replace %s, and to put the original map back: %s now holds the re-centred "
                 "map, %s holds the original map, and %s still describes the original.\n",
                 header_path, out_path, original == nullptr ? "a temporary file" : original, header_path);
    std::free(original);
    return exit_failure;
}

// A failed run leaves no new map: a replacement is discarded, a plain
// output removed, since no header will describe it.
void abandon_output(const char *out_path, bool in_place)
{
    output_abandon_empty();
    if (!in_place) {
        output_remove(out_path);
    }
}

} // namespace

int main(int argc, char **argv)
{
    io_start();
    if (argc < arg_count_min) {
        console_print(usage, argc > 0 && argv[0] != nullptr ? argv[0] : "map_recentre");
        console_flush();
        return exit_failure;
    }
    const char *in_path = argv[arg_in_path];
    const char *out_path = argv[arg_out_path];
    const char *west_text = argc > arg_west ? argv[arg_west] : default_west;

    const int in_fd = open(in_path, O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) {
        std::fprintf(stderr, "Error! Failed to open %s for reading.\n", in_path);
        return exit_failure;
    }
    double west = 0;
    if (!read_degrees(west_text, west)) {
        std::fprintf(stderr, "Error! WEST needs to be a number of degrees! \"%s\" is NOT one.\n", west_text);
        return exit_failure;
    }
    map_header header;
    std::int64_t cells = 0;
    companions files;
    if (read_georeferencing(in_path, west, west_text, header, cells) != exit_ok ||
        plan_companions(in_path, in_fd, out_path, header, cells, files) != exit_ok) {
        return exit_failure;
    }

    // Along X only: a shift north or south could not be georeferenced.
    max_x = static_cast<std::int32_t>(header.width - 1);
    max_y = static_cast<std::int32_t>(header.height - 1);
    shift_x = static_cast<std::int32_t>((cells % header.width + header.width) % header.width);
    shift_y = 0;

    // A header can go only beside a file: a pipe or a device is refused
    // before a byte goes out, and before a FIFO is opened at all.
    struct stat out_st {};
    if (stat(out_path, &out_st) == 0 && !S_ISREG(out_st.st_mode)) {
        std::fprintf(stderr, "Error! %s is not a regular file: no header can go beside it.\n", out_path);
        return exit_failure;
    }
    if (output_open(out_path, in_fd) != map_done || output_replaces_input() != files.in_place) {
        output_abandon_empty();
        std::fprintf(stderr, "Error! Failed to open %s for writing.\n", out_path);
        return exit_failure;
    }
    switch (shift_into_output(in_fd)) {
    case map_done:
        break;
    case map_short_input:
        abandon_output(out_path, files.in_place);
        std::fprintf(stderr, "Error! %s holds fewer than the %lld x %lld cells of its header.\n", in_path,
                     static_cast<long long>(header.width), static_cast<long long>(header.height));
        return exit_failure;
    case map_no_memory:
        abandon_output(out_path, files.in_place);
        std::fprintf(stderr, "Error! Not enough memory!\n");
        return exit_failure;
    default:
        abandon_output(out_path, files.in_place);
        report_failed_write(out_path);
        return exit_failure;
    }
    close(in_fd);
    if (output_prepare() != 0) {
        abandon_output(out_path, files.in_place);
        report_failed_write(out_path);
        return exit_failure;
    }
    const int status = files.in_place ? replace_in_place(out_path, files) : write_beside(out_path, files);
    if (status != exit_ok) {
        return status;
    }

    console_print("Shifted %s by %d columns: its western edge is now %s.\n", out_path, shift_x,
                  header_number(header_west_edge(header, cells)).c_str());
    if (!console_flush()) {
        // The map and its header are in place: the status says so.
        std::fprintf(stderr, "Error! Failed to write the standard output.\n");
    }
    return exit_ok;
}
