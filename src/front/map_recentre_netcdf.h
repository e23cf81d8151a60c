// map_recentre's run on a netCDF file, classic or netCDF-4: read, planned,
// written whole beside it and landed, every message its own.
#ifndef MAP_SHIFT_MAP_RECENTRE_NETCDF_H
#define MAP_SHIFT_MAP_RECENTRE_NETCDF_H

#include "front/map_run.h"

// Re-centres the netCDF file `opened.in`, at `in_path`, into `out_path` on
// `west` (as given, `west_text`); `argv` is the command line, which the
// file's history takes. Returns the exit status, every failure reported.
int recentre_netcdf(run_files &opened, const char *in_path, const char *out_path, double west,
                    const char *west_text, int argc, char **argv);

// The same for a netCDF-4 (HDF5) file, through the netCDF library.
int recentre_netcdf4(const run_files &opened, const char *in_path, const char *out_path, double west,
                     const char *west_text, int argc, char **argv);

#endif
