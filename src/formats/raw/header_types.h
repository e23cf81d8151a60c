// A header's reading in stages, as types: where it was found, the bytes
// read, the grid they describe, and what each step refuses and why.
#ifndef MAP_SHIFT_GEOREF_HEADER_TYPES_H
#define MAP_SHIFT_GEOREF_HEADER_TYPES_H

#include "engine/map_layout.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum header_form { header_envi, header_esri };

// The kind of number in a cell, as GDAL reads it.
enum header_cell { cell_unsigned, cell_signed, cell_float, cell_complex };

// The most read of a header, a projection file or a sidecar: far more than
// a grid of one band needs.
constexpr std::size_t header_bytes_max = std::size_t{1} << 20;

// Where the header of a map is, and by which driver's rule it was found.
struct header_place {
    header_form form = header_envi;
    std::string path;
    // Found as the map's own name plus the suffix (ENVI's first choice), or
    // with the suffix in place of the map's extension.
    bool appended = false;
    std::string suffix;   // ".hdr" as it is spelled beside the map
    std::string prj_path; // ESRI: the projection file GDAL reads, or empty
    // The map's own name: GDAL takes some of its reading from the extension.
    std::string map_path;
};

// What was read: the header and its projection file byte for byte, and the
// map's size, from which the EHdr driver may take the bytes of a cell.
struct header_bytes {
    std::string text;
    std::string prj_text;
    std::int64_t map_bytes = -1; // where known
};

// The grid as the header places it on the globe.
struct header_grid {
    header_form form = header_envi; // as the text reads
    std::int64_t width = 0;
    std::int64_t height = 0;
    // In the header's own unit, `units` of them a degree.
    double cell_x = 0;
    double cell_y = 0;
    double units = 1;
    // The easting (ENVI) or ULXMAP (ESRI), the columns between the first
    // column's edge (the western one, unless columns run from the east) and
    // the point it gives, and where it stands in the text. A cell size
    // below 0 runs columns from the east, or rows from the south.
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
    // What the cells hold as GDAL reads them, which the header's keys and
    // the map's name decide.
    header_cell cell = cell_unsigned;
    // Where every cell of every band lies in the map.
    map_layout layout;
};

// Finding and reading the files beside a map.
enum lookup_result {
    lookup_ok,
    lookup_missing,    // no header where the readers look
    lookup_unlisted,   // a name could not be looked at
    lookup_ambiguous,  // two names differing in case: names the second
    lookup_unreadable, // a file would not open or read: names it, where not the header
    lookup_too_long,   // past the bytes read of a header: names the file
    lookup_header,     // the map given is a header: names its grid
};
constexpr int lookup_results = lookup_header + 1; // keep it after the last

// Reading the header's text as GDAL reads it.
enum parse_result {
    parse_ok,
    parse_unknown_form, // neither an ENVI header nor the ESRI form
    parse_no_size,      // width or height missing or not a count of at least 2 by 1
    parse_unsized,      // no NBITS or PIXELTYPE, and no map size to tell the cells' by
    parse_cell_type,    // cells of a type GDAL does not read: names the key, `value` its value
    parse_sub_byte,     // cells of fewer bits than a byte: names the key and how many
    parse_no_bands,     // ENVI without `bands`, which GDAL refuses
    parse_offset,       // offsets or padding not as GDAL reads them; a padding key named
                        // with its value, `value` the stride GDAL takes instead
    parse_byte_order,   // a byte order the readers do not know
    parse_compressed,   // ENVI file compression
    parse_file_type,    // an ENVI file type GDAL refuses: names it
    parse_bad_number,   // names the key, and `value` is not a number as GDAL reads it
    parse_long_line,    // a line past GDAL's length limit: names its number
    parse_nul,          // a NUL byte with more after it on the line it names
    parse_past_limit,   // ESRI key named past the 50 lines GDAL reads, on line `value`
    parse_indented,     // ENVI key named on an indented line
    parse_no_map_info,  // no place, or no cell size, on the globe
    parse_rotated,      // the grid is turned against the meridians
    parse_projected,    // a projected coordinate system: names it
    parse_unknown_crs,  // a coordinate system that cannot be told: names where it is
    parse_units,        // an angular unit GDAL does not convert: names it
    parse_placing_key,  // a key that places cells by the old columns: names it
};
constexpr int parse_results = parse_placing_key + 1; // keep it after the last

// Whether the grid is a globe.
enum globe_result {
    globe_ok,
    globe_not_global,    // the columns do not span 360 degrees
    globe_repeated_seam, // the last column repeats the first
    globe_past_poles,    // rows beyond the poles
};
constexpr int globe_results = globe_past_poles + 1; // keep it after the last

// Moving the western edge, and the header with it.
enum edge_result {
    edge_ok,
    edge_too_far,      // WEST is too far away to count in cells, or to write from there
    edge_unwritable,   // the new number's digits are beyond what is counted
    edge_new_too_long, // the new header would be past what is read back
};
constexpr int edge_results = edge_new_too_long + 1; // keep it after the last

// The files that go beside the output, and those that would be read with it.
enum sidecar_result {
    sidecar_ok,
    sidecar_unreadable,    // a file to look at or copy: names it
    sidecar_false,         // a sidecar the move would make false: names it
    sidecar_stale,         // a file beside the output GDAL would read: names it
    sidecar_output_header, // the output's header exists without the output: names it
    sidecar_projected,     // the .aux.xml gives a projected system: names the file
};
constexpr int sidecar_results = sidecar_projected + 1; // keep it after the last

// The output's name, and the files it brings, as GDAL would read them.
enum name_result {
    name_ok,
    name_header,         // the output is named as a header
    name_other_format,   // named as a format that is not written: names it
    name_case_twin,      // a file of the output differs from it only in case: names it
    name_read_otherwise, // GDAL reads the grid otherwise under this name: names the extension
};
constexpr int name_results = name_read_otherwise + 1; // keep it after the last

// Why a step refused, and what it names: a key, a line, a file, and for a
// few a second part (a key's value, a line's number).
template <typename Why> struct header_refusal {
    Why why{};
    std::string names;
    std::string value;
};
using lookup_refusal = header_refusal<lookup_result>;
using parse_refusal = header_refusal<parse_result>;
using sidecar_refusal = header_refusal<sidecar_result>;
using name_refusal = header_refusal<name_result>;

#endif
