// map_recentre: moves the western edge of a global latitude/longitude grid
// of 16-bit cells, and its georeferencing header with it.
#include "formats/format.h"
#include "formats/raw/globe.h"
#include "formats/raw/lookup.h"
#include "formats/raw/parse.h"
#include "formats/raw/sidecars.h"
#include "front/map_console.h"
#include "engine/map_grid.h"
#include "io/map_io.h"
#include "engine/map_layout.h"
#include "output/map_output.h"
#include "front/map_recentre_netcdf.h"
#include "front/map_refusals.h"
#include "front/map_run.h"
#include "engine/map_stream.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// MAP_INFILE MAP_OUTFILE [WEST], after the program name.
enum arg_position { arg_in_path = 1, arg_out_path, arg_west, arg_count_max };
// WEST may be left out.
constexpr int arg_count_min = arg_west;

constexpr const char *default_west = "-180";

// Options only as the sole argument, which no run takes: a map named
// --help still runs as MAP_INFILE.
constexpr const char *help_option = "--help";
constexpr const char *version_option = "--version";
constexpr int arg_option = 1;
constexpr int option_arg_count = 2;
// As map_shift's banner gives it; the version comes from CMake.
constexpr const char *version_line =
    "map_recentre " MAP_SHIFT_VERSION ", copyright (C) 2026 the map_shift developers";

constexpr const char *usage =
    "USAGE:\n"
    "      %s MAP_INFILE MAP_OUTFILE [WEST]\n"
    "      %s --help | --version\n"
    "\n"
    "Moves the western edge of a global grid, and its header, to the cell boundary\n"
    "nearest to WEST degrees east (default -180). See the manual page.\n";

enum option_result { no_option, option_answered, option_failed };

// A sole --help or --version: the text asked for is the whole result, so
// it must have gone out.
option_result answer_option(int argc, char **argv, const char *name)
{
    if (argc != option_arg_count) {
        return no_option;
    }
    if (std::strcmp(argv[arg_option], help_option) == 0) {
        console_print(usage, name, name);
    }
    else if (std::strcmp(argv[arg_option], version_option) == 0) {
        console_print("%s\n", version_line);
    }
    else {
        return no_option;
    }
    if (!console_flush()) {
        run_failed_standard_output(recentre_table);
        return option_failed;
    }
    return option_answered;
}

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

// A refusal's line, every name in it shown on one line.
void refuse(const std::string &line)
{
    console_error("%s\n", run_one_line(line).c_str());
}

// The refusal of a file GDAL opens as another format, with the command that
// converts it, or one of its subdatasets, to a grid with a header.
void refuse_other_format(const char *in_path, const foreign_file &file)
{
    const std::string in = shell_word(in_path);
    const std::string listed = file.subdatasets_unknown
                                   ? console_text(recentre_text(recentre_subdatasets), in.c_str(), in.c_str())
                                   : std::string{};
    const std::string target = shell_word(converted_name(in_path, ""));
    refuse(console_text(recentre_text(recentre_other_format), in_path, file.format.c_str(), in.c_str(),
                        target.c_str(), listed.c_str()));
}

// The georeferencing of a map, as far as it has been read: its header's,
// and where the grid lies as numbers.
struct georeferencing {
    header_place place;
    header_bytes bytes;
    header_grid grid;
    grid_place numbers;
};

// The header of the map at `in_path`, found and read: a message for each
// way it can fail.
int find_header(const char *in_path, georef_lookup &lookup, georeferencing &map)
{
    lookup_refusal refused = header_find(lookup, in_path, map.place);
    if (refused.why == lookup_ok) {
        refused = header_read(map.place, map.bytes);
    }
    // A header that would be read through a link someone else planted.
    if ((refused.why == lookup_unreadable || refused.why == lookup_unlisted) &&
        run_refused_link(recentre_table)) {
        return exit_failure;
    }
    if (refused.why != lookup_ok) {
        refuse(lookup_refusal_line(refused, in_path, map.place.path));
        return exit_failure;
    }
    return exit_ok;
}

// The georeferencing of the map at `in_path`, checked, and the whole cells
// that its western edge moves by to come nearest to `west`.
int read_georeferencing(const char *in_path, const io_file &in, const grid_format &format, double west,
                        const char *west_text, georef_lookup &lookup, georeferencing &map,
                        std::int64_t &cells)
{
    switch (format.reader) {
    case reader_raw:
        break;
    case reader_netcdf_classic:
    case reader_netcdf4:
    case reader_none:
        refuse_other_format(in_path, format.other);
        return exit_failure;
    }
    if (S_ISREG(in.st.st_mode)) {
        map.bytes.map_bytes = in.st.st_size;
    }
    if (find_header(in_path, lookup, map) != exit_ok) {
        return exit_failure;
    }
    const parse_refusal refused = header_parse(map.place, map.bytes, map.grid);
    if (refused.why != parse_ok) {
        refuse(console_text(recentre_text(recentre_cannot), map.place.path.c_str(),
                            refusal_text(refused).c_str()));
        return exit_failure;
    }
    const globe_result globe = header_check_global(map.grid);
    if (globe != globe_ok) {
        refuse(globe_refusal_line(globe, in_path, map.grid));
        return exit_failure;
    }
    map.numbers = format_raw_place(map.grid);
    const edge_result edge = header_west_cells(map.grid, west, cells);
    if (edge != edge_ok) {
        refuse(edge_refusal_line(edge, run_one_line(west_text), "", map.place.path));
        return exit_failure;
    }
    return exit_ok;
}

// What goes beside the output map: its header first, then the sidecars.
struct companions {
    bool in_place = false;
    std::vector<header_file> files;
};

// Whether the output, which `names_input` where the run found it to lead
// to the input's file, is the input itself: by its own name, or by a link
// read with links to the input's own files. Any other name of the input, or
// of one of its files, is refused: the run would replace one name and not
// the others.
int check_output_name(const char *in_path, bool names_input, const char *out_path, georef_lookup &lookup,
                      const header_place &place, bool &in_place)
{
    in_place = false;
    std::string which;
    if (names_input) {
        in_place = io_same_entry(in_path, out_path) && (std::strcmp(in_path, out_path) == 0 ||
                                                        header_links_alike(lookup, place, in_path, out_path));
        if (!in_place) {
            refuse(console_text(recentre_text(recentre_another_name), out_path, in_path));
            return exit_failure;
        }
    }
    else if (header_file_of_input(lookup, place, in_path, out_path, which)) {
        refuse(console_text(recentre_text(recentre_file_of_input), out_path, which.c_str(), in_path));
        return exit_failure;
    }
    return exit_ok;
}

// The output's header and sidecars: never over the input's own, unless the
// input is the output, never where a reader would take another file first,
// and never beside a file a reader would take with them.
int plan_companions(const char *in_path, bool names_input, const char *out_path, georef_lookup &lookup,
                    const georeferencing &map, std::int64_t cells, companions &out)
{
    const header_place &place = map.place;
    if (check_output_name(in_path, names_input, out_path, lookup, place, out.in_place) != exit_ok) {
        return exit_failure;
    }
    const name_refusal named = out.in_place ? name_refusal{} : header_output_name(out_path);
    if (named.why != name_ok) {
        refuse(name_refusal_line(named, in_path, out_path));
        return exit_failure;
    }
    // In place, the header GDAL found is the one replaced, however spelled.
    const std::string header_path = out.in_place ? place.path : header_path_for(place, out_path);
    const bool serves_input =
        io_same_path(header_path.c_str(), place.path.c_str()) || header_would_serve(in_path, header_path);
    if (serves_input != out.in_place) {
        refuse(out.in_place
                   ? console_text(recentre_text(recentre_header_not_replaced), out_path, header_path.c_str())
                   : console_text(recentre_text(recentre_header_of_input), out_path, header_path.c_str()));
        return exit_failure;
    }
    std::string hidden;
    if (!out.in_place && header_hidden_by(lookup, place, out_path, hidden) != lookup_ok) {
        refuse(console_text(recentre_text(recentre_hidden_unreadable), hidden.c_str()));
        return exit_failure;
    }
    if (!hidden.empty()) {
        refuse(console_text(recentre_text(recentre_header_hidden), header_path.c_str(), hidden.c_str()));
        return exit_failure;
    }
    std::vector<header_file> sidecars;
    const sidecar_refusal refused =
        header_sidecars(lookup, place, map.grid, cells, in_path, out_path, out.in_place, sidecars);
    if (refused.why == sidecar_unreadable && run_refused_link(recentre_table)) {
        return exit_failure;
    }
    if (refused.why != sidecar_ok) {
        refuse(sidecar_refusal_line(refused, in_path, out_path));
        return exit_failure;
    }
    std::string text;
    const edge_result rewritten = header_recentred(place, map.bytes, map.grid, cells, text);
    if (rewritten != edge_ok) {
        refuse(edge_refusal_line(rewritten, {}, out_path, place.path));
        return exit_failure;
    }
    // GDAL reads some of a grid from its name: the new one must say what
    // the input's name said.
    const name_refusal alike = header_read_alike(place, map.bytes, map.grid, out_path, text);
    if (alike.why != name_ok) {
        refuse(name_refusal_line(alike, in_path, out_path));
        return exit_failure;
    }
    out.files.push_back({header_path, std::move(text)});
    out.files.insert(out.files.end(), sidecars.begin(), sidecars.end());
    const name_refusal twin = header_case_twin(out_path, out.files);
    if (twin.why != name_ok) {
        refuse(name_refusal_line(twin, in_path, out_path));
        return exit_failure;
    }
    std::string which;
    const auto collides = [&](const header_file &file) {
        return header_file_of_input(lookup, place, in_path, file.path, which);
    };
    const auto collision =
        out.in_place ? out.files.end() : std::find_if(out.files.begin(), out.files.end(), collides);
    if (collision != out.files.end()) {
        refuse(console_text(recentre_text(recentre_file_of_input), collision->path.c_str(), which.c_str(),
                            in_path));
        return exit_failure;
    }
    return exit_ok;
}

// Every file that lands with the map, written now: one the caller may not
// write is refused before any work, as the map is.
int add_companions(const companions &plan)
{
    for (const header_file &file : plan.files) {
        // Only a failure that sets errno says why.
        errno = 0;
        const map_result added = output_add(file.path.c_str(), file.bytes.data(), file.bytes.size());
        const int error = errno;
        switch (added) {
        case map_done:
            continue;
        case map_open_failed:
            output_abandon();
            run_failed_output(file.path.c_str(), recentre_table, error);
            return exit_failure;
        case map_short_input:
        case map_no_memory:
        case map_write_failed:
            output_abandon();
            run_failed_write(run_one_line(file.path).c_str(), recentre_table);
            return exit_failure;
        }
    }
    return exit_ok;
}

// Whether the grid is the bare 16-bit one that a pipe can be read as: one
// band from the first byte, its rows back to back.
bool plain_layout(const map_layout &layout)
{
    constexpr std::int64_t plain_cell_bytes = 2;
    return layout.bands == 1 && layout.cell_bytes == plain_cell_bytes && layout.first_byte == 0 &&
           layout.row_stride == layout.width * plain_cell_bytes;
}

// Where the engine finds the cells of a grid `file_bytes` long that moves
// `shift` columns: a band-sequential file's bands as groups of rows, a
// row-interleaved file's as runs of a row, and a pixel-interleaved file's
// cells as whole pixels.
stream_layout engine_layout(const grid_place &place, std::uint64_t file_bytes, std::int64_t shift)
{
    const map_layout &layout = place.layout;
    stream_layout engine;
    engine.file_bytes = file_bytes;
    engine.first_row = static_cast<std::uint64_t>(layout.first_byte);
    engine.rows = static_cast<std::uint64_t>(layout.height);
    engine.row_stride = static_cast<std::uint64_t>(layout.row_stride);
    engine.cells = static_cast<std::uint64_t>(layout.width);
    engine.cell_bytes = static_cast<std::uint64_t>(layout.cell_bytes);
    engine.shift = static_cast<std::uint64_t>(shift);
    switch (layout.interleave) {
    case interleave_bsq:
        engine.rows *= static_cast<std::uint64_t>(layout.bands);
        engine.group_rows = static_cast<std::uint64_t>(layout.height);
        engine.group_stride = static_cast<std::uint64_t>(layout.band_stride);
        break;
    case interleave_bil:
        engine.runs = static_cast<std::uint64_t>(layout.bands);
        engine.run_stride = static_cast<std::uint64_t>(layout.band_stride);
        break;
    case interleave_bip:
        engine.cell_bytes = static_cast<std::uint64_t>(layout.cell_stride);
        break;
    }
    return engine;
}

} // namespace

int main(int argc, char **argv)
{
    io_start();
    const char *name = argc > 0 && argv[0] != nullptr ? argv[0] : "map_recentre";
    switch (answer_option(argc, argv, name)) {
    case option_answered:
        return exit_ok;
    case option_failed:
        return exit_failure;
    case no_option:
        break;
    }
    if (argc < arg_count_min || argc > arg_count_max) {
        console_print(usage, name, name);
        console_flush();
        return exit_failure;
    }
    const char *in_path = argv[arg_in_path];
    const char *out_path = argv[arg_out_path];
    const char *west_text = argc > arg_west ? argv[arg_west] : default_west;

    run_files opened;
    if (!run_open_input(opened, in_path, recentre_table)) {
        return exit_failure;
    }
    double west = 0;
    switch (read_degrees(west_text, west)) {
    case degrees_ok:
        break;
    case degrees_out_of_range:
        refuse(
            console_text(recentre_text(recentre_edge_rows + edge_too_far), run_one_line(west_text).c_str()));
        return exit_failure;
    case degrees_not_number:
        console_error(recentre_text(recentre_west_not_number), run_one_line(west_text).c_str());
        return exit_failure;
    }
    // Before the header is looked for: a run that replaces a grid waits
    // for any other on it, and one that only reads it for any that
    // replaces it, so that grid and header are read as one.
    if (!run_open_files(opened, out_path, recentre_table)) {
        return exit_failure;
    }
    // Told once, by the input's first bytes.
    const grid_format format = format_tell(opened.in);
    switch (format.reader) {
    case reader_netcdf_classic:
        return recentre_netcdf(opened, in_path, out_path, west, west_text, argc, argv);
    case reader_netcdf4:
        return recentre_netcdf4(opened, in_path, out_path, west, west_text, argc, argv);
    case reader_raw:
    case reader_none:
        break;
    }
    // The names beside the map, read once for the run.
    georef_lookup lookup;
    georeferencing map;
    std::int64_t cells = 0;
    companions files;
    if (read_georeferencing(in_path, opened.in, format, west, west_text, lookup, map, cells) != exit_ok ||
        plan_companions(in_path, io_is_input(opened.out, opened.in), out_path, lookup, map, cells, files) !=
            exit_ok) {
        return exit_failure;
    }

    // Along X only: a shift north or south could not be georeferenced.
    const grid_place &grid = map.numbers;
    max_x = static_cast<std::int32_t>(grid.width - 1);
    max_y = static_cast<std::int32_t>(grid.height - 1);
    shift_x = static_cast<std::int32_t>(wrap_index(cells, grid.width));
    shift_y = 0;

    // A file is read where its cells lie, every other byte kept; anything
    // else is read once, in order, and only as a bare grid.
    const bool in_file = S_ISREG(opened.in.st.st_mode);
    if (!in_file && !plain_layout(grid.layout)) {
        refuse(console_text(recentre_text(recentre_pipe_layout), in_path));
        return exit_failure;
    }
    const stream_layout layout =
        engine_layout(grid, in_file ? static_cast<std::uint64_t>(opened.in.st.st_size) : 0, shift_x);

    // A header can go only beside a file: a pipe or a device is refused
    // before a byte goes out, and before a FIFO is opened at all.
    if (opened.out.exists && !S_ISREG(opened.out.st.st_mode)) {
        refuse(console_text(recentre_text(recentre_output_not_regular), out_path));
        return exit_failure;
    }
    errno = 0;
    const map_result out_opened = output_open(opened.out, opened.in, output_staged);
    const int error = errno;
    if (out_opened != map_done || output_replaces_input() != files.in_place) {
        output_abandon();
        run_failed_output(out_path, recentre_table, out_opened != map_done ? error : 0);
        return exit_failure;
    }
    if (add_companions(files) != exit_ok) {
        return exit_failure;
    }
    stream_settings settings;
    // Whatever the file holds past the grid is the user's: it stays.
    settings.keep_tail = true;
    // Named in messages alone, on one line.
    const std::string out_shown = run_one_line(out_path);
    switch (run_shift(opened.in, out_shown.c_str(), recentre_table, settings, in_file ? &layout : nullptr)) {
    case map_done:
        break;
    case map_short_input:
        refuse(console_text(recentre_text(recentre_short_input), in_path, static_cast<long long>(grid.width),
                            static_cast<long long>(grid.height)));
        return exit_failure;
    case map_no_memory:
        run_failed_write(out_shown.c_str(), recentre_table);
        return exit_failure;
    case map_write_failed:
    case map_open_failed:
        // Reported, with what was left behind.
        return exit_failure;
    }

    console_print(recentre_text(recentre_shifted), out_shown.c_str(), shift_x,
                  header_west_text(map.grid, cells).c_str());
    // The map and its header are in place: the status says so, whatever
    // becomes of the last line.
    run_end(recentre_table);
    return exit_ok;
}
