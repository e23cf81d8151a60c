#!/usr/bin/python3
"""Makes examples/example.nc from examples/example.map: the example's 64 x 32
16-bit cells as a netCDF classic file of a global grid from 0 east, with its
longitude and latitude axes, as a climate model writes them. Needs Debian's
python3-netcdf4 and python3-numpy; run from the source tree's top."""
import netCDF4
import numpy

cells = numpy.fromfile("examples/example.map", dtype=">u2").reshape(32, 64)
with netCDF4.Dataset("examples/example.nc", "w", format="NETCDF3_CLASSIC") as nc:
    nc.title = "map_shift's example map as a global grid"
    nc.Conventions = "CF-1.8"
    nc.history = "made by examples/make_example_nc.py"
    nc.createDimension("lat", 32)
    nc.createDimension("lon", 64)
    lat = nc.createVariable("lat", "f8", ("lat",))
    lat.units = "degrees_north"
    lat.standard_name = "latitude"
    lat[:] = 90 - (numpy.arange(32) + 0.5) * 5.625
    lon = nc.createVariable("lon", "f8", ("lon",))
    lon.units = "degrees_east"
    lon.standard_name = "longitude"
    lon[:] = (numpy.arange(64) + 0.5) * 5.625
    height = nc.createVariable("height", "i2", ("lat", "lon"))
    height.long_name = "the example map's cells, as signed 16-bit values"
    height[:] = cells.astype(numpy.int16)
