// A header's text handed to its driver's reader, and the grid it gives
// checked for what every re-centring needs.
#include "georef/parse.h"

#include "georef/ehdr.h"
#include "georef/envi.h"
#include "georef/text.h"
#include "map_grid.h"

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
    parse_refusal read = envi ? envi_parse(text, grid) : ehdr_parse(text, place, bytes, grid);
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
