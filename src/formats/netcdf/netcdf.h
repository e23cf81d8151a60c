// A netCDF classic file re-centred: its longitude axes found as CF finds
// them and checked, and the new file planned as pieces for the engine (the
// new header, the rewritten axes, every variable on a longitude dimension
// rolled, every other byte copied). Prints nothing.
#ifndef MAP_SHIFT_FORMATS_NETCDF_NETCDF_H
#define MAP_SHIFT_FORMATS_NETCDF_NETCDF_H

#include "engine/map_stream.h"
#include "formats/netcdf/cdf.h"
#include "formats/place/place.h"

#include <cstdint>
#include <string>
#include <vector>

enum netcdf_why {
    netcdf_ok,
    netcdf_truncated,        // the file ends inside what its header describes
    netcdf_malformed,        // not a header the format allows
    netcdf_streaming,        // its record count never written
    netcdf_misplaced,        // cells overlapping the header or each other
    netcdf_too_large,        // a header too large to read
    netcdf_read_failed,      // the file could not be read
    netcdf_rotated,          // NAME: a rotated pole's grid mapping
    netcdf_projected,        // NAME, DETAIL: a grid mapping that is not latitude/longitude
    netcdf_curvilinear,      // NAME: longitudes of two or more dimensions
    netcdf_no_longitude,     // no longitude coordinate at all
    netcdf_record_longitude, // NAME: along the record dimension
    netcdf_irregular,        // NAME, DETAIL: the step that differs
    netcdf_not_global,       // NAME, DETAIL: the degrees spanned
    netcdf_seam,             // NAME, DETAIL: the command that drops the seam
    netcdf_axes_apart,       // NAME, DETAIL: two axes that cannot move alike
    netcdf_two_longitudes,   // NAME: a variable on two longitude dimensions
    netcdf_bounds_shape,     // NAME, DETAIL: bounds not of (longitude, vertices)
    netcdf_wrap_type,        // NAME, DETAIL: values or an attribute its type cannot hold
    netcdf_offset_too_far,   // a CDF-1 file that would need larger offsets
    netcdf_west_too_far,     // WEST beyond counting
    netcdf_library_missing,  // netCDF-4, in a build without the netCDF library
    netcdf_library_error,    // DETAIL: the netCDF library's words
    netcdf_plain_hdf5,       // HDF5 without netCDF's dimension scales
    netcdf_results
};

struct netcdf_refusal {
    netcdf_why why = netcdf_ok;
    std::string name;
    std::string detail;
};

// A longitude axis: its coordinate variable and dimension, its values
// unpacked, and where its columns lie.
struct netcdf_axis {
    std::size_t variable = 0;
    std::uint64_t dimension = 0;
    std::vector<double> values;
    double scale = 1;
    double offset = 0;
    bool packed = false;
    longitude_axis longitude;
    // Its bounds variable, where it names one: index + 1, or 0.
    std::size_t bounds = 0;
};

struct netcdf_file {
    cdf_file cdf;
    std::uint64_t size = 0;
    // The first is the one WEST is reckoned on; any other moves by the
    // same degrees.
    std::vector<netcdf_axis> axes;
};

// Reads the classic file on `fd`, `size` bytes long: its header, and its
// longitude axes, found and checked.
netcdf_refusal netcdf_read(int fd, std::uint64_t size, netcdf_file &file);

// The re-centred file, as pieces for the engine: the bytes it owns (the
// new header and the rewritten axes and bounds) and where each piece lies.
struct netcdf_plan {
    std::string header;
    std::vector<std::string> made;
    std::vector<stream_piece> first;
    std::vector<stream_piece> repeated;
    std::vector<stream_piece> last;
    std::uint64_t repeats = 0;
    std::uint64_t repeat_stride = 0;
    // How much later every variable starts than in the input.
    std::uint64_t moved = 0;
    // The first axis: the columns it moves by, wrapped, and its new
    // western edge.
    std::int64_t shift = 0;
    double west_edge = 0;
};

// Plans the file of `fd` re-centred on `west`, with `history` put first in
// its history.
netcdf_refusal netcdf_plan_recentre(int fd, const netcdf_file &file, double west, const std::string &history,
                                    netcdf_plan &plan);

// The format that a name for the re-centred file would be taken for, where
// it is named as another (a raw grid, GeoTIFF, GRIB, Zarr), or nullptr.
const char *netcdf_output_named_otherwise(const char *out_path);

// The plan's pieces, as the engine takes them.
stream_pieces netcdf_pieces(const netcdf_plan &plan);

#endif
