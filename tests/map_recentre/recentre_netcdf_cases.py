#!/usr/bin/python3
"""The netCDF files of recentre_netcdf_test.sh and the checks of what
map_recentre made of them.

  recentre_netcdf_cases.py make VARIANT DIR NAME...
      writes DIR/NAME.nc (VARIANT cdf1, cdf2 or cdf5, classic; nc4 or
      nc4c, netCDF-4 and its classic model) and DIR/NAME.json (the bounds
      of its axes, the bytes appended after its cells or put before them,
      the outside checks it takes), with the netCDF4 module, or h5py for
      what the netCDF library does not write; the broken ones are written
      whole, then cut or patched here.
  recentre_netcdf_cases.py check MAP_RECENTRE MANIFEST
      checks each run the manifest lists (one line a run, tab-separated:
      variant, mode, fixture, WEST, input, output, command line, the line
      on standard output, the fixture's JSON), then re-centres each output
      back to the input's first western edge and checks that too.

The oracles are not the tool: every variable is read with the netCDF4
module, masking and scaling off, and compared bit for bit with numpy's
roll of the input's; the new edge, the columns and the new longitudes come
from the man page's rule, worked in exact fractions; the attributes are
compared as the bytes the header holds, read by the small reader below (in
netCDF-4, as the netCDF4 module reads them, in the same form); ncdump -h
(netCDF-4: ncdump -hs, which adds each variable's storage, chunks, filters,
byte order and fill) of input and output must agree but for the rewritten
attributes; CDO's sellonlatbox and GDAL's reading of the western edge on
the plain grid."""

import concurrent.futures
import fractions
import json
import math
import os
import re
import shutil
import subprocess
import sys
import time

import netCDF4
import numpy as np

F = fractions.Fraction
FORMATS = {'cdf1': 'NETCDF3_CLASSIC', 'cdf2': 'NETCDF3_64BIT_OFFSET', 'cdf5': 'NETCDF3_64BIT_DATA',
           'nc4': 'NETCDF4', 'nc4c': 'NETCDF4_CLASSIC'}
# The header's types: numpy's name for each, stored big-endian; 12 is
# netCDF-4's string, kept as its texts joined.
TYPES = {1: 'i1', 2: 'S1', 3: '>i2', 4: '>i4', 5: '>f4', 6: '>f8', 7: 'u1', 8: '>u2', 9: '>u4', 10: '>i8', 11: '>u8',
         12: 'S1'}
TEXT = (2, 12)
RANGES = ('valid_min', 'valid_max', 'valid_range', 'actual_range')
EXTENTS = ('geospatial_lon_min', 'geospatial_lon_max')
TAIL = b'\x00trailing bytes\xff'


# ---- the classic header, read as the format lays it out --------------------

def pad(n):
    return (n + 3) // 4 * 4


def read_header(data):
    """The header's dimensions, attributes and variables, each with the
    offset of the fields that the broken fixtures patch."""
    version = data[3]
    wide = version == 5
    at = 4

    def number(size):
        nonlocal at
        value = int.from_bytes(data[at:at + size], 'big')
        at += size
        return value

    def count():
        return number(8 if wide else 4)

    def name():
        nonlocal at
        length = count()
        text = data[at:at + length].decode()
        at += pad(length)
        return text

    def attributes():
        nonlocal at
        number(4)
        out = []
        for _ in range(count()):
            a_name = name()
            a_type = number(4)
            a_count = count()
            size = a_count * np.dtype(TYPES[a_type]).itemsize
            out.append((a_name, a_type, a_count, bytes(data[at:at + size])))
            at += pad(size)
        return out

    h = {'version': version, 'records_at': at}
    h['records'] = count()
    number(4)
    h['dims'] = []
    for _ in range(count()):
        d_name = name()
        h['dims'].append({'name': d_name, 'at': at, 'length': count()})
    h['atts'] = attributes()
    number(4)
    h['vars'] = []
    for _ in range(count()):
        v = {'name': name()}
        v['dims'] = [count() for _ in range(count())]
        v['atts'] = attributes()
        v['type_at'] = at
        v['type'] = number(4)
        v['vsize'] = count()
        v['begin_at'] = at
        v['begin'] = number(4 if version == 1 else 8)
        h['vars'].append(v)
    h['end'] = at
    h['start'] = min((v['begin'] for v in h['vars']), default=at)
    return h


def patched(data, at, value, size):
    return data[:at] + value.to_bytes(size, 'big') + data[at + size:]


# ---- fixtures --------------------------------------------------------------

def cells(shape, dtype, base=0):
    """Distinct values, so that a column out of place shows."""
    n = int(np.prod(shape))
    k = np.arange(n) + base
    dtype = np.dtype(dtype)
    if dtype.kind == 'S':
        return np.array([b'abcdefghijklmnopqrstuvwxyz'[i % 26:i % 26 + 1] for i in k], 'S1').reshape(shape)
    if dtype.kind in 'iu':
        info = np.iinfo(dtype)
        span = min(int(info.max) - int(info.min), 1 << 40)
        return np.array([int(info.min) + (i * 7919 + 13) % span for i in k], dtype).reshape(shape)
    return (k * 0.75 - 40).astype(dtype).reshape(shape)


def with_bits(values, places, bits):
    """Values with these exact bit patterns (NaN payloads, -0.0) at these places."""
    raw = values.view(np.uint32 if values.dtype.itemsize == 4 else np.uint64)
    flat = raw.reshape(-1)
    for place, pattern in zip(places, bits):
        flat[place] = pattern
    return values


def variable(ds, name, dtype, dims, values=None, fill=None, storage=None, **attrs):
    """A variable and its attributes; `storage`: netCDF-4's chunks,
    filters and byte order, as the netCDF4 module takes them."""
    v = ds.createVariable(name, dtype, dims, fill_value=fill, **(storage or {}))
    v.set_auto_maskandscale(False)
    v.set_auto_chartostring(False)
    for key, value in attrs.items():
        v.setncattr(key, value)
    if values is not None:
        v[:] = values
    return v


def axis(ds, name, values, dtype='f8', **attrs):
    ds.createDimension(name, len(values))
    return variable(ds, name, dtype, (name,), np.asarray(values).astype(dtype), **attrs)


def latitudes(ds, n):
    axis(ds, 'lat', np.linspace(-90 + 90 / n, 90 - 90 / n, n), units='degrees_north', standard_name='latitude')


def bounds_of(centres, half):
    return np.stack([centres - half, centres + half], axis=1)


def plain(ds, variant, meta):
    ds.Conventions = 'CF-1.8'
    ds.title = 'a plain float grid'
    ds.history = '2020-01-01T00:00:00Z: written by hand'
    ds.geospatial_lon_min = 0.0
    ds.geospatial_lon_max = 360.0
    latitudes(ds, 5)
    axis(ds, 'lon', np.arange(5, 360, 10.0), units='degrees_east', standard_name='longitude')
    variable(ds, 'data', 'f4', ('lat', 'lon'), cells((5, 36), 'f4'), units='K')
    meta['checks'] = ['cdo', 'gdal']


def shapes(ds, variant, meta):
    """Variables of every type with longitude in every place, fill values,
    NaN payloads and -0.0, and bytes after the cells."""
    ds.Conventions = 'CF-1.8'
    ds.geospatial_lon_min = 7.5
    ds.geospatial_lon_max = np.float32(352.5)
    ds.createDimension('time', 2)
    ds.createDimension('nchar', 8)
    latitudes(ds, 4)
    axis(ds, 'lon', np.arange(7.5, 360, 15), 'f4', units='degree_east')
    variable(ds, 'time', 'f8', ('time',), [0.5, 1.5], units='days since 2000-01-01')
    variable(ds, 'crs', 'i4', (), grid_mapping_name='latitude_longitude')
    tas = cells((2, 4, 24), 'f4')
    tas.reshape(-1)[[3, 23, 24, 50, 77]] = [1e20, -999, 1e20, 1e20, -999]
    with_bits(tas, [0, 11, 12, 47, 100, 191], [0x7fc00001, 0x7f800001, 0xffc12345, 0x80000000, 0x80000000, 0x7fffffff])
    variable(ds, 'tas', 'f4', ('time', 'lat', 'lon'), tas, fill=np.float32(1e20),
             missing_value=np.float32(-999), grid_mapping='crs')
    v = with_bits(cells((2, 24, 4), 'f8'), [1, 30, 95, 191], [0x7ff8000000000abc, 0x8000000000000000,
                                                                0xfff0000000000001, 0x7ff4000000000000])
    variable(ds, 'v', 'f8', ('time', 'lon', 'lat'), v, fill=-9e33)
    variable(ds, 'w', 'f4', ('lon', 'lat'), cells((24, 4), 'f4', 1000))
    variable(ds, 'orog', 'i2', ('lat', 'lon'), cells((4, 24), 'i2'), fill=np.int16(-32767),
             scale_factor=np.float32(0.5), add_offset=np.float32(100))
    mask = (np.arange(96) % 3 - 1).astype('i1').reshape(4, 24)
    variable(ds, 'mask', 'i1', ('lat', 'lon'), mask, valid_range=np.array([0, 1], 'i1'))
    variable(ds, 'flag', 'S1', ('lat', 'lon'), cells((4, 24), 'S1'))
    variable(ds, 'count', 'i4', ('lon',), cells((24,), 'i4'))
    variable(ds, 'name', 'S1', ('nchar',), np.array(list(b'shapes  '), 'u1').view('S1'))
    if variant in ('cdf5', 'nc4'):
        variable(ds, 'ub', 'u1', ('lat', 'lon'), cells((4, 24), 'u1'))
        variable(ds, 'us', 'u2', ('lon', 'lat'), cells((24, 4), 'u2'))
        variable(ds, 'ui', 'u4', ('time', 'lat', 'lon'), cells((2, 4, 24), 'u4') | np.uint32(1 << 31))
        variable(ds, 'l8', 'i8', ('lat', 'lon'), (1 << 62) + np.arange(96, dtype='i8').reshape(4, 24) * 977)
        variable(ds, 'ul', 'u8', ('lon',), np.uint64((1 << 64) - 1) - np.arange(24, dtype='u8') * 3)
    if variant == 'nc4':
        # Strings of every length, the empty one and more than one byte a
        # character among them.
        texts = np.array([f'{"é" * (i % 3)}{i}' if i % 7 else '' for i in range(96)], object)
        variable(ds, 'label', str, ('lat', 'lon'), texts.reshape(4, 24))
        variable(ds, 'station', str, ('lon', 'lat'), texts[::-1].reshape(24, 4), long_name='names')
        variable(ds, 'code', str, ('lon',), texts[:24])
    if classic(variant):
        meta['tail'] = TAIL.hex()


def ranges(ds, variant, meta):
    """A double axis centred on 0 with bounds and every range attribute;
    one extent an edge, the other a centre."""
    ds.history = 'line one\nline two'
    ds.geospatial_lon_min = -180.0
    ds.geospatial_lon_max = 175.0
    ds.createDimension('nv', 2)
    latitudes(ds, 3)
    lon = np.arange(-175, 180, 10.0)
    axis(ds, 'lon', lon, units='degrees_east', bounds='lon_bnds', valid_min=-175.0, valid_max=175.0,
         valid_range=np.array([-175, 175], 'f4'), actual_range=np.array([-175, 175], 'f8'))
    variable(ds, 'lon_bnds', 'f8', ('lon', 'nv'), bounds_of(lon, 5))
    variable(ds, 'data', 'f8', ('lat', 'lon'), cells((3, 36), 'f8'))
    meta['bounds'] = {'lon': 'lon_bnds'}


def decreasing(ds, variant, meta):
    """A westward axis, found by its standard name, with its bounds."""
    ds.geospatial_lon_min = 0.0
    ds.geospatial_lon_max = 360.0
    ds.createDimension('nv', 2)
    latitudes(ds, 3)
    lon = np.arange(355, 0, -10.0)
    axis(ds, 'lon', lon, standard_name='longitude', units='degrees', bounds='lon_bnds',
         actual_range=np.array([5, 355], 'f8'))
    variable(ds, 'lon_bnds', 'f8', ('lon', 'nv'), np.stack([lon + 5, lon - 5], axis=1))
    variable(ds, 'data', 'i4', ('lat', 'lon'), cells((3, 36), 'i4'))
    meta['bounds'] = {'lon': 'lon_bnds'}


def axis_x(ds, variant, meta):
    """A float axis known only as the X axis beside a latitude one."""
    latitudes(ds, 3)
    axis(ds, 'lon', np.arange(0, 360, 10.0), 'f4', axis='X', units='degrees', long_name='longitude')
    variable(ds, 'data', 'i2', ('lat', 'lon'), cells((3, 36), 'i2'), fill=np.int16(-1))


def packed(ds, variant, meta):
    """A short axis packed by scale_factor and add_offset, its bounds packed
    too, its valid_range in packed units and actual_range unpacked."""
    ds.createDimension('nv', 2)
    latitudes(ds, 3)
    p = 10 + 40 * np.arange(36)
    axis(ds, 'lon', p, 'i2', units='degrees_east', scale_factor=np.float32(0.25), add_offset=np.float32(2.5),
         bounds='lon_bnds', valid_range=np.array([10, 1410], 'i2'), actual_range=np.array([5, 355], 'f4'))
    variable(ds, 'lon_bnds', 'i2', ('lon', 'nv'), bounds_of(p, 20).astype('i2'),
             scale_factor=np.float32(0.25), add_offset=np.float32(2.5))
    variable(ds, 'data', 'i2', ('lat', 'lon'), cells((3, 36), 'i2'), scale_factor=0.01)
    meta['bounds'] = {'lon': 'lon_bnds'}


def float_lossy(ds, variant, meta):
    """A float32 axis from -180 whose 360 added and taken away rounds."""
    latitudes(ds, 2)
    axis(ds, 'lon', np.round(-176.4 + 7.2 * np.arange(50), 6), 'f4', units='degrees_east')
    variable(ds, 'data', 'f4', ('lat', 'lon'), cells((2, 50), 'f4'))


def whole_degrees(ds, variant, meta):
    """An int axis of one degree cells centred on whole degrees."""
    latitudes(ds, 2)
    axis(ds, 'lon', np.arange(360), 'i4', units='degrees_east')
    variable(ds, 'data', 'i1', ('lat', 'lon'), cells((2, 360), 'i1'))


def records(ds, variant, meta, kind, count):
    """Along the record dimension: one record variable alone (its records
    unpadded), one on longitude beside time, or two on longitude beside
    time and a padded byte."""
    ds.createDimension('time', None)
    latitudes(ds, 3)
    axis(ds, 'lon', np.arange(4, 360, 8.0), units='degrees_east')
    if kind != 'alone':
        variable(ds, 'time', 'f8', ('time',), np.arange(count) + 0.5, units='days since 2000-01-01')
    variable(ds, 'tas', 'i1' if kind == 'alone' else 'f4', ('time', 'lat', 'lon'),
             cells((count, 3, 45), 'i1' if kind == 'alone' else 'f4'))
    if kind == 'two':
        variable(ds, 'pr', 'i2', ('time', 'lon', 'lat'), cells((count, 45, 3), 'i2'), fill=np.int16(-9))
        variable(ds, 'cnt', 'i1', ('time',), cells((count,), 'i1'))


def staggered(ds, variant, meta):
    """Two longitude axes, one on the other's edges."""
    latitudes(ds, 2)
    axis(ds, 'lon', np.arange(5, 360, 10.0), units='degrees_east')
    axis(ds, 'lon_u', np.arange(0, 360, 10.0), units='degrees_east')
    variable(ds, 't', 'f4', ('lat', 'lon'), cells((2, 36), 'f4'))
    variable(ds, 'u', 'f4', ('lat', 'lon_u'), cells((2, 36), 'f4', 500))


def one_axis(values, dtype='f8', **attrs):
    def build(ds, variant, meta):
        latitudes(ds, 2)
        axis(ds, 'lon', values, dtype, units='degrees_east', **attrs)
        variable(ds, 'data', 'f4', ('lat', 'lon'), cells((2, len(values)), 'f4'))
    return build


def irregular_axis():
    lon = np.arange(5, 360, 10.0)
    lon[3] = 40
    return lon


def curvilinear(ds, variant, meta):
    ds.createDimension('y', 4)
    ds.createDimension('x', 6)
    lon = np.arange(6) * 60.0 + 3 * np.arange(4)[:, None]
    lat = np.repeat((np.arange(4) * 40.0 - 60)[:, None], 6, axis=1)
    variable(ds, 'lat', 'f8', ('y', 'x'), lat, units='degrees_north')
    variable(ds, 'lon', 'f8', ('y', 'x'), lon, units='degrees_east')
    variable(ds, 'tos', 'f4', ('y', 'x'), cells((4, 6), 'f4'), coordinates='lat lon')


def mapped(kind):
    """A grid in the coordinates of a grid mapping: a rotated pole's or a
    projection's, with the longitudes of its points beside it."""
    def build(ds, variant, meta):
        rotated = kind == 'rotated_latitude_longitude'
        y, x = ('rlat', 'rlon') if rotated else ('y', 'x')
        axis(ds, y, np.arange(4) * 10.0, standard_name='grid_latitude' if rotated else 'projection_y_coordinate',
             units='degrees' if rotated else 'm')
        axis(ds, x, np.arange(0, 360, 60.0), standard_name='grid_longitude' if rotated else 'projection_x_coordinate',
             units='degrees' if rotated else 'm')
        name = 'rotated_pole' if rotated else 'crs'
        variable(ds, name, 'S1', (), grid_mapping_name=kind)
        variable(ds, 'lon', 'f8', (y, x), cells((4, 6), 'f8'), units='degrees_east')
        variable(ds, 'tas', 'f4', (y, x), cells((4, 6), 'f4'), grid_mapping=name, coordinates='lon')
    return build


def no_longitude(ds, variant, meta):
    axis(ds, 'y', np.arange(3.0), units='m')
    axis(ds, 'x', np.arange(8.0), units='m')
    variable(ds, 'data', 'f4', ('y', 'x'), cells((3, 8), 'f4'))


def unsigned(ds, variant, meta):
    latitudes(ds, 2)
    axis(ds, 'lon', np.arange(360), 'u2', units='degrees_east')
    variable(ds, 'data', 'u1', ('lat', 'lon'), cells((2, 360), 'u1'))


def packed_inexact(ds, variant, meta):
    """Packed by a float32 0.3: 360 degrees are not whole packed units."""
    latitudes(ds, 2)
    axis(ds, 'lon', 5 + 10 * np.arange(120), 'i2', units='degrees_east', scale_factor=np.float32(0.3))
    variable(ds, 'data', 'i2', ('lat', 'lon'), cells((2, 120), 'i2'))


# ---- what only netCDF-4 has --------------------------------------------------

def storage(ds, variant, meta):
    """Each variable stored its own way: chunks that split the longitude,
    into whole and ragged parts, and chunks that hold it whole; deflate 1
    and 6, with shuffle and without; fletcher32; szip where HDF5 has it;
    either byte order; contiguous; a fill value, no fill; a quantized
    variable; a chunked one off the longitude. Each must be kept so."""
    ds.title = 'stored every way'
    ds.createDimension('time', 2)
    latitudes(ds, 6)
    axis(ds, 'lon', np.arange(5, 360, 10.0), units='degrees_east')
    on = ('time', 'lat', 'lon')

    def chunked(chunks, level=0, shuffle=False, **more):
        return dict(chunksizes=chunks, zlib=level > 0, complevel=level, shuffle=shuffle, **more)

    kinds = [('split_d1s', 'f4', chunked((1, 3, 12), 1, True)),
             ('split_d6', 'i4', chunked((1, 6, 9), 6)),
             ('whole_d6s', 'f8', chunked((2, 2, 36), 6, True)),
             ('whole_d1', 'i2', chunked((1, 6, 36), 1)),
             ('checked', 'f4', chunked((1, 6, 12), fletcher32=True)),
             ('checked_d1s', 'u1' if variant == 'nc4' else 'i1', chunked((1, 3, 36), 1, True, fletcher32=True)),
             ('big', '>f4', chunked((1, 6, 12), 1, True, endian='big')),
             ('big_contiguous', '>i2', dict(contiguous=True, endian='big')),
             ('little', '<f8', chunked((2, 6, 18), endian='little')),
             ('contiguous', 'f4', dict(contiguous=True))]
    for k, (name, dtype, how) in enumerate(kinds):
        variable(ds, name, dtype, on, cells((2, 6, 36), dtype, 1000 * k), storage=how)
    if ds.has_szip_filter():
        variable(ds, 'szipped', 'f4', on, cells((2, 6, 36), 'f4', 77),
                 storage=dict(compression='szip', szip_coding='nn', szip_pixels_per_block=8, chunksizes=(1, 6, 36)))
    # Chunks of 5 along 36 longitudes: the last one ragged.
    variable(ds, 'ragged', 'f8', ('lon', 'lat'), cells((36, 6), 'f8', 5), storage=chunked((5, 4), 1, True))
    # Only the first step written: the second is all fill.
    filled = variable(ds, 'filled', 'f4', on, fill=np.float32(-999.5), storage=chunked((1, 6, 12), 1),
                      units='K')
    filled[0] = cells((6, 36), 'f4', 3)
    variable(ds, 'unfilled', 'i4', on, cells((2, 6, 36), 'i4', 4), fill=False, storage=chunked((1, 6, 12)))
    variable(ds, 'quantized', 'f4', ('lat', 'lon'), cells((6, 36), 'f4', 9) / 7, storage=dict(significant_digits=3))
    variable(ds, 'zonal', 'f8', ('time', 'lat'), cells((2, 6), 'f8'), storage=chunked((1, 3), 6, True))


def large(ds, variant, meta):
    """Two variables of 20 MiB, more than the tool holds at once: one
    deflated and shuffled, its rows of chunks coded by the tool's threads;
    one checksummed too, which goes through the library in blocks of whole
    chunks, the last block shorter."""
    ds.createDimension('time', 5)
    latitudes(ds, 720)
    axis(ds, 'lon', np.arange(0.125, 360, 0.25), units='degrees_east')
    variable(ds, 'big', 'f4', ('time', 'lat', 'lon'), cells((5, 720, 1440), 'f4'),
             storage=dict(chunksizes=(1, 200, 360), zlib=True, complevel=1, shuffle=True))
    variable(ds, 'checked', 'f4', ('time', 'lat', 'lon'), cells((5, 720, 1440), 'f4', 7),
             storage=dict(chunksizes=(1, 200, 360), zlib=True, complevel=1, shuffle=True, fletcher32=True))


def groups(ds, variant, meta):
    """Groups beneath the root, seeing its longitude: every variable of
    theirs on it rolled, one named as one of the root's among them; their
    own dimensions, attributes and a variable off the longitude kept."""
    ds.title = 'groups'
    ds.setncattr_string('history', 'a history of netCDF-4\'s string type')
    latitudes(ds, 3)
    axis(ds, 'lon', np.arange(5, 360, 10.0), units='degrees_east')
    variable(ds, 'data', 'f4', ('lat', 'lon'), cells((3, 36), 'f4'))
    # Named as a dimension it is not the coordinate of: HDF5 holds it as
    # _nc4_non_coord_level.
    ds.createDimension('level', 2)
    variable(ds, 'level', 'f4', ('level', 'lon'), cells((2, 36), 'f4', 50),
             storage=dict(chunksizes=(1, 12), zlib=True, complevel=1, shuffle=True))
    ocean = ds.createGroup('ocean')
    ocean.comment = 'a group of its own'
    ocean.createDimension('depth', 2)
    variable(ocean, 'depth', 'f8', ('depth',), [5.0, 50.0], units='m')
    variable(ocean, 'data', 'f4', ('lat', 'lon'), cells((3, 36), 'f4', 200), units='K')
    variable(ocean, 'temp', 'f8', ('depth', 'lon', 'lat'), cells((2, 36, 3), 'f8', 300),
             storage=dict(chunksizes=(1, 12, 3), zlib=True, complevel=1))
    abyss = ocean.createGroup('abyss')
    abyss.createDimension('time', None)
    variable(abyss, 'count', 'i4', ('time', 'lon'), cells((2, 36), 'i4', 7))
    variable(abyss, 'deepest', 'f4', ('lat',), cells((3,), 'f4', 8))
    ds.createGroup('empty').note = 'nothing here'


def two_unlimited(ds, variant, meta):
    """Two unlimited dimensions, and a variable written along one of them
    less far than another: every one kept unlimited, at its length."""
    ds.createDimension('time', None)
    ds.createDimension('member', None)
    latitudes(ds, 2)
    axis(ds, 'lon', np.arange(4, 360, 8.0), units='degrees_east')
    variable(ds, 'time', 'f8', ('time',), [0.5, 1.5, 2.5], units='days since 2000-01-01')
    variable(ds, 'tas', 'f4', ('time', 'member', 'lat', 'lon'), cells((3, 2, 2, 45), 'f4'),
             storage=dict(chunksizes=(1, 1, 2, 15), zlib=True, complevel=1, shuffle=True))
    obs = variable(ds, 'obs', 'i2', ('time', 'lon'), fill=np.int16(-9))
    obs[:2] = cells((2, 45), 'i2')
    variable(ds, 'spread', 'f8', ('member', 'lon', 'lat'), cells((2, 45, 2), 'f8'))


def user_type(kind):
    """A variable of a type the file defines: a compound or a vlen."""
    def build(ds, variant, meta):
        latitudes(ds, 2)
        axis(ds, 'lon', np.arange(5, 360, 10.0), units='degrees_east')
        variable(ds, 'data', 'f4', ('lat', 'lon'), cells((2, 36), 'f4'))
        if kind == 'compound':
            wind_t = np.dtype([('speed', 'f4'), ('direction', 'i2')])
            wind_type = ds.createCompoundType(wind_t, 'wind_t')
            wind = ds.createVariable('wind', wind_type, ('lat', 'lon'))
            values = np.zeros((2, 36), wind_t)
            values['speed'] = cells((2, 36), 'f4')
            values['direction'] = np.arange(72, dtype='i2').reshape(2, 36)
            wind[:] = values
            wind.setncattr('calm', values[0, 0])
        else:
            tracks = ds.createVariable('tracks', ds.createVLType(np.int32, 'track_t'), ('lon',))
            for x in range(36):
                tracks[x] = np.arange(x % 4, dtype='i4')
    return build


def deflated(checksum):
    """The plain grid, its data in deflated chunks, checksummed or not (then
    decoded by the tool itself), one then damaged."""
    def build(ds, variant, meta):
        plain(ds, variant, meta)
        ds.renameVariable('data', 'plain')
        variable(ds, 'data', 'f4', ('lat', 'lon'), cells((5, 36), 'f4', 5),
                 storage=dict(chunksizes=(5, 12), zlib=True, complevel=1, shuffle=True, fletcher32=checksum))
        meta['checks'] = []
    return build


def masked(ds, variant, meta):
    """Deflated and shuffled chunks, two of which h5py then stores with
    filters skipped, as HDF5 stores a chunk an optional filter failed on."""
    latitudes(ds, 4)
    axis(ds, 'lon', np.arange(5, 360, 10.0), units='degrees_east')
    variable(ds, 'data', 'i4', ('lat', 'lon'), cells((4, 36), 'i4'),
             storage=dict(chunksizes=(4, 12), zlib=True, complevel=1, shuffle=True))


def skip_filters(path):
    """masked's second chunk stored shuffled but not deflated (mask 2: the
    second filter skipped), its third neither (mask 3), each of new cells."""
    import h5py
    with h5py.File(path, 'r+') as f:
        data = f['data']
        for c, mask in ((1, 2), (2, 3)):
            chunk = cells((4, 12), '<i4', 100 * c)
            stored = chunk.view('u1').reshape(-1, 4).T.tobytes() if mask == 2 else chunk.tobytes()
            data.id.write_direct_chunk((0, 12 * c), stored, filter_mask=mask)


def only_axes(ds, variant, meta):
    """The axes alone, for h5py to add a variable to."""
    latitudes(ds, 2)
    axis(ds, 'lon', np.arange(5, 360, 10.0), units='degrees_east')


# A filter id that no filter is known under: a dataset stored with it
# cannot be read.
FILTER_MISSING = 32999


def missing_filter(path):
    """A variable on the longitude stored through a filter HDF5 lacks: h5py
    defines it as optional, which HDF5 lets a dataset be made with, and
    writes its one chunk as though the filter had run."""
    import h5py
    with h5py.File(path, 'r+') as f:
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((2, 36))
        dcpl.set_filter(FILTER_MISSING, h5py.h5z.FLAG_OPTIONAL, (1,))
        space = h5py.h5s.create_simple((2, 36))
        made = h5py.h5d.create(f.id, b'data', h5py.h5t.IEEE_F32LE, space, dcpl=dcpl)
        made.write_direct_chunk((0, 0), cells((2, 36), '<f4').tobytes(), filter_mask=0)
        f['data'].dims[0].attach_scale(f['lat'])
        f['data'].dims[1].attach_scale(f['lon'])


def plain_hdf5(path):
    """A grid that h5py writes as plain HDF5: no dimension scales, so no
    netCDF dimensions, though its longitudes say degrees_east."""
    import h5py
    with h5py.File(path, 'w') as f:
        f['lat'] = np.linspace(-72, 72, 5)
        f['lat'].attrs['units'] = 'degrees_north'
        f['lon'] = np.arange(5, 360, 10.0)
        f['lon'].attrs['units'] = 'degrees_east'
        f['data'] = cells((5, 36), 'f4')


def damage_chunk(path):
    """The bytes of data's second chunk turned, its last four (a checksum,
    where there is one) left."""
    import h5py
    with h5py.File(path, 'r') as f:
        chunk = f['data'].id.get_chunk_info(1)
    with open(path, 'r+b') as f:
        f.seek(chunk.byte_offset)
        stored = f.read(chunk.size)
        f.seek(chunk.byte_offset)
        f.write(bytes(b ^ 0x5a for b in stored[:-4]) + stored[-4:])


# What h5jam would put before a netCDF-4 file: the HDF5 signature then lies
# at its size, 512 or a power of two above.
def user_block(size):
    return b'a user block, as h5jam puts one before the file\n'.ljust(size, b'\0')


def big_classic(ds, variant, meta):
    """The plain grid behind a variable of 4 bytes, which spread() makes
    one of almost 2 GiB."""
    ds.createDimension('big', 4)
    variable(ds, 'big', 'i1', ('big',), np.zeros(4, 'i1'))
    plain(ds, variant, meta)
    meta['checks'] = []


# The cells after it then start just short of 2 GiB: the longer history
# moves them past what CDF-1 offsets hold.
BIG = (1 << 31) - 4096


def spread(path):
    """big_classic's first variable made BIG bytes long, in a sparse file."""
    with open(path, 'rb') as f:
        data = f.read()
    h = read_header(data)
    big = h['vars'][0]
    moved = BIG - 4
    data = patched(data, h['dims'][0]['at'], BIG, 4)
    data = patched(data, big['begin_at'] - 4, BIG, 4)
    for v in h['vars'][1:]:
        data = patched(data, v['begin_at'], v['begin'] + moved, 4)
    rest = h['vars'][1]['begin']
    with open(path, 'wb') as f:
        f.write(data[:rest])
        f.seek(rest + moved)
        f.write(data[rest:])


BUILDERS = {
    'plain': plain,
    'shapes': shapes,
    'ranges': ranges,
    'decreasing': decreasing,
    'axis_x': axis_x,
    'packed': packed,
    'float_lossy': float_lossy,
    'whole_degrees': whole_degrees,
    'staggered': staggered,
    'seam': one_axis(np.arange(0, 361, 10.0)),
    'regional': one_axis(np.arange(5, 180, 10.0)),
    'irregular': one_axis(irregular_axis()),
    'curvilinear': curvilinear,
    'rotated': mapped('rotated_latitude_longitude'),
    'projected': mapped('lambert_conformal_conic'),
    'no_longitude': no_longitude,
    'unsigned': unsigned,
    'packed_inexact': packed_inexact,
    'big_classic': big_classic,
    'storage': storage,
    'large': large,
    'groups': groups,
    'two_unlimited': two_unlimited,
    'compound': user_type('compound'),
    'vlen': user_type('vlen'),
    'fletcher32': deflated(True),
    'deflated': deflated(False),
    'only_axes': only_axes,
    'masked': masked,
}


def breakage(name, data):
    """The broken fixtures: a good file cut short or its header patched."""
    h = read_header(data)
    var = {v['name']: v for v in h['vars']}
    offset = 4 if h['version'] == 1 else 8
    count = 8 if h['version'] == 5 else 4
    if name == 'truncated':
        return data[:-7]
    if name == 'truncated_header':
        return data[:60]
    if name == 'lying_begin':
        return patched(data, var['data']['begin_at'], var['lon']['begin'], offset)
    if name == 'lying_dim':
        return patched(data, h['dims'][0]['at'], 50, count)
    if name == 'lying_records':
        return patched(data, h['records_at'], 9, count)
    if name == 'damaged':
        return patched(data, var['data']['type_at'], 42, 4)
    if name == 'streaming':
        return patched(data, h['records_at'], (1 << (8 * count)) - 1, count)
    return data


BROKEN = {'truncated': 'plain', 'truncated_header': 'plain', 'lying_begin': 'plain', 'lying_dim': 'plain',
          'damaged': 'plain', 'lying_records': 'records_time_3', 'streaming': 'records_time_3',
          'damaged_chunk': 'fletcher32', 'damaged_deflate': 'deflated', 'missing_filter': 'only_axes', 'userblock': 'plain',
          'userblock_2048': 'plain'}


def classic(variant):
    return variant.startswith('cdf')


def make(variant, folder, name):
    path = os.path.join(folder, name + '.nc')
    meta = {'bounds': {}, 'tail': '', 'userblock': '', 'checks': []}
    base = BROKEN.get(name, name)
    found = re.fullmatch(r'records_(alone|time|two)_(\d+)', base)
    if name == 'plain_hdf5':
        plain_hdf5(path)
    else:
        ds = netCDF4.Dataset(path, 'w', format=FORMATS[variant])
        if found:
            records(ds, variant, meta, found.group(1), int(found.group(2)))
        else:
            BUILDERS[base](ds, variant, meta)
        ds.close()
    with open(path, 'rb') as f:
        data = f.read()
    if name == 'big_classic':
        spread(path)
    elif classic(variant):
        with open(path, 'wb') as f:
            f.write(breakage(name, data) + bytes.fromhex(meta['tail']))
    elif name == 'truncated':
        with open(path, 'wb') as f:
            f.write(data[:-7])
    elif name.startswith('userblock'):
        block = user_block(int(name[len('userblock_'):]) if '_' in name else 512)
        with open(path, 'wb') as f:
            f.write(block + data)
        meta['userblock'] = block.hex()
        # CDO 2.1 tells a file's type by its first bytes, and takes none with
        # a user block.
        meta['checks'] = ['gdal']
    elif name.startswith('damaged_'):
        damage_chunk(path)
    elif name == 'missing_filter':
        missing_filter(path)
    elif name == 'masked':
        skip_filters(path)
    with open(os.path.join(folder, name + '.json'), 'w') as f:
        json.dump(meta, f)


# ---- the oracle ------------------------------------------------------------

def shortest(value):
    """A double as the tool prints it: the shortest decimal that reads back."""
    text = repr(float(value))
    return text[:-2] if text.endswith('.0') else text


def coordinates(h):
    """The longitude axes, as the fixtures make them: coordinate variables
    in degrees east, named longitude, or the X axis; the first is the one
    WEST is reckoned on."""
    found = []
    for v in h['vars']:
        atts = {a[0]: a[3].rstrip(b'\0').decode('latin-1') for a in v['atts'] if a[1] in TEXT}
        coordinate = len(v['dims']) == 1 and h['dims'][v['dims'][0]]['name'] == v['name']
        east = atts.get('units', '').startswith('degree') and atts.get('units', '').endswith(('east', 'E'))
        if coordinate and (east or atts.get('standard_name') == 'longitude' or atts.get('axis') == 'X'):
            found.append(v['name'])
    return found


def attribute_values(att):
    return np.frombuffer(att[3], TYPES[att[1]]) if att[1] not in TEXT else att[3]


# ---- netCDF-4, read by the netCDF4 module into the classic header's form ----

# The type code given an attribute of a type the file defines.
USER_TYPE = 16


def type_code(dtype):
    """The header's type of a numpy dtype; str, netCDF-4's string, is 12."""
    if dtype is str:
        return 12
    dtype = np.dtype(dtype)
    if dtype.kind == 'V':
        return USER_TYPE
    if dtype.kind in 'SU':
        return 2 if dtype.kind == 'S' else 12
    return next(code for code, name in TYPES.items()
                if code not in TEXT and (np.dtype(name).kind, np.dtype(name).itemsize) == (dtype.kind, dtype.itemsize))


def nc4_attributes(thing):
    """A group's or variable's attributes in their order, each as the
    classic header holds one: name, type, count, big-endian bytes."""
    out = []
    for name in thing.ncattrs():
        value = thing.getncattr(name)
        if isinstance(value, str):
            out.append((name, 2, len(value.encode()), value.encode()))
        elif isinstance(value, list):
            out.append((name, 12, len(value), '\0'.join(value).encode()))
        else:
            values = np.atleast_1d(np.asarray(value))
            if values.dtype.kind == 'V':
                # Of a type the file defines (a compound): its own bytes.
                out.append((name, USER_TYPE, values.size, values.tobytes()))
                continue
            code = type_code(values.dtype)
            out.append((name, code, values.size, values.astype(TYPES[code]).tobytes()))
    return out


def groups_of(ds):
    """The root and every group beneath it, each before its children."""
    yield ds
    for group in ds.groups.values():
        yield from groups_of(group)


def all_variables(ds):
    """Every variable of every group, named by its path from the root."""
    for group in groups_of(ds):
        for name, v in group.variables.items():
            yield (group.path.rstrip('/') + '/' + name).lstrip('/'), v


def nc4_header(path):
    """A netCDF-4 file's groups, dimensions (with which are unlimited),
    variables and attributes, as read_header gives a classic file's; its
    variables' dimensions are indices into the file's dimensions, of every
    group."""
    ds = netCDF4.Dataset(path)
    try:
        h = {'version': ds.data_model, 'dims': [], 'vars': [], 'groups': []}
        index = {}
        for group in groups_of(ds):
            for d in group.dimensions.values():
                index[(group.path, d.name)] = len(h['dims'])
                h['dims'].append({'name': d.name, 'length': len(d), 'unlimited': d.isunlimited(),
                                  'group': group.path})
            h['groups'].append((group.path, nc4_attributes(group)))
        h['atts'] = h['groups'][0][1]
        for name, v in all_variables(ds):
            h['vars'].append({'name': name, 'dims': [index[(d.group().path, d.name)] for d in v.get_dims()],
                              'atts': nc4_attributes(v), 'type': type_code(v.dtype)})
        return h
    finally:
        ds.close()


def stored_as(path):
    """How HDF5 stores each dataset, as h5py reads it: byte order, layout,
    chunks, each filter (id, flags, parameters) in the pipeline's order,
    fill value and when it is written; None without h5py."""
    try:
        import h5py
    except ImportError:
        return None
    out = {}

    def visit(name, thing):
        if isinstance(thing, h5py.Dataset):
            dcpl = thing.id.get_create_plist()
            filters = [dcpl.get_filter(i)[:3] for i in range(dcpl.get_nfilters())]
            out[name] = (thing.dtype.str, dcpl.get_layout(), thing.chunks, filters, repr(thing.fillvalue),
                         dcpl.get_fill_time())
    with h5py.File(path, 'r') as f:
        f.visititems(visit)
    return out


def header(path, variant):
    if classic(variant):
        with open(path, 'rb') as f:
            return read_header(f.read())
    return nc4_header(path)


class Axis:
    """One longitude axis and where its columns go for a WEST, worked out
    in exact fractions from its values as stored."""

    def __init__(self, ds, name, h):
        v = ds[name]
        self.name = name
        self.stored = np.array(v[:])
        self.dtype = self.stored.dtype
        atts = {a[0]: attribute_values(a) for a in next(x for x in h['vars'] if x['name'] == name)['atts']}
        self.scale = float(atts['scale_factor'][0]) if 'scale_factor' in atts else 1.0
        self.offset = float(atts['add_offset'][0]) if 'add_offset' in atts else 0.0
        self.packed = 'scale_factor' in atts or 'add_offset' in atts
        self.degrees = [F(float(s) * self.scale + self.offset) for s in self.stored]
        n = self.n = len(self.degrees)
        step = (self.degrees[-1] - self.degrees[0]) / (n - 1)
        self.eastward = step > 0
        self.step = abs(step)
        self.western = (self.degrees[0] if self.eastward else self.degrees[-1]) - self.step / 2

    def move_to(self, new_west):
        """The new values, in the axis's type, and the input column of each
        output column."""
        self.turns = []
        self.source = []
        near = np.array([float(d) for d in self.degrees])
        for x in range(self.n):
            along = (x + F(1, 2)) * self.step
            centre = new_west + along if self.eastward else new_west + self.n * self.step - along
            # The column at this centre round the circle: found in floats,
            # its turns counted exactly.
            j = int(np.argmin(np.abs((float(centre) - near + 180) % 360 - 180)))
            self.source.append(j)
            self.turns.append(round((centre - self.degrees[j]) / 360))
        self.shift = (self.source[0]) % self.n
        assert all(s == (x + self.shift) % self.n for x, s in enumerate(self.source)), self.name
        return self.wrapped(self.stored, self.scale)

    def wrapped(self, stored, scale):
        """`stored` (the axis or its bounds) taken from each new column's
        source and moved by its turns, in its own type and packing."""
        out = np.array(stored[self.source])
        for x, t in enumerate(self.turns):
            by = F(360 * t) / F(scale)
            if out.dtype.kind in 'iu':
                assert by.denominator == 1, 'packed units not whole'
                out[x] = np.asarray(stored[self.source[x]]).astype(object) + int(by)
            else:
                out[x] = (np.asarray(stored[self.source[x]]).astype(np.float64) + float(by)).astype(out.dtype)
        return out


def new_western(first, west):
    """The man page's edge: of the boundaries whole cells from the old
    western edge, the first whose column's centre lies at or east of WEST."""
    k = math.ceil((west - first.western) / first.step - F(1, 2))
    return first.western + k * first.step


def ncdump_h(path, names, variant):
    """ncdump -h (netCDF-4: -hs, with each variable's storage), its first
    line left out and the named attributes of the root group cut to their
    names and types (ncdump writes a string's as "string ")."""
    text = subprocess.run(['ncdump', '-h' if classic(variant) else '-hs', path], capture_output=True, text=True,
                          check=True).stdout
    out, skipping = [], False
    for line in text.splitlines()[1:]:
        # A file without global attributes has no heading for them.
        if line in ('', '// global attributes:'):
            continue
        start = re.match(r'\t\t(?:\w+ )?(\w*):(\w+) = ', line)
        if start:
            skipping = (start.group(1), start.group(2)) in names
            if skipping:
                out.append(start.group(0))
        if not skipping:
            out.append(line)
        if line.endswith(' ;'):
            skipping = False
    return out


def ncdump_alike(in_path, out_path, names, variant):
    """ncdump_h of both files, as alike as they should be: a history the
    input lacks is the output's last global attribute, left out."""
    dump_in, dump_out = ncdump_h(in_path, names, variant), ncdump_h(out_path, names, variant)
    history = re.compile(r'\t\t(?:\w+ )?:history = ')
    if not any(history.match(line) for line in dump_in):
        dump_out = [line for line in dump_out if not history.match(line)]
    return dump_in, dump_out


def read_all(path):
    ds = netCDF4.Dataset(path)
    ds.set_auto_maskandscale(False)
    ds.set_auto_chartostring(False)
    return ds


class Check:
    def __init__(self, what):
        self.what = what
        self.failures = []
        self.outside = []

    def expect(self, ok, message):
        """Notes a failure where not ok; `message` may be a function, for
        a message that takes work to make."""
        if not ok:
            self.failures.append(f'{self.what}: {message() if callable(message) else message}')
        return ok


def same_bits(a, b):
    """Bit for bit; strings (netCDF-4's, objects to numpy) text for text."""
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype.names and b.dtype.names:
        # A compound field by field: the padding between them is no one's.
        return a.dtype.names == b.dtype.names and a.shape == b.shape and all(
            same_bits(a[field], b[field]) for field in a.dtype.names)
    if a.dtype.kind == 'O' or b.dtype.kind == 'O':
        # Strings text for text; a vlen's arrays value for value.
        return a.dtype == b.dtype and a.shape == b.shape and all(
            same_bits(x, y) if isinstance(x, np.ndarray) or isinstance(y, np.ndarray) else x == y
            for x, y in zip(a.reshape(-1), b.reshape(-1)))
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def difference(got, want):
    """Where two arrays first differ, bit for bit."""
    got, want = np.asarray(got), np.asarray(want)
    if got.dtype != want.dtype or got.shape != want.shape:
        return f'{got.dtype}{got.shape} where {want.dtype}{want.shape}'
    if got.dtype.kind in 'OV':
        at = next(i for i, (g, w) in enumerate(zip(got.reshape(-1), want.reshape(-1))) if not same_bits(g, w))
        index = np.unravel_index(at, got.shape)
        return f'at {index} {got[index]!r} where {want[index]!r}'
    g = got.reshape(-1).view(f'u{got.itemsize}')
    w = want.reshape(-1).view(f'u{want.itemsize}')
    at = int(np.argmax(g != w))
    index = np.unravel_index(at, got.shape)
    return f'at {index} {got[index]!r} (bits {int(g[at]):x}) where {want[index]!r} (bits {int(w[at]):x})'


def history_line(command):
    epoch = int(os.environ['SOURCE_DATE_EPOCH'])
    return time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(epoch)) + ': ' + command


def check_run(c, variant, meta, in_path, out_path, command, out_name, said, west):
    """One re-centring of in_path into out_path: what it said, every
    variable, every attribute; returns the axes, moved."""
    with open(in_path, 'rb') as f:
        data_in = f.read()
    with open(out_path, 'rb') as f:
        data_out = f.read()
    h_in, h_out = header(in_path, variant), header(out_path, variant)
    ds_in, ds_out = read_all(in_path), read_all(out_path)
    try:
        names = coordinates(h_in)
        axes = [Axis(ds_in, name, h_in) for name in names]
        first = axes[0]
        new_west = new_western(first, west)
        moved_by = new_west - first.western
        new_values = {}
        for a in axes:
            c.expect(moved_by % a.step == 0, f'{a.name} cannot move by {float(moved_by)} degrees')
            new_values[a.name] = a.move_to(a.western + moved_by)
        dims = {a.name: a for a in axes}
        shown = shortest(new_west) if F(float(new_west)) == new_west else None
        words = re.fullmatch(r'Shifted (.*) by (-?\d+) columns: its western edge is now (\S+)\.', said)
        if c.expect(words is not None, f'said {said!r}'):
            c.expect(words.group(1) == out_name, f'said {said!r}: the output is {out_name}')
            c.expect(int(words.group(2)) == first.shift, f'said {said!r}, the columns are {first.shift}')
            c.expect(words.group(3) == shown if shown else abs(float(words.group(3)) - float(new_west)) < 1e-9,
                     f'said {said!r}, the new edge is {shortest(new_west)}')

        # Every variable: on a longitude dimension rolled, the axes and
        # bounds moved, every other one as it was.
        bounds = {meta['bounds'][a]: dims[a] for a in meta['bounds']}
        for name, v in all_variables(ds_in):
            got = np.array(ds_out[name][:])
            was = np.array(v[:])
            if name in dims:
                want = new_values[name]
            elif name in bounds:
                a = bounds[name]
                scale = float(v.getncattr('scale_factor')) if 'scale_factor' in v.ncattrs() else 1.0
                want = a.wrapped(was, scale)
            else:
                on = [d for d in v.dimensions if d in dims]
                want = np.roll(was, -dims[on[0]].shift, axis=v.dimensions.index(on[0])) if on else was
            c.expect(same_bits(got, want), lambda: f'{name} is not its input moved: {difference(got, want)}')

        # Every attribute as the header holds it: the named ones rewritten.
        history = next((a for a in h_in['atts'] if a[0] == 'history'), None)
        new_history = history_line(command).encode() + (b'\n' + history[3] if history else b'')
        want_globals = [a if a[0] != 'history' else (a[0], a[1], len(new_history), new_history)
                        for a in h_in['atts']]
        if history is None:
            want_globals.append(('history', 2, len(new_history), new_history))
        for i, a in enumerate(want_globals):
            if a[0] in EXTENTS:
                old = float(attribute_values(a)[0])
                edge = first.western if a[0].endswith('min') else first.western + first.n * first.step
                new_edge = new_west + (edge - first.western)
                values = [float(d) for d in first.degrees]
                moved = [values[first.source[x]] + 360 * first.turns[x] for x in range(first.n)]
                extreme = min(moved) if a[0].endswith('min') else max(moved)
                value = new_edge if abs(old - edge) <= first.step / 1000 else extreme
                want_globals[i] = (a[0], a[1], 1, np.array([float(value)], TYPES[a[1]]).tobytes())
        c.expect(h_out['atts'] == want_globals,
                 lambda: f'global attributes {[(a[0], attribute_values(a)) for a in h_out["atts"]]} where '
                 f'{[(a[0], attribute_values(a)) for a in want_globals]}')
        for v_in, v_out in zip(h_in['vars'], h_out['vars']):
            want = list(v_in['atts'])
            if v_in['name'] in dims:
                a = dims[v_in['name']]
                stored = new_values[a.name].astype(np.float64)
                lo, hi = float(stored.min()), float(stored.max())
                for i, att in enumerate(want):
                    if att[0] not in RANGES:
                        continue
                    in_packed = a.packed and np.dtype(TYPES[att[1]]) == np.dtype(TYPES[v_in['type']])
                    low, high = (lo, hi) if in_packed else (lo * a.scale + a.offset, hi * a.scale + a.offset)
                    values = {'valid_min': [low], 'valid_max': [high]}.get(att[0], [low, high])
                    want[i] = (att[0], att[1], att[2], np.array(values, TYPES[att[1]]).tobytes())
            c.expect(v_out['atts'] == want, lambda: f'attributes of {v_in["name"]}: '
                     f'{[(a[0], attribute_values(a)) for a in v_out["atts"]]}')
            fields = ('name', 'dims', 'type', 'vsize') if classic(variant) else ('name', 'dims', 'type')
            c.expect([v_out[k] for k in fields] == [v_in[k] for k in fields],
                     f'variable {v_in["name"]} ({", ".join(fields)}) '
                     f'{[v_in[k] for k in fields]} became {[v_out[k] for k in fields]}')
        c.expect(len(h_out['vars']) == len(h_in['vars']), 'variables added or lost')
        if classic(variant):
            c.expect([(d['name'], d['length']) for d in h_out['dims']] ==
                     [(d['name'], d['length']) for d in h_in['dims']]
                     and h_out['records'] == h_in['records'] and h_out['version'] == h_in['version'],
                     'dimensions, records or the variant changed')
        else:
            c.expect(h_out['dims'] == h_in['dims'], lambda: f'dimensions {h_in["dims"]} became {h_out["dims"]}')
            c.expect(h_out['version'] == h_in['version'], f'{h_in["version"]} became {h_out["version"]}')
            c.expect(h_out['groups'][1:] == h_in['groups'][1:], 'the groups\' attributes changed')

        # ncdump -h (-hs) agrees but for the rewritten attributes.
        named = {('', 'history')} | {('', e) for e in EXTENTS} | {(a, r) for a in dims for r in RANGES}
        if not classic(variant):
            named.add(('', '_NCProperties'))
        dump_in, dump_out = ncdump_alike(in_path, out_path, named, variant)
        c.expect(dump_in == dump_out, lambda: 'ncdump -h differs: ' + ' | '.join(set(dump_in) ^ set(dump_out)))

        # The cells' bytes, the bytes after them among them, are as many.
        if classic(variant):
            tail = bytes.fromhex(meta['tail'])
            c.expect(data_out.endswith(tail) and len(data_out) - h_out['start'] == len(data_in) - h_in['start'],
                     'the bytes after the cells are not kept')
        # What ncdump -hs shows once more, as HDF5 holds it, and the order of
        # the filters, which it does not show.
        if not classic(variant):
            stored_in, stored_out = stored_as(in_path), stored_as(out_path)
            for name in stored_in or {}:
                c.expect(stored_out.get(name) == stored_in[name],
                         lambda: f'{name} is stored as {stored_out.get(name)}, not {stored_in[name]}')
            c.expect(stored_in is None or set(stored_in) == set(stored_out), 'datasets added or lost')
        # A user block before the HDF5 file, as it was.
        block = bytes.fromhex(meta['userblock'])
        c.expect(data_out[:len(block)] == block, lambda: f'the user block became {data_out[:64]!r}...')
        return axes, new_west
    finally:
        ds_in.close()
        ds_out.close()


def check_back(c, variant, in_path, back_path, axes):
    """Back at the first edge: every cell as it was; where every axis comes
    back exactly, a classic file byte for byte but for its history, a
    netCDF-4 file's ncdump -hs as it was but for its history."""
    ds_in, ds_back = read_all(in_path), read_all(back_path)
    exact = True
    try:
        dims = {a.name: a for a in axes}
        for name, v in all_variables(ds_in):
            got, was = np.array(ds_back[name][:]), np.array(v[:])
            if name in dims and was.dtype.kind == 'f':
                # Each value there and back, rounded to its type each way.
                a = dims[name]
                inverse = np.argsort(a.source)
                there = a.wrapped(was, a.scale)
                want = there[inverse] - (np.array(a.turns)[inverse] * 360 / a.scale).astype(was.dtype)
                c.expect(same_bits(got, want), lambda: f'{name} back: {difference(got, want)}')
                exact &= same_bits(got, was)
            else:
                c.expect(same_bits(got, was), lambda: f'{name} did not come back: {difference(got, was)}')
    finally:
        ds_in.close()
        ds_back.close()
    if not exact:
        return
    if not classic(variant):
        named = {('', 'history'), ('', '_NCProperties')}
        dump_in, dump_back = ncdump_alike(in_path, back_path, named, variant)
        c.expect(dump_in == dump_back, lambda: 'ncdump -hs did not come back: ' +
                 ' | '.join(set(dump_in) ^ set(dump_back)))
        return
    data_in, data_back = open(in_path, 'rb').read(), open(back_path, 'rb').read()
    h_in, h_back = read_header(data_in), read_header(data_back)
    c.expect(data_in[h_in['start']:] == data_back[h_back['start']:], 'the cells did not come back byte for byte')
    moved = h_back['start'] - h_in['start']
    c.expect(moved >= 0 and moved % 4096 == 0, f'the cells start {moved} bytes later')
    for h in (h_in, h_back):
        h['atts'] = [a for a in h['atts'] if a[0] != 'history']
        for v in h['vars']:
            v['begin'] -= h['start']
            del v['type_at'], v['begin_at']
        for k in ('end', 'start', 'records_at'):
            h.pop(k)
        for d in h['dims']:
            d.pop('at')
    c.expect(h_in == h_back, 'the header came back otherwise than its history')


def outside_checks(c, meta, in_path, out_path, west_text, new_west):
    """CDO's sellonlatbox on the input, cell by cell, and GDAL's western
    edge of the output."""
    if 'cdo' in meta['checks'] and west_text in ('-', '-180') and shutil.which('cdo'):
        c.outside.append('CDO')
        cdo = out_path + '.cdo.nc'
        subprocess.run(['cdo', '-s', 'sellonlatbox,-180,180,-90,90', in_path, cdo], check=True,
                       capture_output=True)
        ours, theirs = read_all(out_path), read_all(cdo)
        for name in ('lon', 'lat', 'data'):
            c.expect(np.array_equal(np.array(ours[name][:]), np.array(theirs[name][:])),
                     f'{name} differs from CDO\'s sellonlatbox')
        ours.close()
        theirs.close()
        os.remove(cdo)
    # GDAL 3.6 reads no CDF-5; where it reads the input, it must read the
    # output. It puts a grid's western edge within -180 ... 180.
    if 'gdal' in meta['checks'] and shutil.which('gdalinfo') and gdal_origin(in_path) is not None:
        c.outside.append('GDAL')
        origin = gdal_origin(out_path)
        if c.expect(origin is not None, 'gdalinfo gives no origin'):
            c.expect(abs((origin - float(new_west) + 180) % 360 - 180) < 1e-9,
                     f'GDAL\'s western edge is {origin}, not {float(new_west)} or a turn from it')


def gdal_origin(path):
    info = subprocess.run(['gdalinfo', f'NETCDF:"{path}":data'], capture_output=True, text=True).stdout
    origin = re.search(r'^Origin = \(([-0-9.e+]+),', info, re.M)
    return float(origin.group(1)) if origin else None


def check_entry(tool, line):
    variant, mode, fixture, west_text, in_path, out_path, command, out_name, said, meta_path = line.split('\t')
    c = Check(f'{fixture} {variant} {mode} WEST {west_text}')
    with open(meta_path) as f:
        meta = json.load(f)
    try:
        west = F(float(west_text if west_text != '-' else '-180'))
        axes, new_west = check_run(c, variant, meta, in_path, out_path, command, out_name, said, west)
        outside_checks(c, meta, in_path, out_path, west_text, new_west)
        # Back to the input's first western edge, in the same mode.
        back = out_path + '.back.nc'
        edge = shortest(axes[0].western)
        folder = os.path.dirname(out_path)
        if mode == 'in-place':
            shutil.copyfile(out_path, back)
            argv = [tool, os.path.basename(back), os.path.basename(back), edge]
        else:
            argv = [tool, os.path.basename(out_path), os.path.basename(back), edge]
        run = subprocess.run(argv, cwd=folder, capture_output=True, text=True)
        if c.expect(run.returncode == 0 and run.stderr == '', f'back to {edge}: {run.stderr.strip()}'):
            check_run(c, variant, meta, out_path, back, ' '.join(argv), argv[2], run.stdout.rstrip('\n'),
                      F(float(edge)))
            check_back(c, variant, in_path, back, axes)
    except Exception as e:  # a broken oracle is a failure, not a crash of the table
        c.expect(False, f'{type(e).__name__}: {e}')
    return c.failures, c.outside


def check(tool, manifest):
    with open(manifest) as f:
        lines = [line.rstrip('\n') for line in f if line.strip()]
    jobs = min(4, os.cpu_count() or 1)
    with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
        results = list(pool.map(check_entry, [tool] * len(lines), lines))
    failures = [f for result in results for f in result[0]]
    outside = [o for result in results for o in result[1]]
    for failure in failures:
        print(f'FAIL: {failure}')
    print(f'{len(lines)} re-centred files checked and moved back (CDO on {outside.count("CDO")}, '
          f'GDAL on {outside.count("GDAL")}), {len(failures)} failures')
    return 1 if failures else 0


if __name__ == '__main__':
    if sys.argv[1] == 'make':
        for fixture in sys.argv[4:]:
            make(sys.argv[2], sys.argv[3], fixture)
    else:
        sys.exit(check(sys.argv[2], sys.argv[3]))
