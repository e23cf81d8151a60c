// Where a grid lies on the globe, as numbers, whatever notation its format
// writes them in: what every format's reader fills and the run is planned
// from. Below every reader; prints nothing.
#ifndef MAP_SHIFT_FORMATS_PLACE_PLACE_H
#define MAP_SHIFT_FORMATS_PLACE_PLACE_H

#include "engine/map_layout.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Which way a grid's columns run.
enum axis_direction { axis_eastward, axis_westward };

// The longitude axis in degrees: the outer edge of the first column, the
// width of each, how many, and which way they run from the first.
struct longitude_axis {
    double first_edge = 0;
    double step = 0;
    std::int64_t count = 0;
    axis_direction direction = axis_eastward;
};

// GDAL's geotransform has six terms.
constexpr std::size_t geotransform_terms = 6;

// Where a grid lies on the globe and where its cells lie in its file.
struct grid_place {
    // As GDAL's, in degrees: the first cell's outer corner x, the column
    // step, the row turn, the corner y, the column turn, the row step.
    std::array<double, geotransform_terms> geotransform{};
    std::int64_t width = 0;
    std::int64_t height = 0;
    longitude_axis longitude;
    map_layout layout;
};

// Whether a western edge can be reached.
enum west_result { west_ok, west_too_far };

// The columns the western edge of the columns on `axis` moves by to come
// to the cell boundary nearest `west` degrees such that every cell centre
// lies within WEST ... WEST + 360: in *cells, eastward along the axis's own
// order (a westward axis's columns moved the other way), and the new
// western edge in *edge. west_too_far where the move is beyond counting.
west_result place_west_cells(const longitude_axis &axis, double west, std::int64_t *cells, double *edge);

#endif
