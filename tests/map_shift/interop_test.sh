#!/usr/bin/env bash
# ImageMagick as the independent image tool: a map is a 16-bit greyscale
# image, the same behind a PGM header, and map_shift by (sx, sy) equals
# -roll by (-sx, -sy) on every edge case of the shift. The recipes
# (docs/recipes.md) have their own test.
# usage: interop_test.sh MAP_SHIFT EXAMPLE_MAP   (exit 77: skipped)
set -euo pipefail
map_shift=$(realpath "$1")
example=$(realpath "$2")
W=64
H=32

# Some machines carry a stand-in called convert; only the real one will do.
convert=$(command -v convert || true)
if [ -z "$convert" ] || ! "$convert" -version 2>/dev/null | grep -q '^Version: ImageMagick'; then
  echo "SKIPPED: ImageMagick is not installed"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$example" world.map
fail() { echo "FAIL: $*"; exit 1; }

# A 16-bit grey image, the same as behind a PGM header.
convert -size ${W}x${H} -depth 16 -endian MSB gray:world.map world.png
[ "$(identify -format '%w %h %z %[colorspace]' world.png)" = "$W $H 16 Gray" ] || fail "PNG is not 16-bit grey"
{ printf 'P5\n%d %d\n65535\n' $W $H; cat world.map; } > world.pgm
convert world.pgm -depth 16 -endian MSB gray:from-pgm.map
cmp -s from-pgm.map world.map || fail "PGM header does not give the same image"

# Shifting equals rolling the other way.
for shift in "20 -8" "-63 31" "1 1" "0 -1" "63 0"; do
  # shellcheck disable=SC2086 # the pair, split into $1 and $2
  set -- $shift
  "$map_shift" world.map $W $H "$1" "$2" shifted.map >/dev/null
  roll=$(printf '%+d%+d' $((-$1)) $((-$2)))
  convert -size ${W}x${H} -depth 16 -endian MSB gray:world.map -roll "$roll" -depth 16 -endian MSB gray:rolled.map
  cmp -s shifted.map rolled.map || fail "shift ($1, $2) differs from -roll $roll"
done
echo "1 passed, 0 failed"
