#!/usr/bin/env bash
# What the exit status promises, kept under signals, limits and odd
# descriptors: one row a case, each run in a fresh folder. A run that ends 0
# has its whole result in place; a run that ends 1 says why in one "Error! "
# line and leaves its input as it was and nothing half-made.
# usage: promise_test.sh MAP_SHIFT MAP_RECENTRE
set -uo pipefail
map_shift=$(realpath "$1")
map_recentre=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Maps of 2048 x 2048 cells (8 MiB): more than any pipe holds, so a reader
# that goes early is met while the map is still being written.
W=2048
H=2048
head -c $((2 * W * H)) /dev/urandom > "$work/source.map"
"$map_shift" "$work/source.map" $W $H 512 0 "$work/expected.map" > /dev/null || exit 1
# A global grid for map_recentre: 2048 columns of 360/2048 degrees, 0 to 360
# east; re-centred to -180, its columns move by 1024.
envi_header() {
  printf 'ENVI\nsamples = %s\nlines = %s\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\n' $W $H
  printf 'data type = 12\ninterleave = bsq\nbyte order = 1\n'
  printf 'map info = {Geographic Lat/Lon, 1, 1, 0, 90, 0.17578125, 0.087890625, WGS-84}\n'
}
"$map_shift" "$work/source.map" $W $H 1024 0 "$work/recentred.map" > /dev/null || exit 1

fail() {
  echo "$*"
  return 1
}
same() { cmp -s "$1" "$2" || fail "$1 is not $2"; }
status_is() { [ "$1" = "$2" ] || fail "exit status $1, not $2"; }
says() { grep -qxF "$1" err || fail "no line '$1' on standard error: $(cat err)"; }
# Only these names are left in the folder.
left() {
  local names
  names=$(ls -A | grep -vxF -e err -e out -e source.map -e expected.map -e recentred.map | sort | tr '\n' ' ')
  [ "$names" = "$* " ] || [ "$names$*" = "" ] || fail "left: $names, not: $*"
}
grid() {
  cp source.map "$1.map"
  envi_header > "$1.hdr"
}

# A reader that has gone after the settings: the map is already replaced,
# so the run ends 0, and a retry would not shift it twice.
case_sigpipe_after_commit() {
  cp source.map m.map
  "$map_shift" m.map $W $H 512 0 m.map 2> err | grep -q Working
  status_is "${PIPESTATUS[0]}" 0 && same m.map expected.map && left m.map
}

case_recentre_sigpipe_after_commit() {
  grid g
  "$map_recentre" g.map g.map 2> err | true
  status_is "${PIPESTATUS[0]}" 0 && same g.map recentred.map && left g.hdr g.map
}

# A reader that has gone before the first line: the run stops before the
# map, with the input as it was.
case_sigpipe_before_commit() {
  if ! command -v python3 > /dev/null; then
    echo "skipped: needs python3"
    return 0
  fi
  cp source.map m.map
  python3 -c 'import os, subprocess, sys
r, w = os.pipe()
os.close(r)
sys.exit(subprocess.call(sys.argv[1:], stdout=w))' "$map_shift" m.map $W $H 512 0 m.map 2> err
  status_is $? 1 && says "Error! Failed to write the standard output." && same m.map source.map && left m.map
}

# The map's own pipe closed early: a failed write, not a silent death.
case_closed_output_pipe() {
  "$map_shift" source.map $W $H 512 0 /dev/fd/3 3>&1 > /dev/null 2> err | head -c 100 > /dev/null
  status_is "${PIPESTATUS[0]}" 1 && says "Error! Failed to write /dev/fd/3."
}

# Under a file-size limit below the map's size, every writing path fails
# cleanly: a plain output is left as far as it went, one written out of
# order is emptied, a grid that has lost its header is not left at all.
case_file_size_limit_file() {
  (ulimit -f 1024 && exec "$map_shift" source.map $W $H 512 0 out.map > /dev/null 2> err)
  status_is $? 1 && says "Error! Failed to write out.map."
}

case_file_size_limit_piped_into_file() {
  cat source.map | (ulimit -f 1024 && exec "$map_shift" /dev/stdin $W $H 512 7 out.map > /dev/null 2> err)
  status_is "${PIPESTATUS[1]}" 1 && says "Error! Failed to write out.map." && { [ ! -s out.map ] || fail "out.map is not empty"; }
}

case_file_size_limit_recentre() {
  grid g
  (ulimit -f 1024 && exec "$map_recentre" g.map new.map > /dev/null 2> err)
  status_is $? 1 && says "Error! Failed to write new.map." && left g.hdr g.map
}

# A closed standard output is a failed one: the run stops before the map,
# and no file of the run is taken for standard output.
case_closed_standard_output() {
  cp source.map m.map
  "$map_shift" m.map $W $H 512 0 m.map >&- 2> err
  status_is $? 1 && says "Error! Failed to write the standard output." && same m.map source.map && left m.map
}

# A loop device over the output file, or an output that is a loop device
# over the input file: one map under two names, refused before anything is
# emptied. Needs root and losetup.
case_loop_device() {
  if [ "$(id -u)" != 0 ] || ! command -v losetup > /dev/null; then
    echo "skipped: needs root and losetup"
    return 0
  fi
  cp source.map back.map
  local loop
  loop=$(losetup -f --show back.map) || { echo "skipped: no loop device here"; return 0; }
  "$map_shift" "$loop" $W $H 512 0 back.map > /dev/null 2> err
  local into_file=$?
  "$map_shift" back.map $W $H 512 0 "$loop" > /dev/null 2> err2
  local into_loop=$?
  losetup -d "$loop"
  status_is $into_file 1 && says "Error! Failed to open back.map for writing." && same back.map source.map &&
    status_is $into_loop 1 && grep -qxF "Error! Failed to open $loop for writing." err2 ||
    fail "into the loop device: $(cat err2)"
}

# No header can go beside a pipe: refused before a byte goes out.
case_recentre_to_pipe() {
  grid g
  "$map_recentre" g.map /dev/fd/3 3>&1 > /dev/null 2> err | cmp -s - /dev/null
  local statuses=("${PIPESTATUS[@]}")
  status_is "${statuses[0]}" 1 && says "Error! /dev/fd/3 is not a regular file: no header can go beside it." &&
    { [ "${statuses[1]}" = 0 ] || fail "bytes reached the pipe"; } && left g.hdr g.map
}

# Stopped by a signal in the middle of the grid, map_recentre leaves no
# grid without its header, and nothing under the output's names changes.
case_recentre_signals() {
  if ! command -v strace > /dev/null || ! strace -qq -o /dev/null true 2> /dev/null; then
    echo "skipped: needs strace that can trace here"
    return 0
  fi
  grid g
  local sig status
  for sig in HUP INT QUIT TERM; do
    for out in new.map g.map; do
      strace -qq -o /dev/null -e trace=write,writev,pwrite64,pwritev,splice \
        -e inject=write,writev,pwrite64,pwritev,splice:signal=$sig:when=3 "$map_recentre" g.map $out > /dev/null 2> err
      status=$?
      [ $status -gt 128 ] || fail "SIG$sig to $out: exit status $status" || return 1
      same g.map source.map && left g.hdr g.map || return 1
      envi_header | cmp -s - g.hdr || fail "SIG$sig to $out: the header changed" || return 1
    done
  done
}

# In place, the header follows the map's rules: it keeps its owner, group,
# permission bits and extended attributes, and one the caller may not
# write refuses the run before any work.
case_recentre_header_kept() {
  grid g
  chmod 640 g.hdr
  local note=kept
  python3 -c 'import os; os.setxattr("g.hdr", "user.note", b"kept")' 2> /dev/null || note=
  local before
  before=$(stat -c '%u %g %a' g.hdr)
  [ "$(id -u)" = 0 ] && chown 1234:5678 g.hdr g.map && before="1234 5678 640"
  "$map_recentre" g.map g.map > /dev/null 2> err
  status_is $? 0 && same g.map recentred.map || return 1
  [ "$(stat -c '%u %g %a' g.hdr)" = "$before" ] ||
    fail "the header is now $(stat -c '%u %g %a' g.hdr), not $before" || return 1
  [ -z "$note" ] || [ "$(python3 -c 'import os; print(os.getxattr("g.hdr", "user.note").decode())' 2>&1)" = kept ] ||
    fail "the header lost its extended attribute"
}

case_recentre_header_not_writable() {
  grid g
  local run=()
  if [ "$(id -u)" = 0 ]; then
    # Root may write anything: the run is another user's, in a folder it may write.
    chmod 777 .
    chown 65534:65534 g.map
    run=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  else
    chmod 444 g.hdr
  fi
  "${run[@]}" "$map_recentre" g.map g.map > /dev/null 2> err
  status_is $? 1 && says "Error! Failed to open g.hdr for writing." && same g.map source.map &&
    { envi_header | cmp -s - g.hdr || fail "the header changed"; } && left g.hdr g.map
}

# A piped map bound for a pipe, with its reservation in TMPDIR beyond the
# file-size limit (EFBIG): held in memory instead, and shifted right.
case_file_size_limit_held() {
  mkdir tmp
  cat source.map | (ulimit -f 1024 && TMPDIR=$PWD/tmp exec "$map_shift" /dev/stdin $W $H 512 0 /dev/fd/3 3>&1 \
    > /dev/null 2> err) | cmp -s - expected.map
  local statuses=("${PIPESTATUS[@]}")
  status_is "${statuses[1]}" 0 && { [ "${statuses[2]}" = 0 ] || fail "the piped map is not the shifted one"; } &&
    { [ -z "$(ls -A tmp)" ] || fail "left in TMPDIR: $(ls -A tmp)"; }
}

cases=(
  sigpipe_before_commit
  sigpipe_after_commit
  recentre_sigpipe_after_commit
  closed_output_pipe
  file_size_limit_file
  file_size_limit_piped_into_file
  file_size_limit_recentre
  file_size_limit_held
  closed_standard_output
  loop_device
  recentre_to_pipe
  recentre_signals
  recentre_header_kept
  recentre_header_not_writable
)

failures=0
for name in "${cases[@]}"; do
  folder="$work/$name"
  mkdir "$folder"
  ln "$work/source.map" "$work/expected.map" "$work/recentred.map" "$folder"
  if why=$(cd "$folder" && "case_$name" 2>&1); then
    echo "ok: $name"
  else
    echo "FAIL: $name: $why"
    failures=$((failures + 1))
  fi
  rm -rf "$folder"
done
[ $failures = 0 ]
