#!/usr/bin/env bash
# map_recentre on global grids of the shapes climate and ocean data come in,
# as gdal_translate writes them to ENVI and EHdr: sea-surface temperature
# (2 degree cells, 12 months from 20 E, nodata -1e34), ocean temperature (1
# degree, 20 depths), winds (2.5 degree, 132 months, rows half a cell past
# the poles) and relief (1 degree). Each is re-centred to -180 in a new
# folder: GDAL reads every band as the input's rolled by the moved columns,
# its GeoTransform moved by those columns, with the same type, nodata, band
# names and coordinate system. In place, the same folder; back in place to
# the first edge, and from the new folder to another, the folder byte for
# byte as it was.
# usage: recentre_climate_grids_test.sh MAP_RECENTRE [PART/PARTS]
# (exit 77: skipped) With PART/PARTS, only every PARTS-th case from PART.
set -euo pipefail
recentre=$(realpath "$1")
part=${2:-0/1}
parts=${part#*/}
part=${part%/*}

for tool in gdalinfo gdal_translate; do
  command -v $tool > /dev/null || { echo "SKIPPED: $tool is missing (Debian package gdal-bin)"; exit 77; }
done
# Some machines put a python3 without numpy before Debian's own.
python=
for candidate in $(type -ap python3) /usr/bin/python3; do
  if "$candidate" -c 'import numpy' 2> /dev/null; then
    python=$candidate
    break
  fi
done
[ -n "$python" ] || { echo "SKIPPED: numpy is missing (Debian package python3-numpy)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }
trim() { sed 's/^[[:space:]]*//; s/[[:space:]]*$//' <<<"$1"; }

# The sources, as float32 BSQ with an ENVI header: smooth fields with a
# little noise, so that every cell differs from its neighbours.
mkdir src
"$python" - <<'PY'
import numpy as np

rng = np.random.default_rng(7)

def source(name, west, north, cell, width, height, field, nodata=None):
    lon = west + cell * (np.arange(width) + 0.5)
    lat = north - cell * (np.arange(height) + 0.5)
    lon, lat = np.meshgrid(np.radians(lon), np.radians(lat))
    cells = np.stack([field(lon, lat, b) for b in range(bands[name])]).astype('<f4')
    cells += rng.normal(0, 0.01, cells.shape).astype('<f4')
    if nodata is not None:
        cells[:, np.sin(3 * lon) * np.cos(2 * lat) > 0.6] = nodata
    cells.tofile(f'src/{name}.raw')
    lines = ['ENVI', f'samples = {width}', f'lines = {height}', f'bands = {len(cells)}', 'header offset = 0',
             'data type = 4', 'interleave = bsq', 'byte order = 0',
             f'map info = {{Geographic Lat/Lon, 1, 1, {west}, {north}, {cell}, {cell}, WGS-84}}']
    if nodata is not None:
        lines.append(f'data ignore value = {nodata}')
    open(f'src/{name}.hdr', 'w').write('\n'.join(lines) + '\n')

bands = {'sst': 12, 'depths': 20, 'winds': 132, 'relief': 1}
source('sst', 20, 90, 2, 180, 90, lambda lon, lat, b: 28 * np.cos(lat) - 2 + 3 * np.sin(lat) * np.cos(b / 2)
       + np.sin(lon), nodata=-1e34)
source('depths', 0, 90, 1, 360, 180, lambda lon, lat, b: (26 * np.cos(lat) + np.cos(lon)) * np.exp(-b / 8) + 2,
       nodata=9.96921e36)
source('winds', 0, 91.25, 2.5, 144, 73, lambda lon, lat, b: 12 * np.sin(2 * lat) * np.cos(b / 6)
       + 5 * np.sin(2 * lon + b))
source('relief', -0.5, 90, 1, 360, 180, lambda lon, lat, b: 4000 * np.sin(3 * lon) * np.cos(5 * lat)
       + 2500 * np.cos(lon + 2 * lat) - 1500)
PY
# Relief as CDO makes it, where CDO is installed; else numpy's above.
declare -A input=([sst]=src/sst.raw [depths]=src/depths.raw [winds]=src/winds.raw [relief]=src/relief.raw)
if command -v cdo > /dev/null && cdo -s -f nc topo,r360x180 src/relief.nc 2> /dev/null; then
  input[relief]='NETCDF:"src/relief.nc":topo'
else
  echo "NOTE: cdo is missing: relief made with numpy"
fi

# The check of one case: IN and OUT as gdalinfo -json gives them, each of
# their cells in BSQ as gdal_translate writes them, the asked-for edge and
# the columns map_recentre says it moved. Prints the input's western edge.
cat > check.py <<'PY'
import json
import os
import sys
import numpy as np

in_info, out_info = (json.load(open(f)) for f in sys.argv[1:3])
west = float(sys.argv[5])
said = int(sys.argv[6])
shape = (len(in_info['bands']), in_info['size'][1], in_info['size'][0])
cell = os.path.getsize(sys.argv[3]) // np.prod(shape)
before, after = (np.fromfile(f, dtype=f'V{cell}').reshape(shape) for f in sys.argv[3:5])

def fail(why):
    sys.exit(f'FAIL: {why}')

g, h = in_info['geoTransform'], out_info['geoTransform']
if out_info['size'] != in_info['size'] or g[1:] != h[1:]:
    fail(f"GeoTransform {h} from {g}, size {out_info['size']}")
moved = (h[0] - g[0]) / g[1]
columns = round(moved)
if abs(moved - columns) > 1e-9 or abs(h[0] - west) > g[1] / 2 + 1e-9:
    fail(f'western edge {h[0]} from {g[0]}: not a whole number of columns, or not at {west}')
if (columns - said) % shape[2] != 0:
    fail(f'moved by {columns} columns, not the {said} said')
if not (after == np.roll(before, -columns, axis=2)).all():
    fail(f'cells not rolled by {columns} columns')
for key in ('type', 'noDataValue', 'description', 'metadata'):
    if [b.get(key) for b in in_info['bands']] != [b.get(key) for b in out_info['bands']]:
        fail(f'bands {key} differ')
if in_info.get('coordinateSystem') != out_info.get('coordinateSystem'):
    fail('coordinate system differs')
print(repr(g[0]))
PY

# NAME | SOURCE | FORMAT | TYPE | gdal_translate's other options
cases=0
row=-1
while IFS='|' read -r name source format type options; do
  name=$(trim "$name")
  [ -n "$name" ] && [[ $name != \#* ]] || continue
  row=$((row + 1))
  [ $((row % parts)) = "$part" ] || continue
  source=$(trim "$source")
  format=$(trim "$format")
  type=$(trim "$type")
  m=g.map
  [ "$format" = EHdr ] && m=g.bil
  rm -rf case out inplace back in.* out.*
  mkdir case out back
  # GDAL warns of nodata out of an integer type's range, which it clamps,
  # and of a grid without a coordinate system (CDO's relief) as it copies it.
  # shellcheck disable=SC2086
  gdal_translate -q -of "$format" -ot "$type" $options "${input[$source]}" "case/$m" 2> gdal.txt ||
    fail "$name: GDAL cannot write it: $(cat gdal.txt)"
  cp -a case inplace
  gdalinfo -json "case/$m" > in.json 2> gdal.txt || fail "$name: $(cat gdal.txt)"
  gdal_translate -q -of ENVI -co INTERLEAVE=BSQ "case/$m" in.cells 2> gdal.txt || fail "$name: $(cat gdal.txt)"
  "$recentre" "case/$m" "out/$m" -180 > stdout.txt 2> stderr.txt || fail "$name: exit status $?: $(cat stderr.txt)"
  [ ! -s stderr.txt ] && grep -qx "Shifted out/$m by [0-9]* columns: its western edge is now -18[0-9.]*\." stdout.txt ||
    fail "$name: $(cat stdout.txt stderr.txt)"
  gdalinfo -json "out/$m" > out.json 2> gdal.txt || fail "$name: $(cat gdal.txt)"
  gdal_translate -q -of ENVI -co INTERLEAVE=BSQ "out/$m" out.cells 2> gdal.txt || fail "$name: $(cat gdal.txt)"
  said=$(sed 's/^Shifted .* by \([0-9]*\) columns: .*/\1/' stdout.txt)
  first=$("$python" check.py in.json out.json in.cells out.cells -180 "$said") || fail "$name: $first"
  "$recentre" "inplace/$m" "inplace/$m" -180 > /dev/null || fail "$name: in place: exit status $?"
  diff -r inplace out > /dev/null || fail "$name: in place differs from the new folder"
  "$recentre" "inplace/$m" "inplace/$m" "$first" > /dev/null || fail "$name: back in place: exit status $?"
  diff -r case inplace > /dev/null || fail "$name: back in place: not as it was"
  "$recentre" "out/$m" "back/$m" "$first" > /dev/null || fail "$name: back: exit status $?"
  diff -r case back > /dev/null || fail "$name: back: not as it was"
  cases=$((cases + 1))
done <<'CASES'
# Every ENVI type that GDAL writes, each layout, and EHdr's 8-, 16- and
# 32-bit integers and float32: each shape at least once.
sst as it comes          | sst    | ENVI | Float32  | -co INTERLEAVE=BSQ
sst, EHdr                | sst    | EHdr | Float32  |
sst, complex128 bil      | sst    | ENVI | CFloat64 | -co INTERLEAVE=BIL
depths, float64 bip      | depths | ENVI | Float64  | -co INTERLEAVE=BIP
depths, complex64 bsq    | depths | ENVI | CFloat32 | -co INTERLEAVE=BSQ
depths, EHdr 32-bit      | depths | EHdr | Int32    | -scale -5 35 -5000 35000
winds as they come       | winds  | ENVI | Float32  | -co INTERLEAVE=BIP
winds, 16-bit bil        | winds  | ENVI | Int16    | -co INTERLEAVE=BIL -scale -20 20 -20000 20000
winds, unsigned 32-bit   | winds  | ENVI | UInt32   | -co INTERLEAVE=BSQ -scale -20 20 0 4000000
winds, EHdr unsigned 16  | winds  | EHdr | UInt16   | -scale -20 20 0 60000
relief, 16-bit bsq       | relief | ENVI | Int16    | -co INTERLEAVE=BSQ
relief, EHdr 16-bit      | relief | EHdr | Int16    |
relief, unsigned 16 bip  | relief | ENVI | UInt16   | -co INTERLEAVE=BIP -scale -9000 9000 0 65535
relief, bytes bil        | relief | ENVI | Byte     | -co INTERLEAVE=BIL -scale -9000 9000 0 255
relief, EHdr bytes       | relief | EHdr | Byte     | -scale -9000 9000 0 255
relief, 32-bit bip       | relief | ENVI | Int32    | -co INTERLEAVE=BIP
CASES
[ "$cases" -gt 0 ] || fail "no case run"
echo "$cases climate grids"
