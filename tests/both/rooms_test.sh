#!/usr/bin/env bash
# The house's shape: each room of src/ includes only the rooms below it,
# no file includes itself round a cycle, and none grows past 600 lines.
# A header is named from src/ (io/map_io.h) wherever it is included.
# usage: rooms_test.sh SRC
set -uo pipefail
src=$(realpath "$1")
cd "$src" || exit 1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The rooms, lowest first, and what each may include besides itself.
declare -A below=(
  [io]=""
  [engine]="io"
  [output]="io"
  [formats/place]="io engine"
  [formats/raw]="io engine formats/place"
  [formats/netcdf]="io engine formats/place"
  [formats]="io engine formats/place formats/raw formats/netcdf"
  [front]="io engine output formats formats/place formats/raw formats/netcdf"
)
room_of() {
  case $1 in
    formats/*/*) echo "${1%/*}" ;;
    */*) echo "${1%%/*}" ;;
    *) echo "" ;;
  esac
}

max_lines=600
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while IFS= read -r file; do
  file=${file#./}
  room=$(room_of "$file")
  [ -n "${below[$room]+set}" ] || fail "$file is in no room (${!below[*]})"
  lines=$(wc -l < "$file")
  [ "$lines" -le $max_lines ] || fail "$file has $lines lines, more than $max_lines"
  while IFS= read -r included; do
    [ -f "$included" ] || fail "$file includes $included, which is not named from src/"
    to=$(room_of "$included")
    echo "$file $included" >> "$edges"
    [ "$to" = "$room" ] && continue
    [[ " ${below[$room]:-} " == *" $to "* ]] || fail "$file ($room) includes $included ($to): an arrow upwards"
  done < <(sed -n 's/^#include "\(.*\)"$/\1/p' "$file")
done < <(find . -name '*.cpp' -o -name '*.h' | sort)
# Between rooms, the arrows above allow no loop; within one, tsort finds
# any loop of files including each other.
tsort "$edges" > /dev/null 2> "$edges.loop" ||
  fail "an include cycle: $(tr '\n' ' ' < "$edges.loop")"
rm -f "$edges.loop"
[ $failures = 0 ] || exit 1
echo "every room includes only the rooms below it, with no cycle, no file past $max_lines lines"
