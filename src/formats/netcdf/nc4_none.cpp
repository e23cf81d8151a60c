// netCDF-4 in a build without the netCDF library: refused, with what to
// install.
#include "formats/netcdf/nc4.h"

bool nc4_available()
{
    return false;
}

netcdf_refusal nc4_read(const char * /*path*/, nc4_file &file)
{
    file = {};
    return {netcdf_library_missing, {}, {}};
}

netcdf_refusal nc4_plan(nc4_file & /*file*/, double /*west*/, const std::string & /*history*/)
{
    return {netcdf_library_missing, {}, {}};
}

map_result nc4_write(nc4_file & /*file*/, const char * /*path*/, map_progress /*progress*/)
{
    return map_write_failed;
}

void nc4_close(nc4_file & /*file*/) {}
