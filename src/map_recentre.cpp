// map_recentre: moves the western edge of a global latitude/longitude grid
// of 16-bit cells, and its georeferencing header with it.
#include "map_console.h"
#include "map_grid.h"
#include "map_header.h"
#include "map_io.h"
#include "map_output.h"
#include "map_run.h"
#include "map_stream.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>
#include <sys/stat.h>

namespace {

// MAP_INFILE MAP_OUTFILE [WEST], after the program name.
enum arg_position { arg_in_path = 1, arg_out_path, arg_west, arg_count_max };
// WEST may be left out.
constexpr int arg_count_min = arg_west;

constexpr const char *default_west = "-180";
// Bytes to MiB.
constexpr int mib_shift = 20;

constexpr const char *usage =
    "USAGE:\n"
    "      %s MAP_INFILE MAP_OUTFILE [WEST]\n"
    "\n"
    "Moves the western edge of a global grid, and its header, to the cell boundary\n"
    "nearest to WEST degrees east (default -180). See the manual page.\n";

enum degrees_result { degrees_ok, degrees_not_number, degrees_out_of_range };

// A number of degrees, in the C locale's notation whatever the locale: any
// decimal that rounds to a finite double, one too small for a double
// rounding to zero.
degrees_result read_degrees(const char *text, double &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    // Decimal only: strtod would also take hexadecimal.
    if (end == text || *end != '\0' || std::strpbrk(text, "xX") != nullptr) {
        return degrees_not_number;
    }
    if (errno == ERANGE && !std::isfinite(value)) {
        return degrees_out_of_range;
    }
    return std::isfinite(value) ? degrees_ok : degrees_not_number;
}

// Text from the command line as one line of a message: control characters
// escaped as C writes them.
std::string one_line(const char *text)
{
    std::string shown;
    for (const char *c = text; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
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
            shown += std::iscntrl(byte) != 0 ? console_text("\\%03o", static_cast<unsigned>(byte))
                                             : std::string(1, *c);
        }
    }
    return shown;
}

// A name as one word of a shell command, quoted where it holds more than
// the letters, digits and punctuation of a plain file name.
std::string shell_word(const std::string &word)
{
    constexpr const char *plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./_-";
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The grid that a hint's gdal_translate writes: the input's name with
// `tail` added and .map for its extension, never the input's own.
std::string converted_name(const char *in_path, const char *tail)
{
    const std::string path = in_path;
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    const std::size_t stem = dot == std::string::npos || dot <= name ? path.size() : dot;
    const bool own = *tail == '\0' && strcasecmp(path.c_str() + stem, ".map") == 0;
    return path.substr(0, stem) + (own ? "-envi" : tail) + ".map";
}

// The refusal of a file GDAL opens as another format, with the command that
// converts it, or one of its subdatasets, to a grid with a header.
void refuse_other_format(const char *in_path, const foreign_file &file)
{
    const bool variable = !file.variable.empty();
    const std::string in = shell_word(in_path);
    const std::string source =
        variable ? shell_word("NETCDF:\"" + std::string(in_path) + "\":" + file.variable) : in;
    const std::string listed =
        file.subdatasets_unknown
            ? console_text(
                  "; if gdalinfo %s lists subdatasets, give one of their names, in single quotes, in "
                  "place of %s",
                  in.c_str(), in.c_str())
            : std::string{};
    console_error("Error! %s is a %s file, which GDAL opens as such before it looks for a header. Convert %s "
                  "first, for example with gdal_translate -of ENVI %s %s%s (add -ot Int16 for floating-point "
                  "cells).\n",
                  in_path, file.format.c_str(), variable ? "one of its variables" : "it", source.c_str(),
                  shell_word(converted_name(in_path, "")).c_str(), listed.c_str());
}

// Why a header cannot be re-centred, after "Cannot re-centre HEADER: ".
std::string refusal_text(header_result result, const map_header &header)
{
    const char *detail = header.detail.c_str();
    const char *value = header.value.c_str();
    switch (result) {
    case header_unknown_form:
        return "it is neither an ENVI header nor an ESRI (EHdr) header";
    case header_no_size:
        return "it gives no width and height of at least 2 by 1 cells";
    case header_not_16_bit:
        return "its cells are not 16-bit integers (ENVI data type 2 or 12, ESRI NBITS 16)";
    case header_bands:
        return "it has more than one band";
    case header_no_bands:
        return "it has no bands line, and GDAL opens no ENVI grid without one";
    case header_offset:
        return "its cells do not start at byte 0 or its rows are padded";
    case header_byte_order:
        return "its byte order is neither 0 nor 1 (ENVI), nor I, L or M (ESRI)";
    case header_compressed:
        return "its cells are compressed (ENVI file compression)";
    case header_file_type:
        return console_text("GDAL opens no ENVI file of type \"%s\"", detail);
    case header_bad_number:
        return console_text("its %s value \"%s\" is not a number as GDAL reads it", detail, value);
    case header_long_line:
        return console_text("its line %s is longer than GDAL reads", detail);
    case header_nul:
        return console_text("its line %s holds a NUL byte with more after it, which GDAL does not read",
                            detail);
    case header_too_long:
        return console_text("it is longer than the %zu MiB that map_recentre reads of a header",
                            header_bytes_max >> mib_shift);
    case header_past_limit:
        return console_text(
            "its %s, on line %s, is past the first 50 lines of at most 1000 characters that GDAL reads",
            detail, value);
    case header_indented:
        return console_text("its %s line is indented, and GDAL's versions read that differently", detail);
    case header_no_map_info:
        return "it gives no georeferencing (ENVI map info, ESRI ULXMAP or XLLCORNER, ULYMAP or YLLCORNER, "
               "and XDIM and YDIM or CELLSIZE)";
    case header_rotated:
        return "its grid is rotated";
    case header_south_up:
        return "its rows run from south to north";
    case header_east_to_west:
        return "its columns run from east to west";
    case header_projected:
        return console_text("it is not a latitude/longitude grid (%s)", detail);
    case header_unknown_crs:
        return console_text("the coordinate system in %s cannot be told", detail);
    case header_units:
        return console_text("its angular unit, %s, is not one that GDAL converts to degrees", detail);
    case header_placing_key:
        return console_text("its %s places the cells by the old columns, which the move would make false",
                            detail);
    default:
        return "it cannot be read";
    }
}

// The georeferencing of the map at `in_path`, checked, and the whole cells
// that its western edge moves by to come nearest to `west`.
int read_georeferencing(const char *in_path, int in_fd, double west, const char *west_text,
                        map_header &header, std::int64_t &cells)
{
    foreign_file other;
    if (header_other_format(in_fd, other) != header_ok) {
        refuse_other_format(in_path, other);
        return exit_failure;
    }
    struct stat in_stat {};
    if (fstat(in_fd, &in_stat) == 0 && S_ISREG(in_stat.st_mode)) {
        header.map_bytes = in_stat.st_size;
    }
    const header_result found = header_find(in_path, header);
    if (found == header_unreadable) {
        console_error("Error! Failed to look for the header beside %s.\n", in_path);
        return exit_failure;
    }
    if (found == header_ambiguous) {
        console_error(
            "Error! More than one header beside %s has the same name in another case, such as %s: GIS "
            "readers may take either.\n",
            in_path, header.detail.c_str());
        return exit_failure;
    }
    if (found != header_ok) {
        console_error("Error! No header found beside %s (ENVI or ESRI, named as GDAL looks for it).\n",
                      in_path);
        return exit_failure;
    }
    const header_result read = header_read(header);
    if (read == header_too_long) {
        console_error("Error! Cannot re-centre %s: %s.\n", header.detail.c_str(),
                      refusal_text(read, header).c_str());
        return exit_failure;
    }
    if (read != header_ok) {
        console_error("Error! Failed to read the header %s.\n",
                      header.detail.empty() ? header.path.c_str() : header.detail.c_str());
        return exit_failure;
    }
    const header_result result = header_parse(header);
    if (result != header_ok) {
        console_error("Error! Cannot re-centre %s: %s.\n", header.path.c_str(),
                      refusal_text(result, header).c_str());
        return exit_failure;
    }
    const auto width = static_cast<long long>(header.width);
    const double cell = header.cell_x / header.units;
    switch (header_check_global(header)) {
    case header_ok:
        break;
    case header_repeated_seam:
        console_error("Error! The last column of %s repeats the first: its %lld columns span 360 degrees "
                      "and one cell. Drop that column first, for example with "
                      "gdal_translate -of ENVI -srcwin 0 0 %lld %lld %s %s.\n",
                      in_path, width, width - 1, static_cast<long long>(header.height),
                      shell_word(in_path).c_str(), shell_word(converted_name(in_path, "-360")).c_str());
        return exit_failure;
    case header_past_poles:
        console_error(
            "Error! %s is not a global grid: its rows run past the poles, more than half a cell beyond "
            "90 degrees.\n",
            in_path);
        return exit_failure;
    default:
        console_error("Error! %s is not a global grid: its %lld columns of %s degrees span %s degrees, "
                      "not 360.\n",
                      in_path, width, header_number(cell).c_str(),
                      header_number(static_cast<double>(header.width) * cell).c_str());
        return exit_failure;
    }
    if (header_west_cells(header, west, cells) != header_ok) {
        console_error("Error! WEST is out of range! %s is too far from the grid's western edge.\n",
                      one_line(west_text).c_str());
        return exit_failure;
    }
    return exit_ok;
}

// What goes beside the output map: its header first, then the sidecars.
struct companions {
    bool in_place = false;
    std::vector<header_file> files;
};

// Whether the output is the input itself: by its own name, or by a link
// read with links to the input's own files. Any other name of the input, or
// of one of its files, is refused: the run would replace one name and not
// the others.
int check_output_name(const char *in_path, int in_fd, const char *out_path, const map_header &header,
                      bool &in_place)
{
    in_place = false;
    std::string which;
    if (io_names_file(in_fd, out_path)) {
        in_place = io_same_entry(in_path, out_path) &&
                   (std::strcmp(in_path, out_path) == 0 || header_links_alike(header, in_path, out_path));
        if (!in_place) {
            console_error("Error! %s is %s under another name: give the input's own name to re-centre it in "
                          "place.\n",
                          out_path, in_path);
            return exit_failure;
        }
    }
    else if (header_file_of_input(header, in_path, out_path, which)) {
        console_error("Error! %s is %s, a file of %s: name a new grid.\n", out_path, which.c_str(), in_path);
        return exit_failure;
    }
    return exit_ok;
}

// The output's header and sidecars: never over the input's own, unless the
// input is the output, never where a reader would take another file first,
// and never beside a file a reader would take with them.
int plan_companions(const char *in_path, int in_fd, const char *out_path, map_header &header,
                    std::int64_t cells, companions &out)
{
    if (check_output_name(in_path, in_fd, out_path, header, out.in_place) != exit_ok) {
        return exit_failure;
    }
    // In place, the header GDAL found is the one replaced, however spelled.
    const std::string header_path = out.in_place ? header.path : header_path_for(header, out_path);
    const bool serves_input =
        io_same_path(header_path.c_str(), header.path.c_str()) || header_would_serve(in_path, header_path);
    if (serves_input != out.in_place) {
        console_error("Error! The header of %s would be %s, %s.\n", out_path, header_path.c_str(),
                      out.in_place ? "not the header of the map it replaces"
                                   : "one that GIS readers take for the input's");
        return exit_failure;
    }
    std::string hidden;
    if (!out.in_place && header_hidden_by(header, out_path, hidden) != header_ok) {
        console_error("Error! Failed to read %s, which GIS readers would take first.\n", hidden.c_str());
        return exit_failure;
    }
    if (!hidden.empty()) {
        console_error("Error! The header %s would be hidden by %s, which GIS readers take first.\n",
                      header_path.c_str(), hidden.c_str());
        return exit_failure;
    }
    std::vector<header_file> sidecars;
    switch (header_sidecars(header, in_path, out_path, out.in_place, sidecars)) {
    case header_ok:
        break;
    case header_output_header:
        console_error("Error! The header %s exists while %s does not: it belongs to another grid.\n",
                      header.detail.c_str(), out_path);
        return exit_failure;
    case header_sidecar_false:
        console_error("Error! %s places or holds cells that the move would leave behind: move or remove it "
                      "first.\n",
                      header.detail.c_str());
        return exit_failure;
    case header_projected:
        console_error("Error! Cannot re-centre %s: it is not a latitude/longitude grid (%s).\n", in_path,
                      header.detail.c_str());
        return exit_failure;
    case header_sidecar_stale:
        console_error("Error! %s is beside %s, and GIS readers would read it with the new map: remove it "
                      "first.\n",
                      header.detail.c_str(), out_path);
        return exit_failure;
    default:
        console_error("Error! Failed to read %s.\n", header.detail.c_str());
        return exit_failure;
    }
    std::string text;
    const header_result rewritten = header_recentred(header, cells, text);
    if (rewritten == header_new_too_long) {
        console_error("Error! The new header of %s would be too long to read back (past 1 MiB, or a line "
                      "past GDAL's limit): shorten %s first.\n",
                      out_path, header.path.c_str());
        return exit_failure;
    }
    if (rewritten != header_ok) {
        console_error("Error! WEST is out of range! The new edge of %s cannot be written.\n", out_path);
        return exit_failure;
    }
    out.files.push_back({header_path, std::move(text)});
    out.files.insert(out.files.end(), sidecars.begin(), sidecars.end());
    std::string which;
    const auto collides = [&](const header_file &file) {
        return header_file_of_input(header, in_path, file.path, which);
    };
    const auto collision =
        out.in_place ? out.files.end() : std::find_if(out.files.begin(), out.files.end(), collides);
    if (collision != out.files.end()) {
        console_error("Error! %s is %s, a file of %s: name a new grid.\n", collision->path.c_str(),
                      which.c_str(), in_path);
        return exit_failure;
    }
    return exit_ok;
}

// Every file that lands with the map, written now: one the caller may not
// write is refused before any work, as the map is.
int add_companions(const companions &plan)
{
    for (const header_file &file : plan.files) {
        switch (output_add(file.path.c_str(), file.bytes.data(), file.bytes.size())) {
        case map_done:
            continue;
        case map_open_failed:
            output_abandon();
            console_error("Error! Failed to open %s for writing.\n", file.path.c_str());
            return exit_failure;
        case map_short_input:
        case map_no_memory:
        case map_write_failed:
            output_abandon();
            run_failed_write(file.path.c_str());
            return exit_failure;
        }
    }
    return exit_ok;
}

} // namespace

int main(int argc, char **argv)
{
    io_start();
    if (argc < arg_count_min || argc > arg_count_max) {
        console_print(usage, argc > 0 && argv[0] != nullptr ? argv[0] : "map_recentre");
        console_flush();
        return exit_failure;
    }
    const char *in_path = argv[arg_in_path];
    const char *out_path = argv[arg_out_path];
    const char *west_text = argc > arg_west ? argv[arg_west] : default_west;

    int in_fd = run_open_input(in_path);
    if (in_fd < 0) {
        return exit_failure;
    }
    double west = 0;
    switch (read_degrees(west_text, west)) {
    case degrees_ok:
        break;
    case degrees_out_of_range:
        console_error("Error! WEST is out of range! %s is too far from the grid's western edge.\n",
                      one_line(west_text).c_str());
        return exit_failure;
    case degrees_not_number:
        console_error("Error! WEST needs to be a number of degrees! \"%s\" is NOT one.\n",
                      one_line(west_text).c_str());
        return exit_failure;
    }
    // Before the header is looked for: a run that replaces the map waits
    // for any other on it, and one that only reads it for any that
    // replaces it, so that grid and header are read as one.
    if (!run_lock_input(&in_fd, in_path, out_path, io_lock_shared)) {
        return exit_failure;
    }
    map_header header;
    std::int64_t cells = 0;
    companions files;
    if (read_georeferencing(in_path, in_fd, west, west_text, header, cells) != exit_ok ||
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
        console_error("Error! %s is not a regular file: no header can go beside it.\n", out_path);
        return exit_failure;
    }
    if (output_open(out_path, in_fd, output_staged) != map_done ||
        output_replaces_input() != files.in_place) {
        output_abandon();
        console_error("Error! Failed to open %s for writing.\n", out_path);
        return exit_failure;
    }
    // A run waiting on the new grid reads it only with its new header.
    if (output_replaces_input()) {
        io_lock(output_fd(), io_lock_exclusive);
    }
    if (add_companions(files) != exit_ok) {
        return exit_failure;
    }
    stream_settings settings;
    // Whatever the file holds past the grid is the user's: it stays.
    settings.keep_tail = true;
    switch (run_shift(in_fd, out_path, settings)) {
    case map_done:
        break;
    case map_short_input:
        console_error("Error! %s holds fewer than the %lld x %lld cells of its header.\n", in_path,
                      static_cast<long long>(header.width), static_cast<long long>(header.height));
        return exit_failure;
    case map_no_memory:
        run_failed_write(out_path);
        return exit_failure;
    case map_write_failed:
    case map_open_failed:
        // Reported, with what was left behind.
        return exit_failure;
    }

    console_print("Shifted %s by %d columns: its western edge is now %s.\n", out_path, shift_x,
                  header_west_text(header, cells).c_str());
    // The map and its header are in place: the status says so, whatever
    // becomes of the last line.
    run_end();
    return exit_ok;
}
