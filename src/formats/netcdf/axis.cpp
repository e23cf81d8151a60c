// The longitude axes of a netCDF classic file, found as CF finds them: a
// coordinate variable (one dimension, named as it) in degrees east, or
// named longitude by its standard name, or the X axis beside a latitude
// one; each checked to be regular and to go once round the globe.
#include "formats/netcdf/netcdf.h"

#include "formats/netcdf/cf.h"

#include "io/map_io.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace {

// Turns a netCDF classic file into its parsed header and a list of checked longitude axes, or into
// one refusal saying why the file can't be rolled. netcdf_read drives it: the header is parsed
// first, then grid mappings, then axes, then a check that needs the finished list of axes. Each
// step hands back a netcdf_refusal whose why is netcdf_ok when it passed, and the first other
// value ends the run. The steps share the netcdf_file, whose axes hold indices into the variables
// and dimensions of its cdf member.
netcdf_refusal refused(netcdf_why why, std::string name = {}, std::string detail = {})
{
    return {why, std::move(name), std::move(detail)};
}

// Every cdf_result has its own case, and a value outside the enum falls out of the switch to
// netcdf_malformed. cdf_offset_too_far comes from cdf_write; cdf_read doesn't return it.
netcdf_why why_of(cdf_result result)
{
    switch (result) {
    case cdf_ok:
        return netcdf_ok;
    case cdf_truncated:
        return netcdf_truncated;
    case cdf_malformed:
        return netcdf_malformed;
    case cdf_streaming:
        return netcdf_streaming;
    case cdf_misplaced:
        return netcdf_misplaced;
    case cdf_too_large:
        return netcdf_too_large;
    case cdf_read_failed:
        return netcdf_read_failed;
    case cdf_offset_too_far:
        return netcdf_offset_too_far;
    }
    return netcdf_malformed;
}

// A missing attribute and one that isn't text both give an empty string, so callers compare the
// result without a null check.
std::string text_of(const cdf_variable &v, const char *name)
{
    return cdf_text(cdf_find(v.attributes, name));
}

bool says_longitude(const cdf_variable &v)
{
    return cf_east_units(text_of(v, "units")) || text_of(v, "standard_name") == "longitude";
}

bool says_latitude(const cdf_variable &v)
{
    return cf_north_units(text_of(v, "units")) || text_of(v, "standard_name") == "latitude";
}

// True for lon(lon), false for lon(y, x) or a scalar. The dimension index needs no range check
// here, as cdf_read refuses a file with an id past its dimensions.
bool is_coordinate(const cdf_file &file, const cdf_variable &v)
{
    return v.dimensions.size() == 1 && file.dimensions[v.dimensions[0]].name == v.name;
}

// A grid mapping other than plain latitude and longitude, named by any
// variable: a rotated pole or a projection, which no column roll re-centres.
netcdf_refusal check_grid_mappings(const cdf_file &file)
{
    for (const cdf_variable &v : file.variables) {
        const std::string mapping = cf_mapping_variable(text_of(v, "grid_mapping"));
        const auto found = std::find_if(file.variables.begin(), file.variables.end(),
                                        [&mapping](const cdf_variable &m) { return m.name == mapping; });
        // A mapping that is empty or that names no variable in the file is passed over, not
        // refused.
        if (mapping.empty() || found == file.variables.end()) {
            continue;
        }
        netcdf_refusal kind = cf_check_mapping(v.name, text_of(*found, "grid_mapping_name"));
        if (kind.why != netcdf_ok) {
            return kind;
        }
    }
    return {};
}

// The values of a one-dimensional variable, unpacked.
bool read_values(int fd, const cdf_file &file, const cdf_variable &v, netcdf_axis &axis)
{
    // The cells are read as one run from v.begin, which holds only for a fixed variable; find_axes
    // turns record variables away before calling this.
    const std::uint64_t count = cdf_length(file, v.dimensions[0]);
    const std::uint64_t bytes = cdf_type_bytes(v.type);
    std::string raw(count * bytes, '\0');
    if (io_read(fd, raw.data(), raw.size(), static_cast<std::int64_t>(v.begin)) != map_done) {
        return false;
    }
    const cdf_attribute *scale = cdf_find(v.attributes, "scale_factor");
    const cdf_attribute *offset = cdf_find(v.attributes, "add_offset");
    // cdf_number leaves its output alone when it fails, so a text or empty attribute keeps the
    // scale or offset the axis started with. Either attribute alone is enough to mark the axis
    // packed.
    const bool scaled = scale != nullptr && cdf_number(*scale, 0, axis.scale);
    const bool offset_by = offset != nullptr && cdf_number(*offset, 0, axis.offset);
    axis.packed = scaled || offset_by;
    axis.values.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        axis.values[i] = cdf_decode(v.type, raw.data() + i * bytes) * axis.scale + axis.offset;
    }
    return true;
}

// Call it after read_values: it judges the unpacked values, together with the scale and whether
// the stored type is a float.
netcdf_refusal check_axis(const cdf_variable &v, netcdf_axis &axis)
{
    return cf_check_axis(v.name, v.type == cdf_float, axis.scale, axis.values, axis.longitude);
}

// The bounds variable an axis names, of (longitude, vertices).
netcdf_refusal find_bounds(const cdf_file &file, const cdf_variable &v, netcdf_axis &axis)
{
    // A bounds name that matches no variable is no error, and the axis then goes without bounds.
    // One that matches must be fixed, numeric and two-dimensional with the axis's own dimension
    // first, such as lon_bnds(lon, nv).
    const std::string name = text_of(v, "bounds");
    for (std::size_t i = 0; i < file.variables.size(); ++i) {
        const cdf_variable &b = file.variables[i];
        if (b.name != name) {
            continue;
        }
        if (b.record || b.dimensions.size() != 2 || b.dimensions[0] != axis.dimension || b.type == cdf_char) {
            return refused(netcdf_bounds_shape, name, v.name);
        }
        // Stored one above the index, so variable 0 is kept as 1 and zero never stands for a
        // variable.
        axis.bounds = i + 1;
    }
    return {};
}

// The longitude axes, each checked, or why there are none: longitudes of
// two dimensions are told apart from none at all.
netcdf_refusal find_axes(int fd, netcdf_file &file)
{
    const cdf_file &cdf = file.cdf;
    // Settled over all variables before the main loop, since the latitude may come after the
    // longitude in the file.
    const bool has_latitude =
        std::any_of(cdf.variables.begin(), cdf.variables.end(), [&cdf](const cdf_variable &v) {
            return is_coordinate(cdf, v) && (says_latitude(v) || text_of(v, "axis") == "Y");
        });
    std::string curvilinear;
    for (std::size_t i = 0; i < cdf.variables.size(); ++i) {
        const cdf_variable &v = cdf.variables[i];
        // An axis of "X" alone isn't proof of longitude, as projected coordinates carry it too, so
        // it counts only beside a latitude coordinate.
        const bool longitude =
            says_longitude(v) || (text_of(v, "axis") == "X" && has_latitude && !says_latitude(v));
        if (!longitude || v.type == cdf_char) {
            continue;
        }
        if (!is_coordinate(cdf, v)) {
            // Only the first such name is kept, and it is reported only if no axis turns up: a
            // two-dimensional longitude beside a regular axis does no harm. A scalar or a
            // one-dimensional variable not named as its dimension is skipped.
            if (v.dimensions.size() >= 2 && curvilinear.empty()) {
                curvilinear = v.name;
            }
            continue;
        }
        if (v.record) {
            return refused(netcdf_record_longitude, v.name);
        }
        netcdf_axis axis;
        axis.variable = i;
        axis.dimension = v.dimensions[0];
        if (!read_values(fd, cdf, v, axis)) {
            return refused(netcdf_read_failed);
        }
        netcdf_refusal checked = check_axis(v, axis);
        if (checked.why == netcdf_ok) {
            checked = find_bounds(cdf, v, axis);
        }
        // One bad axis refuses the whole file, even if others passed before it.
        if (checked.why != netcdf_ok) {
            return checked;
        }
        file.axes.push_back(std::move(axis));
    }
    if (file.axes.empty()) {
        return curvilinear.empty() ? refused(netcdf_no_longitude) : refused(netcdf_curvilinear, curvilinear);
    }
    return {};
}

// A variable rolls along one longitude dimension at most.
netcdf_refusal check_one_longitude_each(const netcdf_file &file)
{
    for (const cdf_variable &v : file.cdf.variables) {
        // Counts positions, not distinct dimensions, so a variable of (lon, lon) counts two and is
        // refused. Two longitudes in one file are fine as long as no variable uses both, as with
        // T(lat, lon) and U(lat, slon).
        const auto on = std::count_if(v.dimensions.begin(), v.dimensions.end(), [&file](std::uint64_t d) {
            return std::any_of(file.axes.begin(), file.axes.end(),
                               [d](const netcdf_axis &a) { return a.dimension == d; });
        });
        if (on > 1) {
            return refused(netcdf_two_longitudes, v.name);
        }
    }
    return {};
}

} // namespace

netcdf_refusal netcdf_read(int fd, std::uint64_t size, netcdf_file &file)
{
    // The caller's struct is cleared first, so nothing from an earlier read survives; after a
    // refusal it may be partly filled.
    file = {};
    file.size = size;
    const cdf_result read = cdf_read(fd, size, file.cdf);
    if (read != cdf_ok) {
        return refused(why_of(read));
    }
    netcdf_refusal result = check_grid_mappings(file.cdf);
    if (result.why == netcdf_ok) {
        result = find_axes(fd, file);
    }
    if (result.why == netcdf_ok) {
        result = check_one_longitude_each(file);
    }
    return result;
}
