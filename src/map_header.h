// The georeferencing header beside a map: where GIS readers look for it,
// what it says about the grid, and the same header for the grid re-centred.
// ENVI headers and the ESRI (GTOPO30, EHdr) form are read. Prints nothing.
#ifndef MAP_SHIFT_MAP_HEADER_H
#define MAP_SHIFT_MAP_HEADER_H

#include <cstddef>
#include <cstdint>
#include <string>

enum header_result {
    header_ok,
    header_missing,       // no header where the readers look
    header_unreadable,    // it would not open or read, or is far too long
    header_unknown_form,  // neither an ENVI header nor the ESRI form
    header_no_size,       // width or height missing or not a count of at least 2 by 1
    header_not_16_bit,    // cells other than 16-bit integers
    header_bands,         // more than one band
    header_offset,        // cells do not start at byte 0, or rows are padded
    header_byte_order,    // a byte order the readers do not know
    header_no_map_info,   // no place, or no cell size, on the globe
    header_rotated,       // the grid is turned against the meridians
    header_repeated_seam, // the last column repeats the first
    header_not_global,    // the columns do not span 360 degrees
    header_west_range,    // WEST is too far away to count in cells
};

enum header_form { header_envi, header_esri };

struct map_header {
    header_form form = header_envi;
    std::string path;
    // Found as the map's own name plus the suffix (ENVI's first choice), or
    // with the suffix in place of the map's extension.
    bool appended = false;
    std::string suffix; // ".hdr" as it is spelled beside the map
    std::string text;   // the whole header, byte for byte
    std::int64_t width = 0;
    std::int64_t height = 0;
    double cell_x = 0;
    double cell_y = 0;
    // The easting (ENVI) or ULXMAP (ESRI), the columns between the grid's
    // western edge and the point it gives, and where it stands in `text`.
    double x_value = 0;
    double x_column = 0;
    std::size_t x_begin = 0;
    std::size_t x_end = 0;
};

// Finds the header of the map at `map_path` as GDAL's drivers do: ENVI
// tries NAME.ext.hdr, then NAME.hdr, either case; the ESRI form is NAME.hdr
// in any case. Sets path, appended and suffix; header_ok, header_missing,
// or header_unreadable where a name could not be looked at.
header_result header_find(const char *map_path, map_header &header);

// Reads the file at header.path into header.text.
header_result header_read(map_header &header);

// Reads a small file whole (a projection file, say), as a header is read.
header_result header_read_file(const std::string &path, std::string &text);

// Reads what a re-centring needs from header.text and refuses any grid that
// is not a plain single band of 16-bit cells.
header_result header_parse(map_header &header);

// Refuses a grid that is not global: a last column that repeats the first
// is told apart from any other span.
header_result header_check_global(const map_header &header);

// The whole cells from the grid's western edge to the cell boundary nearest
// `west`, a tie going west.
header_result header_west_cells(const map_header &header, double west, std::int64_t &cells);

// The western edge after moving it by `cells` columns.
double header_west_edge(const map_header &header, std::int64_t cells);

// The header for the grid whose western edge moved by `cells` columns: the
// input's bytes with only the easting or ULXMAP changed, written as the
// shortest decimal that reads back to the same number.
std::string header_recentred(const map_header &header, std::int64_t cells);

// Where the header of a map at `map_path` goes, by the rule the input's
// header was found by and with its spelling.
std::string header_path_for(const map_header &header, const char *map_path);

// Whether a file at `header_path` would be read as the header of the map at
// `map_path`: one of the names looked for, in the same directory.
bool header_would_serve(const char *map_path, const std::string &header_path);

// Names that GDAL would read before `header_path` as the header of the map
// at `map_path`, one of which exists: a new header there would be hidden.
// Sets `hidden` to the first such name, or empty. Returns header_ok, or
// header_unreadable, with `hidden` the name, where one could not be looked
// at.
header_result header_hidden_by(const map_header &header, const char *map_path, std::string &hidden);

// The projection file beside the map (NAME.prj or NAME.PRJ) in `in_path`,
// or empty; `out_map_path` gets the same spelling in `out_path`. Returns
// header_ok, or header_unreadable where a name could not be looked at.
header_result header_prj_path(const char *map_path, const char *out_map_path, std::string &in_path,
                              std::string &out_path);

// The shortest decimal that reads back as `value`.
std::string header_number(double value);

#endif
