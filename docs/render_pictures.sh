#!/usr/bin/env bash
# Renders the bundled example map before and after a shift as PNG pictures,
# eight times enlarged: docs/example-before.png and docs/example-after.png.
# usage: docs/render_pictures.sh [MAP_SHIFT]   (default: build/map_shift)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
map_shift=${1:-$root/build/map_shift}
W=64
H=32
SHIFT_X=16
SHIFT_Y=-26

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$map_shift" "$root/examples/example.map" $W $H $SHIFT_X $SHIFT_Y "$work/shifted.map" >/dev/null
for pair in "example.map:example-before.png" "shifted.map:example-after.png"; do
  map=${pair%%:*}
  png=${pair#*:}
  [ "$map" = example.map ] && src="$root/examples/example.map" || src="$work/$map"
  convert -size ${W}x${H} -depth 16 -endian MSB "gray:$src" -filter point -resize 800% \
    -strip "$root/docs/$png"
done
echo "wrote docs/example-before.png and docs/example-after.png"
