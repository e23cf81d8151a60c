// How a grid's cells lie in its file, as GDAL's raw drivers place them:
// what an engine needs to move whole columns of every band, and no more.
#ifndef MAP_SHIFT_MAP_LAYOUT_H
#define MAP_SHIFT_MAP_LAYOUT_H

#include <cstdint>

// Bands one after another (BSQ), a row of each band in turn (BIL), or the
// bands of a cell together (BIP).
enum map_interleave { interleave_bsq, interleave_bil, interleave_bip };

// Every cell of the grid, as offsets in its file: cell (x, y) of band b
// starts at first_byte + b * band_stride + y * row_stride + x * cell_stride.
// The bytes between are the file's own (padding, frame offsets): they stay
// where they are.
struct map_layout {
    std::int64_t width = 0;  // cells a row
    std::int64_t height = 0; // rows a band
    std::int64_t bands = 1;
    std::int64_t cell_bytes = 2; // of one band's cell; cells move as they are
    bool little_endian = false;  // as stored: never changed
    map_interleave interleave = interleave_bsq;
    std::int64_t first_byte = 0; // header offset, skip bytes, a first frame offset
    std::int64_t cell_stride = 2;
    std::int64_t row_stride = 0;
    std::int64_t band_stride = 0;
};

#endif
