// netCDF-4 through the netCDF library: the input's groups, dimensions,
// variables and attributes read, its longitude axes found as CF finds them,
// and a fresh file of the same format written with all of it, each variable
// a block of whole chunks at a time (each chunk read and written once), those
// on a longitude dimension rolled along it.
#include "formats/netcdf/nc4.h"

#include "formats/netcdf/cdf.h"

#include <netcdf.h>
#include <netcdf_filter.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// The dimensions the library makes up for plain HDF5.
constexpr const char *phony_dimension = "phony_dim_";

netcdf_refusal refused(netcdf_why why, std::string name = {}, std::string detail = {})
{
    return {why, std::move(name), std::move(detail)};
}

// Whether a call succeeded; where not, the library's words kept.
bool ok(nc4_file &file, int status)
{
    if (status != NC_NOERR) {
        file.error = nc_strerror(status);
    }
    return status == NC_NOERR;
}

// The words are those of the last call that failed through ok(), so this belongs right after ok()
// or a lister built on it has returned false.
netcdf_refusal library_refusal(const nc4_file &file)
{
    return refused(netcdf_library_error, file.error);
}

// A text attribute (char or string), or empty.
std::string text_attribute(int group, int variable, const char *name)
{
    nc_type type = 0;
    std::size_t length = 0;
    if (nc_inq_att(group, variable, name, &type, &length) != NC_NOERR) {
        return {};
    }
    if (type == NC_CHAR) {
        std::string text(length, '\0');
        if (nc_get_att_text(group, variable, name, text.data()) != NC_NOERR) {
            return {};
        }
        // Some writers count the terminator in the length; left in, it would make the text differ
        // from "longitude" or a units spelling in the comparisons further down.
        while (!text.empty() && text.back() == '\0') {
            text.pop_back();
        }
        return text;
    }
    // The library writes one pointer for each string of the attribute, and there is room for one
    // here, so a longer list reads as empty.
    if (type == NC_STRING && length == 1) {
        char *value = nullptr;
        if (nc_get_att_string(group, variable, name, &value) != NC_NOERR) {
            return {};
        }
        std::string text = value != nullptr ? value : "";
        // The library allocated the string, so it is given back once it has been copied.
        nc_free_string(1, &value);
        return text;
    }
    return {};
}

// An attribute that is missing, text, not exactly one value or unreadable counts as `otherwise`,
// so callers pass the value that changes nothing: 1 for a scale, 0 for an offset.
double number_attribute(int group, int variable, const char *name, double otherwise)
{
    nc_type type = 0;
    std::size_t length = 0;
    double value = otherwise;
    if (nc_inq_att(group, variable, name, &type, &length) != NC_NOERR || length != 1 || type == NC_CHAR ||
        type == NC_STRING || nc_get_att_double(group, variable, name, &value) != NC_NOERR) {
        return otherwise;
    }
    return value;
}

// Every group, the root first and each one's own before its children.
bool list_groups(nc4_file &file, int group)
{
    // Pushed before the children are visited, so groups.front() is the root; nc4_plan and
    // plan_extent take the global attributes from there.
    file.groups.push_back(group);
    std::size_t length = 0;
    // Asked twice: first for the length alone, then for the path into a string of that size.
    if (!ok(file, nc_inq_grpname_full(group, &length, nullptr))) {
        return false;
    }
    std::string path(length, '\0');
    if (!ok(file, nc_inq_grpname_full(group, &length, path.data()))) {
        return false;
    }
    file.group_paths[group] = path;
    std::vector<int> children;
    if (!ok(file,
            nc4_list<int>([group](int *n, int *ids) { return nc_inq_grps(group, n, ids); }, children))) {
        return false;
    }
    // Stops at the first child that fails, which leaves that failure's words in file.error.
    return std::all_of(children.begin(), children.end(),
                       [&file](int child) { return list_groups(file, child); });
}

// Fills file.variables group by group. An axis keeps its variable and its bounds as indices into
// this list, so its order must not change afterwards.
bool list_variables(nc4_file &file)
{
    for (const int group : file.groups) {
        std::vector<int> ids;
        if (!ok(file,
                nc4_list<int>([group](int *n, int *found) { return nc_inq_varids(group, n, found); }, ids))) {
            return false;
        }
        for (const int id : ids) {
            nc4_variable v;
            v.group = group;
            v.id = id;
            std::array<char, NC_MAX_NAME + 1> name{};
            int rank = 0;
            if (!ok(file, nc_inq_var(group, id, name.data(), &v.type, &rank, nullptr, nullptr))) {
                return false;
            }
            v.name = name.data();
            // The rank comes from the call above and the ids from a second one, which writes as
            // many as the rank says; a scalar has none.
            v.dimensions.resize(static_cast<std::size_t>(rank));
            if (!ok(file, nc_inq_vardimid(group, id, v.dimensions.data()))) {
                return false;
            }
            for (const int d : v.dimensions) {
                std::size_t length = 0;
                if (!ok(file, nc_inq_dimlen(group, d, &length))) {
                    return false;
                }
                // Kept parallel to `dimensions`: lengths[d] belongs to dimensions[d].
                v.lengths.push_back(length);
            }
            file.variables.push_back(std::move(v));
        }
    }
    return true;
}

// Empty where the library cannot name the dimension, which then matches no prefix and no named
// variable.
std::string dimension_name(int group, int dimension)
{
    std::array<char, NC_MAX_NAME + 1> name{};
    return nc_inq_dimname(group, dimension, name.data()) == NC_NOERR ? std::string(name.data())
                                                                     : std::string();
}

// A coordinate variable has one dimension and bears its name, such as lon(lon).
bool is_coordinate(const nc4_variable &v)
{
    return v.dimensions.size() == 1 && dimension_name(v.group, v.dimensions[0]) == v.name;
}

// Either sign is enough, the units or the standard name; the `axis` attribute is weaker and is
// weighed in find_axes.
bool says_longitude(const nc4_variable &v)
{
    return cf_east_units(text_attribute(v.group, v.id, "units")) ||
           text_attribute(v.group, v.id, "standard_name") == "longitude";
}

bool says_latitude(const nc4_variable &v)
{
    return cf_north_units(text_attribute(v.group, v.id, "units")) ||
           text_attribute(v.group, v.id, "standard_name") == "latitude";
}

// A grid mapping that is not plain latitude and longitude.
netcdf_refusal check_grid_mappings(const nc4_file &file)
{
    for (const nc4_variable &v : file.variables) {
        const std::string mapping = cf_mapping_variable(text_attribute(v.group, v.id, "grid_mapping"));
        int id = 0;
        // A variable without a grid mapping, or with one whose variable is not found from its
        // group, is passed over and not refused.
        if (mapping.empty() || nc_inq_varid(v.group, mapping.c_str(), &id) != NC_NOERR) {
            continue;
        }
        netcdf_refusal kind = cf_check_mapping(v.name, text_attribute(v.group, id, "grid_mapping_name"));
        if (kind.why != netcdf_ok) {
            return kind;
        }
    }
    return {};
}

// The axis of the coordinate variable `index`, its values read, checked.
netcdf_refusal read_axis(nc4_file &file, std::size_t index, nc4_axis &axis)
{
    const nc4_variable &v = file.variables[index];
    axis.variable = index;
    axis.dimension = v.dimensions[0];
    // nc_get_var_double writes the whole variable as doubles, so the room for every column has to
    // be there first.
    axis.stored.resize(v.lengths[0]);
    if (!ok(file, nc_get_var_double(v.group, v.id, axis.stored.data()))) {
        return library_refusal(file);
    }
    axis.scale = number_attribute(v.group, v.id, "scale_factor", 1);
    const double offset = number_attribute(v.group, v.id, "add_offset", 0);
    for (const double stored : axis.stored) {
        // Both forms are kept, in step: `stored` is what wrap_values moves and writes back,
        // `values` the degrees that the checks and cf_turns work in.
        axis.values.push_back(stored * axis.scale + offset);
    }
    netcdf_refusal checked =
        cf_check_axis(v.name, v.type == NC_FLOAT, axis.scale, axis.values, axis.longitude);
    const std::string bounds = text_attribute(v.group, v.id, "bounds");
    // The bounds are looked for only when the axis itself has passed and names some; otherwise the
    // loop does not start and the check's own result is returned.
    for (std::size_t i = 0; checked.why == netcdf_ok && !bounds.empty() && i < file.variables.size(); ++i) {
        const nc4_variable &b = file.variables[i];
        if (b.group != v.group || b.name != bounds) {
            continue;
        }
        // wrap_values takes the corners of a column as neighbours in memory, so the longitude
        // dimension must come first, as in lon_bnds(lon, 2). Types numbered above NC_UINT64 are
        // strings and user-defined ones, which have no number to move.
        if (b.dimensions.size() != 2 || b.dimensions[0] != axis.dimension || b.type == NC_CHAR ||
            b.type > NC_UINT64) {
            return refused(netcdf_bounds_shape, bounds, v.name);
        }
        axis.bounds = static_cast<int>(i);
    }
    return checked;
}

netcdf_refusal find_axes(nc4_file &file)
{
    // Needed for the weaker sign below: axis "X" is also used for projected x coordinates, so it
    // counts as longitude only in a file that has a latitude coordinate too.
    const bool has_latitude =
        std::any_of(file.variables.begin(), file.variables.end(), [](const nc4_variable &v) {
            return is_coordinate(v) && (says_latitude(v) || text_attribute(v.group, v.id, "axis") == "Y");
        });
    std::string curvilinear;
    for (std::size_t i = 0; i < file.variables.size(); ++i) {
        const nc4_variable &v = file.variables[i];
        const bool longitude = says_longitude(v) || (text_attribute(v.group, v.id, "axis") == "X" &&
                                                     has_latitude && !says_latitude(v));
        if (!longitude || v.type == NC_CHAR || v.type > NC_UINT64) {
            continue;
        }
        if (!is_coordinate(v)) {
            // A longitude over two or more dimensions is only remembered here, since a later
            // variable may still be a proper axis. The first one found is named in the refusal if
            // none turns up.
            if (v.dimensions.size() >= 2 && curvilinear.empty()) {
                curvilinear = v.name;
            }
            continue;
        }
        int unlimited = 0;
        std::array<int, NC_MAX_DIMS> unlimited_ids{};
        // The columns are rolled round a fixed count, so a longitude on an unlimited dimension is
        // refused. Only the first `unlimited` ids of the array are filled in, so only those are
        // searched.
        if (ok(file, nc_inq_unlimdims(v.group, &unlimited, unlimited_ids.data())) &&
            std::count(unlimited_ids.begin(), unlimited_ids.begin() + unlimited, v.dimensions[0]) > 0) {
            return refused(netcdf_record_longitude, v.name);
        }
        nc4_axis axis;
        netcdf_refusal checked = read_axis(file, i, axis);
        if (checked.why != netcdf_ok) {
            return checked;
        }
        // The order is that of file.variables, and the first axis matters most: cf_moves places it
        // at the west asked for and moves the others by its degrees, and plan_extent describes it.
        file.axes.push_back(std::move(axis));
    }
    if (file.axes.empty()) {
        return curvilinear.empty() ? refused(netcdf_no_longitude) : refused(netcdf_curvilinear, curvilinear);
    }
    return {};
}

// What the file is made of, before its axes are looked for: no dimension
// the library made up for plain HDF5, no filter the library lacks.
netcdf_refusal check_structure(nc4_file &file)
{
    const auto made_up = [](const nc4_variable &v) {
        // rfind from position 0 can match only at the start, so this tests for the prefix.
        return std::any_of(v.dimensions.begin(), v.dimensions.end(),
                           [&v](int d) { return dimension_name(v.group, d).rfind(phony_dimension, 0) == 0; });
    };
    if (std::any_of(file.variables.begin(), file.variables.end(), made_up)) {
        return refused(netcdf_plain_hdf5);
    }
    for (const nc4_variable &v : file.variables) {
        std::vector<unsigned> ids;
        if (!ok(file, nc4_list<std::size_t>(
                          [&v](std::size_t *n, unsigned *found) {
                              return nc_inq_var_filter_ids(v.group, v.id, n, found);
                          },
                          ids))) {
            return library_refusal(file);
        }
        // Asked for every filter of every variable before any cells are handled, so a missing one
        // refuses the file at the start and not halfway through the data.
        for (const unsigned id : ids) {
            if (!ok(file, nc_inq_filter_avail(v.group, id))) {
                return library_refusal(file);
            }
        }
    }
    return {};
}

// Each variable's longitude dimension, at most one.
netcdf_refusal mark_variables(nc4_file &file)
{
    for (nc4_variable &v : file.variables) {
        for (std::size_t d = 0; d < v.dimensions.size(); ++d) {
            for (std::size_t a = 0; a < file.axes.size(); ++a) {
                if (file.axes[a].dimension != v.dimensions[d]) {
                    continue;
                }
                // A negative `axis` means none yet. A second match comes from two longitude
                // dimensions in one variable, or from two axes on the same dimension, and a
                // variable can be rolled along one only.
                if (v.axis >= 0) {
                    return refused(netcdf_two_longitudes, v.name);
                }
                // `axis` is an index into file.axes, `axis_at` the place of that dimension among
                // the variable's own.
                v.axis = static_cast<int>(a);
                v.axis_at = static_cast<int>(d);
            }
        }
    }
    return {};
}

// The new stored values of an axis or its bounds, each by its column's
// turns: false where the type cannot hold one.
bool wrap_values(const nc4_variable &v, const std::vector<double> &stored, const std::vector<double> &turns,
                 std::int64_t shift, double scale, std::vector<double> &out)
{
    const std::size_t n = turns.size();
    // One value a column for an axis, two for bounds of shape (lon, 2). `turns` has an entry for
    // each column and must not be empty; cf_check_axis has already refused axes of fewer than two.
    const std::size_t per = stored.size() / n;
    out.resize(stored.size());
    std::array<char, sizeof(double)> scratch{};
    for (std::size_t x = 0; x < n; ++x) {
        // The same source column as in cf_turns; the two must agree, or a value would get another
        // column's turns.
        const std::size_t from = (x + static_cast<std::size_t>(shift)) % n;
        for (std::size_t k = 0; k < per; ++k) {
            // All corners of a cell take the turns of its centre, which keeps the cell whole:
            // corners 270 and 360 round a centre of 315 become -90 and 0 at -1 turn. netCDF
            // numbers its numeric types as cdf_type does, so the cast is enough.
            if (!cf_wrapped(static_cast<std::uint32_t>(v.type), stored[from * per + k], turns[x], scale,
                            scratch.data())) {
                return false;
            }
            // Decoded again from the encoded bytes, so `out` holds each value as the type keeps
            // it, a float's rounding included, and the ranges planned from it agree with the
            // cells.
            out[x * per + k] = cdf_decode(static_cast<std::uint32_t>(v.type), scratch.data());
        }
    }
    return true;
}

// Whether `values` fit `type`, as the attribute stores them.
bool fit(int type, const std::vector<double> &values)
{
    // Only the answer of cdf_encode counts here; the bytes are thrown away. Eight of them hold the
    // widest type.
    std::array<char, sizeof(double)> scratch{};
    return std::all_of(values.begin(), values.end(), [&](double value) {
        return cdf_encode(static_cast<std::uint32_t>(type), value, scratch.data());
    });
}

// The axis's ranges, set to its new values', in packed units where the
// attribute has the variable's packed type.
netcdf_refusal plan_ranges(nc4_file &file, const nc4_variable &v, const nc4_axis &axis)
{
    // These are stored units, taken from the rewritten values, so wrap_values must have filled
    // them before this is called.
    const auto [low, high] = std::minmax_element(v.rewritten.begin(), v.rewritten.end());
    const double offset = number_attribute(v.group, v.id, "add_offset", 0);
    const bool packed = axis.scale != 1 || offset != 0;
    for (const char *name : {"valid_min", "valid_max", "valid_range", "actual_range"}) {
        nc_type type = 0;
        std::size_t length = 0;
        if (nc_inq_att(v.group, v.id, name, &type, &length) != NC_NOERR || type == NC_CHAR ||
            type == NC_STRING) {
            continue;
        }
        const bool range = std::strcmp(name, "valid_range") == 0 || std::strcmp(name, "actual_range") == 0;
        // A valid range in the variable's own type is in packed units, while actual_range is in
        // unpacked ones. For a short axis with a scale of 0.01 and a lowest value of -18000, a
        // short valid_min gets -18000 and a double one gets -180.
        const bool in_packed = packed && type == v.type && std::strcmp(name, "actual_range") != 0;
        const double lo = in_packed ? *low : *low * axis.scale + offset;
        const double hi = in_packed ? *high : *high * axis.scale + offset;
        std::vector<double> set = range ? std::vector<double>{lo, hi}
                                        : std::vector<double>{std::strcmp(name, "valid_min") == 0 ? lo : hi};
        // The attribute keeps its type and its length: one that does not hold the one or two
        // values expected, or whose type cannot hold the new ones, refuses the file.
        if (set.size() != length || !fit(type, set)) {
            return refused(netcdf_wrap_type, v.name, name);
        }
        file.attributes.push_back({v.group, v.id, name, std::move(set), {}});
    }
    return {};
}

// Plans the root group's longitude extent from one axis, whose rewritten values must be ready.
// Attributes that are missing, text or not single values are left alone.
netcdf_refusal plan_extent(nc4_file &file, const nc4_axis &axis, const cf_move &move)
{
    const double cell = axis.longitude.step;
    const double span = static_cast<double>(axis.longitude.count) * cell;
    const int root = file.groups.front();
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    const nc4_variable &v = file.variables[axis.variable];
    const double offset = number_attribute(v.group, v.id, "add_offset", 0);
    for (const double stored : v.rewritten) {
        low = std::min(low, stored * axis.scale + offset);
        high = std::max(high, stored * axis.scale + offset);
    }
    // Each name with its old and its new outer edge.
    const std::pair<const char *, std::pair<double, double>> extents[] = {
        {"geospatial_lon_min", {move.western, move.west_edge}},
        {"geospatial_lon_max", {move.western + span, move.west_edge + span}},
    };
    for (const auto &[name, edges] : extents) {
        nc_type type = 0;
        std::size_t length = 0;
        if (nc_inq_att(root, NC_GLOBAL, name, &type, &length) != NC_NOERR || length != 1 || type == NC_CHAR ||
            type == NC_STRING) {
            continue;
        }
        const double old = number_attribute(root, NC_GLOBAL, name, 0);
        // The attribute may give the outer edge or the outermost centre. With 360 cells of 1
        // degree moved from 0 to -180, a minimum of 0 is the old edge and becomes -180; a minimum
        // of 0.5 is not, and becomes the lowest new centre, -179.5.
        const bool edge = std::fabs(old - edges.first) <= 1e-3 * cell;
        const double value =
            edge ? edges.second : (std::strcmp(name, "geospatial_lon_min") == 0 ? low : high);
        if (!fit(type, {value})) {
            return refused(netcdf_wrap_type, "NC_GLOBAL", name);
        }
        file.attributes.push_back({root, NC_GLOBAL, name, {value}, {}});
    }
    return {};
}

} // namespace

bool nc4_available()
{
    return true;
}

// Opens the input and fills `file` for nc4_plan. A refusal after the open leaves file.in open, so
// the caller ends with nc4_close either way.
netcdf_refusal nc4_read(const char *path, nc4_file &file)
{
    // The run's own lock is the lock: HDF5's would refuse files others read.
    setenv("HDF5_USE_FILE_LOCKING", "FALSE", 1);
    // Clears what an earlier read left, its handle too, so that one must have been closed before.
    file = {};
    file.in_path = path;
    if (!ok(file, nc_open(path, NC_NOWRITE, &file.in))) {
        return library_refusal(file);
    }
    if (!ok(file, nc_inq_format(file.in, &file.format)) || !list_groups(file, file.in) ||
        !list_variables(file)) {
        return library_refusal(file);
    }
    if (file.format != NC_FORMAT_NETCDF4 && file.format != NC_FORMAT_NETCDF4_CLASSIC) {
        return refused(netcdf_malformed);
    }
    // The order counts: made-up dimensions are ruled out before any names are relied on, and
    // mark_variables needs the axes that find_axes has collected.
    netcdf_refusal result = check_structure(file);
    if (result.why == netcdf_ok) {
        result = check_grid_mappings(file);
    }
    if (result.why == netcdf_ok) {
        result = find_axes(file);
    }
    if (result.why == netcdf_ok) {
        result = mark_variables(file);
    }
    return result;
}

// Works out everything that changes, the moves, the rewritten values and the attributes, and keeps
// it in `file`; the input is open for reading only. Attributes are appended, so it is to run once
// after each nc4_read that succeeded.
netcdf_refusal nc4_plan(nc4_file &file, double west, const std::string &history)
{
    std::vector<longitude_axis> axes;
    std::vector<std::string> names;
    for (const nc4_axis &axis : file.axes) {
        axes.push_back(axis.longitude);
        names.push_back(file.variables[axis.variable].name);
    }
    // file.moves comes back with one entry for each axis, in the order of file.axes.
    netcdf_refusal result = cf_moves(axes, names, west, file.moves);
    for (std::size_t a = 0; a < file.axes.size() && result.why == netcdf_ok; ++a) {
        const nc4_axis &axis = file.axes[a];
        const cf_move &move = file.moves[a];
        std::vector<double> turns(axis.values.size());
        for (std::size_t x = 0; x < turns.size(); ++x) {
            turns[x] = cf_turns(axis.longitude, move, axis.values, x);
        }
        nc4_variable &v = file.variables[axis.variable];
        if (!wrap_values(v, axis.stored, turns, move.shift, axis.scale, v.rewritten)) {
            return refused(netcdf_wrap_type, v.name, "values");
        }
        v.is_rewritten = true;
        if (axis.bounds >= 0) {
            nc4_variable &b = file.variables[static_cast<std::size_t>(axis.bounds)];
            // read_axis let through only bounds of two dimensions with the longitude first, so
            // both lengths exist and each column's corners lie together.
            std::vector<double> stored(b.lengths[0] * b.lengths[1]);
            if (!ok(file, nc_get_var_double(b.group, b.id, stored.data()))) {
                return library_refusal(file);
            }
            const double scale = number_attribute(b.group, b.id, "scale_factor", 1);
            if (!wrap_values(b, stored, turns, move.shift, scale, b.rewritten)) {
                return refused(netcdf_wrap_type, b.name, "values");
            }
            b.is_rewritten = true;
        }
        // Comes after the values are rewritten, since the ranges are taken from them.
        result = plan_ranges(file, v, axis);
        // The file has one global extent, so it follows the first axis alone.
        if (result.why == netcdf_ok && a == 0) {
            result = plan_extent(file, axis, move);
        }
    }
    if (result.why != netcdf_ok) {
        return result;
    }
    const int root = file.groups.front();
    const std::string old = text_attribute(root, NC_GLOBAL, "history");
    nc_type type = NC_CHAR;
    std::size_t length = 0;
    const bool has = nc_inq_att(root, NC_GLOBAL, "history", &type, &length) == NC_NOERR;
    // The new line goes above the old text. A history that is neither text nor a single string
    // cannot be joined to it, so none is planned and the old one is not replaced.
    if (!has || type == NC_CHAR || (type == NC_STRING && length == 1)) {
        file.attributes.push_back({root, NC_GLOBAL, "history", {}, has ? history + "\n" + old : history});
    }
    return {};
}

void nc4_close(nc4_file &file)
{
    if (file.in >= 0) {
        nc_close(file.in);
        // Marks the handle as closed, so a second call does nothing.
        file.in = -1;
    }
}
