// The names a netCDF file is not written under: another format's.
#include "formats/netcdf/netcdf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <strings.h>

// Gives the format that the path's extension stands for, or nullptr where the table has none. The
// result points at a string literal, so it outlives the local table and is not freed.
const char *netcdf_output_named_otherwise(const char *out_path)
{
    struct named_format {
        const char *extension;
        // cppcheck-suppress unusedStructMember ; read through an iterator into the table
        const char *format;
    };
    constexpr std::array<named_format, 18> formats = {{
        {"map", "raw grid"},
        {"bil", "raw grid"},
        {"bip", "raw grid"},
        {"bsq", "raw grid"},
        {"flt", "raw grid"},
        {"img", "raw grid"},
        {"raw", "raw grid"},
        {"dat", "raw grid"},
        {"hdr", "raw grid"},
        {"envi", "raw grid"},
        {"tif", "GeoTIFF"},
        {"tiff", "GeoTIFF"},
        {"grb", "GRIB"},
        {"grib", "GRIB"},
        {"grb2", "GRIB"},
        {"grib2", "GRIB"},
        {"zarr", "Zarr"},
        {"h5", "HDF5"},
    }};
    const std::string_view path = out_path;
    const std::size_t slash = path.rfind('/');
    // The directories go first, or the dot in "run.v1/out" would start an extension.
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden file, so ".tif" has no extension.
    if (dot == std::string_view::npos || dot == 0) {
        return nullptr;
    }
    // A copy, because strcasecmp needs a terminated string; it ignores case, so "OUT.TIF" is a
    // GeoTIFF.
    const std::string extension(name.substr(dot + 1));
    const auto *other = std::find_if(formats.begin(), formats.end(), [&](const named_format &f) {
        return strcasecmp(extension.c_str(), f.extension) == 0;
    });
    return other == formats.end() ? nullptr : other->format;
}
