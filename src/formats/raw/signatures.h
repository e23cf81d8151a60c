// Other formats' signatures: a map that GDAL opens as a file of another
// format, told by its first bytes, before it looks for a header.
#ifndef MAP_SHIFT_GEOREF_SIGNATURES_H
#define MAP_SHIFT_GEOREF_SIGNATURES_H

#include "io/map_names.h"

#include <string>

// The formats a reader of this tool may take, told apart; any other is
// named by its format alone.
enum foreign_kind { foreign_tiff, foreign_netcdf_classic, foreign_hdf5, foreign_other };

// A file of another format, as GDAL opens it.
struct foreign_file {
    std::string format;
    foreign_kind kind = foreign_other;
    // Whether it may hold subdatasets that its header does not tell here.
    bool subdatasets_unknown = false;
};

// Whether the map `in` (its descriptor and its fstat, taken once) is a file
// of another format that GDAL opens before it looks for a header, told by
// its first bytes; `file` says which.
bool header_other_format(const io_file &in, foreign_file &file);

#endif
