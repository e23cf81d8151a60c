// CF's longitude axis on its values: regular, global, moved by whole
// columns, each value wrapped by whole turns in its own type.
#include "formats/netcdf/cf.h"

#include "engine/map_grid.h"
#include "formats/netcdf/cdf.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace {

using namespace std::string_view_literals;

constexpr double full_circle = 360;
// Edges this close, in cells, are the same edge.
constexpr double edge_tolerance_cells = 1e-3;
// CF's spellings of degrees east and north.
constexpr std::array east_units = {"degrees_east"sv, "degree_east"sv, "degree_E"sv,
                                   "degrees_E"sv,    "degreeE"sv,     "degreesE"sv};
constexpr std::array north_units = {"degrees_north"sv, "degree_north"sv, "degree_N"sv,
                                    "degrees_N"sv,     "degreeN"sv,      "degreesN"sv};
// A step may differ from the mean by this share of it, as a raster
// reader's check of even spacing allows.
constexpr double step_tolerance = 1e-3;
// And by this many units in the last place of the axis's type at its
// largest value, which a float axis of fine cells needs.
constexpr double step_ulps = 4;

netcdf_refusal refused(netcdf_why why, std::string name = {}, std::string detail = {})
{
    return {why, std::move(name), std::move(detail)};
}

template <std::size_t n> bool one_of(const std::string &text, const std::array<std::string_view, n> &list)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

std::string number_text(double value)
{
    constexpr std::size_t number_text_max = 32;
    std::array<char, number_text_max> text{};
    std::snprintf(text.data(), text.size(), "%.10g", value);
    return text.data();
}

// `west_edge` is the western edge whichever way the columns run, so a westward axis counts back
// from its eastern edge: with four cells of 90 degrees and a west edge of -180, column 0 is
// centred on -135 eastward and on 135 westward.
double centre(const longitude_axis &axis, const cf_move &move, std::uint64_t x)
{
    const double step = axis.step;
    const double offset = (static_cast<double>(x) + 0.5) * step;
    return axis.direction == axis_eastward ? move.west_edge + offset
                                           : move.west_edge + static_cast<double>(axis.count) * step - offset;
}

} // namespace

// With no space or colon in it the whole text is the name, and an empty attribute gives an empty
// name.
std::string cf_mapping_variable(const std::string &grid_mapping)
{
    return grid_mapping.substr(0, grid_mapping.find_first_of(" :"));
}

netcdf_refusal cf_check_mapping(const std::string &variable, const std::string &kind)
{
    if (kind == "rotated_latitude_longitude") {
        return refused(netcdf_rotated, variable);
    }
    if (!kind.empty() && kind != "latitude_longitude") {
        return refused(netcdf_projected, variable, kind);
    }
    return {};
}

bool cf_east_units(const std::string &units)
{
    return one_of(units, east_units);
}

bool cf_north_units(const std::string &units)
{
    return one_of(units, north_units);
}

// Even steps are tested first, since the span is worked out from the mean step; `axis` is written
// only once every test has passed.
netcdf_refusal cf_check_axis(const std::string &name, bool single, double scale,
                             const std::vector<double> &values, longitude_axis &axis)
{
    const std::vector<double> &u = values;
    const std::size_t n = u.size();
    if (n < 2) {
        return refused(netcdf_not_global, name, "one column");
    }
    const double mean = (u[n - 1] - u[0]) / static_cast<double>(n - 1);
    const double largest = std::max(std::fabs(u[0]), std::fabs(u[n - 1]));
    // At 180 in float32, unpacked, this is about 2.1e-5. Four of them outweigh a thousandth of a
    // 0.01 degree step, 1e-5, so rounding alone does not make such an axis irregular.
    const double ulp = single ? std::ldexp(largest, -23) : std::ldexp(largest, -52);
    const double tolerance = std::max(step_tolerance * std::fabs(mean), step_ulps * ulp * std::fabs(scale));
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double step = u[i + 1] - u[i];
        // The negated <= makes a NaN step fail too. A mean of 0 needs its own test, since equal
        // values differ from it by nothing.
        if (!(std::fabs(step - mean) <= tolerance) || mean == 0) {
            return refused(netcdf_irregular, name,
                           "its step from column " + std::to_string(i) + " to " + std::to_string(i + 1) +
                               " is " + number_text(step) + " degrees where the mean is " +
                               number_text(mean));
        }
    }
    const double cell = std::fabs(mean);
    const double span = static_cast<double>(n) * cell;
    // The last column repeats the first a turn later: 0, 90, 180, 270, 360 spans 450, and less one
    // cell that is 360. The check below would refuse it too, but as not global. The detail is the
    // last column before the repeat, here 3.
    if (std::fabs(span - cell - full_circle) <= cell / 2) {
        return refused(netcdf_seam, name, std::to_string(n - 2));
    }
    if (!(std::fabs(span - full_circle) <= cell / 2)) {
        return refused(netcdf_not_global, name, number_text(span) + " degrees");
    }
    axis.step = cell;
    axis.count = static_cast<std::int64_t>(n);
    axis.direction = mean > 0 ? axis_eastward : axis_westward;
    // The outer edge of column 0, western or eastern by the direction: 0, 90, 180, 270 gives -45,
    // and the same values reversed give 315.
    axis.first_edge = mean > 0 ? u[0] - cell / 2 : u[0] + cell / 2;
    return {};
}

netcdf_refusal cf_moves(const std::vector<longitude_axis> &axes, const std::vector<std::string> &names,
                        double west, std::vector<cf_move> &moves)
{
    moves.assign(axes.size(), {});
    double degrees = 0;
    for (std::size_t a = 0; a < axes.size(); ++a) {
        const longitude_axis &axis = axes[a];
        const bool westward = axis.direction == axis_westward;
        cf_move &move = moves[a];
        move.western =
            westward ? axis.first_edge - static_cast<double>(axis.count) * axis.step : axis.first_edge;
        std::int64_t cells = 0;
        if (a == 0) {
            // The first axis is moved to WEST, every other by its degrees,
            // in whole cells of its own.
            if (place_west_cells(axis, west, &cells, &move.west_edge) != west_ok) {
                return refused(netcdf_west_too_far);
            }
            degrees = move.west_edge - move.western;
        }
        else {
            const double eastward = std::round(degrees / axis.step);
            // -180 degrees is -720 cells of 0.25, but -257.14 cells of 0.7, which cannot follow
            // the first axis.
            if (std::fabs(degrees / axis.step - eastward) > edge_tolerance_cells) {
                return refused(netcdf_axes_apart, names[a], names[0]);
            }
            // Westward columns count the other way, so an edge moved east by k cells is a roll of
            // -k columns.
            cells = static_cast<std::int64_t>(westward ? -eastward : eastward);
            move.west_edge = move.western + eastward * axis.step;
        }
        // The shift is later cast to unsigned and added to a column, so it must not be negative:
        // -720 of 1440 columns is the same roll as 720.
        move.shift = wrap_index(cells, axis.count);
    }
    return {};
}

double cf_turns(const longitude_axis &axis, const cf_move &move, const std::vector<double> &values,
                std::uint64_t x)
{
    const auto n = static_cast<std::uint64_t>(axis.count);
    const std::uint64_t from = (x + static_cast<std::uint64_t>(move.shift)) % n;
    // With values 45, 135, 225, 315, a west edge of -180 and a shift of 2, column 0 is centred on
    // -135 and comes from 225: -1 turn. Rounding drops the small gap between centre and value, so
    // only whole turns are added.
    return std::round((centre(axis, move, x) - values[from]) / full_circle);
}

bool cf_wrapped(std::uint32_t type, double stored, double turns, double scale, char *to)
{
    const double by = turns * full_circle / scale;
    const bool integer = type != cdf_float && type != cdf_double;
    // An integer type takes only whole units: a turn is 36000 at a scale of 0.01, but 514.29 at
    // 0.7, which is refused before `to` is touched.
    if (integer && by != std::trunc(by)) {
        return false;
    }
    return cdf_encode(type, stored + by, to);
}
