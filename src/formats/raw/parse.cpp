// A header's text handed to its driver's reader, and the grid it gives
// checked for what every re-centring needs.
#include "formats/raw/parse.h"

#include "formats/raw/ehdr.h"
#include "formats/raw/envi.h"
#include "formats/raw/text.h"
#include "engine/map_grid.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Cells the engine takes along each side.
constexpr std::int64_t side_cells_max = std::numeric_limits<decltype(max_x)>::max();

parse_refusal read_text(const std::string &text, bool envi, const header_place &place,
                        const header_bytes &bytes, header_grid &grid)
{
    grid.form = envi ? header_envi : header_esri;
    // ENVI names its coordinate system in the header, or GDAL takes none.
    grid.crs_named = envi;
    parse_refusal read = envi ? envi_parse(text, place.map_path, grid) : ehdr_parse(text, place, bytes, grid);
    if (read.why != parse_ok) {
        return read;
    }
    if (grid.width < 2 || grid.height < 1 || grid.width > side_cells_max || grid.height > side_cells_max) {
        return {parse_no_size, {}, {}};
    }
    // Rows from south to north, or columns from east to west, are read as
    // any others: a cell size below 0 says so.
    if (!(std::fabs(grid.cell_x) > 0) || !(std::fabs(grid.cell_y) > 0)) {
        return {parse_no_map_info, {}, {}};
    }
    return {};
}

} // namespace

parse_refusal header_parse(const header_place &place, const header_bytes &bytes, header_grid &grid)
{
    grid = header_grid{};
    const bool envi =
        place.form == header_envi && std::string_view(bytes.text).substr(0, envi_magic.size()) == envi_magic;
    if (bytes.text.find('\0') == std::string::npos) {
        return read_text(bytes.text, envi, place, bytes, grid);
    }
    // Read without its padding, which stays in the text for the rewrite.
    std::string text = bytes.text;
    std::vector<text_nul_run> runs;
    parse_refusal read = text_without_padding(text, envi ? envi_line_max : 0, runs);
    read = read.why == parse_ok ? read_text(text, envi, place, bytes, grid) : read;
    grid.x_begin = text_padded_place(runs, grid.x_begin, false);
    grid.x_end = text_padded_place(runs, grid.x_end, true);
    return read;
}

namespace {

bool read_alike(const header_grid &a, const header_grid &b)
{
    const map_layout &x = a.layout;
    const map_layout &y = b.layout;
    return a.cell == b.cell && x.width == y.width && x.height == y.height && x.bands == y.bands &&
           x.cell_bytes == y.cell_bytes && x.little_endian == y.little_endian &&
           x.interleave == y.interleave && x.first_byte == y.first_byte && x.cell_stride == y.cell_stride &&
           x.row_stride == y.row_stride && x.band_stride == y.band_stride;
}

// The key that says what the map's name said: the layout (ENVI), or the
// kind of cell (EHdr).
std::string saying_key(const header_grid &grid)
{
    if (grid.form == header_envi) {
        constexpr std::array<const char *, 3> interleaves = {"bsq", "bil", "bip"};
        return std::string("interleave = ") + interleaves.at(grid.layout.interleave);
    }
    return grid.cell == cell_float    ? "PIXELTYPE FLOAT"
           : grid.cell == cell_signed ? "PIXELTYPE SIGNEDINT"
                                      : "PIXELTYPE UNSIGNEDINT";
}

} // namespace

name_refusal header_read_alike(const header_place &place, const header_bytes &bytes, const header_grid &grid,
                               const char *out_path, std::string &text)
{
    header_place out = place;
    out.map_path = out_path;
    header_bytes again = bytes;
    again.text = text;
    header_grid read;
    if (header_parse(out, again, read).why == parse_ok && read_alike(read, grid)) {
        return {};
    }
    // The line in the header's own line ending: after ENVI's first line,
    // else first, or last, where GDAL takes the last of a key.
    const std::string ending = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const std::string line = saying_key(grid) + ending;
    const std::size_t first = grid.form == header_envi ? text.find('\n') : std::string::npos;
    std::vector<std::string> tries;
    if (grid.form != header_envi || first != std::string::npos) {
        const std::size_t at = first == std::string::npos ? 0 : first + 1;
        tries.push_back(std::string(text).insert(at, line));
    }
    const bool ended = !text.empty() && (text.back() == '\n' || text.back() == '\r');
    tries.push_back(text + (ended ? "" : ending) + line);
    for (std::string &tried : tries) {
        again.text = tried;
        if (tried.size() <= header_bytes_max && header_parse(out, again, read).why == parse_ok &&
            read_alike(read, grid)) {
            text = std::move(tried);
            return {};
        }
    }
    return {name_read_otherwise, std::string(text_extension(out_path)), {}};
}
