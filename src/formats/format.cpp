// The door to the formats: the format told, its reader chosen, and the
// grid's place on the globe as numbers.
#include "formats/format.h"

#include "formats/raw/globe.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace {

format_kind kind_of(foreign_kind kind)
{
    switch (kind) {
    case foreign_tiff:
        return format_tiff;
    case foreign_netcdf_classic:
        return format_netcdf;
    case foreign_hdf5:
        return format_hdf5;
    case foreign_other:
        break;
    }
    return format_other;
}

// Raw grids, netCDF classic and netCDF-4 files are read (HDF5 is read as
// netCDF-4); every other format is converted first.
format_reader reader_for(format_kind kind)
{
    switch (kind) {
    case format_raw:
        return reader_raw;
    case format_netcdf:
        return reader_netcdf_classic;
    case format_hdf5:
        return reader_netcdf4;
    default:
        return reader_none;
    }
}

} // namespace

grid_format format_tell(const io_file &in)
{
    grid_format told;
    if (header_other_format(in, told.other)) {
        told.kind = kind_of(told.other.kind);
    }
    told.reader = reader_for(told.kind);
    return told;
}

grid_place format_raw_place(const header_grid &grid)
{
    grid_place place;
    const header_corner corner = header_first_corner(grid);
    place.geotransform = {corner.x, corner.step_x, 0, corner.y, 0, corner.step_y};
    place.width = grid.width;
    place.height = grid.height;
    place.longitude = {corner.x, std::fabs(corner.step_x), grid.width,
                       corner.step_x < 0 ? axis_westward : axis_eastward};
    place.layout = grid.layout;
    return place;
}
