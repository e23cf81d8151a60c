// The lookup of a map's header as GDAL's drivers look for it: ENVI's names
// first, then EHdr's, with the projection file beside it; and where the
// header of a new map would go, and what would hide it.
#ifndef MAP_SHIFT_GEOREF_LOOKUP_H
#define MAP_SHIFT_GEOREF_LOOKUP_H

#include "formats/raw/header_types.h"
#include "formats/raw/siblings.h"

#include <string>

// Finds the header of the map at `map_path` as GDAL's drivers do, names
// compared in any case as GDAL compares a directory's names: ENVI takes
// NAME.ext.hdr, else NAME.hdr, and reads it if it starts with "ENVI"; the
// ESRI form is NAME.hdr, with the projection file GDAL reads beside it.
// lookup_ok, lookup_missing, lookup_ambiguous, or lookup_unlisted where a
// name could not be looked at.
lookup_refusal header_find(georef_lookup &lookup, const char *map_path, header_place &place);

// Reads the header at `place`, and its projection file: lookup_too_long,
// naming the file, past header_bytes_max; lookup_unreadable, naming the
// projection file where it is the one that failed.
lookup_refusal header_read(const header_place &place, header_bytes &bytes);

// Where the header of a map at `map_path` goes, by the rule the input's
// header was found by and with its spelling.
std::string header_path_for(const header_place &place, const char *map_path);

// Whether a file at `header_path` would be read as the header of the map at
// `map_path`: one of the names looked for, in the same directory.
bool header_would_serve(const char *map_path, const std::string &header_path);

// Names that GDAL would read before the header of the map at `map_path`,
// or beside it in another case, one of which exists: a new header there
// would be hidden. Sets `hidden` to the first such name, or empty. Returns
// lookup_ok, or lookup_unlisted, with `hidden` the name, where one could
// not be looked at.
lookup_result header_hidden_by(georef_lookup &lookup, const header_place &place, const char *map_path,
                               std::string &hidden);

// Refuses a name that a new grid cannot have: a header's (.hdr in any
// case), or one of a format that is not written here, by its extension.
name_refusal header_output_name(const char *out_path);

#endif
