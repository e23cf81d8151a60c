// A header's text read by the driver GDAL reads it with: ENVI where it
// starts so, else EHdr, its NUL padding left out, and the grid checked for
// what every re-centring needs.
#ifndef MAP_SHIFT_GEOREF_PARSE_H
#define MAP_SHIFT_GEOREF_PARSE_H

#include "georef/header_types.h"

// Reads what a re-centring needs from the header at `place`, as GDAL reads
// it, into `grid`, and refuses any grid that is not a plain single band of
// 16-bit cells on a latitude/longitude grid, or that GDAL would read
// otherwise. A header found by the EHdr driver's rule is read as ESRI.
parse_refusal header_parse(const header_place &place, const header_bytes &bytes, header_grid &grid);

#endif
