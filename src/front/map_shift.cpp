// map_shift: shifts a map of 16-bit cells cyclically along X and Y.
#include "front/map_console.h"
#include "engine/map_grid.h"
#include "io/map_io.h"
#include "output/map_output.h"
#include "front/map_run.h"
#include "front/map_shift_words.h"
#include "engine/map_stream.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace {

// MAP_INFILE MAP_X MAP_Y SHIFT_X SHIFT_Y MAP_OUTFILE, after the program name.
enum arg_position {
    arg_in_path = 1,
    arg_map_x,
    arg_map_y,
    arg_shift_x,
    arg_shift_y,
    arg_out_path,
    arg_count
};

constexpr const char *banner[] = {
    "Vorlan Map Shifter",
    "",
    ("map_shift " MAP_SHIFT_VERSION ", copyright (C) 2026 the map_shift developers"), // version from CMake
    "",
    "Shifts a rectangular map cyclically along X and Y. Cells that leave",
    "one edge come back in at the opposite edge, as on a torus, so no cell",
    "is lost or duplicated. The result goes to a new map file of the same",
    "size and format.",
    "",
    "A map file is a bare grid of MAP_X by MAP_Y unsigned 16-bit cells,",
    "each stored big-endian, in row-major order, with no header at all.",
    "Width and height come from the command line, never from the file,",
    "and any bytes after the last cell of the input are ignored.",
    "",
    "This program comes with ABSOLUTELY NO WARRANTY. You may use, copy,",
    "modify and share it freely, for any purpose, as it is or with",
    "changes of your own.",
    "",
};

constexpr const char *usage =
    "USAGE:\n"
    "      %s MAP_INFILE MAP_X MAP_Y SHIFT_X SHIFT_Y MAP_OUTFILE\n"
    "\n"
    "If it's not clear, sorry, try the utility README, or, worst case, try the source code.\n"
    "  --Orvik\n";

void print_banner()
{
    for (const char *line : banner) {
        console_print("%s\n", line);
    }
}

enum scan_result { scan_ok, scan_not_a_number, scan_out_of_range };

// Reads an integer the way a "%d" scan does: leading white space, an
// optional sign, decimal digits, and whatever follows them is ignored.
// Unlike the scan, a value outside 32 bits is reported, not undefined.
scan_result scan_int(const char *text, std::int32_t &value)
{
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p)) != 0) {
        ++p;
    }
    const char *digits = (*p == '+' || *p == '-') ? p + 1 : p;
    if (std::isdigit(static_cast<unsigned char>(*digits)) == 0) {
        return scan_not_a_number;
    }
    // from_chars takes a minus sign but not a plus sign.
    const char *first = *p == '+' ? digits : p;
    const auto result = std::from_chars(first, first + std::strlen(first), value);
    return result.ec == std::errc::result_out_of_range ? scan_out_of_range : scan_ok;
}

// Returns 0 when `text` is a number the scan accepts, else prints the
// message for the argument `name` and returns 1.
int scan_arg(const char *text, const char *name, std::int32_t &value)
{
    switch (scan_int(text, value)) {
    case scan_ok:
        return 0;
    case scan_not_a_number:
        console_error(shift_text(shift_not_a_number), name, text);
        return 1;
    case scan_out_of_range:
        console_error(shift_text(shift_out_of_range), name, text);
        return 1;
    }
    return 1;
}

// A map size of at least 2, stored as its largest index.
int read_size(const char *text, const char *name, std::int32_t &max_index)
{
    std::int32_t size = 0;
    if (scan_arg(text, name, size) != 0) {
        return 1;
    }
    if (size <= 1) {
        console_error(shift_text(shift_too_small), name, size);
        return 1;
    }
    max_index = size - 1;
    return 0;
}

// A shift of at most the largest index either way.
int read_shift(const char *text, const char *name, const char *size_name, std::int32_t max_index,
               std::int32_t &shift)
{
    if (scan_arg(text, name, shift) != 0) {
        return 1;
    }
    if (shift < -max_index || shift > max_index) {
        console_error(shift_text(shift_out_of_bounds), name, size_name, size_name, max_index + 1, name,
                      shift);
        return 1;
    }
    return 0;
}

// The loader's messages, which every failure to read the map ends with.
void report_failed_load(map_result why)
{
    if (why == map_no_memory) {
        console_error("%s", shift_text(shift_no_memory));
    }
    else {
        console_error(shift_text(shift_ran_out), max_x + 1, max_y + 1);
    }
    console_error("%s", shift_text(shift_not_initialised));
    run_left_behind(shift_table);
}

} // namespace

int main(int argc, char **argv)
{
    io_start();
    print_banner();
    console_flush();
    if (argc < arg_count) {
        console_print(usage, argc > 0 && argv[0] != nullptr ? argv[0] : "map_shift");
        console_flush();
        return exit_failure;
    }
    const char *in_path = argv[arg_in_path];
    const char *out_path = argv[arg_out_path];

    run_files files;
    if (!run_open_input(files, in_path, shift_table)) {
        return exit_failure;
    }
    const char *width = shift_text(shift_width_name);
    const char *height = shift_text(shift_height_name);
    if (read_size(argv[arg_map_x], width, max_x) != 0 || read_size(argv[arg_map_y], height, max_y) != 0 ||
        read_shift(argv[arg_shift_x], shift_text(shift_x_name), width, max_x, shift_x) != 0 ||
        read_shift(argv[arg_shift_y], shift_text(shift_y_name), height, max_y, shift_y) != 0) {
        return exit_failure;
    }
    // One run at a time on a map it replaces: a second waits, then reads
    // the first's result; a run that only reads it waits for the whole
    // result too.
    if (!run_open_files(files, out_path, shift_table)) {
        return exit_failure;
    }
    if (output_open(files.out, files.in, output_direct) != map_done) {
        console_error(shift_text(run_report_open_output), out_path);
        return exit_failure;
    }

    console_print(shift_text(shift_input_line), in_path);
    console_print(shift_text(shift_output_line), out_path);
    console_print(shift_text(shift_width_line), max_x + 1);
    console_print(shift_text(shift_height_line), max_y + 1);
    console_print(shift_text(shift_x_line), shift_x);
    console_print(shift_text(shift_y_line), shift_y);
    console_print("%s", shift_text(shift_working));
    // Every line so far must be out before the first byte of the map is.
    if (!console_flush()) {
        output_abandon();
        run_failed_standard_output(shift_table);
        return exit_failure;
    }

    const map_result shifted = run_shift(files.in, out_path, shift_table, stream_settings{});
    switch (shifted) {
    case map_done:
        break;
    case map_short_input:
    case map_no_memory:
        report_failed_load(shifted);
        return exit_failure;
    case map_write_failed:
    case map_open_failed:
        // Reported, with what was left behind.
        return exit_failure;
    }

    // The map is complete and in place: the status says so, whatever
    // becomes of the last line.
    console_print("%s", shift_text(shift_done));
    run_end(shift_table);
    return exit_ok;
}
