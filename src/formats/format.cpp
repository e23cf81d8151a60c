// The door to the formats: the format told, its reader chosen, and the
// grid's place on the globe as numbers.
#include "formats/format.h"

#include "formats/raw/globe.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace {

// The formats a reader may come to take, by the name their signature
// gives; any other is told as another format.
struct named_kind {
    std::string_view format;
    // cppcheck-suppress unusedStructMember
    format_kind kind;
};
constexpr std::array<named_kind, 4> named_kinds = {{
    {"GeoTIFF", format_tiff},
    {"BigTIFF", format_tiff},
    {"netCDF", format_netcdf},
    {"HDF5 (netCDF-4)", format_hdf5},
}};

// Only raw grids are read: every other format is converted first.
format_reader reader_for(format_kind kind)
{
    return kind == format_raw ? reader_raw : reader_none;
}

} // namespace

grid_format format_tell(int fd)
{
    grid_format told;
    if (header_other_format(fd, told.other)) {
        const auto *named =
            std::find_if(named_kinds.begin(), named_kinds.end(),
                         [&told](const named_kind &n) { return n.format == told.other.format; });
        told.kind = named == named_kinds.end() ? format_other : named->kind;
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
