// The georeferencing header beside a map: where GIS readers look for it,
// what it says about the grid, and the same header for the grid re-centred.
// ENVI headers and the ESRI (GTOPO30, EHdr) form are read by GDAL's rules:
// what GDAL would read otherwise is refused. Prints nothing.
#ifndef MAP_SHIFT_MAP_HEADER_H
#define MAP_SHIFT_MAP_HEADER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum header_result {
    header_ok,
    header_missing,       // no header where the readers look
    header_unreadable,    // it would not open or read
    header_too_long,      // past the bytes read of a header: `detail` is the file
    header_ambiguous,     // two names differing in case: `detail` is the second
    header_unknown_form,  // neither an ENVI header nor the ESRI form
    header_no_size,       // width or height missing or not a count of at least 2 by 1
    header_not_16_bit,    // cells other than 16-bit integers
    header_bands,         // more than one band
    header_no_bands,      // ENVI without `bands`, which GDAL refuses
    header_offset,        // cells do not start at byte 0, or rows are padded
    header_byte_order,    // a byte order the readers do not know
    header_compressed,    // ENVI file compression
    header_file_type,     // an ENVI file type GDAL refuses: `detail`
    header_bad_number,    // `detail` = `value` is not a number as GDAL reads it
    header_long_line,     // a line past GDAL's length limit: `detail` is its number
    header_nul,           // a NUL byte with more after it on line `detail`
    header_past_limit,    // ESRI key `detail` past the 50 lines GDAL reads
    header_indented,      // ENVI key `detail` on an indented line
    header_no_map_info,   // no place, or no cell size, on the globe
    header_rotated,       // the grid is turned against the meridians
    header_south_up,      // rows run from south to north
    header_east_to_west,  // columns run from east to west
    header_projected,     // a projected coordinate system: `detail`
    header_unknown_crs,   // a coordinate system that cannot be told: `detail` is the file
    header_units,         // an angular unit GDAL does not convert: `detail`
    header_repeated_seam, // the last column repeats the first
    header_not_global,    // the columns do not span 360 degrees
    header_past_poles,    // rows beyond the poles
    header_west_range,    // WEST is too far away to count in cells
    header_foreign,       // the map is a file of another format: `detail`
    header_sidecar_false, // a sidecar the move would make false: `detail`
    header_sidecar_stale, // a file beside the output GDAL would read: `detail`
    header_output_header, // the output's header exists without the output: `detail`
    header_placing_key,   // a key that places cells by the old columns: `detail`
    header_new_too_long,  // the new header would be past what is read back
};

enum header_form { header_envi, header_esri };

// The most read of a header, a projection file or a sidecar: far more than
// a grid of one band needs.
constexpr std::size_t header_bytes_max = std::size_t{1} << 20;

struct map_header {
    header_form form = header_envi;
    std::string path;
    // Found as the map's own name plus the suffix (ENVI's first choice), or
    // with the suffix in place of the map's extension.
    bool appended = false;
    // Set by header_find where the ENVI driver stopped at a header that is
    // not its own: only the ESRI form can be read.
    bool esri_only = false;
    std::string suffix;   // ".hdr" as it is spelled beside the map
    std::string text;     // the whole header, byte for byte
    std::string prj_path; // ESRI: the projection file GDAL reads, or empty
    std::string prj_text;
    std::int64_t map_bytes = -1; // the map's size, where known
    std::int64_t width = 0;
    std::int64_t height = 0;
    // In the header's own unit, `units` of them a degree.
    double cell_x = 0;
    double cell_y = 0;
    double units = 1;
    // The easting (ENVI) or ULXMAP (ESRI), the columns between the grid's
    // western edge and the point it gives, and where it stands in `text`.
    double x_value = 0;
    double x_column = 0;
    double north = 0; // the northern edge
    std::size_t x_begin = 0;
    std::size_t x_end = 0;
    // The same three as the header writes them, for exact decimal sums.
    std::string x_digits;
    std::string cell_digits;
    std::string column_digits;
    bool decimal_comma = false; // ESRI "0,125"
    // Whether the header or a file GDAL reads with it names the coordinate
    // system; without one, GDAL takes it from the .aux.xml.
    bool crs_named = false;
    // What a refusal names: a key, a value, a line, a file.
    std::string detail;
    std::string value;
};

// A file to write beside the output: where, and its bytes.
struct header_file {
    std::string path;
    std::string bytes;
};

// Finds the header of the map at `map_path` as GDAL's drivers do, names
// compared in any case as GDAL compares a directory's names: ENVI takes
// NAME.ext.hdr, else NAME.hdr, and reads it if it starts with "ENVI"; the
// ESRI form is NAME.hdr. Sets path, appended, esri_only, suffix and, for
// the ESRI form, the projection file. header_ok, header_missing,
// header_ambiguous, or header_unreadable where a name could not be looked
// at.
header_result header_find(const char *map_path, map_header &header);

// Reads the file at header.path into header.text, and the projection file:
// header_too_long, with the file in header.detail, past header_bytes_max.
header_result header_read(map_header &header);

// Reads what a re-centring needs from header.text as GDAL reads it, and
// refuses any grid that is not a plain single band of 16-bit cells on a
// latitude/longitude grid, or that GDAL would read otherwise.
header_result header_parse(map_header &header);

// Refuses a grid that is not a globe: columns spanning other than 360
// degrees (a last column that repeats the first told apart), rows past the
// poles by more than half a cell, a term that is not finite.
header_result header_check_global(const map_header &header);

// The whole cells from the grid's western edge to the cell boundary nearest
// `west` degrees, a tie going west.
header_result header_west_cells(const map_header &header, double west, std::int64_t &cells);

// The western edge in degrees after moving it by `cells` columns.
double header_west_edge(const map_header &header, std::int64_t cells);

// The western edge after moving it by `cells` columns, in degrees, as the
// new header gives it: the number written, exactly, where that is the edge
// in degrees; else the edge it gives, to a billionth of a cell.
std::string header_west_text(const map_header &header, std::int64_t cells);

// The header for the grid whose western edge moved by `cells` columns, in
// `text`: the input's bytes with only the easting or ULXMAP changed. The
// new number is the exact sum of the header's own digits, or within a
// billionth of a cell of it, written as the header wrote its number: its
// sign, zero padding, exponent form and case, and its decimal places at
// least. A move by none leaves the header as it is. header_west_range
// where the sum cannot be formed (digits beyond what is counted),
// header_new_too_long where the new header would not be read back as the
// old one with the new number: past the length read, or a line past GDAL's.
header_result header_recentred(const map_header &header, std::int64_t cells, std::string &text);

// Where the header of a map at `map_path` goes, by the rule the input's
// header was found by and with its spelling.
std::string header_path_for(const map_header &header, const char *map_path);

// Whether a file at `header_path` would be read as the header of the map at
// `map_path`: one of the names looked for, in the same directory.
bool header_would_serve(const char *map_path, const std::string &header_path);

// Names that GDAL would read before `header_path` as the header of the map
// at `map_path`, or beside it in another case, one of which exists: a new
// header there would be hidden. Sets `hidden` to the first such name, or
// empty. Returns header_ok, or header_unreadable, with `hidden` the name,
// where one could not be looked at.
header_result header_hidden_by(const map_header &header, const char *map_path, std::string &hidden);

// A file of another format, as GDAL opens it.
struct foreign_file {
    std::string format;
    // Where GDAL opens it as one of several subdatasets, the variable to
    // convert (netCDF: NETCDF:"FILE":VAR), named by the file's own header.
    std::string variable;
    // Whether it may hold subdatasets that its header does not tell here.
    bool subdatasets_unknown = false;
};

// A file of another format that GDAL opens before it looks for a header,
// told by the first bytes of the map on `fd` (header_foreign).
header_result header_other_format(int fd, foreign_file &file);

// The files beside the output besides its header: the input's sidecars that
// stay true after a move along X, under the output's names. Refuses, by
// name in header.detail, a sidecar the move makes false (georeferencing,
// RPCs or geolocation arrays in an .aux.xml, a world file, a mask; in place
// also overviews), and any file GDAL would read with a new output that the
// run does not write.
header_result header_sidecars(map_header &header, const char *in_path, const char *out_path, bool in_place,
                              std::vector<header_file> &files);

// Whether `path` is one of the input's files: the same file as one that
// GDAL reads with the map at `in_path` (links followed), or, in the same
// directory, one of the names GDAL reads with it in any case (its header's,
// its sidecars'), whether or not a file is there. Sets `which` to the
// input's name for it.
bool header_file_of_input(const map_header &header, const char *in_path, const std::string &path,
                          std::string &which);

// Whether the map at `out_path`, another name of the map at `in_path`, is
// read with the same files: every file GDAL reads with either is a name of
// a file GDAL reads with the other, replaced with it.
bool header_links_alike(const map_header &header, const char *in_path, const char *out_path);

// The shortest decimal that reads back as `value`.
std::string header_number(double value);

#endif
