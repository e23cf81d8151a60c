#!/usr/bin/env bash
# map_recentre on netCDF files: one table of cases, run on CDF-1, CDF-2 and
# CDF-5 files and on netCDF-4 files, of the classic model and not, each to a
# new file and in place. A case either re-centres (every variable checked by
# recentre_netcdf_cases.py against numpy's roll of the input, its
# attributes, ncdump -h or -hs, CDO and GDAL, then back to the first edge)
# or is refused with its one line from the man page, having written nothing:
# no output, the input byte for byte as it was, no other file beside it.
# The variants run side by side, each in a folder of its own.
# usage: recentre_netcdf_test.sh MAP_RECENTRE   (exit 77: skipped)
set -euo pipefail
recentre=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
cases=$here/recentre_netcdf_cases.py
python=/usr/bin/python3

"$python" -c 'import netCDF4, numpy' 2> /dev/null ||
  { echo "SKIPPED: /usr/bin/python3 lacks netCDF4 or numpy (Debian packages python3-netcdf4, python3-numpy)"; exit 77; }
command -v ncdump > /dev/null || { echo "SKIPPED: ncdump is missing (Debian package netcdf-bin)"; exit 77; }
for tool in cdo:cdo gdalinfo:gdal-bin ncks:nco; do
  command -v "${tool%%:*}" > /dev/null || echo "NOTE: ${tool%%:*} is missing (Debian package ${tool#*:}): its checks are left out"
done
# The files the netCDF library does not write: plain HDF5, a filter it lacks,
# a damaged chunk found where HDF5 says it lies, chunks stored with filters
# skipped.
h5py_fixtures=" plain_hdf5 missing_filter damaged_chunk damaged_deflate masked "
h5py=yes
"$python" -c 'import h5py' 2> /dev/null ||
  { echo "NOTE: /usr/bin/python3 lacks h5py (Debian package python3-h5py):$h5py_fixtures are left out"; h5py=; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export SOURCE_DATE_EPOCH=1800000000
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# FIXTURE | VARIANTS | OUTPUT | WEST... | WHAT IT SAYS
# VARIANTS: all, classic (cdf1, cdf2, cdf5), netcdf4 (nc4, and nc4c, the
# classic model), or those named, joined by commas. OUTPUT: both (out.nc and
# in place) or the one new name. WEST "-": none given. WHAT IT SAYS: ok, or
# the exact line on standard error.
table=$(cat << 'CASES'
# Each fixture's WESTs: -180, 0, 20, 179.9, and one on a cell boundary and
# one on a centre where those are not among them.
# A plain float grid from 0, a double axis: CDO's sellonlatbox and GDAL agree.
plain            | all  | both    | - -180 0 20 179.9 30 25 | ok
# Every type with longitude in every place (time,lat,lon; time,lon,lat;
# lon,lat; lat,lon; lon), NaN payloads, -0.0, fill and missing values,
# extents at centres, no history yet, bytes after the cells; a float32
# axis of 15 degrees. CDF-5 and netCDF-4 add their unsigned and 64-bit
# types, netCDF-4 its strings (rolled as the numbers are).
shapes           | all  | both    | -180 0 20 179.9 37.5   | ok
# A double axis centred on 0 with bounds and every range attribute.
ranges           | all  | both    | 0 -180 20 179.9 -175   | ok
# Westward (decreasing), found by its standard name, with bounds.
decreasing       | all  | both    | -180 0 20 179.9 25     | ok
# Found as the X axis beside latitude; float32 centres on whole tens.
axis_x           | all  | both    | -180 0 20 179.9 5      | ok
# A short axis and its bounds packed: wrapped by 1440 packed units.
packed           | all  | both    | -180 0 20 179.9 25     | ok
# A float32 axis from -180 whose values do not come back exactly.
float_lossy      | all  | both    | 0 20 179.9 -180        | ok
# An int axis of 1 degree centred on whole degrees: -180, 0, 20 are centres.
whole_degrees    | all  | both    | -180 0 20 179.9 10.5   | ok
# Records: none, one, three. A byte record variable alone (its records not
# padded), one on longitude beside time, two on longitude beside time and
# a byte that is padded: the engine's two paths for records; in netCDF-4,
# an unlimited dimension of each length.
# A lone record variable's stored size keeps its writer's padding (136
# for 135 bytes), or the file would not come back byte for byte.
records_alone_0  | all  | both    | -180 20 | ok
records_alone_1  | all  | both    | -180 20 | ok
records_alone_3  | all  | both    | -180 20 | ok
records_time_0   | all  | both    | -180 20 | ok
records_time_1   | all  | both    | -180 20 | ok
records_time_3   | all  | both    | -180 20 | ok
records_two_0    | all  | both    | -180 20 | ok
records_two_1    | all  | both    | -180 20 | ok
records_two_3    | all  | both    | -180 20 | ok
# Two longitude axes, lon_u on lon's edges: both move by lon's degrees.
# WEST 25, a centre of lon, moves it 20 degrees, and lon_u its 2 cells.
staggered        | all  | both    | -180 0 20 25 | ok
# Broken files: cut short, in the cells and in the header; a header whose
# offsets, lengths or record count lie; a type that is none; a record count
# left open by a writer that streamed.
truncated        | classic | both | - | Error! Cannot re-centre truncated.nc: the file ends before the cells its header describes.
truncated_header | classic | both | - | Error! Cannot re-centre truncated_header.nc: the file ends before the cells its header describes.
lying_begin      | classic | both | - | Error! Cannot re-centre lying_begin.nc: its header places cells over the header or over each other.
lying_dim        | classic | both | - | Error! Cannot re-centre lying_dim.nc: its header places cells over the header or over each other.
lying_records    | classic | both | - | Error! Cannot re-centre lying_records.nc: the file ends before the cells its header describes.
damaged          | classic | both | - | Error! Cannot re-centre damaged.nc: its netCDF header is damaged.
streaming        | classic | both | - | Error! Cannot re-centre streaming.nc: its header leaves the number of records open, as a writer that was cut off does.
# netCDF-4 broken: cut short by 7 bytes; a checksummed chunk damaged, read
# by the library; a deflated one, inflated by the tool itself (at a shift of
# whole chunks it moves undecoded, as the man page says, and is not looked
# at).
truncated        | netcdf4 | both | - | Error! Cannot re-centre truncated.nc: the netCDF library says: NetCDF: HDF error.
damaged_chunk    | netcdf4 | both | - | Error! Cannot re-centre damaged_chunk.nc: the netCDF library says: NetCDF: HDF error.
damaged_deflate  | nc4     | both | - | Error! Cannot re-centre damaged_deflate.nc: the netCDF library says: NetCDF: HDF error.
# Axes that are not re-centred: the seam's command is then run, and its
# result re-centred.
seam             | all  | both    | - | Error! Cannot re-centre seam.nc: its longitude lon repeats its first column as its last. Drop that column first, for example with ncks -d lon,0,35 seam.nc seam-noseam.nc.
regional         | all  | both    | 20 | Error! Cannot re-centre regional.nc: its longitude lon spans 180 degrees, not the 360 degrees of the globe.
irregular        | all  | both    | - | Error! Cannot re-centre irregular.nc: its longitude lon is not regular: its step from column 2 to 3 is 15 degrees where the mean is 10.
curvilinear      | all  | both    | - | Error! Cannot re-centre curvilinear.nc: its longitudes, lon, have two or more dimensions (a curvilinear grid). Regrid it to latitude and longitude first, for example with cdo remapbil,r1440x720.
rotated          | all  | both    | - | Error! Cannot re-centre rotated.nc: tas lies on a rotated pole's grid, whose columns are not longitudes.
projected        | all  | both    | - | Error! Cannot re-centre projected.nc: tas lies on a projected grid (lambert_conformal_conic), not on latitude and longitude.
no_longitude     | all  | both    | - | Error! Cannot re-centre no_longitude.nc: it has no longitude axis (a variable named as its one dimension, in degrees_east).
# New values the axis's type cannot hold: an unsigned axis going negative,
# a float32 0.3 of packing that 360 degrees are not whole units of.
unsigned         | cdf5,nc4 | both | -180 | Error! Cannot re-centre unsigned.nc: the type of lon cannot hold its new values.
packed_inexact   | all  | both    | -180 | Error! Cannot re-centre packed_inexact.nc: the type of lon cannot hold its new values.
# Outputs named as another format.
plain            | all  | out.map | - | Error! out.map is named as a raw grid file, and a netCDF file is written as netCDF: give it a netCDF name, as out.nc.
plain            | all  | out.TIF | 20 | Error! out.TIF is named as a GeoTIFF file, and a netCDF file is written as netCDF: give it a netCDF name, as out.nc.
# A sparse CDF-1 file whose cells start just short of 2 GiB.
big_classic      | cdf1 | both    | - | Error! Cannot re-centre big_classic.nc: its cells would start past the 2 GiB that its format (CDF-1) can reach. Convert it first, for example with nccopy -k 64-bit-offset big_classic.nc big_classic-64bit.nc.
# netCDF-4's own: variables stored every way (chunks splitting the
# longitude and not, deflate 1 and 6 with shuffle and without, fletcher32,
# szip, either byte order, contiguous, fill and no fill, quantized), all
# kept as ncdump -hs and h5py show them; WEST 120 moves by whole chunks of
# 12 columns, deflated chunks as they are stored. Variables of 20 MiB, more
# than is held at once. Chunks stored with filters skipped, as each chunk's
# filter mask says: decoded (WEST -180) and moved whole (WEST 120).
storage          | netcdf4 | both | -180 0 120 25 | ok
large            | nc4     | both | -180          | ok
masked           | nc4     | both | -180 120      | ok
# Groups that see the root's longitude, every variable of theirs on it
# rolled, a history of the string type; two unlimited dimensions.
groups           | nc4     | both | -180 20 | ok
two_unlimited    | nc4     | both | -180 20 | ok
# A user block before the file (the HDF5 signature at 512, at 2048):
# re-centred, the block kept.
userblock        | nc4     | both | -180 | ok
userblock_2048   | nc4     | both | 20   | ok
# Variables of the file's own types, a compound (and an attribute of it)
# and a vlen: their types made again, their values rolled.
compound         | nc4     | both | -180 20 | ok
vlen             | nc4     | both | -180 20 | ok
# Refused: a plain HDF5 file, made by h5py; a variable stored through a
# filter that is not installed.
plain_hdf5       | nc4     | both | - | Error! Cannot re-centre plain_hdf5.nc: it is an HDF5 file without netCDF's dimensions, whose longitudes cannot be told.
missing_filter   | nc4     | both | - | Error! Cannot re-centre missing_filter.nc: the netCDF library says: NetCDF: Filter error: undefined filter encountered.
CASES
)

# Whether file $2 is $1 byte for byte; a sparse file of GiBs by its size,
# its blocks (a write into a hole takes some) and the bytes round its holes.
unchanged() {
  if [ "$(stat -c %s "$1")" -lt $((64 << 20)) ]; then
    cmp -s "$1" "$2"
    return
  fi
  [ "$(stat -c '%s %b' "$1")" = "$(stat -c '%s %b' "$2")" ] &&
    cmp -s <(head -c 1M "$1") <(head -c 1M "$2") && cmp -s <(tail -c 1M "$1") <(tail -c 1M "$2")
}

# The files in the run's folder, on one line.
left() {
  find run -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ' | sed 's/ $//'
}

trim() {
  local text=$1
  text=${text#"${text%%[![:space:]]*}"}
  printf '%s' "${text%"${text##*[![:space:]]}"}"
}

# Whether VARIANTS $1 takes variant $2.
takes() {
  case $1 in
    all) return 0 ;;
    classic) [[ $2 == cdf* ]] ;;
    netcdf4) [[ $2 == nc4* ]] ;;
    *) [[ ,$1, == *,"$2",* ]] ;;
  esac
}

# The table's rows of variant $1: FIXTURE|OUTPUT|WESTS|WHAT IT SAYS.
rows_of() {
  local fixture variants output wests says
  while IFS='|' read -r fixture variants output wests says; do
    fixture=$(trim "$fixture")
    [ -n "$fixture" ] && [[ $fixture != \#* ]] || continue
    takes "$(trim "$variants")" "$1" || continue
    [ -n "$h5py" ] || [[ $h5py_fixtures != *" $fixture "* ]] || continue
    printf '%s|%s|%s|%s\n' "$fixture" "$(trim "$output")" "$wests" "$(trim "$says")"
  done <<< "$table"
}

# Runs the tool on fixture $1 of variant $2 as mode $3 (new or in-place)
# with output name $4 and WEST $5 ("-": none), then checks the refusal $6
# at once or lists the run for the checker.
run_case() {
  local fixture=$1 variant=$2 mode=$3 out=$4 west=$5 says=$6
  local row="$fixture $variant $mode $out WEST $west"
  rm -rf run && mkdir run
  cp --sparse=always "fixtures/$variant/$fixture.nc" "run/$fixture.nc"
  [ "$mode" = in-place ] && out=$fixture.nc
  local args=("$fixture.nc" "$out")
  [ "$west" = - ] || args+=("$west")
  local status=0
  (cd run && "$recentre" "${args[@]}" > ../said.txt 2> ../error.txt) || status=$?
  if [ "$says" != ok ]; then
    [ "$status" = 1 ] && [ ! -s said.txt ] && [ "$(cat error.txt)" = "$says" ] ||
      fail "$row: exit $status, said \"$(cat said.txt error.txt)\", not \"$says\""
    unchanged "fixtures/$variant/$fixture.nc" "run/$fixture.nc" || fail "$row: the input changed"
    [ "$(left)" = "$fixture.nc" ] || fail "$row: left $(left)"
    return 0
  fi
  if [ "$status" != 0 ] || [ -s error.txt ] || [ "$(wc -l < said.txt)" != 1 ]; then
    fail "$row: exit $status, said \"$(cat said.txt error.txt)\""
    return 0
  fi
  [ "$mode" = in-place ] || unchanged "fixtures/$variant/$fixture.nc" "run/$fixture.nc" || fail "$row: the input changed"
  local kept
  kept=keep/$variant-$mode-$fixture-$(wc -l < manifest).nc
  mv "run/$out" "$kept"
  [ "$(left)" = "$([ "$mode" = in-place ] || echo "$fixture.nc")" ] || fail "$row: left $(left)"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$variant" "$mode" "$fixture" "$west" \
    "$PWD/fixtures/$variant/$fixture.nc" \
    "$PWD/$kept" "$recentre ${args[*]}" "$out" "$(cat said.txt)" "$PWD/fixtures/$variant/$fixture.json" >> manifest
}

# Every case of variant $1, run in a folder of its own: the files it made
# listed in its manifest, the count of its failures in its file "failed".
run_variant() {
  local variant=$1 fixture output wests says west
  mkdir "$variant" && cd "$variant" && mkdir keep && : > manifest
  mkdir -p "fixtures/$variant"
  # shellcheck disable=SC2046 # one word a fixture
  "$python" "$cases" make "$variant" "fixtures/$variant" $(rows_of "$variant" | cut -d'|' -f1 | sort -u)
  # A build without the netCDF library refuses netCDF-4, as CI checks.
  if [[ $variant == nc4* ]]; then
    mkdir probe && cp "fixtures/$variant/plain.nc" probe
    local said
    said=$(cd probe && "$recentre" plain.nc out.nc 2>&1 > /dev/null || true)
    if [[ $said == *'built without the netCDF library'* ]]; then
      echo "NOTE: $recentre was built without the netCDF library: netCDF-4 ($variant) is left out"
      echo 0 > failed
      return
    fi
    rm -rf probe
  fi
  while IFS='|' read -r fixture output wests says; do
    for west in $wests; do
      if [ "$output" = both ]; then
        run_case "$fixture" "$variant" new out.nc "$west" "$says"
        run_case "$fixture" "$variant" in-place - "$west" "$says"
      else
        run_case "$fixture" "$variant" new "$output" "$west" "$says"
      fi
    done
    # The command a seam's refusal gives, run, and its result re-centred.
    if [ "$fixture" = seam ] && command -v ncks > /dev/null; then
      command=${says##*for example with }
      (cd "fixtures/$variant" && eval "${command%.}") || fail "seam $variant: ${command%.} failed"
      mv "fixtures/$variant/seam-noseam.nc" "fixtures/$variant/seam.nc"
      run_case seam "$variant" new out.nc -180 ok
      run_case seam "$variant" in-place - -180 ok
    fi
  done < <(rows_of "$variant")
  echo "$failures" > failed
}

variants=(cdf1 cdf2 cdf5 nc4 nc4c)
pids=()
for variant in "${variants[@]}"; do
  (run_variant "$variant") > "$variant.log" 2>&1 &
  pids+=($!)
done
for i in "${!variants[@]}"; do
  wait "${pids[$i]}" || fail "${variants[$i]}: its run stopped"
  cat "${variants[$i]}.log"
  failures=$((failures + $(cat "${variants[$i]}/failed" 2> /dev/null || echo 1)))
done

# Every re-centred file, checked and moved back.
cat "${variants[@]/%//manifest}" > manifest
"$python" "$cases" check "$recentre" manifest || failures=$((failures + 1))
[ "$(wc -l < manifest)" -gt 0 ] || fail "no file re-centred"
[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "all cases passed"
