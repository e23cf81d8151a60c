// A netCDF classic file re-centred, planned as pieces: the new header (its
// history first, the axes' ranges and the global longitude extent set
// anew, everything else as it was), each axis and its bounds rewritten from
// the new western edge, every other variable on a longitude dimension
// rolled by the engine, and every other byte copied.
#include "formats/netcdf/netcdf.h"

#include "formats/netcdf/cf.h"

#include "engine/map_grid.h"
#include "io/map_io.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

using axis_move = cf_move;

constexpr double full_circle = 360;
// A new header that does not fit before the cells moves them all on by a
// whole number of these: later runs' longer history then fits in place.
constexpr std::uint64_t header_room = 4096;
// Edges this close, in cells, are the same edge.
constexpr double edge_tolerance_cells = 1e-3;

netcdf_refusal refused(netcdf_why why, std::string name = {}, std::string detail = {})
{
    return {why, std::move(name), std::move(detail)};
}

// A fixed variable's cells, with its padding, as the file has them.
bool read_cells(int fd, const cdf_variable &v, std::string &bytes)
{
    bytes.assign(v.bytes, '\0');
    return io_read(fd, bytes.data(), bytes.size(), static_cast<std::int64_t>(v.begin)) == map_done;
}

// The axis's values from the new edge on, each wrapped by its turns.
netcdf_refusal rewrite_axis(int fd, const cdf_file &cdf, const netcdf_axis &axis, const axis_move &move,
                            std::string &out, std::vector<double> &turns)
{
    const cdf_variable &v = cdf.variables[axis.variable];
    std::string in;
    if (!read_cells(fd, v, in)) {
        return refused(netcdf_read_failed);
    }
    out = in;
    const std::uint64_t bytes = cdf_type_bytes(v.type);
    const auto n = static_cast<std::uint64_t>(axis.longitude.count);
    turns.resize(n);
    for (std::uint64_t x = 0; x < n; ++x) {
        const std::uint64_t from = (x + static_cast<std::uint64_t>(move.shift)) % n;
        turns[x] = cf_turns(axis.longitude, move, axis.values, x);
        if (!cf_wrapped(v.type, cdf_decode(v.type, in.data() + from * bytes), turns[x], axis.scale,
                        out.data() + x * bytes)) {
            return refused(netcdf_wrap_type, v.name, "values");
        }
    }
    return {};
}

// The bounds of each new column: the old column's, by its centre's turns.
netcdf_refusal rewrite_bounds(int fd, const cdf_file &cdf, const netcdf_axis &axis, const axis_move &move,
                              const std::vector<double> &turns, std::string &out)
{
    const cdf_variable &b = cdf.variables[axis.bounds - 1];
    std::string in;
    if (!read_cells(fd, b, in)) {
        return refused(netcdf_read_failed);
    }
    out = in;
    double scale = 1;
    const cdf_attribute *packing = cdf_find(b.attributes, "scale_factor");
    if (packing != nullptr) {
        cdf_number(*packing, 0, scale);
    }
    const std::uint64_t bytes = cdf_type_bytes(b.type);
    const std::uint64_t vertices = cdf.dimensions[b.dimensions[1]].length;
    const auto n = static_cast<std::uint64_t>(axis.longitude.count);
    for (std::uint64_t x = 0; x < n; ++x) {
        const std::uint64_t from = (x + static_cast<std::uint64_t>(move.shift)) % n;
        for (std::uint64_t k = 0; k < vertices; ++k) {
            const char *at = in.data() + (from * vertices + k) * bytes;
            if (!cf_wrapped(b.type, cdf_decode(b.type, at), turns[x], scale,
                            out.data() + (x * vertices + k) * bytes)) {
                return refused(netcdf_wrap_type, b.name, "values");
            }
        }
    }
    return {};
}

// Sets a numeric attribute's values, in its own type: false where they do
// not fit it.
bool set_numbers(cdf_attribute &a, const std::vector<double> &values)
{
    if (a.type == cdf_char || a.count != values.size()) {
        return a.type == cdf_char;
    }
    std::string bytes = a.values;
    const std::uint64_t size = cdf_type_bytes(a.type);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!cdf_encode(a.type, values[i], bytes.data() + i * size)) {
            return false;
        }
    }
    a.values = std::move(bytes);
    return true;
}

// The axis's ranges set to its new values': packed ones in the packed
// type's units, as CF reads an attribute of the variable's own type.
netcdf_refusal set_ranges(cdf_variable &v, const std::string &values)
{
    const std::uint64_t bytes = cdf_type_bytes(v.type);
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (std::uint64_t at = 0; at + bytes <= values.size(); at += bytes) {
        const double stored = cdf_decode(v.type, values.data() + at);
        low = std::min(low, stored);
        high = std::max(high, stored);
    }
    double scale = 1;
    double offset = 0;
    const cdf_attribute *s = cdf_find(v.attributes, "scale_factor");
    const cdf_attribute *o = cdf_find(v.attributes, "add_offset");
    if (s != nullptr) {
        cdf_number(*s, 0, scale);
    }
    if (o != nullptr) {
        cdf_number(*o, 0, offset);
    }
    const bool packed = s != nullptr || o != nullptr;
    for (cdf_attribute &a : v.attributes) {
        const bool range = a.name == "valid_range" || a.name == "actual_range";
        if (!range && a.name != "valid_min" && a.name != "valid_max") {
            continue;
        }
        // CF: an attribute of the packed type is in packed units.
        const bool in_packed = packed && a.type == v.type && a.name != "actual_range";
        const double lo = in_packed ? low : low * scale + offset;
        const double hi = in_packed ? high : high * scale + offset;
        const std::vector<double> set =
            range ? std::vector<double>{lo, hi} : std::vector<double>{a.name == "valid_min" ? lo : hi};
        if (!set_numbers(a, set)) {
            return refused(netcdf_wrap_type, v.name, a.name);
        }
    }
    return {};
}

// geospatial_lon_min and _max: the new edges where they gave the old ones,
// else the new axis's extremes.
netcdf_refusal set_extent(cdf_file &cdf, const netcdf_axis &axis, const axis_move &move,
                          const std::vector<double> &turns)
{
    const double cell = axis.longitude.step;
    const double span = static_cast<double>(axis.longitude.count) * cell;
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    const auto n = static_cast<std::uint64_t>(axis.longitude.count);
    for (std::uint64_t x = 0; x < n; ++x) {
        const double value =
            axis.values[(x + static_cast<std::uint64_t>(move.shift)) % n] + turns[x] * full_circle;
        low = std::min(low, value);
        high = std::max(high, value);
    }
    const std::pair<const char *, std::pair<double, double>> extents[] = {
        {"geospatial_lon_min", {move.western, move.west_edge}},
        {"geospatial_lon_max", {move.western + span, move.west_edge + span}},
    };
    for (const auto &[name, edges] : extents) {
        cdf_attribute *a = cdf_find(cdf.attributes, name);
        double old = 0;
        if (a == nullptr || a->count != 1 || !cdf_number(*a, 0, old)) {
            continue;
        }
        const bool edge = std::fabs(old - edges.first) <= edge_tolerance_cells * cell;
        const double value = edge ? edges.second : (std::string_view(name).ends_with("min") ? low : high);
        if (!set_numbers(*a, {value})) {
            return refused(netcdf_wrap_type, "NC_GLOBAL", name);
        }
    }
    return {};
}

// The history with `line` first, as a new attribute where there is none.
void add_history(cdf_file &cdf, const std::string &line)
{
    cdf_attribute *history = cdf_find(cdf.attributes, "history");
    if (history == nullptr) {
        cdf.attributes.push_back({"history", cdf_char, line.size(), line});
        return;
    }
    if (history->type != cdf_char) {
        return;
    }
    history->values = line + "\n" + history->values;
    history->count = history->values.size();
}

stream_piece copy_piece(std::uint64_t from, std::uint64_t to)
{
    stream_piece piece;
    piece.layout.file_start = from;
    piece.layout.file_bytes = to;
    return piece;
}

// Where a variable's longitude dimension is, or -1.
int longitude_at(const netcdf_file &file, const cdf_variable &v, std::size_t *axis)
{
    for (std::size_t d = 0; d < v.dimensions.size(); ++d) {
        for (std::size_t a = 0; a < file.axes.size(); ++a) {
            if (file.axes[a].dimension == v.dimensions[d]) {
                *axis = a;
                return static_cast<int>(d);
            }
        }
    }
    return -1;
}

// A variable's piece: its cells rolled along its longitude dimension, as
// rows of cells each as long as all that lies within one longitude.
stream_piece variable_piece(const netcdf_file &file, const cdf_variable &v,
                            const std::vector<axis_move> &moves, std::uint64_t start, std::uint64_t end)
{
    std::size_t axis = 0;
    const int at = longitude_at(file, v, &axis);
    stream_piece piece = copy_piece(start, end);
    if (at < 0) {
        return piece;
    }
    const cdf_file &cdf = file.cdf;
    std::uint64_t outer = 1;
    std::uint64_t inner = cdf_type_bytes(v.type);
    for (std::size_t d = v.record ? 1 : 0; d < v.dimensions.size(); ++d) {
        const std::uint64_t length = cdf_length(cdf, v.dimensions[d]);
        if (static_cast<int>(d) < at) {
            outer *= length;
        }
        else if (static_cast<int>(d) > at) {
            inner *= length;
        }
    }
    const auto n = static_cast<std::uint64_t>(file.axes[axis].longitude.count);
    if (outer == 0 || inner == 0) {
        return piece;
    }
    stream_layout &layout = piece.layout;
    layout.first_row = v.begin;
    layout.rows = outer;
    layout.row_stride = n * inner;
    layout.cells = n;
    layout.cell_bytes = inner;
    layout.shift = static_cast<std::uint64_t>(moves[axis].shift);
    return piece;
}

// The pieces of the variables in `order`, from `from` to `to`: what lies
// between them copied, each one's cells as variable_piece, or made.
void add_pieces(const netcdf_file &file, const netcdf_plan &plan, const std::vector<std::size_t> &order,
                const std::vector<std::size_t> &made_for, const std::vector<axis_move> &moves,
                std::uint64_t from, std::uint64_t to, std::vector<stream_piece> &out)
{
    const cdf_file &cdf = file.cdf;
    std::uint64_t done = from;
    for (const std::size_t i : order) {
        const cdf_variable &v = cdf.variables[i];
        if (v.begin > done) {
            out.push_back(copy_piece(done, v.begin));
        }
        if (made_for[i] != 0) {
            stream_piece piece;
            const std::string &bytes = plan.made[made_for[i] - 1];
            piece.made = bytes.data();
            piece.made_bytes = bytes.size();
            out.push_back(piece);
        }
        else if (v.bytes > 0) {
            out.push_back(variable_piece(file, v, moves, v.begin, v.begin + v.bytes));
        }
        done = v.begin + v.bytes;
    }
    if (to > done) {
        out.push_back(copy_piece(done, to));
    }
}

// Where each axis's columns go for `west`.
netcdf_refusal plan_moves(const netcdf_file &file, double west, std::vector<axis_move> &moves)
{
    std::vector<longitude_axis> axes;
    std::vector<std::string> names;
    for (const netcdf_axis &axis : file.axes) {
        axes.push_back(axis.longitude);
        names.push_back(file.cdf.variables[axis.variable].name);
    }
    return cf_moves(axes, names, west, moves);
}

// The axes and their bounds rewritten, into plan.made (`made_for` gives
// each variable's, index + 1, or 0), and the attributes that follow them.
netcdf_refusal plan_axes(int fd, const netcdf_file &file, const std::vector<axis_move> &moves, cdf_file &cdf,
                         netcdf_plan &plan, std::vector<std::size_t> &made_for)
{
    made_for.assign(cdf.variables.size(), 0);
    plan.made.reserve(2 * file.axes.size());
    for (std::size_t a = 0; a < file.axes.size(); ++a) {
        const netcdf_axis &axis = file.axes[a];
        std::vector<double> turns;
        std::string values;
        netcdf_refusal done = rewrite_axis(fd, cdf, axis, moves[a], values, turns);
        if (done.why == netcdf_ok) {
            done = set_ranges(cdf.variables[axis.variable], values);
        }
        if (done.why == netcdf_ok && a == 0) {
            done = set_extent(cdf, axis, moves[a], turns);
        }
        std::string bounds;
        if (done.why == netcdf_ok && axis.bounds != 0) {
            done = rewrite_bounds(fd, cdf, axis, moves[a], turns, bounds);
        }
        if (done.why != netcdf_ok) {
            return done;
        }
        plan.made.push_back(std::move(values));
        made_for[axis.variable] = plan.made.size();
        if (axis.bounds != 0) {
            plan.made.push_back(std::move(bounds));
            made_for[axis.bounds - 1] = plan.made.size();
        }
    }
    return {};
}

// The new header before the cells, in plan.header: where it does not fit
// the room the old one had, every variable moves on by the same whole
// pages. `data_start` is where the old cells start.
netcdf_refusal plan_header(const cdf_file &in, cdf_file &cdf, std::uint64_t *data_start, netcdf_plan &plan)
{
    std::uint64_t start = in.data_end;
    for (const cdf_variable &v : cdf.variables) {
        start = std::min(start, v.begin);
    }
    start = std::max(start, in.header_bytes);
    std::string header;
    if (cdf_write(cdf, header) != cdf_ok) {
        return refused(netcdf_offset_too_far);
    }
    std::uint64_t moved = 0;
    if (header.size() > start) {
        moved = (header.size() - start + header_room - 1) / header_room * header_room;
        for (cdf_variable &v : cdf.variables) {
            v.begin += moved;
        }
        if (cdf_write(cdf, header) != cdf_ok) {
            return refused(netcdf_offset_too_far);
        }
    }
    header.resize(start + moved, '\0');
    plan.header = std::move(header);
    plan.moved = moved;
    *data_start = start;
    return {};
}

// The pieces, in the file's order: the header, the fixed variables, the
// records, and whatever follows them.
void plan_pieces(const netcdf_file &file, const std::vector<axis_move> &moves,
                 const std::vector<std::size_t> &made_for, std::uint64_t data_start, netcdf_plan &plan)
{
    const cdf_file &in = file.cdf;
    std::vector<std::size_t> fixed;
    std::vector<std::size_t> records;
    for (std::size_t i = 0; i < in.variables.size(); ++i) {
        if (in.variables[i].record) {
            records.push_back(i);
        }
        else {
            fixed.push_back(i);
        }
    }
    const auto by_begin = [&in](std::size_t a, std::size_t b) {
        return in.variables[a].begin < in.variables[b].begin;
    };
    std::sort(fixed.begin(), fixed.end(), by_begin);
    std::sort(records.begin(), records.end(), by_begin);
    stream_piece head;
    head.made = plan.header.data();
    head.made_bytes = plan.header.size();
    plan.first.push_back(head);
    const std::uint64_t records_begin = records.empty() ? in.data_end : in.records_begin;
    add_pieces(file, plan, fixed, made_for, moves, data_start, records_begin, plan.first);
    std::size_t axis = 0;
    const auto rolled = std::count_if(records.begin(), records.end(), [&](std::size_t i) {
        return longitude_at(file, in.variables[i], &axis) >= 0;
    });
    if (!records.empty() && in.records > 0 && rolled == 0) {
        plan.first.push_back(copy_piece(in.records_begin, in.data_end));
    }
    else if (!records.empty() && in.records > 0 && rolled == 1) {
        // One record variable rolls: every record's cells as one layout,
        // the others' between them copied.
        const auto on = std::find_if(records.begin(), records.end(), [&](std::size_t i) {
            return longitude_at(file, in.variables[i], &axis) >= 0;
        });
        stream_piece piece = variable_piece(file, in.variables[*on], moves, in.records_begin, in.data_end);
        piece.layout.group_rows = piece.layout.rows;
        piece.layout.group_stride = in.record_bytes;
        piece.layout.rows *= in.records;
        plan.first.push_back(piece);
    }
    else if (!records.empty() && in.records > 0) {
        add_pieces(file, plan, records, made_for, moves, in.records_begin, in.records_begin + in.record_bytes,
                   plan.repeated);
        plan.repeats = in.records;
        plan.repeat_stride = in.record_bytes;
    }
    if (file.size > in.data_end) {
        plan.last.push_back(copy_piece(in.data_end, file.size));
    }
}

} // namespace

netcdf_refusal netcdf_plan_recentre(int fd, const netcdf_file &file, double west, const std::string &history,
                                    netcdf_plan &plan)
{
    plan = {};
    cdf_file cdf = file.cdf;
    std::vector<axis_move> moves;
    std::vector<std::size_t> made_for;
    std::uint64_t data_start = 0;
    netcdf_refusal planned = plan_moves(file, west, moves);
    if (planned.why == netcdf_ok) {
        planned = plan_axes(fd, file, moves, cdf, plan, made_for);
    }
    if (planned.why == netcdf_ok) {
        add_history(cdf, history);
        planned = plan_header(file.cdf, cdf, &data_start, plan);
    }
    if (planned.why != netcdf_ok) {
        return planned;
    }
    plan.shift = moves[0].shift;
    plan.west_edge = moves[0].west_edge;
    plan_pieces(file, moves, made_for, data_start, plan);
    return {};
}

stream_pieces netcdf_pieces(const netcdf_plan &plan)
{
    stream_pieces pieces;
    pieces.first = plan.first.data();
    pieces.first_count = plan.first.size();
    pieces.repeated = plan.repeated.data();
    pieces.repeated_count = plan.repeated.size();
    pieces.repeats = plan.repeats;
    pieces.repeat_stride = plan.repeat_stride;
    pieces.last = plan.last.data();
    pieces.last_count = plan.last.size();
    pieces.out_ahead = plan.moved;
    return pieces;
}
