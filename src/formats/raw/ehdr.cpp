// The EHdr reader: "KEY value" a line, within the lines GDAL reads, as
// GDAL's EHdr driver reads an ESRI (GTOPO30) header.
#include "formats/raw/ehdr.h"

#include "formats/raw/crs.h"
#include "formats/raw/layout.h"
#include "formats/raw/text.h"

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

// The bits of a byte, and the cells GDAL's EHdr driver reads: bytes,
// 16 bits, and 32 (float32 where a 4-byte cell is taken for a float).
constexpr std::int64_t byte_bits = CHAR_BIT;
constexpr std::int64_t short_bits = 16;
constexpr std::int64_t float_bytes = 4;
constexpr std::int64_t long_bits = float_bytes * byte_bits;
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
    esri_layout_key,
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
    "NCOLS",  "NROWS",  "NBANDS",    "NBITS",      "SKIPBYTES",    "PIXELTYPE",     "BYTEORDER",
    "LAYOUT", "ULXMAP", "XLLCORNER", "XLLCENTER",  "ULYMAP",       "YLLCORNER",     "YLLCENTER",
    "XDIM",   "YDIM",   "CELLSIZE",  "PROJECTION", "BANDROWBYTES", "TOTALROWBYTES", "BANDGAPBYTES"};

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

// The cells' bits as GDAL's EHdr driver takes them: NBITS, else from the
// map's size (4 bytes a cell being float), else bytes or, for PIXELTYPE
// FLOAT, float32.
parse_refusal esri_cell_bytes(const std::array<esri_value, esri_keys> &v,
                              std::array<std::int64_t, esri_keys> &n, std::int64_t map_bytes,
                              std::string_view map_path, header_grid &grid)
{
    map_layout &layout = grid.layout;
    const std::string_view type = v[esri_pixeltype].text;
    char pixel = type.empty() ? 'N' : static_cast<char>(std::toupper(static_cast<unsigned char>(type[0])));
    std::int64_t bits = v[esri_nbits].seen ? n[esri_nbits] : -1;
    if (bits == -1 && pixel == 'N') {
        if (map_bytes < 0) {
            return {parse_unsized, {}, {}};
        }
        const std::int64_t bytes = map_bytes / layout.width / layout.height / layout.bands;
        bits = bytes > 0 && bytes != 3 ? bytes * byte_bits : -1;
        pixel = bytes == float_bytes ? 'F' : pixel;
    }
    if (bits >= 1 && bits < byte_bits) {
        return {parse_sub_byte, "NBITS " + std::to_string(bits), {}};
    }
    if (bits == -1) {
        bits = pixel == 'F' ? long_bits : byte_bits;
    }
    // GDAL reads 16 bits of PIXELTYPE FLOAT as integers, others as floats.
    if (bits == short_bits && pixel == 'F') {
        return {parse_cell_type, "NBITS 16 with PIXELTYPE", std::string(type)};
    }
    if (bits != byte_bits && bits != short_bits && bits != long_bits) {
        return {parse_cell_type, "NBITS", std::to_string(bits)};
    }
    // 32 bits of no named type are floats in a .flt grid alone.
    if (bits == long_bits && pixel == 'N' && text_same_key(text_extension(map_path), "flt")) {
        pixel = 'F';
    }
    layout.cell_bytes = bits / byte_bits;
    grid.cell = pixel == 'F' ? cell_float : pixel == 'S' ? cell_signed : cell_unsigned;
    return {};
}

// The counts, the cells' bytes and the layout, as GDAL's EHdr driver places
// them: SKIPBYTES, then the bands by LAYOUT. GDAL does not read the row and
// band padding keys: one that says other than it computes is refused, as
// other readers would place the cells otherwise.
parse_refusal esri_layout(const std::array<esri_value, esri_keys> &v, std::int64_t map_bytes,
                          std::string_view map_path, header_grid &grid)
{
    map_layout &layout = grid.layout;
    std::array<std::int64_t, esri_keys> n{};
    n[esri_nbands] = 1;
    for (const std::size_t k : {esri_ncols, esri_nrows, esri_nbands, esri_nbits, esri_skipbytes,
                                esri_bandrowbytes, esri_totalrowbytes, esri_bandgapbytes}) {
        if (v.at(k).seen && !text_count(v.at(k).text, n.at(k))) {
            return text_bad_number(esri_names.at(k), v.at(k).text);
        }
    }
    layout.width = n[esri_ncols];
    layout.height = n[esri_nrows];
    layout.bands = n[esri_nbands];
    if (layout.width <= 0 || layout.height <= 0) {
        return {parse_no_size, {}, {}};
    }
    if (layout.bands < 1) {
        return text_bad_number(esri_names[esri_nbands], v[esri_nbands].text);
    }
    parse_refusal bytes = esri_cell_bytes(v, n, map_bytes, map_path, grid);
    if (bytes.why != parse_ok) {
        return bytes;
    }
    const std::string_view order = v[esri_layout_key].text;
    layout.interleave = text_same_key(order, "BIP")   ? interleave_bip
                        : text_same_key(order, "BSQ") ? interleave_bsq
                                                      : interleave_bil;
    parse_refusal placed = layout_place(layout);
    if (placed.why != parse_ok) {
        return placed;
    }
    layout.first_byte = n[esri_skipbytes];
    const std::string_view byte_order = v[esri_byteorder].text;
    if (v[esri_byteorder].seen && std::strchr("IiMmLl", byte_order.front()) == nullptr) {
        return {parse_byte_order, {}, {}};
    }
    layout.little_endian = v[esri_byteorder].seen && std::strchr("IiLl", byte_order.front()) != nullptr;
    const std::int64_t band_row = layout.width * layout.cell_bytes;
    const std::int64_t total_row = band_row * layout.bands;
    const bool bsq = layout.interleave == interleave_bsq;
    const bool total_agrees =
        n[esri_totalrowbytes] == total_row || (bsq && n[esri_totalrowbytes] == band_row);
    const std::pair<esri_key, std::int64_t> strides[] = {{esri_bandrowbytes, band_row},
                                                         {esri_totalrowbytes, bsq ? band_row : total_row},
                                                         {esri_bandgapbytes, 0}};
    for (const auto &[key, stride] : strides) {
        const bool agrees = key == esri_totalrowbytes ? total_agrees : n.at(key) == stride;
        if (v.at(key).seen && !agrees) {
            return {parse_offset, std::string(esri_names.at(key)) + " " + std::string(v.at(key).text),
                    std::to_string(stride)};
        }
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
    result = result.why == parse_ok ? esri_layout(v, bytes.map_bytes, place.map_path, grid) : result;
    grid.width = grid.layout.width;
    grid.height = grid.layout.height;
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
