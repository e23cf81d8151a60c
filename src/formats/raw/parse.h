// A header's text read by the driver GDAL reads it with: ENVI where it
// starts so, else EHdr, its NUL padding left out, and the grid checked for
// what every re-centring needs.
#ifndef MAP_SHIFT_GEOREF_PARSE_H
#define MAP_SHIFT_GEOREF_PARSE_H

#include "formats/raw/header_types.h"

#include <string>

// Reads what a re-centring needs from the header at `place`, as GDAL reads
// it, into `grid`: the cells, bands and layout, and the georeferencing.
// Refuses a grid whose cells the engine cannot move (sub-byte cells), one
// that is not on a latitude/longitude grid, and one that GDAL would read
// otherwise. A header found by the EHdr driver's rule is read as ESRI.
parse_refusal header_parse(const header_place &place, const header_bytes &bytes, header_grid &grid);

// Makes `text`, the new header for a grid of the map `grid` read from
// `bytes`, read alike under the output's name `out_path`: GDAL takes the
// layout of an ENVI grid without an interleave line, and the cells of a
// .flt EHdr grid, from the map's extension. Where the names are read
// otherwise, the key that says what the input's name said goes in;
// name_read_otherwise, naming the output's extension, where none makes
// them alike.
name_refusal header_read_alike(const header_place &place, const header_bytes &bytes, const header_grid &grid,
                               const char *out_path, std::string &text);

#endif
