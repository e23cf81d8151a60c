#!/usr/bin/env bash
# map_recentre on grids whose columns span a little more or less than 360
# degrees, against CDO's sellonlatbox on the same grid through GDAL's
# netCDF: for each WEST, the columns come out in CDO's order, first to last.
# Each cell holds its column's number, so a row of the output is the order.
# usage: recentre_cdo_test.sh MAP_RECENTRE   (exit 77: skipped)
set -euo pipefail
recentre=$(realpath "$1")

for tool in gdal_translate cdo python3; do
  command -v $tool > /dev/null || { echo "SKIPPED: $tool is missing"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() {
  echo "FAIL: $*"
  exit 1
}

cases=0
# COLUMNS CELL ULXMAP | WEST...
while IFS='|' read -r grid wests; do
  read -r width cell ulxmap <<< "$grid"
  [ -n "$width" ] && [[ $width != \#* ]] || continue
  rm -f g.* o.*
  # Two rows, little-endian 16-bit cells: the column's number.
  python3 -c "import array, sys; a = array.array('h', list(range($width)) * 2)
if sys.byteorder == 'big': a.byteswap()
a.tofile(open('g.bil', 'wb'))"
  printf 'NROWS 2\nNCOLS %s\nNBITS 16\nPIXELTYPE SIGNEDINT\nBYTEORDER I\nULXMAP %s\nULYMAP 45\nXDIM %s\nYDIM 90\n' \
    "$width" "$ulxmap" "$cell" > g.hdr
  gdal_translate -q -of netCDF -a_srs EPSG:4326 g.bil g.nc 2> gdal.txt || fail "$grid: $(cat gdal.txt)"
  for west in $wests; do
    row="$width x $cell from $ulxmap, WEST $west"
    east=$(python3 -c "print($west + 360)")
    # CDO refuses some boxes that start east of the grid's first centre;
    # the same box a turn west selects the same columns.
    cdo -s sellonlatbox,"$west,$east",-90,90 g.nc s.nc 2> /dev/null ||
      cdo -s sellonlatbox,"$(python3 -c "print($west - 360)"),$west",-90,90 g.nc s.nc 2> cdo.txt ||
      fail "$row: cdo: $(cat cdo.txt)"
    cdo -s outputtab,value s.nc | awk -v n="$width" 'NR > 1 && NR <= n + 1 { print $1 }' > cdo.order
    "$recentre" g.bil o.bil "$west" > said.txt 2>&1 || fail "$row: $(cat said.txt)"
    od -An -v -t d2 -N $((2 * width)) o.bil | tr -s ' ' '\n' | sed '/^$/d' > our.order
    cmp -s cdo.order our.order ||
      fail "$row: first columns $(head -n 3 our.order | tr '\n' ' '), CDO's $(head -n 3 cdo.order | tr '\n' ' ')"
    rm -f o.* s.nc
    cases=$((cases + 1))
  done
done << 'CASES'
# etopo5 as GDAL reads it: 4320 steps of 0.0833341, 360.003 degrees.
4320 0.0833341 0   | -180 -179.99 -90.01 20.03 179.99 200.01 -540.01
# A gap where the columns meet, and an overlap.
12   29.9      0   | -180 -181 -150 14 170
12   30.1      100 | -180 -170 0 200 -360
CASES
[ "$cases" -gt 0 ] || fail "no case run"
echo "$cases edges as CDO's"
