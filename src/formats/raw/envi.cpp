// The ENVI reader: "key = value" a line, braces joining lines, as GDAL's
// ENVI driver reads a header.
#include "formats/raw/envi.h"

#include "formats/raw/crs.h"
#include "formats/raw/decimal.h"
#include "formats/raw/layout.h"
#include "formats/raw/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

// The bytes of a cell of each ENVI data type that GDAL reads: bytes; 16-,
// 32- and 64-bit integers; float32 and float64; complex of each. Moving
// never looks inside a cell, so 64-bit integers move as any 8-byte cell,
// though GDAL 3.6 itself does not read them.
struct envi_type {
    std::int64_t code;
    std::int64_t bytes;
    // cppcheck-suppress unusedStructMember ; read through a pointer into the table
    header_cell cell;
};
constexpr std::array<envi_type, 11> envi_types = {{{1, 1, cell_unsigned},
                                                   {2, 2, cell_signed},
                                                   {3, 4, cell_signed},
                                                   {4, 4, cell_float},
                                                   {5, 8, cell_float},
                                                   {6, 8, cell_complex},
                                                   {9, 16, cell_complex},
                                                   {12, 2, cell_unsigned},
                                                   {13, 4, cell_unsigned},
                                                   {14, 8, cell_signed},
                                                   {15, 8, cell_unsigned}}};
// Without a data type line, GDAL reads bytes.
constexpr std::int64_t envi_byte = 1;
// Major frame offsets: the bytes before and after each row.
constexpr std::size_t frame_offsets = 2;

enum envi_key {
    envi_samples,
    envi_lines,
    envi_bands,
    envi_offset,
    envi_data_type,
    envi_byte_order,
    envi_interleave,
    envi_file_type,
    envi_compression,
    envi_frames,
    envi_info,
    envi_css,
    envi_projection_info,
    envi_rpc_info,
    envi_keys
};
// As GDAL names them: spaces become '_'.
constexpr std::array<std::string_view, envi_keys> envi_names = {"samples",
                                                                "lines",
                                                                "bands",
                                                                "header_offset",
                                                                "data_type",
                                                                "byte_order",
                                                                "interleave",
                                                                "file_type",
                                                                "file_compression",
                                                                "major_frame_offsets",
                                                                "map_info",
                                                                "coordinate_system_string",
                                                                "projection_info",
                                                                "rpc_info"};

// A value as GDAL joins it, and where each of its bytes stands in the grid.
struct envi_value {
    bool seen = false;
    std::string text;
    std::vector<std::size_t> at;
};

std::string spaced(std::string_view key)
{
    std::string name(key);
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

// Lines from line `i` on, joined as GDAL joins a value in braces over
// lines, with where each byte stands in the header; `i` ends on the last.
std::string joined_value(const std::string &text, const std::vector<text_line> &lines, std::size_t &i,
                         std::vector<std::size_t> &at)
{
    std::string joined;
    at.clear();
    const auto append = [&](std::size_t k) {
        joined.append(text, lines[k].begin, lines[k].end - lines[k].begin);
        for (std::size_t b = lines[k].begin; b < lines[k].end; ++b) {
            at.push_back(b);
        }
    };
    append(i);
    if (joined.find('{') != std::string::npos && joined.find('}') == std::string::npos) {
        while (++i < lines.size()) {
            append(i);
            if (text.substr(lines[i].begin, lines[i].end - lines[i].begin).find('}') != std::string::npos) {
                break;
            }
        }
    }
    return joined;
}

// One "key = value", kept under the key GDAL files it by.
parse_refusal envi_keep(const std::string &joined, const std::vector<std::size_t> &at,
                        std::array<envi_value, envi_keys> &values)
{
    const std::size_t equals = joined.find('=');
    std::size_t key_end = equals;
    while (key_end > 0 && (joined[key_end - 1] == ' ' || joined[key_end - 1] == '\t')) {
        --key_end;
    }
    if (equals == 0 || key_end == 0) {
        return {};
    }
    std::string key = joined.substr(0, key_end);
    std::replace(key.begin(), key.end(), ' ', '_');
    // Older GDAL keeps an indented key's spaces, newer drops them.
    const std::size_t indent = std::min(joined.find_first_not_of(' '), key.size());
    const std::string_view unindented = std::string_view(key).substr(indent);
    const std::size_t begin = std::min(joined.find_first_not_of(" \t", equals + 1), joined.size());
    for (std::size_t k = 0; k < envi_keys; ++k) {
        if (text_same_key(key, envi_names.at(k))) {
            values.at(k) = {
                true, joined.substr(begin),
                std::vector<std::size_t>(at.begin() + static_cast<std::ptrdiff_t>(begin), at.end())};
        }
        else if (indent > 0 && text_same_key(unindented, envi_names.at(k))) {
            return {parse_indented, spaced(envi_names.at(k)), {}};
        }
    }
    return {};
}

parse_refusal envi_scan(const std::string &text, std::array<envi_value, envi_keys> &values)
{
    const std::vector<text_line> lines = text_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].end - lines[i].begin >= envi_line_max) {
            return {parse_long_line, std::to_string(i + 1), {}};
        }
    }
    std::vector<std::size_t> at;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (text.substr(lines[i].begin, lines[i].end - lines[i].begin).find('=') == std::string::npos) {
            continue;
        }
        const std::string joined = joined_value(text, lines, i, at);
        parse_refusal kept = envi_keep(joined, at, values);
        if (kept.why != parse_ok) {
            return kept;
        }
    }
    return {};
}

// {a, b, c} as GDAL splits it: items end at ',' or '}', spaces trimmed.
struct item {
    std::string_view text;
    std::size_t begin = 0; // in the value
};

std::vector<item> split_list(std::string_view value)
{
    std::vector<item> items;
    if (value.empty() || value.front() != '{') {
        return items;
    }
    std::size_t i = 1;
    while (i < value.size() && value[i] != '}') {
        std::size_t start = i;
        while (start < value.size() && value[start] == ' ') {
            ++start;
        }
        std::size_t end = start;
        while (end < value.size() && value[end] != ',' && value[end] != '}') {
            ++end;
        }
        if (end == value.size()) {
            break;
        }
        i = end + 1;
        std::size_t last = end;
        while (last > start && value[last - 1] == ' ') {
            --last;
        }
        items.push_back({value.substr(start, last - start), start});
    }
    return items;
}

// map info = {projection, reference column, reference row, easting,
// northing, cell width, cell height, ...}, columns counted from 1 at the
// grid's western edge.
constexpr std::size_t map_info_name = 0;
constexpr std::size_t map_info_reference_x = 1;
constexpr std::size_t map_info_reference_y = 2;
constexpr std::size_t map_info_easting = 3;
constexpr std::size_t map_info_northing = 4;
constexpr std::size_t map_info_cell_x = 5;
constexpr std::size_t map_info_cell_y = 6;
constexpr std::size_t map_info_items_min = 7;
// Named items GDAL looks for, in their case.
constexpr std::string_view units_key = "units=";
constexpr std::string_view rotation_key = "rotation=";

// The coordinate system string, as GDAL takes it from between its braces.
parse_refusal envi_system(const envi_value &css_value, bool &geographic)
{
    std::string_view css = text_trim(css_value.text);
    while (!css.empty() && (css.front() == '{' || css.back() == '}')) {
        const std::size_t front = css.front() == '{' ? 1 : 0;
        const std::size_t back = css.back() == '}' ? 1 : 0;
        css = text_trim(css.substr(front, css.size() - front - back));
    }
    parse_refusal kind = crs_kind(css, geographic);
    if (kind.why == parse_unknown_crs) {
        kind.names = "coordinate system string";
    }
    return kind;
}

// Degrees, or the minutes or seconds GDAL divides a geographic grid's
// terms by.
parse_refusal envi_units(std::string_view units, header_grid &grid)
{
    if (text_same_key(units, "Radians")) {
        return {parse_units, std::string(units), {}};
    }
    grid.units = text_same_key(units, "Minutes")   ? minutes_per_degree
                 : text_same_key(units, "Seconds") ? seconds_per_degree
                                                   : 1;
    return {};
}

parse_refusal envi_crs(const std::array<envi_value, envi_keys> &values, const std::vector<item> &items,
                       std::string_view units, header_grid &grid)
{
    bool geographic = false;
    const bool from_css = values[envi_css].seen;
    if (from_css) {
        parse_refusal kind = envi_system(values[envi_css], geographic);
        if (kind.why != parse_ok) {
            return kind;
        }
    }
    const std::string_view name = items[map_info_name].text;
    const bool named_geographic =
        text_starts_with_key(name, "Geographic Lat") && items.size() > map_info_items_min;
    if (!from_css && (text_starts_with_key(name, "UTM") || text_starts_with_key(name, "State Plane"))) {
        return {parse_projected, std::string(name), {}};
    }
    if (!from_css && !named_geographic && values[envi_projection_info].seen) {
        return {parse_projected, "projection info", {}};
    }
    geographic = from_css ? geographic : named_geographic;
    if (!geographic || units.empty()) {
        return {};
    }
    parse_refusal converted = envi_units(units, grid);
    // A converted unit only where GDAL would know the grid geographic
    // whether or not it takes the coordinate system string.
    if (converted.why == parse_ok && grid.units != 1 && from_css && !named_geographic) {
        return {parse_unknown_crs, "coordinate system string", {}};
    }
    return converted;
}

parse_refusal envi_map_info(const envi_value &info, header_grid &grid,
                            const std::array<envi_value, envi_keys> &values)
{
    const std::vector<item> items = split_list(info.text);
    if (items.size() < map_info_items_min) {
        return {parse_no_map_info, {}, {}};
    }
    std::string_view units;
    for (const item &i : items) {
        if (i.text.substr(0, units_key.size()) == units_key) {
            units = i.text.substr(units_key.size());
        }
        else if (i.text.substr(0, rotation_key.size()) == rotation_key) {
            double angle = 0;
            if (!text_real(i.text.substr(rotation_key.size()), false, angle)) {
                return text_bad_number("map info", i.text);
            }
            // Half a circle too: GDAL's versions place such a grid apart.
            if (angle != 0) {
                return {parse_rotated, {}, {}};
            }
        }
    }
    std::array<double, map_info_items_min> numbers{};
    for (std::size_t k = map_info_reference_x; k < map_info_items_min; ++k) {
        if (!text_real(items[k].text, false, numbers.at(k))) {
            return text_bad_number("map info", items[k].text);
        }
    }
    const item &easting = items[map_info_easting];
    const std::string_view digits = text_trim(easting.text);
    const std::size_t lead = static_cast<std::size_t>(digits.data() - easting.text.data());
    const std::size_t first = info.at[easting.begin + lead];
    const std::size_t last = info.at[easting.begin + lead + digits.size() - 1];
    if (last - first + 1 != digits.size()) {
        return text_bad_number("map info", easting.text);
    }
    grid.x_begin = first;
    grid.x_end = last + 1;
    grid.x_value = numbers[map_info_easting];
    grid.x_column = numbers[map_info_reference_x] - 1;
    grid.cell_x = numbers[map_info_cell_x];
    grid.cell_y = numbers[map_info_cell_y];
    grid.north = numbers[map_info_northing] + (numbers[map_info_reference_y] - 1) * grid.cell_y;
    grid.x_digits = text_trim(easting.text);
    grid.cell_digits = text_trim(items[map_info_cell_x].text);
    decimal reference;
    decimal column;
    if (decimal_read(items[map_info_reference_x].text, false, reference) &&
        decimal_add(reference, decimal{-1, 0}, column)) {
        grid.column_digits = decimal_text(column.digits, column.scale);
    }
    return envi_crs(values, items, units, grid);
}

// The cells' bytes, bands and layout, as GDAL's ENVI driver places them:
// the header offset, then each row with the frame offsets before and after
// it.
parse_refusal envi_layout(const std::array<envi_value, envi_keys> &v,
                          const std::array<std::int64_t, envi_keys> &n, std::string_view map_path,
                          header_grid &grid)
{
    map_layout &layout = grid.layout;
    const std::int64_t code = v[envi_data_type].seen ? n[envi_data_type] : envi_byte;
    const auto *const type = std::find_if(envi_types.begin(), envi_types.end(),
                                          [code](const envi_type &t) { return t.code == code; });
    if (type == envi_types.end()) {
        return {parse_cell_type, "ENVI data type", std::string(text_trim(v[envi_data_type].text))};
    }
    if (!v[envi_bands].seen || n[envi_bands] < 1) {
        return {parse_no_bands, {}, {}};
    }
    grid.cell = type->cell;
    // Without an interleave line, GDAL takes the layout from the map's
    // extension.
    const std::string_view interleave =
        v[envi_interleave].seen ? text_trim(v[envi_interleave].text) : text_extension(map_path);
    layout.width = n[envi_samples];
    layout.height = n[envi_lines];
    layout.bands = n[envi_bands];
    layout.cell_bytes = type->bytes;
    layout.interleave = text_starts_with_key(interleave, "bil")   ? interleave_bil
                        : text_starts_with_key(interleave, "bip") ? interleave_bip
                                                                  : interleave_bsq;
    parse_refusal placed = layout_place(layout);
    if (placed.why != parse_ok) {
        return placed;
    }
    layout.first_byte = n[envi_offset];
    // GDAL takes two offsets of 0 or more, and no other list: any other
    // would be read otherwise by other readers.
    const std::vector<item> frames = split_list(v[envi_frames].text);
    const bool any = std::any_of(frames.begin(), frames.end(),
                                 [](const item &i) { return text_leading_int(i.text) != 0; });
    if (any && (frames.size() != frame_offsets || text_leading_int(frames[0].text) < 0 ||
                text_leading_int(frames[1].text) < 0)) {
        return {parse_offset, {}, {}};
    }
    if (any) {
        const std::int64_t before = text_leading_int(frames[0].text);
        layout.first_byte += before;
        layout.row_stride += before + text_leading_int(frames[1].text);
    }
    if (n[envi_byte_order] != 0 && n[envi_byte_order] != 1) {
        return {parse_byte_order, {}, {}};
    }
    layout.little_endian = n[envi_byte_order] == 0;
    return {};
}

bool envi_refused_type(std::string_view type)
{
    type = text_trim(type);
    return text_same_key(type, "ENVI Meta File") || text_same_key(type, "ENVI Virtual Mosaic") ||
           text_same_key(type, "ENVI Spectral Library");
}

} // namespace

parse_refusal envi_parse(const std::string &text, std::string_view map_path, header_grid &grid)
{
    std::array<envi_value, envi_keys> v{};
    parse_refusal scanned = envi_scan(text, v);
    if (scanned.why != parse_ok) {
        return scanned;
    }
    std::array<std::int64_t, envi_keys> n{};
    for (const std::size_t k :
         {envi_samples, envi_lines, envi_bands, envi_offset, envi_data_type, envi_byte_order}) {
        if (v.at(k).seen && !text_count(v.at(k).text, n.at(k))) {
            return text_bad_number(spaced(envi_names.at(k)), v.at(k).text);
        }
    }
    grid.width = n[envi_samples];
    grid.height = n[envi_lines];
    if (grid.width <= 0 || grid.height <= 0) {
        return {parse_no_size, {}, {}};
    }
    parse_refusal bytes = envi_layout(v, n, map_path, grid);
    if (bytes.why != parse_ok) {
        return bytes;
    }
    if (v[envi_compression].seen && text_leading_int(v[envi_compression].text) != 0) {
        return {parse_compressed, {}, {}};
    }
    if (v[envi_file_type].seen && envi_refused_type(v[envi_file_type].text)) {
        return {parse_file_type, std::string(text_trim(v[envi_file_type].text)), {}};
    }
    if (!v[envi_info].seen) {
        return {parse_no_map_info, {}, {}};
    }
    parse_refusal info = envi_map_info(v[envi_info], grid, v);
    // A sensor model over the old columns: GDAL takes map info first, but
    // ENVI and other readers may place the cells by it.
    if (info.why == parse_ok && v[envi_rpc_info].seen) {
        return {parse_placing_key, spaced(envi_names[envi_rpc_info]), {}};
    }
    return info;
}
