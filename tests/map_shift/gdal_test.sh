#!/usr/bin/env bash
# GDAL is the independent reader: through the ENVI header beside a map it
# reads exactly the map's cells, also as GeoTIFF and 16-bit PNG, before and
# after a shift; an SRTM tile keeps its signed heights and voids. The
# recipes (docs/recipes.md) have their own test; these checks go cell by cell.
# usage: gdal_test.sh MAP_SHIFT EXAMPLES_DIR   (exit 77: skipped)
set -euo pipefail
map_shift=$(realpath "$1")
examples=$(realpath "$2")
W=64
H=32

for tool in gdalinfo gdal_translate gdallocationinfo; do
  if ! command -v $tool >/dev/null; then
    echo "SKIPPED: $tool is missing (Debian package gdal-bin)"
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }

# Cell values one a line, row by row, as od types them (u2 or d2): straight
# from a map's bytes, and as GDAL reads a file (it writes raw cells in the
# machine's byte order, which is od's default).
map_cells() { od -An -v -t"$2" --endian=big "$1" | tr -s ' ' '\n' | sed '/^$/d'; }
gdal_cells() {
  gdal_translate -q -of ENVI "$1" gdal.raw
  od -An -v -t"$2" gdal.raw | tr -s ' ' '\n' | sed '/^$/d'
  rm -f gdal.raw gdal.hdr gdal.raw.aux.xml
}
# The shift by (sx, sy) of W x H cells one a line, by its definition.
shift_cells() {
  awk -v W="$1" -v H="$2" -v sx="$3" -v sy="$4" '
    { v[NR - 1] = $0 }
    END {
      for (y = 0; y < H; y++)
        for (x = 0; x < W; x++)
          print v[((x + sx) % W + W) % W + ((y + sy) % H + H) % H * W]
    }'
}

# The header makes GDAL open the bare map.
cp "$examples/example.map" world.map
cp "$examples/example.hdr" world.hdr
info=$(gdalinfo world.map)
grep -q '^Driver: ENVI/' <<<"$info" || fail "gdalinfo does not use the ENVI header"
grep -q "^Size is $W, $H\$" <<<"$info" || fail "gdalinfo gives the wrong size"
grep -q 'Type=UInt16' <<<"$info" || fail "gdalinfo gives the wrong cell type"
map_cells world.map u2 > expected.txt
[ "$(wc -l < expected.txt)" = $((W * H)) ] || fail "od does not give W x H cells"
gdal_cells world.map u2 | cmp -s - expected.txt || fail "GDAL reads other cells than the map holds"

# GeoTIFF and 16-bit greyscale PNG hold the same cells.
gdal_translate -q world.map world.tif
gdal_translate -q -of PNG world.map world.png
grep -q 'Type=UInt16, ColorInterp=Gray' <<<"$(gdalinfo world.png)" || fail "PNG is not 16-bit grey"
for image in world.tif world.png; do
  gdal_cells $image u2 | cmp -s - expected.txt || fail "$image holds other cells than the map"
done

# After a shift, with the same header beside it, GDAL sees the shifted cells.
for shift in "16 -26" "-63 31"; do
  # shellcheck disable=SC2086 # the pair, split into $1 and $2
  set -- $shift
  "$map_shift" world.map $W $H "$1" "$2" shifted.map >/dev/null
  cp world.hdr shifted.hdr
  gdal_translate -q shifted.map shifted.tif
  shift_cells $W $H "$1" "$2" < expected.txt > shifted.txt
  gdal_cells shifted.tif u2 | cmp -s - shifted.txt || fail "GDAL sees a wrong shift by ($1, $2)"
done

# An SRTM tile: signed big-endian heights, with voids of -32768, 1201 x 1201.
# GDAL reads it by its name and size, as signed, before and after.
N=1201
mkdir tile shifted-tile
perl -e '
  for $y (0 .. 1200) {
    for $x (0 .. 1200) {
      $h = ($x - 600) * 3 + ($y - 600) * 2;
      $h = -32768 if $x >= 200 && $x < 220 && $y >= 100 && $y < 110;
      $h = -415 if $x == 1200 && $y == 1200;
      print pack("s>", $h);
    }
  }' > tile/N31E035.hgt
info=$(gdalinfo tile/N31E035.hgt)
grep -q '^Driver: SRTMHGT/' <<<"$info" || fail "GDAL does not take the tile as SRTM"
grep -q 'Type=Int16' <<<"$info" || fail "GDAL does not read the tile as signed"
grep -q 'NoData Value=-32768' <<<"$info" || fail "GDAL sees no void value"
"$map_shift" tile/N31E035.hgt $N $N 600 -1 shifted-tile/N31E035.hgt >/dev/null
gdal_cells tile/N31E035.hgt d2 > tile.txt
shift_cells $N $N 600 -1 < tile.txt > shifted-tile.txt
gdal_cells shifted-tile/N31E035.hgt d2 | cmp -s - shifted-tile.txt || fail "the tile's heights did not shift as they are"
map_cells shifted-tile/N31E035.hgt d2 | cmp -s - shifted-tile.txt || fail "GDAL and od disagree on the shifted tile"
# Cell (200, 100), a void, lands at (801, 101); (1200, 1200) at (600, 0).
[ "$(gdallocationinfo -valonly shifted-tile/N31E035.hgt 801 101)" = -32768 ] || fail "a void moved wrongly"
[ "$(gdallocationinfo -valonly shifted-tile/N31E035.hgt 600 0)" = -415 ] || fail "a negative height moved wrongly"
echo "1 passed, 0 failed"
