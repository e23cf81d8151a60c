// The ENVI reader: what a re-centring needs from an ENVI header, read as
// GDAL's ENVI driver reads it, and what GDAL would read otherwise refused.
#ifndef MAP_SHIFT_GEOREF_ENVI_H
#define MAP_SHIFT_GEOREF_ENVI_H

#include "formats/raw/header_types.h"

#include <cstddef>
#include <string>
#include <string_view>

// How an ENVI header starts, and the line length GDAL's line reader gives
// up at.
constexpr std::string_view envi_magic = "ENVI";
constexpr std::size_t envi_line_max = 10000;

// Reads the grid's size, layout and georeferencing from `text`, an ENVI
// header with any NUL padding taken out, of the map at `map_path`, whose
// extension gives the layout where the header does not.
parse_refusal envi_parse(const std::string &text, std::string_view map_path, header_grid &grid);

#endif
