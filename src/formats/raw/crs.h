// The coordinate system a header or its projection file names, told apart
// as GDAL tells a WKT or an ESRI .prj: geographic, projected, or neither.
#ifndef MAP_SHIFT_GEOREF_CRS_H
#define MAP_SHIFT_GEOREF_CRS_H

#include "formats/raw/header_types.h"

#include <string_view>

// The arc-minutes and arc-seconds of a degree.
constexpr double minutes_per_degree = 60;
constexpr double seconds_per_degree = 3600;

// Geographic (parse_ok, with `geographic` set, and its units a degree),
// projected, one in an angular unit GDAL does not convert, or one that
// cannot be told (parse_unknown_crs, naming nothing: the caller knows
// where it was).
parse_refusal crs_kind(std::string_view text, bool &geographic);

// The units of a geographic grid by an ESRI .prj's "Units": DS gives
// arc-seconds, DD or none degrees.
parse_refusal crs_esri_units(std::string_view prj, double &units);

// The coordinate system of an ESRI header that is its own projection file,
// as GDAL reads one: its Projection, and DS for arc-seconds. Any other
// Units there is the cells' unit, not an angle, and any other key is not
// georeferencing.
parse_refusal crs_esri_header(std::string_view header, double &units);

#endif
