// The EHdr reader: "KEY value" a line, within the lines GDAL reads, as
// GDAL's EHdr driver reads an ESRI (GTOPO30) header.
#include "georef/ehdr.h"

#include "georef/crs.h"
#include "georef/text.h"
#include "map_grid.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace {

// A cell's bytes and bits, signed as the header's counts are.
constexpr auto cell_size = static_cast<std::int64_t>(cell_bytes);
constexpr std::int64_t cell_bits = cell_size * CHAR_BIT;
// The EHdr driver stops at a longer line, or after so many lines.
constexpr std::size_t esri_line_max = 1000;
constexpr std::size_t esri_lines_max = 50;
// GDAL's EHdr defaults: with all four, it takes no georeferencing.
constexpr double esri_default_origin = 0.5;
constexpr double esri_default_dim = 1;
// ULXMAP names the centre of the first column.
constexpr double centre_column = 0.5;
// The sentinel GDAL uses for "no YLLCORNER".
constexpr double esri_no_yll = -123.456;

enum esri_key {
    esri_ncols,
    esri_nrows,
    esri_nbands,
    esri_nbits,
    esri_skipbytes,
    esri_pixeltype,
    esri_byteorder,
    esri_ulxmap,
    esri_xllcorner,
    esri_xllcenter,
    esri_ulymap,
    esri_yllcorner,
    esri_yllcenter,
    esri_xdim,
    esri_ydim,
    esri_cellsize,
    esri_projection,
    esri_bandrowbytes,
    esri_totalrowbytes,
    esri_bandgapbytes,
    esri_keys
};
constexpr std::array<std::string_view, esri_keys> esri_names = {
    "NCOLS",  "NROWS",     "NBANDS",     "NBITS",        "SKIPBYTES",     "PIXELTYPE",   "BYTEORDER",
    "ULXMAP", "XLLCORNER", "XLLCENTER",  "ULYMAP",       "YLLCORNER",     "YLLCENTER",   "XDIM",
    "YDIM",   "CELLSIZE",  "PROJECTION", "BANDROWBYTES", "TOTALROWBYTES", "BANDGAPBYTES"};

struct esri_value {
    bool seen = false;
    std::string_view text; // the token after the key
    std::size_t begin = 0; // where it stands in the header
    std::size_t order = 0; // the line it came on
};

// The first two tokens of a line, split at spaces and tabs.
std::size_t tokens(std::string_view s, std::size_t base, std::array<esri_value, 2> &out)
{
    std::size_t count = 0;
    std::size_t at = 0;
    while (count < out.size()) {
        const std::size_t begin = s.find_first_not_of(" \t", at);
        if (begin == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(s.find_first_of(" \t", begin), s.size());
        out.at(count++) = {true, s.substr(begin, end - begin), base + begin, 0};
        at = end;
    }
    return count;
}

parse_refusal esri_scan(std::string_view text, std::array<esri_value, esri_keys> &values)
{
    const std::vector<text_line> lines = text_lines(text);
    bool past = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view s = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
        past = past || i >= esri_lines_max || s.size() > esri_line_max;
        std::array<esri_value, 2> t{};
        if (tokens(s, lines[i].begin, t) < 2) {
            continue;
        }
        for (std::size_t k = 0; k < esri_keys; ++k) {
            if (!text_same_key(t[0].text, esri_names.at(k))) {
                continue;
            }
            if (past) {
                return {parse_past_limit, std::string(t[0].text), std::to_string(i + 1)};
            }
            if (s.find('"') != std::string_view::npos) {
                return text_bad_number(t[0].text, t[1].text);
            }
            values.at(k) = t[1];
            values.at(k).order = i;
        }
    }
    return {};
}

// The last of a few keys that set the same term, as GDAL reads them in turn.
const esri_value *latest(const std::array<esri_value, esri_keys> &v, std::initializer_list<esri_key> keys)
{
    const esri_value *found = nullptr;
    for (const esri_key k : keys) {
        if (v.at(k).seen && (found == nullptr || v.at(k).order > found->order)) {
            found = &v.at(k);
        }
    }
    return found;
}

// The counts, and a layout of one band of 16-bit cells from byte 0.
parse_refusal esri_layout(const std::array<esri_value, esri_keys> &v, std::int64_t map_bytes,
                          header_grid &grid)
{
    std::array<std::int64_t, esri_keys> n{};
    n[esri_nbands] = 1;
    for (const std::size_t k : {esri_ncols, esri_nrows, esri_nbands, esri_nbits, esri_skipbytes,
                                esri_bandrowbytes, esri_totalrowbytes, esri_bandgapbytes}) {
        if (v.at(k).seen && !text_count(v.at(k).text, n.at(k))) {
            return text_bad_number(esri_names.at(k), v.at(k).text);
        }
    }
    grid.width = n[esri_ncols];
    grid.height = n[esri_nrows];
    if (grid.width <= 0 || grid.height <= 0) {
        return {parse_no_size, {}, {}};
    }
    const std::string_view type = v[esri_pixeltype].text;
    // Without NBITS or PIXELTYPE, GDAL takes the bytes a cell from the
    // map's size.
    if (!v[esri_nbits].seen && !v[esri_pixeltype].seen && map_bytes >= 0 && n[esri_nbands] > 0 &&
        map_bytes / grid.width / grid.height / n[esri_nbands] == cell_size) {
        n[esri_nbits] = cell_bits;
    }
    if (n[esri_nbits] != cell_bits ||
        (!type.empty() && std::toupper(static_cast<unsigned char>(type[0])) == 'F')) {
        return {parse_not_16_bit, {}, {}};
    }
    if (n[esri_nbands] != 1) {
        return {parse_bands, {}, {}};
    }
    // Rows must follow one another: no bytes skipped, no padding.
    const std::int64_t row_bytes = grid.width * cell_size;
    if (n[esri_skipbytes] != 0 || n[esri_bandgapbytes] != 0 ||
        (v[esri_bandrowbytes].seen && n[esri_bandrowbytes] != row_bytes) ||
        (v[esri_totalrowbytes].seen && n[esri_totalrowbytes] != row_bytes)) {
        return {parse_offset, {}, {}};
    }
    const std::string_view order = v[esri_byteorder].text;
    if (v[esri_byteorder].seen && std::strchr("IiMmLl", order.front()) == nullptr) {
        return {parse_byte_order, {}, {}};
    }
    return {};
}

std::size_t key_of(const std::array<esri_value, esri_keys> &v, const esri_value *value)
{
    return static_cast<std::size_t>(value - v.data());
}

// The origin and cell sizes, with GDAL's precedence: the last of the keys
// that set a term; YLLCORNER or YLLCENTER over ULYMAP; and any corner key
// making every origin a corner.
parse_refusal esri_georeferencing(const std::array<esri_value, esri_keys> &v, header_grid &grid)
{
    const esri_value *x = latest(v, {esri_ulxmap, esri_xllcorner, esri_xllcenter});
    const esri_value *yll = latest(v, {esri_yllcorner, esri_yllcenter});
    const esri_value *y = yll != nullptr ? yll : &v[esri_ulymap];
    const esri_value *x_dim = latest(v, {esri_xdim, esri_cellsize});
    const esri_value *y_dim = latest(v, {esri_ydim, esri_cellsize});
    if (x == nullptr || !y->seen || x_dim == nullptr || y_dim == nullptr) {
        return {parse_no_map_info, {}, {}};
    }
    double y_value = 0;
    for (const auto &[term, value] : {std::pair{x, &grid.x_value}, std::pair{x_dim, &grid.cell_x},
                                      std::pair{y_dim, &grid.cell_y}, std::pair{y, &y_value}}) {
        if (!text_real(term->text, true, *value)) {
            return text_bad_number(esri_names.at(key_of(v, term)), term->text);
        }
    }
    if (yll != nullptr && y_value == esri_no_yll) {
        return text_bad_number(esri_names.at(key_of(v, yll)), yll->text);
    }
    if (yll == nullptr && grid.x_value == esri_default_origin && y_value == esri_default_origin &&
        grid.cell_x == esri_default_dim && grid.cell_y == esri_default_dim) {
        return {parse_no_map_info, {}, {}}; // GDAL takes these for no georeferencing
    }
    const bool centre = !v[esri_xllcorner].seen && !v[esri_yllcorner].seen;
    const double rows = static_cast<double>(grid.height);
    const double upper = yll == nullptr ? y_value : y_value + (centre ? rows - 1 : rows) * grid.cell_y;
    grid.north = centre ? upper + grid.cell_y / 2 : upper;
    grid.x_column = centre ? centre_column : 0;
    grid.column_digits = centre ? "0.5" : "0";
    grid.x_begin = x->begin;
    grid.x_end = x->begin + x->text.size();
    grid.x_digits = x->text;
    grid.decimal_comma = x->text.find(',') != std::string_view::npos;
    std::replace(grid.x_digits.begin(), grid.x_digits.end(), ',', '.');
    grid.cell_digits = x_dim->text;
    std::replace(grid.cell_digits.begin(), grid.cell_digits.end(), ',', '.');
    return {};
}

} // namespace

parse_refusal ehdr_parse(std::string_view text, const header_place &place, const header_bytes &bytes,
                         header_grid &grid)
{
    std::array<esri_value, esri_keys> v{};
    parse_refusal result = esri_scan(text, v);
    if (result.why == parse_ok && (!v[esri_ncols].seen || !v[esri_nrows].seen)) {
        result.why = parse_unknown_form;
    }
    result = result.why == parse_ok ? esri_layout(v, bytes.map_bytes, grid) : result;
    result = result.why == parse_ok ? esri_georeferencing(v, grid) : result;
    if (result.why != parse_ok) {
        return result;
    }
    // The coordinate system: the .prj, else the header's own Projection.
    const bool own = place.prj_path.empty() && v[esri_projection].seen;
    grid.crs_named = !place.prj_path.empty() || own;
    if (!grid.crs_named) {
        return {};
    }
    if (own) {
        return crs_esri_header(text, grid.units);
    }
    bool geographic = false;
    parse_refusal kind = crs_kind(bytes.prj_text, geographic);
    if (kind.why == parse_unknown_crs) {
        kind.names = place.prj_path;
    }
    return kind.why != parse_ok ? kind : crs_esri_units(bytes.prj_text, grid.units);
}
