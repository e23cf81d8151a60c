// A western edge moved on the numbers of a longitude axis.
#include "formats/place/place.h"

#include <cmath>

namespace {

constexpr double full_circle = 360;
// A centre this close to WEST, in cells, is on it.
constexpr double tie_cells = 1e-6;
// Beyond this many cells a move is not counted.
constexpr double west_cells_max = 2147483648.0;

} // namespace

west_result place_west_cells(const longitude_axis &axis, double west, std::int64_t *cells, double *edge)
{
    const double cell = axis.step;
    const double columns = static_cast<double>(axis.count);
    const bool westward = axis.direction == axis_westward;
    // A westward axis's western edge is past its last column.
    const double western = westward ? axis.first_edge - columns * cell : axis.first_edge;
    const double to_west = west - western;
    if (!(cell > 0) || axis.count <= 0 || !std::isfinite(to_west / cell) ||
        std::fabs(to_west / cell) > west_cells_max) {
        return west_too_far;
    }
    // The first column from the west whose centre lies at or east of WEST
    // round the circle; a centre just west of it is on it.
    double past = std::fmod(to_west - cell / 2, full_circle);
    if (past < 0) {
        past += full_circle;
    }
    double first = std::ceil(past / cell - tie_cells);
    if (first >= columns) {
        first = 0;
    }
    // Of the edges whole turns of the columns give it, the nearest WEST.
    const double turns = std::round((to_west - first * cell) / (columns * cell));
    const double eastward = first + turns * columns;
    *cells = static_cast<std::int64_t>(westward ? -eastward : eastward);
    *edge = western + eastward * cell;
    return west_ok;
}
