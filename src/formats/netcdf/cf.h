// What CF says of a longitude axis, on its values as numbers, whichever
// file they come from: its units' spellings, whether it is regular and
// global, where its columns go for a WEST, and each new value's turns of
// 360 degrees. Prints nothing.
#ifndef MAP_SHIFT_FORMATS_NETCDF_CF_H
#define MAP_SHIFT_FORMATS_NETCDF_CF_H

#include "formats/netcdf/netcdf.h"

#include <cstdint>
#include <string>
#include <vector>

// CF's spellings of degrees east, and of degrees north.
bool cf_east_units(const std::string &units);
bool cf_north_units(const std::string &units);

// The variable a `grid_mapping` attribute names: its first word (CF 1.7
// also writes "crs: lat lon").
std::string cf_mapping_variable(const std::string &grid_mapping);

// Whether `variable`, on a grid mapping of `kind` (its grid_mapping_name),
// lies on plain latitude and longitude: a rotated pole or a projection is
// refused.
netcdf_refusal cf_check_mapping(const std::string &variable, const std::string &kind);

// Whether the unpacked `values` of the axis `name` (stored as float32
// where `single`, packed by `scale`) are regular and go once round the
// globe; where they do, its columns as numbers in `axis`.
netcdf_refusal cf_check_axis(const std::string &name, bool single, double scale,
                             const std::vector<double> &values, longitude_axis &axis);

// Where an axis's columns go: the columns they move by, wrapped, the new
// western edge, and the old one.
struct cf_move {
    std::int64_t shift = 0;
    double west_edge = 0;
    double western = 0;
};

// Each axis's move for `west`, every one by the first one's degrees.
netcdf_refusal cf_moves(const std::vector<longitude_axis> &axes, const std::vector<std::string> &names,
                        double west, std::vector<cf_move> &moves);

// The turns of 360 degrees that column `x` of the new axis gets, from the
// input column it comes from, whose unpacked values are `values`.
double cf_turns(const longitude_axis &axis, const cf_move &move, const std::vector<double> &values,
                std::uint64_t x);

// The stored value `stored` of `type` (numbered as netCDF numbers its
// types) moved by `turns` of 360 degrees, in units of its packing `scale`,
// big-endian at `to`: false where the type cannot hold it.
bool cf_wrapped(std::uint32_t type, double stored, double turns, double scale, char *to);

#endif
