#!/usr/bin/env bash
# Compressed maps through pipes beyond the recipes' small example: a map
# larger than any pipe buffer, zstd into the tool through /dev/stdin and out
# through descriptor 3, and a failure seen in the pipeline's exit status.
# usage: stream_test.sh MAP_SHIFT EXAMPLE_MAP   (exit 77: skipped)
set -euo pipefail
map_shift=$(realpath "$1")
example=$(realpath "$2")

if ! command -v zstd >/dev/null; then
  echo "SKIPPED: zstd is not installed"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }

# A map larger than any pipe buffer, so that reading and writing take many
# rounds on both sides.
head -c $((2 * 1000 * 700)) /dev/urandom > big.map
"$map_shift" big.map 1000 700 -999 350 expected.map >/dev/null
zstd -q big.map -o big.map.zst
zstd -dc big.map.zst | "$map_shift" /dev/stdin 1000 700 -999 350 /dev/fd/3 3>&1 >messages.txt | zstd -q > out.map.zst ||
  fail "the pipeline failed on a larger map: $(cat messages.txt)"
[ "$(tail -n 1 messages.txt)" = "All done!" ] || fail "the messages went elsewhere"
zstd -dc out.map.zst | cmp -s - expected.map || fail "the larger map through the pipes differs from the file run"

# A short input fails the pipeline, and the error is on standard error.
status=0
zstd -q "$example" -o in.map.zst
zstd -dc in.map.zst | "$map_shift" /dev/stdin 64 33 16 -26 /dev/fd/3 3>&1 >/dev/null 2>errors.txt | zstd -q > bad.map.zst ||
  status=$?
[ "$status" = 1 ] || fail "a failed run gives pipeline status $status"
grep -q '^Error! Ran out of data in the input file! File is NOT 64x33!$' errors.txt || fail "no error message"
echo "1 passed, 0 failed"
