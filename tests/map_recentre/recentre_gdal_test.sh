#!/usr/bin/env bash
# map_recentre against GDAL: grids as gdal_translate writes them (ENVI and
# EHdr) and as GTOPO30 ships them. For every grid that is re-centred, GDAL
# finds the new western edge, and one gdallocationinfo run over places all
# round the globe gives the same values before and after; the header changes
# on one line only. Every refusal writes nothing.
# usage: recentre_gdal_test.sh MAP_RECENTRE   (exit 77: skipped)
set -euo pipefail
# GDAL's reading of a grid: west_edge, places, values.
# shellcheck source=gdal_places.sh
source "$(dirname "${BASH_SOURCE[0]}")/gdal_places.sh"
recentre=$(realpath "$1")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }

# The usage text on standard output, nothing written: asked for by a sole
# --help, status 0; after too few arguments or too many (map_shift's order),
# status 1.
: > in.map
while IFS='|' read -r args want; do
  status=0
  # shellcheck disable=SC2086
  "$recentre" $args > usage.txt 2> /dev/null || status=$?
  [ "$status" = "$want" ] || fail "usage with '$args' exits $status, not $want"
  grep -q "^ *$recentre MAP_INFILE MAP_OUTFILE \[WEST\]$" usage.txt || fail "no usage line with '$args'"
  grep -q "^ *$recentre --help | --version$" usage.txt || fail "no options line with '$args'"
  rm usage.txt
  [ "$(ls -A)" = in.map ] || fail "usage with '$args' wrote $(ls -A)"
done <<'ARGS'
|1
in.map|1
in.map 360 180 out.map|1
--help|0
ARGS
# Help or version text that cannot go out is a failure; an option among
# other arguments is a file's name.
for option in --help --version; do
  if "$recentre" $option > /dev/full 2> stderr.txt; then fail "$option into a full device exits 0"; fi
  grep -qxF "Error! Failed to write the standard output." stderr.txt || fail "$option into /dev/full: $(cat stderr.txt)"
  if "$recentre" $option out.map > /dev/null 2> stderr.txt; then fail "$option out.map exits 0"; fi
  grep -qxF "Error! Failed to open $option for reading: No such file or directory." stderr.txt ||
    fail "$option out.map: $(cat stderr.txt)"
done
rm stderr.txt

# A WEST that is no decimal, or too big for a double, is refused in one line
# that shows it with its control characters escaped (printf %b gives them).
while IFS='|' read -r west message; do
  printf -v west '%b' "$west"
  if "$recentre" in.map out.map "$west" > /dev/null 2> stderr.txt; then fail "WEST '$west' not refused"; fi
  [ "$(wc -l < stderr.txt)" = 1 ] && grep -qxF "Error! WEST $message" stderr.txt ||
    fail "WEST '$west': $(cat stderr.txt)"
done <<'WEST'
1\n2|needs to be a number of degrees! "1\n2" is NOT one.
\000110|needs to be a number of degrees! "\00110" is NOT one.
0x10|needs to be a number of degrees! "0x10" is NOT one.
\t1e999|is out of range! \t1e999 is too far from the grid's western edge.
-1e400|is out of range! -1e400 is too far from the grid's western edge.
WEST
rm in.map stderr.txt

for tool in gdalinfo gdal_translate gdallocationinfo; do
  if ! command -v $tool >/dev/null; then
    echo "SKIPPED: $tool is missing (Debian package gdal-bin)"
    exit 77
  fi
done
mkdir in out

# W x H cells, distinct and, for signed cells, partly negative, packed by perl
# as PACK (s< S< s> ...).
cells() {
  perl -e '($w, $h, $p) = @ARGV;
    for $y (0 .. $h - 1) { for $x (0 .. $w - 1) { print pack($p, $x * 3 + $y * 100 - ($p =~ /s/ ? 250 : 0)) } }' "$@"
}

# A grid NAME of W x H cells of TYPE (Int16, UInt16) from EDGE to EAST degrees
# east, written by GDAL in FORMAT (ENVI, EHdr; any creation option after).
gdal_grid() {
  local name=$1 format=$2 w=$3 h=$4 type=$5 edge=$6 east=$7
  shift 7
  local pack=s\< code=2
  [ "$type" = UInt16 ] && pack=S\< code=12
  cells "$w" "$h" "$pack" > src.raw
  printf 'ENVI\nsamples = %s\nlines = %s\nbands = 1\nheader offset = 0\ndata type = %s\nbyte order = 0\n' \
    "$w" "$h" "$code" > src.hdr
  gdal_translate -q -of "$format" "$@" -a_srs EPSG:4326 -a_ullr "$edge" 90 "$east" -90 src.raw "$name"
  rm -f src.raw src.hdr
}

# The fixtures. ENVI with CRLF and keys in capitals; a GTOPO30-style tile:
# big-endian, an upper-case .HDR with CRLF, ULXMAP at a cell centre.
gdal_grid in/zero.map ENVI 8 4 UInt16 0 360
gdal_grid in/odd.map ENVI 7 3 Int16 0 360
sed -i -e 's/^samples/Samples/' -e 's/^map info/Map Info/' -e 's/$/\r/' in/odd.hdr
gdal_grid in/esri.bil EHdr 10 4 Int16 -180 180
gdal_grid in/added.map ENVI 5 2 UInt16 20 380 -co SUFFIX=ADD
gdal_grid in/far.map ENVI 8 2 Int16 0 360
cells 12 3 's>' > in/W020N90.DEM
printf '%s\r\n' 'BYTEORDER      M' 'LAYOUT         BIL' 'NROWS          3' 'NCOLS          12' 'NBANDS         1' \
  'NBITS          16' 'BANDROWBYTES   24' 'TOTALROWBYTES  24' 'BANDGAPBYTES   0' 'NODATA         -9999' \
  'ULXMAP         -165' 'ULYMAP         60' 'XDIM           30' 'YDIM           60' > in/W020N90.HDR
gdal_grid in/seam.map ENVI 9 2 Int16 0 405
gdal_grid in/part.bil EHdr 8 2 Int16 0 320
[ -f in/added.map.hdr ] && [ -f in/esri.prj ] || fail "GDAL did not write the fixtures' companions"
# A grid cut short of the cells its header gives.
head -c 60 in/zero.map > in/short.map
cp in/zero.hdr in/short.hdr

# A map's header, by the ENVI driver's order of names.
header_of() {
  local name
  for name in "$1".hdr "$1".HDR "${1%.*}".hdr "${1%.*}".HDR; do
    [ -f "$name" ] && { echo "$name"; return; }
  done
}

# NAME  INPUT  OUTPUT  WEST ("-": the default)  the western edge after it
#       (a plain shift of the edge by whole cells; "x" for a refusal, then
#       what the message says)
while read -r name input output west expected; do
  [ -n "$name" ] || continue
  args=("$input" "$output")
  [ "$west" = - ] || args+=("$west")
  if [[ $expected == x* ]]; then
    before=$(ls -A in out)
    if "$recentre" "${args[@]}" > stdout.txt 2> stderr.txt; then fail "$name: not refused"; fi
    grep -q "^Error! .*${expected#x:}" stderr.txt || fail "$name: wrong message: $(cat stderr.txt)"
    [ ! -s stdout.txt ] || fail "$name: output on a refusal"
    [ "$(ls -A in out)" = "$before" ] || fail "$name: a refusal wrote something"
    continue
  fi
  old_header=$(cat "$(header_of "$input")")
  places "$input" "$expected" > want.places
  places "$input" "$(west_edge "$input")" > have.places
  values "$input" have.places > before.txt
  "$recentre" "${args[@]}" > stdout.txt || fail "$name: exit status $?"
  grep -qx "Shifted $output by [0-9]* columns: its western edge is now .*\." stdout.txt || fail "$name: $(cat stdout.txt)"
  edge=$(west_edge "$output")
  awk -v a="$edge" -v b="$expected" 'BEGIN { exit !(a - b < 1e-6 && b - a < 1e-6) }' ||
    fail "$name: western edge $edge, not $expected"
  values "$output" want.places > after.txt
  ! grep -qx '' before.txt after.txt || fail "$name: places off the grid"
  cmp -s before.txt after.txt || fail "$name: cells moved on the globe"
  [ "$(diff <(echo "$old_header") "$(header_of "$output")" | grep -c '^>')" = 1 ] || fail "$name: the header changed beyond its edge"
done <<'TABLE'
zero      in/zero.map     out/zero.map      -      -180
odd       in/odd.map      out/odd.dat       -180   -205.7142857142856
esri      in/esri.bil     out/esri.bil      0      0
added     in/added.map    out/added.img     100    92
far       in/far.map      out/far.map       180    180
tiny      in/esri.bil     out/tiny.bil      1e-400 0
gtopo     in/W020N90.DEM  out/W020N90.DEM   15     0
seam      in/seam.map     out/seam.map      -      x:repeats the first
part      in/part.bil     out/part.bil      -      x:not a global grid
own       in/esri.bil     in/esri.dat       -      x:take for the input
short     in/short.map    out/short.map     -      x:in/short.map holds fewer than the 8 x 4 cells of its header\.$
short-ip  in/short.map    in/short.map      -      x:in/short.map holds fewer than the 8 x 4 cells of its header\.$
TABLE
cmp -s in/short.map <(head -c 60 in/zero.map) || fail "short: the input changed"
# (An even width starting at 0 E on a cell edge; an odd width, CRLF and keys
# in capitals, WEST on a cell centre going west; ESRI from -180 with its
# .prj; ENVI's NAME.ext.hdr; WEST not reduced modulo 360; a big-endian tile;
# a WEST too small for a double, which is 0.)
cmp -s in/esri.prj out/esri.prj || fail "the .prj was not copied"
[ -f out/added.img.hdr ] && [ -f out/W020N90.HDR ] || fail "output headers not named by the input's rule"
grep -q '^byte order = 0' out/zero.hdr && grep -q '^BYTEORDER      M' out/W020N90.HDR || fail "byte order changed"

# The seam refusal's command, run as given, drops the last column, and the
# grid it writes is re-centred.
"$recentre" in/seam.map out/seam.map 2> stderr.txt && fail "seam: not refused"
hint=$(sed -n 's/.*for example with \(gdal_translate .*\)\.$/\1/p' stderr.txt)
[ "$hint" = "gdal_translate -of ENVI -srcwin 0 0 8 2 in/seam.map in/seam-360.map" ] || fail "seam: hint '$hint'"
eval "$hint" > /dev/null || fail "seam: the hint fails"
"$recentre" in/seam-360.map out/seam.map > /dev/null || fail "seam: the hint's grid is refused"
[ "$(west_edge out/seam.map)" = -180.000000000000000 ] || fail "seam: western edge $(west_edge out/seam.map)"
rm in/seam-360.* stderr.txt

# In place: the map and its header replaced together, nothing else left.
cp in/zero.map ip.map
cp in/zero.hdr ip.hdr
places ip.map 45 > want.places
places ip.map 0 > have.places
values ip.map have.places > before.txt
"$recentre" ip.map ip.map 30 > /dev/null || fail "in place: exit status $?"
values ip.map want.places > after.txt
cmp -s before.txt after.txt || fail "in place: cells moved on the globe"
[ "$(west_edge ip.map)" = 45.000000000000000 ] || fail "in place: western edge $(west_edge ip.map)"
[ "$(ls ip.*)" = "$(printf 'ip.hdr\nip.map')" ] || fail "in place: left $(ls ip.*)"

# Bytes after the grid are the user's: they follow the re-centred cells as
# they are, in a new output and in place, and the header is as without them.
for tail in '\001\002' 'an odd number of bytes after the grid\n'; do
  for output in out/tail.map tail.map; do
    cp in/zero.map tail.map
    cp in/zero.hdr tail.hdr
    printf '%b' "$tail" > kept.bytes
    cat kept.bytes >> tail.map
    cp tail.map input.before
    "$recentre" tail.map "$output" > /dev/null || fail "bytes after the grid, to $output: exit status $?"
    [ "$output" = tail.map ] || cmp -s tail.map input.before || fail "bytes after the grid: the input changed"
    cmp -s <(cat out/zero.map kept.bytes) "$output" || fail "bytes after the grid, to $output: not kept as they are"
    cmp -s out/zero.hdr "${output%.map}.hdr" || fail "bytes after the grid, to $output: another header"
  done
done
rm -f tail.* out/tail.* kept.bytes input.before

# In place, with a failure injected after the map is complete: the header
# rename fails and the map is swapped back; the swap back fails too and the
# message says where the original is. (Needs strace that can trace here.)
if ! command -v strace >/dev/null || ! strace -qq -o /dev/null true 2>/dev/null; then
  echo "NOTE: in-place failures not tested: strace is missing or cannot trace (Debian package strace)"
  echo "1 passed, 0 failed"
  exit 0
fi
while IFS='|' read -r faults left message; do
  cp in/zero.map ip.map
  cp in/zero.hdr ip.hdr
  # shellcheck disable=SC2086
  if ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null $faults "$recentre" ip.map ip.map > /dev/null 2> stderr.txt; then
    fail "in place with $faults: exit status 0"
  fi
  cmp -s ip.hdr in/zero.hdr || fail "in place with $faults: the header changed"
  grep -qF "$message" stderr.txt || fail "in place with $faults: $(cat stderr.txt)"
  original=$(ls ip.map.map_shift-* 2>/dev/null || true)
  if [ "$left" = original ]; then
    [ -n "$original" ] && cmp -s "$original" in/zero.map || fail "in place with $faults: original not where it says"
    grep -qF "is left in $(realpath "$original")." stderr.txt || fail "message does not name $original"
    rm -f "$original"
  else
    cmp -s ip.map in/zero.map || fail "in place with $faults: the map is not as it was"
    [ -z "$original" ] || fail "in place with $faults: left $original"
  fi
done <<'FAULTS'
-e inject=renameat:error=EIO|none|Error! Failed to write ip.map.
-e inject=renameat:error=EIO -e inject=renameat2:error=EIO:when=2|original|Error! The original of
-e inject=renameat2:error=EINVAL -e inject=renameat:error=EIO:when=2|none|Error! Failed to write ip.map.
FAULTS
# A file system that cannot swap two names: the map is replaced by a plain
# rename, its original kept under a second name until the header is in.
cp in/zero.map ip.map
cp in/zero.hdr ip.hdr
ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -e inject=renameat2:error=EINVAL "$recentre" ip.map ip.map \
  > /dev/null || fail "in place without RENAME_EXCHANGE: exit status $?"
[ "$(west_edge ip.map)" = -180.000000000000000 ] || fail "without RENAME_EXCHANGE: western edge $(west_edge ip.map)"
[ "$(ls ip.*)" = "$(printf 'ip.hdr\nip.map')" ] || fail "without RENAME_EXCHANGE: left $(ls ip.*)"
echo "1 passed, 0 failed"
