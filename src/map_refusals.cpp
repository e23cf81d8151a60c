// Why map_recentre refuses a header, in words.
#include "map_refusals.h"

std::string refusal_text(const parse_refusal &refusal)
{
    const std::string &names = refusal.names;
    switch (refusal.why) {
    case parse_ok:
        return {};
    case parse_unknown_form:
        return "it is neither an ENVI header nor an ESRI (EHdr) header";
    case parse_no_size:
        return "it gives no width and height of at least 2 by 1 cells";
    case parse_not_16_bit:
        return "its cells are not 16-bit integers (ENVI data type 2 or 12, ESRI NBITS 16)";
    case parse_bands:
        return "it has more than one band";
    case parse_no_bands:
        return "it has no bands line, and GDAL opens no ENVI grid without one";
    case parse_offset:
        return "its cells do not start at byte 0 or its rows are padded";
    case parse_byte_order:
        return "its byte order is neither 0 nor 1 (ENVI), nor I, L or M (ESRI)";
    case parse_compressed:
        return "its cells are compressed (ENVI file compression)";
    case parse_file_type:
        return "GDAL opens no ENVI file of type \"" + names + "\"";
    case parse_bad_number:
        return "its " + names + " value \"" + refusal.value + "\" is not a number as GDAL reads it";
    case parse_long_line:
        return "its line " + names + " is longer than GDAL reads";
    case parse_nul:
        return "its line " + names + " holds a NUL byte with more after it, which GDAL does not read";
    case parse_past_limit:
        return "its " + names + ", on line " + refusal.value +
               ", is past the first 50 lines of at most 1000 characters that GDAL reads";
    case parse_indented:
        return "its " + names + " line is indented, and GDAL's versions read that differently";
    case parse_no_map_info:
        return "it gives no georeferencing (ENVI map info, ESRI ULXMAP or XLLCORNER, ULYMAP or YLLCORNER, "
               "and XDIM and YDIM or CELLSIZE)";
    case parse_rotated:
        return "its grid is rotated";
    case parse_south_up:
        return "its rows run from south to north";
    case parse_east_to_west:
        return "its columns run from east to west";
    case parse_projected:
        return "it is not a latitude/longitude grid (" + names + ")";
    case parse_unknown_crs:
        return "the coordinate system in " + names + " cannot be told";
    case parse_units:
        return "its angular unit, " + names + ", is not one that GDAL converts to degrees";
    case parse_placing_key:
        return "its " + names + " places the cells by the old columns, which the move would make false";
    }
    return "it cannot be read";
}
