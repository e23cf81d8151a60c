#!/usr/bin/env bash
# map_recentre against the header forms that GDAL's ENVI and EHdr drivers
# read, a row or two for each way they are read: each is either re-centred
# where GDAL finds the new western edge, with every cell at the same place,
# or refused with one "Error! " line and nothing written. Refusals run
# without GDAL too; re-centred rows and the signatures of other formats need
# it (Debian package gdal-bin).
# usage: recentre_header_forms_test.sh MAP_RECENTRE [PART/PARTS]
# With PART/PARTS, only every PARTS-th row of the table, from row PART, and
# the checks after it in part 0 alone: ctest runs the parts side by side.
set -euo pipefail
# GDAL's reading of a grid: west_edge, places, values.
# shellcheck source=gdal_places.sh
source "$(dirname "${BASH_SOURCE[0]}")/gdal_places.sh"
# The test globe: cells, envi_header, esri_header.
# shellcheck source=recentre_globe.sh
source "$(dirname "${BASH_SOURCE[0]}")/recentre_globe.sh"
recentre=$(realpath "$1")
part=${2:-0/1}
parts=${part#*/}
part=${part%/*}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }
trim() { sed 's/^[[:space:]]*//; s/[[:space:]]*$//' <<<"$1"; }

gdal=yes
for tool in gdalinfo gdal_translate gdallocationinfo; do
  command -v $tool >/dev/null || gdal=
done

# grid FORMAT TYPE BANDS [OPTION...]: $m and its header $h as GDAL writes
# them (ENVI or EHdr), of TYPE, from a globe of 3 bands of distinct values
# with nodata 7.
grid() {
  local format=$1 type=$2 bands=$3 band picks=()
  shift 3
  for band in $(seq "$bands"); do picks+=(-b "$band"); done
  perl -e 'print pack("f>*", map { $_ + 1.25 } 0 .. 95)' > src.raw
  printf '%s\n' ENVI 'samples = 8' 'lines = 4' 'bands = 3' 'header offset = 0' 'data type = 4' 'interleave = bsq' \
    'byte order = 1' 'data ignore value = 7' 'map info = {Geographic Lat/Lon, 1, 1, 0, 90, 45, 45, WGS-84}' > src.hdr
  rm -f "$m" "$h"
  gdal_translate -q -of "$format" -ot "$type" "${picks[@]}" "$@" src.raw "$m" || fail "GDAL cannot write $m"
  rm -f src.raw src.hdr
}

# Every ENVI row of a BIL grid of BANDS bands and CELL bytes a cell, with
# frame bytes BEFORE and AFTER it: frame BANDS CELL BEFORE AFTER.
frame() {
  perl -e 'my ($n, $a, $b) = ($ARGV[0] * $ARGV[1] * 8, @ARGV[2, 3]); local $/; my $d = <STDIN>;
    print "<" x $a, substr($d, $_ * $n, $n), ">" x $b for 0 .. 3' "$@" < "$m" > framed
  mv framed "$m"
}

# The header GDAL reads in a folder of one grid (ESRI's own, where two).
header_in() { find "$1" -maxdepth 1 -iname 'g.hdr' -o -maxdepth 1 -iname 'g.map.hdr' | sort | tail -n 1; }

# NAME | FORM (envi: g.map, esri: g.bil) | CHANGE, run in the case's folder
# with the header at $h | WEST | the western edge GDAL reads after it, or
# x: and what the refusal says. A row whose CHANGE mentions out/ or an
# in-place run ("in place" in NAME) writes to the input itself. CHANGE may
# rename the map ($m) and name the output out/$o: GDAL then reads the
# output under its name as the input under its own, and the runs in place
# and back, which keep the names, are left out.
rows=0
row=-1
while IFS='|' read -r name form change west expected; do
  name=$(trim "$name")
  [ -n "$name" ] && [[ $name != \#* ]] || continue
  row=$((row + 1))
  [ $((row % parts)) = "$part" ] || continue
  # A grid that GDAL itself writes needs GDAL.
  [ -n "$gdal" ] || [[ $(trim "$change") != grid\ * ]] || continue
  rm -rf case && mkdir -p case/out && cd case
  m=g.map
  [ "$(trim "$form")" = esri ] && m=g.bil
  h=g.hdr
  cells > "$m"
  if [ "$m" = g.map ]; then envi_header > "$h"; else esri_header > "$h"; fi
  o=
  eval "$change"
  out=out/${o:-$m}
  [[ $name == *"in place"* ]] && out=$m
  west=$(trim "$west")
  expected=$(trim "$expected")
  if [[ $expected == x:* ]]; then
    before=$(find . -type f -exec md5sum {} + | sort)
    if "$recentre" "$m" "$out" "$west" > stdout.txt 2> stderr.txt; then fail "$name: not refused"; fi
    [ "$(wc -l < stderr.txt)" = 1 ] && grep -q "^Error! .*${expected#x:}" stderr.txt ||
      fail "$name: wrong message: $(cat stderr.txt)"
    [ ! -s stdout.txt ] || fail "$name: output on a refusal"
    rm stdout.txt stderr.txt
    [ "$(find . -type f -exec md5sum {} + | sort)" = "$before" ] || fail "$name: a refusal wrote something"
  elif [ -n "$gdal" ]; then
    gdalinfo "$m" > ../in.info
    first_edge=$(edge_of < ../in.info)
    places_of "$expected" < ../in.info > ../want.places
    places_of "$first_edge" < ../in.info > ../have.places
    values "$m" ../have.places > ../before.txt
    bands_of < ../in.info > ../before.bands
    cp -r . ../original
    "$recentre" "$m" "$out" "$west" > ../stdout.txt 2> ../stderr.txt || fail "$name: exit status $?: $(cat ../stderr.txt)"
    gdalinfo "$out" > ../out.info
    edge=$(edge_of < ../out.info)
    awk -v a="$edge" -v b="$expected" 'BEGIN { exit !(a - b < 1e-9 && b - a < 1e-9) }' ||
      fail "$name: western edge $edge, not $expected"
    grep -qx "Shifted $out by [0-9]* columns: its western edge is now $expected\." ../stdout.txt ||
      fail "$name: $(cat ../stdout.txt)"
    values "$out" ../want.places > ../after.txt
    ! grep -qx '' ../before.txt ../after.txt || fail "$name: places off the grid"
    cmp -s ../before.txt ../after.txt || fail "$name: cells moved on the globe"
    bands_of < ../out.info | cmp -s ../before.bands - || fail "$name: bands read otherwise: $(bands_of < ../out.info)"
    # Under another name, GDAL's reading of the two is the check.
    if [ -n "$o" ]; then
      rm -rf ../original
      cd ..
      rows=$((rows + 1))
      continue
    fi
    # In place, the same map and header; back to the first edge, the header
    # as it was, byte for byte.
    (cd ../original && "$recentre" "$m" "$m" "$west" > /dev/null) || fail "$name: in place: exit status $?"
    cmp -s ../original/"$m" "$out" && cmp -s "$(header_in ../original)" "$(header_in out)" ||
      fail "$name: in place differs from a new map"
    # Every other file too (the header, found in any case, is above).
    for f in out/*; do
      [[ ${f,,} == *.hdr ]] || cmp -s "$f" "../original/${f#out/}" || fail "$name: in place, ${f#out/} differs"
    done
    mkdir back
    back_edge=$first_edge
    [ "$out" = "$m" ] && back_edge=$edge
    "$recentre" "$out" "back/$m" "$back_edge" > /dev/null || fail "$name: back: exit status $?"
    cmp -s "$m" "back/$m" && cmp -s "$(header_in .)" "$(header_in back)" || fail "$name: back: not as it was"
    for f in back/*; do
      [[ ${f,,} == *.hdr ]] || cmp -s "$f" "${f#back/}" || fail "$name: back: ${f#back/} not as it was"
    done
    rm -rf ../original
  fi
  cd ..
  rows=$((rows + 1))
done <<'TABLE'
# The forms GDAL reads, and what it reads them as.
envi as written              | envi |                                                               | -180 | -180
envi in seconds of arc       | envi | sed -i 's/0, 90, 45, 45, WGS-84/0, 324000, 162000, 162000, WGS-84, units=Seconds/' $h | -180 | -180
envi its own decimals        | envi | perl -e 'print pack("n*", 0 .. 7199)' > $m; sed -i 's/samples = 8/samples = 3600/; s/lines = 4/lines = 2/; s/0, 90, 45, 45/0.1, 0.1, 0.1, 0.1/' $h | -180 | -180
envi GDAL skips tab line     | envi | printf '\tmap info = {Geographic Lat/Lon, 1, 1, 90, 90, 45, 45, WGS-84}\n' >> $h | 0 | 0
envi duplicate, last wins    | envi | echo 'map info = {Geographic Lat/Lon, 1, 1, 10, 90, 45, 45, WGS-84}' >> $h | -180 | -170
esri as written              | esri |                                                               | -180 | -180
esri ULXMAP with YLLCORNER   | esri | sed -i 's/^ULYMAP .*/YLLCORNER -90/' $h                       | -150 | -157.5
esri corner and cellsize     | esri | sed -i 's/^ULXMAP .*/XLLCORNER 0/; s/^ULYMAP .*/YLLCORNER -90/; s/^XDIM .*/CELLSIZE 45/; /^YDIM/d' $h | -180 | -180
esri bits from the map size  | esri | sed -i '/^NBITS/d' $h                                         | -180 | -180
esri count with a fraction   | esri | sed -i 's/^NCOLS .*/NCOLS 8.0/' $h                            | -180 | -180
esri note after the number   | esri | sed -i 's/^ULXMAP .*/ULXMAP 22.5 # centre/' $h                | -180 | -180
esri decimal comma           | esri | sed -i 's/^ULXMAP .*/ULXMAP 22,5/' $h                         | -180 | -180
esri stem in another case    | esri | mv $h G.Hdr                                                   | -180 | -180
esri prj in seconds of arc   | esri | sed -i 's/^ULXMAP .*/ULXMAP 81000/; s/^ULYMAP .*/ULYMAP 243000/; s/^XDIM .*/XDIM 162000/; s/^YDIM .*/YDIM 162000/' $h; printf 'Projection GEOGRAPHIC\nDatum WGS84\nUnits DS\n' > g.prj | -180 | -180
# What GDAL takes from a map's name (an ENVI layout, EHdr floats in a .flt),
# said in the new header where the output's name says otherwise; and names
# that no grid with a header can have.
envi bip by its name, to .map | envi | grid ENVI Float32 3 -co INTERLEAVE=BIP; sed -i '/^interleave/d' $h; mv $m g.bip; m=g.bip; o=g.map | -180 | -180
envi BIL by its name, to .bip | envi | grid ENVI Int16 3 -co INTERLEAVE=BIL; sed -i '/^interleave/d' $h; mv $m g.BIL; m=g.BIL; o=g.bip | -180 | -180
envi bsq by its name, to .bil | envi | grid ENVI UInt16 3; sed -i '/^interleave/d' $h; o=g.bil | -180 | -180
esri floats by .flt, to .bil | esri | grid EHdr Float32 1; sed -i '/^PIXELTYPE/d' $h; mv $m g.FLT; m=g.FLT; o=g.bil | -180 | -180
esri 32 bits unsigned, to .flt | esri | grid EHdr UInt32 1; sed -i '/^PIXELTYPE/d' $h; o=g.flt | -180 | -180
esri signed bytes, no NBITS  | esri | sed -i '/^NBITS/d' $h; echo 'PIXELTYPE SIGNEDINT' >> $h | -180 | -180
esri .flt, a key on line 50, to .bil | esri | cells >> $m; mv $m g.flt; m=g.flt; o=g.bil; sed -i 's/^NBITS .*/NBITS 32/; /^ULXMAP/d' $h; for i in $(seq 40); do echo "COMMENT $i" >> $h; done; echo 'ULXMAP 22.5' >> $h | -180 | x:GDAL would read out/g.bil otherwise than g.flt, by the extension of its name
output named as a header     | envi | o=y.hdr                                                       | -180 | x:out/y.hdr is named as a header: give the grid's own name
output named as a header, ESRI | esri | o=y.HDR                                                     | -180 | x:out/y.HDR is named as a header
output the .prj's name       | esri | printf 'Projection GEOGRAPHIC\nDatum WGS84\nUnits DD\n' > g.prj; o=g.prj | -180 | x:out/g.prj and out/g.prj, a file written with it, have one name in any case
output the .prj's, in capitals | esri | printf 'Projection GEOGRAPHIC\nDatum WGS84\nUnits DD\n' > g.prj; o=g.PRJ | -180 | x:out/g.PRJ and out/g.prj, a file written with it
output named as GeoTIFF      | envi | o=y.tif                                                       | -180 | x:out/y.tif is named as a GeoTIFF file, and map_recentre writes only a raw grid with a header: give such a name, as out/y.map,
output named as netCDF       | esri | o=y.NC4                                                       | -180 | x:out/y.NC4 is named as a netCDF file
output named as GRIB         | envi | o=y.grib2                                                     | -180 | x:out/y.grib2 is named as a GRIB file
output named as Zarr         | envi | o=y.Zarr                                                      | -180 | x:out/y.Zarr is named as a Zarr file
output in no folder          | envi | o=none/g.map                                                  | -180 | x:Failed to open out/none/g.map for writing: No such file or directory\.$
header as the input          | esri | m=g.hdr; o=g.bil                                              | -180 | x:g.hdr is the header of g.bil: give g.bil\.$
header in capitals as input  | envi | mv $h G.HDR; m=G.HDR; o=g.map                                 | -180 | x:G.HDR is the header of g.map: give g.map\.$
names with a newline         | envi | m=$'a\nb.map'; mv g.map "$m"; mv $h $'a\nb.hdr'; echo '<PAMDataset/>' > out/"$m".aux.xml | -180 | x:out/a\\nb.map.aux.xml is beside out/a\\nb.map, and GIS readers
# The number in the header's own notation, back byte for byte; and a new
# header that would be longer than is read back.
envi exponent in capitals    | envi | sed -i 's/1, 1, 0, 90/1, 1, 1.25E-01, 90/' $h              | -180 | -179.875
envi sign on a positive      | envi | sed -i 's/1, 1, 0, 90/1, 1, +0.125, 90/' $h                | 180  | 180.125
envi zero padded             | envi | sed -i 's/1, 1, 0, 90/1, 1, 00000.0000, 90/' $h            | -180 | -180
envi no digit before point   | envi | sed -i 's/1, 1, 0, 90/1, 1, .5e1, 90/' $h                  | -180 | -175
envi as ENVI writes it       | envi | sed -i 's/1, 1, 0, 90/1, 1, -1.8000000000e+002, 90/' $h    | 0    | 0
envi digits as long as these | envi | perl -e 'print pack("n*", 0 .. 4499)' > $m; sed -i 's/samples = 8/samples = 4500/; s/lines = 4/lines = 1/; s/0, 90, 45, 45/0.040000000000000001, 90, 0.08, 0.08/' $h | -179.96 | -179.959999999999999999
esri corner with a place     | esri | perl -e 'print pack("n*", 0 .. 7199)' > $m; sed -i 's/^NROWS .*/NROWS 2/; s/^NCOLS .*/NCOLS 3600/; s/^ULXMAP .*/XLLCORNER 0.0/; s/^ULYMAP .*/YLLCORNER -90/; s/^XDIM .*/CELLSIZE 0.1/; /^YDIM/d' $h | 37.25 | 37.2
envi new header past 1 MiB   | envi | perl -e 'my $n = 1048575 - -s "g.hdr"; print "; ", "x" x 998, "\n" for 1 .. $n / 1001; print "; ", "x" x ($n % 1001 - 3), "\n"' >> $h | -180 | x:too long to read back
envi new line past GDAL's    | envi | sed -i "s/^map info = .*/&$(printf %9938s '')/" $h            | -180 | x:too long to read back
# Keys that move bytes or cells, and lines GDAL stops at.
esri cells of 4 bits         | esri | sed -i 's/^NBITS .*/NBITS 4/' $h                            | -180 | x:smaller than a byte (NBITS 4), and such cells are not moved
envi a type GDAL reads not   | envi | sed -i 's/^data type = .*/data type = 7/' $h                | -180 | x:a type GDAL does not read (ENVI data type 7)
envi body shorter than cells | envi | sed -i 's/^data type = .*/data type = 4/' $h                | -180 | x:holds fewer than the 8 x 4 cells of its header
esri gap between bands       | esri | echo 'BANDGAPBYTES 8' >> $h                                 | -180 | x:its BANDGAPBYTES 8 differs from the 0 bytes that GDAL computes from LAYOUT
esri padded rows             | esri | sed -i 's/^NBITS .*/&\nTOTALROWBYTES 20/' $h                | -180 | x:its TOTALROWBYTES 20 differs from the 16 bytes
esri padded band rows        | esri | sed -i 's/^NBITS .*/&\nBANDROWBYTES 18/' $h                 | -180 | x:its BANDROWBYTES 18 differs from the 16 bytes
envi compressed              | envi | echo 'file compression = 1' >> $h                             | -180 | x:compressed
envi no bands                | envi | sed -i '/^bands/d' $h                                         | -180 | x:no bands line
envi spectral library        | envi | sed -i 's/ENVI Standard/ENVI Spectral Library/' $h            | -180 | x:type "ENVI Spectral Library"
envi only a tab line         | envi | sed -i 's/^map info/\tmap info/' $h                           | -180 | x:no georeferencing
envi indented key            | envi | sed -i 's/^map info/  map info/' $h                           | -180 | x:map info line is indented
envi line past the limit     | envi | perl -e 'print "description = {", "x" x 10000, "}\n"' >> $h | -180 | x:line 11 is longer than GDAL reads
envi number GDAL reads else  | envi | sed -i 's/1, 1, 0, 90/1, inf, 0, 90/' $h                      | -180 | x:"inf" is not a number
esri key past line 50        | esri | sed -i '/^ULXMAP/d' $h; for i in $(seq 45); do echo "COMMENT $i" >> $h; done; echo 'ULXMAP 22.5' >> $h | -180 | x:ULXMAP, on line 55
esri number GDAL reads else  | esri | sed -i 's/^XDIM .*/XDIM 4.5e1x/' $h                           | -180 | x:XDIM value "4.5e1x"
two headers                  | envi | esri_header > g.map.hdr                                       | -180 | x:neither an ENVI header nor an ESRI
two spellings                | esri | cp $h G.HDR                                                   | -180 | x:same name in another case
too many names to list       | esri | mv $h G.Hdr; for i in $(seq 1001); do : > f$i; done            | -180 | x:No header found
# NUL bytes and lengths: padding GDAL does not read goes along as it is;
# what would hide text from GDAL, or is past what is read, is refused.
envi padded with NULs        | envi | head -c 300 /dev/zero >> $h                                 | -180 | -180
esri lines padded with NULs  | esri | sed -i 's/$/\x00\x00/' $h                                   | -180 | -180
envi NUL before more         | envi | sed -i 's/^samples = 8/&\x00 9/' $h                         | -180 | x:its line 2 holds a NUL byte with more after it
envi padded past its limit   | envi | perl -i -pe 's/^bands = 1/$& . "\0" x 10000/e' $h          | -180 | x:its line 4 is longer than GDAL reads
envi past the bytes read     | envi | perl -e 'print "\n" x 1100000' >> $h                        | -180 | x:g.hdr: it is longer than the 1 MiB that map_recentre reads
# Only a globe of latitude and longitude.
envi projected               | envi | sed -i 's/Geographic Lat\/Lon, 1, 1, 0, 90, 45, 45, WGS-84/UTM, 1, 1, 0, 90, 60, 60, 11, North, WGS-84/' $h | -180 | x:not a latitude/longitude grid (UTM)
envi projected by its string | envi | echo 'coordinate system string = {PROJCS["WGS_1984_UTM_Zone_11N",GEOGCS["GCS_WGS_1984"]]}' >> $h | -180 | x:not a latitude/longitude grid
esri system in a .rep        | esri | printf 'PROJ_ID "UTM"\nPROJ_ZONE "31 Nord"\n' > g.rep          | -180 | x:coordinate system in g.rep cannot be told
esri projected .prj          | esri | echo 'PROJCS["WGS_1984_UTM_Zone_11N",GEOGCS["GCS_WGS_1984"]]' > g.prj | -180 | x:not a latitude/longitude grid
esri projected by its aux    | esri | echo '<PAMDataset><SRS>PROJCS["WGS_1984_UTM_Zone_11N"]</SRS></PAMDataset>' > g.bil.aux.xml | -180 | x:not a latitude/longitude grid (g.bil.aux.xml)
envi radians                 | envi | sed -i 's/WGS-84}/WGS-84, units=Radians}/' $h               | -180 | x:Radians, is not one
envi 360 arc-seconds wide    | envi | sed -i 's/WGS-84}/WGS-84, units=Seconds}/' $h               | -180 | x:span 0.1 degrees
esri past the poles          | esri | sed -i 's/^ULYMAP .*/ULYMAP 1e308/' $h                        | -180 | x:past the poles
esri rows too tall           | esri | sed -i 's/^YDIM .*/YDIM 157.5/' $h                            | -180 | x:past the poles
envi upside down             | envi | sed -i 's/WGS-84}/WGS-84, rotation=180}/' $h                | -180 | x:its grid is rotated
# Georeferencing besides map info, which the move would leave false.
envi rpc info                | envi | echo 'rpc info = {1, 2, 3}' >> $h                            | -180 | x:its rpc info places the cells by the old columns
rpcs in an aux.xml           | envi | echo '<PAMDataset><Metadata domain="RPC"><MDI key="LINE_OFF">1</MDI></Metadata></PAMDataset>' > g.map.aux.xml | -180 | x:g.map.aux.xml places or holds cells
rpcs, other quotes and case  | esri | echo "<PAMDataset><Metadata domain = 'rpc'><MDI key='LINE_OFF'>1</MDI></Metadata></PAMDataset>" > g.bil.aux.xml | -180 | x:g.bil.aux.xml places or holds cells
geolocation in an aux.xml    | envi | echo '<PAMDataset><Metadata domain="GEOLOCATION"><MDI key="X_DATASET">lon.tif</MDI></Metadata></PAMDataset>' > g.map.aux.xml | -180 | x:g.map.aux.xml places or holds cells
# Another format first, and the files beside the output.
geotiff by another name      | envi | { printf 'II*\0'; tail -c +5 $m; } > t; mv t $m              | -180 | x:is a GeoTIFF file
stale aux.xml at the output  | envi | echo '<PAMDataset/>' > out/g.map.aux.xml                     | -180 | x:out/g.map.aux.xml is beside out/g.map
stale .prj at the output     | esri | echo 'PROJCS["x"]' > out/g.prj                                | -180 | x:out/g.prj is beside
overviews in place           | envi | : > g.map.ovr                                                 | -180 | x:g.map.ovr places or holds cells
header of another grid       | envi | cp $h out/g.hdr                                               | -180 | x:out/g.hdr exists while out/g.map does not
# A header that is its own projection file, read as GDAL reads it: only
# Projection, and Units DS for arc-seconds; any other Units is the cells'.
esri WorldClim's own system  | esri | printf '%s\n' 'NODATA -9999' 'Projection GEOGRAPHIC' 'Datum WGS84' "Units 'deg C * 10" 'Note [x]' >> $h | -180 | -180
esri own system in seconds   | esri | sed -i 's/^ULXMAP .*/ULXMAP 81000/; s/^ULYMAP .*/ULYMAP 243000/; s/^XDIM .*/XDIM 162000/; s/^YDIM .*/YDIM 162000/' $h; printf 'Projection GEOGRAPHIC\nUnits DS\n' >> $h | -180 | -180
esri own system projected    | esri | printf 'Projection UTM\nUnits METERS\n' >> $h                | -180 | x:not a latitude/longitude grid (UTM)
# Rows from south to north, and columns from east to west: the western edge
# moves as in any other grid, the first row's edge stays.
esri south up                | esri | sed -i 's/^YDIM .*/YDIM -45/; s/^ULYMAP .*/ULYMAP -67.5/' $h | -180 | -180
envi south up                | envi | sed -i 's/0, 90, 45, 45/0, -90, 45, -45/' $h                | -180 | -180
esri east to west            | esri | sed -i 's/^XDIM .*/XDIM -45/; s/^ULXMAP .*/ULXMAP 337.5/' $h | -180 | -180
envi east to west, a tie     | envi | sed -i 's/0, 90, 45, 45/360, 90, -45, 45/' $h                 | -157.5 | -180
esri both ways, by a corner  | esri | sed -i 's/^XDIM .*/XDIM -45/; s/^YDIM .*/YDIM -45/; s/^ULXMAP .*/XLLCORNER 360/; s/^ULYMAP .*/YLLCORNER 90/' $h | 100 | 90
# A world file and an .aux.xml GeoTransform move with the grid, in their own
# notation; one that turns the grid, or spans less than the globe, is refused.
envi GeoTransform in aux.xml | envi | echo '<PAMDataset><GeoTransform>  0.0000000000000000e+00,  4.5000000000000000e+01,  0.0000000000000000e+00,  9.0000000000000000e+01,  0.0000000000000000e+00, -4.5000000000000000e+01</GeoTransform></PAMDataset>' > g.map.aux.xml | -180 | -180
esri world files, each kind  | esri | printf '45\n0\n0\n-45\n22.5\n67.5\n' > g.blw; printf '  4.5E+01\r\n0\r\n0\r\n-45\r\n\r\n22.50\r\n67.5\r\n' > g.BILW; cp g.blw g.wld | -180 | -180
envi GeoTransform turned     | envi | echo '<PAMDataset><GeoTransform>0,45,1,90,0,-45</GeoTransform></PAMDataset>' > g.map.aux.xml | -180 | x:g.map.aux.xml places or holds cells
esri world file not a globe  | esri | printf '1\n0\n0\n-1\n0.5\n89.5\n' > g.blw                   | -180 | x:g.blw places or holds cells
esri world file unreadable   | esri | printf '45\n0\n0\n-45\n22,5\n67.5\n' > g.blw                  | -180 | x:g.blw places or holds cells
# Every cell type, band count, layout and padding GDAL reads, a row each:
# every band's cells at the same places, of the same type and nodata.
envi bytes                   | envi | grid ENVI Byte 1                                              | -180 | -180
envi 16-bit, 3 bands bsq     | envi | grid ENVI Int16 3 -co INTERLEAVE=BSQ                          | -180 | -180
envi unsigned 16-bit         | envi | grid ENVI UInt16 1                                            | -180 | -180
envi 32-bit, 3 bands bil     | envi | grid ENVI Int32 3 -co INTERLEAVE=BIL                          | -180 | -180
envi unsigned 32-bit bip     | envi | grid ENVI UInt32 3 -co INTERLEAVE=BIP                         | -180 | -180
envi float32, 3 bands bip    | envi | grid ENVI Float32 3 -co INTERLEAVE=BIP                        | -180 | -180
envi float32, 1 band bil     | envi | grid ENVI Float32 1 -co INTERLEAVE=BIL                        | -180 | -180
envi float64, 1 band bip     | envi | grid ENVI Float64 1 -co INTERLEAVE=BIP                        | -180 | -180
envi complex64, 3 bands bsq  | envi | grid ENVI CFloat32 3                                          | -180 | -180
envi complex128, 3 bands bil | envi | grid ENVI CFloat64 3 -co INTERLEAVE=BIL                       | -180 | -180
esri 8 bits                  | esri | grid EHdr Byte 3                                              | -180 | -180
esri 16 bits signed          | esri | grid EHdr Int16 1                                             | -180 | -180
esri 32 bits float           | esri | grid EHdr Float32 3                                           | -180 | -180
esri 32 bits signed          | esri | grid EHdr Int32 1                                             | -180 | -180
esri 32 bits unsigned bip    | esri | grid EHdr UInt32 3; sed -i 's/^LAYOUT .*/LAYOUT BIP/; /ROWBYTES/d' $h; perl -e 'local $/; my $d = <STDIN>; print map { my $c = $_; map { substr($d, (int($c / 8) * 3 + $_) * 32 + $c % 8 * 4, 4) } 0 .. 2 } 0 .. 31' < $m > t; mv t $m | -180 | -180
esri row keys as GDAL writes | esri | grid EHdr Int16 3; grep -q '^BANDROWBYTES  *16$' $h && grep -q '^TOTALROWBYTES  *48$' $h | -180 | -180
esri bsq with no band gap    | esri | grid EHdr Float32 3; perl -e 'local $/; my $d = <STDIN>; print map { my $b = $_; map { substr($d, ($_ * 3 + $b) * 32, 32) } 0 .. 3 } 0 .. 2' < $m > t; mv t $m; sed -i 's/^LAYOUT .*/LAYOUT BSQ/; s/^TOTALROWBYTES .*/TOTALROWBYTES 32/' $h; echo 'BANDGAPBYTES 0' >> $h | -180 | -180
envi header offset           | envi | grid ENVI Float32 3 -co INTERLEAVE=BIL; { head -c 100 /dev/urandom; cat $m; } > t; mv t $m; sed -i 's/^header offset = .*/header offset = 100/' $h | -180 | -180
envi major frame offsets     | envi | grid ENVI Int16 3 -co INTERLEAVE=BIL; frame 3 2 4 8; echo 'major frame offsets = {4, 8}' >> $h | -180 | -180
esri skip bytes, bytes after | esri | grid EHdr Float32 3; { head -c 64 /dev/urandom; cat $m; echo tail; } > t; mv t $m; echo 'SKIPBYTES 64' >> $h | -180 | -180
envi south up, 3 bands bsq   | envi | grid ENVI Float32 3; sed -i 's/1, 1, 0, 90, 45, 45/1, 1, 0, -90, 45, -45/' $h | -180 | -180
TABLE
echo "$rows header forms"
[ "$part" = 0 ] || exit 0

# A grid read from a FIFO named like it: moved where it is the bare 16-bit
# one, which needs no seeking; any other layout refused, nothing written.
rm -rf case && mkdir -p case/out && cd case
envi_header > g.hdr
mkfifo g.map
cells > g.map &
"$recentre" g.map out/g.map > /dev/null || fail "FIFO: exit status $?"
wait
perl -e 'print pack("n*", map { ($_ & ~7 | ($_ + 4) % 8) * 3 + 7 } 0 .. 31)' | cmp -s - out/g.map || fail "FIFO: cells not moved"
sed -i 's/^data type = .*/data type = 4/' g.hdr
cells > g.map &
if "$recentre" g.map out/f.map 2> stderr.txt; then fail "FIFO of float32: not refused"; fi
wait
grep -qx "Error! Cannot re-centre g.map: it is not a regular file, and only a grid of one band of 16-bit cells without padding is read from a pipe." stderr.txt ||
  fail "FIFO of float32: $(cat stderr.txt)"
[ ! -e out/f.map ] && [ ! -e out/f.hdr ] || fail "FIFO of float32: something written"
cd ..

# 64-bit integers, which this GDAL does not read, by their bytes: each cell
# of each band comes from 4 columns east, in either byte order and layout;
# the header changes in its western edge alone.
# cells64 TYPE INTERLEAVE BANDS SHIFT: the 8 x 4 cells of each band, every
# one its own, packed by TYPE, each from SHIFT columns east.
cells64() {
  perl -e 'my ($type, $order, $bands, $shift) = @ARGV;
    my $cell = sub { my ($b, $y, $x) = @_; $x = ($x + $shift) % 8;
      pack($type, $type =~ /^q/ ? -(($b << 40) | ($y << 20) | $x) - 1 : 18446744073709551615 - (($b << 40) | ($y << 20) | $x)) };
    for my $y (0 .. 3) { for my $x (0 .. 7) { for my $b (0 .. $bands - 1) {
      push @{$order eq "bsq" ? $out[$b][$y] : $order eq "bil" ? $out[$y][$b] : $out[$y][$x]}, $cell->($b, $y, $x) } } }
    print map { map { @$_ } @$_ } @out' "$@"
}
while read -r code type interleave bands order; do
  rm -rf case && mkdir -p case/out && cd case
  cells64 "$type" "$interleave" "$bands" 0 > g.map
  envi_header | sed "s/^bands = .*/bands = $bands/; s/^data type = .*/data type = $code/;
    s/^interleave = .*/interleave = $interleave/; s/^byte order = .*/byte order = $order/" > g.hdr
  "$recentre" g.map out/g.map > /dev/null || fail "data type $code $interleave: exit status $?"
  cells64 "$type" "$interleave" "$bands" 4 | cmp -s - out/g.map || fail "data type $code $interleave: cells not moved"
  sed 's/1, 1, 0, 90/1, 1, -180, 90/' g.hdr | cmp -s - out/g.hdr || fail "data type $code $interleave: header"
  cd ..
done <<'TYPES'
14 q> bsq 2 1
15 Q< bil 3 0
14 q< bip 3 0
TYPES

# Sidecars that stay true go along under the output's names.
if [ -n "$gdal" ]; then
  rm -rf case && mkdir -p case/out && cd case
  cells > g.map
  envi_header > g.hdr
  printf '<PAMDataset><PAMRasterBand band="1"><NoDataValue>7</NoDataValue></PAMRasterBand></PAMDataset>\n' > g.map.aux.xml
  echo 'nothing' > g.sta
  "$recentre" g.map out/g.map > /dev/null || fail "sidecars: exit status $?"
  cmp -s g.map.aux.xml out/g.map.aux.xml && cmp -s g.sta out/g.sta || fail "sidecars not copied"
  gdalinfo out/g.map | grep -q 'NoData Value=7' || fail "GDAL does not read the copied nodata"
  cd ..
fi

# A moved world file and a moved .aux.xml GeoTransform each place the grid
# where its moved header does, as GDAL reads each with a header that gives
# no georeferencing of its own.
if [ -n "$gdal" ]; then
  for sidecar in g.blw g.bil.aux.xml; do
    rm -rf case && mkdir -p case/out case/alone && cd case
    cells > g.bil
    esri_header > g.hdr
    printf '45\n0\n0\n-45\n22.5\n67.5\n' > g.blw
    echo '<PAMDataset><GeoTransform>0,45,0,90,0,-45</GeoTransform></PAMDataset>' > g.bil.aux.xml
    [ $sidecar = g.blw ] && rm g.bil.aux.xml || rm g.blw
    "$recentre" g.bil out/g.bil -100 > /dev/null || fail "$sidecar: exit status $?"
    cp out/g.bil out/$sidecar alone/
    esri_header | grep -v -e MAP -e DIM > alone/g.hdr
    [ "$(west_edge alone/g.bil)" = "$(west_edge out/g.bil)" ] || fail "$sidecar: $(west_edge alone/g.bil)"
    cd ..
  done
fi

# Each signature that map_recentre knows, in a file that GDAL writes (or
# the file with its first bytes changed, where GDAL writes the other form),
# which GDAL opens with that format's driver: refused, naming the format.
[ -n "$gdal" ] || { echo "NOTE: re-centred forms and signatures not checked: GDAL is missing"; exit 0; }
printf 'ENVI\nsamples = 8\nlines = 4\nbands = 1\nheader offset = 0\ndata type = 12\nbyte order = 1\n' > src.hdr
cells > src.map
while IFS='|' read -r format driver file options patch; do
  format=$(trim "$format")
  driver=$(trim "$driver")
  file=$(trim "$file")
  rm -f sig.* src.map.aux.xml
  # shellcheck disable=SC2086
  gdal_translate -q -of "$driver" $options src.map "$file" 2> /dev/null || fail "$format: GDAL cannot write it here"
  patch=$(trim "$patch")
  [ -z "$patch" ] || printf '%s' "$patch" | dd of="$file" conv=notrunc status=none
  info=$(gdalinfo "$file" 2> /dev/null) || fail "$format: GDAL does not open the file"
  grep -q "^Driver: $driver/" <<<"$info" || fail "$format: GDAL opens the file as $(head -n 1 <<<"$info")"
  if "$recentre" "$file" out.map 2> stderr.txt > /dev/null; then fail "$format: not refused"; fi
  grep -qF "is a $format file" stderr.txt || fail "$format: $(cat stderr.txt)"
  grep -qF "gdal_translate -of ENVI $file ${file%.*}.map" stderr.txt || fail "$format: no command given"
done <<'SIGNATURES'
GeoTIFF         | GTiff       | sig.tif  |                                       |
GeoTIFF         | GTiff       | sig.tif  | -co ENDIANNESS=BIG                    |
BigTIFF         | GTiff       | sig.tif  | -co BIGTIFF=YES                       |
BigTIFF         | GTiff       | sig.tif  | -co BIGTIFF=YES -co ENDIANNESS=BIG    |
HDF4            | HDF4Image   | sig.hdf  |                                       |
PNG             | PNG         | sig.png  |                                       |
JPEG            | JPEG        | sig.jpg  | -ot Byte                              |
GIF             | GIF         | sig.gif  | -ot Byte                              |
GIF             | GIF         | sig.gif  | -ot Byte                              | GIF87a
JPEG 2000       | JP2OpenJPEG | sig.jp2  |                                       |
JPEG 2000       | JP2OpenJPEG | sig.j2k  | -co CODEC=J2K                         |
GRIB            | GRIB        | sig.grb2 | -a_srs EPSG:4326 -a_ullr 0 90 360 -90 |
Erdas Imagine   | HFA         | sig.img  |                                       |
PCIDSK          | PCIDSK      | sig.pix  |                                       |
SIGNATURES

# netCDF of two variables, which GDAL opens only one at a time, classic
# and netCDF-4: the file is re-centred itself, both variables with it, and
# only under a netCDF name.
printf 'ENVI\nsamples = 8\nlines = 4\nbands = 2\nheader offset = 0\ndata type = 12\nbyte order = 1\n' > src.hdr
{ cells; cells; } > src.map
for format in NC NC4; do
  rm -f two.* two-r.nc
  gdal_translate -q -of netCDF -co FORMAT=$format -ot Int16 -a_srs EPSG:4326 -a_ullr 0 90 360 -90 src.map two.nc
  if "$recentre" two.nc out.map 2> stderr.txt > /dev/null; then fail "$format of two variables: not refused"; fi
  grep -qF "out.map is named as a raw grid file, and a netCDF file is written as netCDF" stderr.txt ||
    fail "$format: $(cat stderr.txt)"
  "$recentre" two.nc two-r.nc > /dev/null || fail "$format: not re-centred"
  for band in Band1 Band2; do
    [ "$(west_edge "NETCDF:two-r.nc:$band")" = -180.000000000000000 ] ||
      fail "$format: $band's western edge $(west_edge "NETCDF:two-r.nc:$band")"
  done
done
echo "1 passed, 0 failed"
