// The EHdr reader: what a re-centring needs from an ESRI (GTOPO30, EHdr)
// header and its projection file, read as GDAL's EHdr driver reads them.
#ifndef MAP_SHIFT_GEOREF_EHDR_H
#define MAP_SHIFT_GEOREF_EHDR_H

#include "formats/raw/header_types.h"

#include <string_view>

// Reads the grid's size, layout and georeferencing from `text`, the header
// at `place` with any NUL padding taken out, and its coordinate system
// from the projection file in `bytes` or the header's own Projection.
parse_refusal ehdr_parse(std::string_view text, const header_place &place, const header_bytes &bytes,
                         header_grid &grid);

#endif
