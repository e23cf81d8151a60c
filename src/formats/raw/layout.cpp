// Strides as GDAL's raw drivers compute them.
#include "formats/raw/layout.h"

#include <climits>
#include <limits>

// Checks the sizes before it stores any stride, so a refused layout keeps the strides it came
// with.
parse_refusal layout_place(map_layout &layout)
{
    // GDAL keeps a row's and a cell's bytes in an int.
    constexpr std::int64_t int_max = std::numeric_limits<int>::max();
    const std::int64_t cell = layout.cell_bytes;
    const std::int64_t pixel = layout.interleave == interleave_bip ? cell * layout.bands : cell;
    const std::int64_t row_cells = layout.interleave == interleave_bsq ? cell : cell * layout.bands;
    // The sign tests come first so that the division never meets a zero; dividing also avoids
    // forming the oversized product.
    if (cell <= 0 || layout.bands <= 0 || layout.width > int_max / row_cells) {
        return {parse_offset, {}, {}};
    }
    layout.cell_stride = pixel;
    layout.row_stride = row_cells * layout.width;
    switch (layout.interleave) {
    case interleave_bsq:
        layout.band_stride = layout.row_stride * layout.height;
        break;
    case interleave_bil:
        // With 2-byte cells, 3 bands and 10 columns, row_stride is 60 and bands start 20 bytes
        // apart.
        layout.band_stride = cell * layout.width;
        break;
    case interleave_bip:
        layout.band_stride = cell;
        break;
    }
    return {};
}
