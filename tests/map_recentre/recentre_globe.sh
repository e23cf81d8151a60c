# shellcheck shell=bash
# The small globe of the map_recentre table tests (sourced): 8 x 4 distinct
# big-endian cells of 45 degrees from 0 E, and its ENVI and ESRI headers.
cells() { perl -e 'print pack("n*", map { $_ * 3 + 7 } 0 .. 31)'; }
envi_header() {
  printf '%s\n' ENVI 'samples = 8' 'lines = 4' 'bands = 1' 'header offset = 0' 'file type = ENVI Standard' \
    'data type = 12' 'interleave = bsq' 'byte order = 1' 'map info = {Geographic Lat/Lon, 1, 1, 0, 90, 45, 45, WGS-84}'
}
esri_header() {
  printf '%s\n' 'BYTEORDER      M' 'LAYOUT         BIL' 'NROWS          4' 'NCOLS          8' 'NBANDS         1' \
    'NBITS          16' 'ULXMAP         22.5' 'ULYMAP         67.5' 'XDIM           45' 'YDIM           45'
}
