// Sidecars: the files GDAL reads with a map besides its header, those that
// go along with a re-centred grid, those the move would make false, and
// which names are the input's own files.
#ifndef MAP_SHIFT_GEOREF_SIDECARS_H
#define MAP_SHIFT_GEOREF_SIDECARS_H

#include "formats/raw/header_types.h"
#include "formats/raw/siblings.h"

#include <cstdint>
#include <string>
#include <vector>

// A file to write beside the output: where, and its bytes.
struct header_file {
    std::string path;
    std::string bytes;
};

// The files beside the output besides its header: the input's sidecars that
// stay true after a move along X by `cells` columns, under the output's
// names, and a world file or an .aux.xml GeoTransform moved by the same
// columns in its own notation (in place, only these, over the input's).
// Refuses, by name, a sidecar the move makes false (one of those two that
// turns the grid or does not span the globe, GCPs, RPCs or geolocation
// arrays in an .aux.xml, a mask; in place also overviews), and any file
// GDAL would read with a new output that the run does not write. Where the
// header names the coordinate system, the .aux.xml's is not read.
sidecar_refusal header_sidecars(georef_lookup &lookup, const header_place &place, const header_grid &grid,
                                std::int64_t cells, const char *in_path, const char *out_path, bool in_place,
                                std::vector<header_file> &files);

// Whether `path` is one of the input's files: the same file as one that
// GDAL reads with the map at `in_path` (links followed), or, in the same
// directory, one of the names GDAL reads with it in any case (its header's,
// its sidecars'), whether or not a file is there. Sets `which` to the
// input's name for it.
bool header_file_of_input(georef_lookup &lookup, const header_place &place, const char *in_path,
                          const std::string &path, std::string &which);

// Whether the map at `out_path`, another name of the map at `in_path`, is
// read with the same files: every file GDAL reads with either is a name of
// a file GDAL reads with the other, replaced with it.
bool header_links_alike(georef_lookup &lookup, const header_place &place, const char *in_path,
                        const char *out_path);

// Refuses a grid at `out_path` whose name is, in any case, that of one of
// `files`, written beside it: GIS readers would take one for the other.
name_refusal header_case_twin(const char *out_path, const std::vector<header_file> &files);

#endif
