// The door to the formats: a grid's format told once, by its first bytes,
// the reader for it chosen once, and where the grid lies on the globe as
// numbers, whatever notation its format writes them in.
#ifndef MAP_SHIFT_FORMATS_FORMAT_H
#define MAP_SHIFT_FORMATS_FORMAT_H

#include "engine/map_layout.h"
#include "formats/place/place.h"
#include "formats/raw/header_types.h"
#include "formats/raw/signatures.h"

// What a grid's first bytes say it is: a raw grid, beside a header, where
// they match no other format's.
enum format_kind { format_raw, format_tiff, format_netcdf, format_hdf5, format_other };

// The reader that takes a grid, or none: a format no reader takes is
// refused with the command that converts it.
enum format_reader { reader_none, reader_raw, reader_netcdf_classic, reader_netcdf4 };

struct grid_format {
    format_kind kind = format_raw;
    format_reader reader = reader_raw;
    // Where not raw: the format as GDAL opens it, for the conversion.
    foreign_file other;
};

// The format of the grid `in`, as the run opened it, told by its first
// bytes, and its reader.
// A pipe, or a file too short for any signature, is raw.
grid_format format_tell(const io_file &in);

// The place of a raw grid, as its header gives it.
grid_place format_raw_place(const header_grid &grid);

#endif
