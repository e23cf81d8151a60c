// The bytes of a grid as GDAL's raw drivers place them: strides from the
// interleave.
#ifndef MAP_SHIFT_GEOREF_LAYOUT_H
#define MAP_SHIFT_GEOREF_LAYOUT_H

#include "formats/raw/header_types.h"

// Sets the cell, row and band strides of `layout` from its interleave, its
// size and its cell bytes, as both drivers compute them, before any frame
// offsets; parse_offset where they would not fit in GDAL's counts.
parse_refusal layout_place(map_layout &layout);

#endif
