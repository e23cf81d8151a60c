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
  # shellcheck disable=SC2010 # the tests' own plain names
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
# cleanly: a plain output, new or holding other data, is left empty, never
# half-made; a grid that has lost its header is not left at all.
case_file_size_limit_file() {
  local out
  echo "other data" > old.map
  for out in new.map old.map; do
    (ulimit -f 1024 && exec "$map_shift" source.map $W $H 512 0 $out > /dev/null 2> err)
    status_is $? 1 && says "Error! Failed to write $out." && { [ ! -s $out ] || fail "$out is not empty"; } ||
      return 1
  done
}

case_file_size_limit_piped_into_file() {
  # shellcheck disable=SC2002 # a pipe, not a file, on standard input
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
  status_is $? 1 && says "Error! Failed to open g.hdr for writing: Permission denied." && same g.map source.map &&
    { envi_header | cmp -s - g.hdr || fail "the header changed"; } && left g.hdr g.map
}

# A piped map bound for a pipe, with its reservation in TMPDIR beyond the
# file-size limit (EFBIG): held in memory instead, and shifted right.
case_file_size_limit_held() {
  mkdir tmp
  # shellcheck disable=SC2002 # a pipe, not a file, on standard input
  cat source.map | (ulimit -f 1024 && TMPDIR=$PWD/tmp exec "$map_shift" /dev/stdin $W $H 512 0 /dev/fd/3 3>&1 \
    > /dev/null 2> err) | cmp -s - expected.map
  local statuses=("${PIPESTATUS[@]}")
  status_is "${statuses[1]}" 0 && { [ "${statuses[2]}" = 0 ] || fail "the piped map is not the shifted one"; } &&
    { [ -z "$(ls -A tmp)" ] || fail "left in TMPDIR: $(ls -A tmp)"; }
}

# The commit on file systems that lack what ext4 has, as strace makes them:
# no RENAME_EXCHANGE or RENAME_NOREPLACE (EINVAL, as NFS and FUSE give), no
# hard links (EPERM, as vfat and exfat give), no owner to set (ENOSYS, as
# fusefat gives), no unnamed temporaries (EOPNOTSUPP from an O_TMPFILE
# open). Small maps: W2 x H2 cells, a global grid of 45-degree cells.
W2=8
H2=4
small_grid() {
  head -c $((2 * W2 * H2)) /dev/urandom > "$1.map"
  printf 'ENVI\nsamples = %s\nlines = %s\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\n' $W2 $H2 > "$1.hdr"
  printf 'data type = 12\ninterleave = bsq\nbyte order = 1\n' >> "$1.hdr"
  printf 'map info = {Geographic Lat/Lon, 1, 1, 0, 90, 45, 45, WGS-84}\n' >> "$1.hdr"
  mkdir -p was
  cp -p "$1.map" "$1.hdr" was/
}
no_swaps=(-e inject=renameat2:error=EINVAL)
# Without hard links, an unnamed temporary cannot be linked in (neither by
# its descriptor nor through /proc): every temporary is named, as on the
# file systems that have no hard links.
no_links=("${no_swaps[@]}" -e inject=linkat:error=EPERM -e inject=access:error=ENOENT)
vfat=("${no_links[@]}" -e inject=fchown:error=ENOSYS)
traced() { ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null "$@"; }
can_trace() { command -v strace > /dev/null && strace -qq -o /dev/null true 2> /dev/null; }

# The openat calls that ask for an unnamed temporary in a run where each is
# refused, as one strace "when" range; none if they are not evenly spaced.
tmpfile_opens() {
  local log=$PWD/opens.log
  ASAN_OPTIONS=detect_leaks=0 strace -qq -o "$log" -e trace=openat "$@" > /dev/null 2>&1
  local at
  at=$(grep -n . "$log" | grep O_TMPFILE | cut -d: -f1 | tr '\n' ' ')
  rm -f "$log"
  python3 - "$at" << 'PY'
import sys
# Each refused one is followed by the open of a named temporary.
at = [int(n) + i for i, n in enumerate(sys.argv[1].split())]
steps = {b - a for a, b in zip(at, at[1:])}
if at and len(steps) <= 1:
    print(f"{at[0]}..{at[-1]}+{steps.pop() if steps else 1}")
PY
}

# Both tools, in place and to a new output, one row a file system: each run
# ends 0 with the right result, leaves nothing beside it, gives new files
# 0666 less the umask and keeps a replaced file's mode.
case_commit_on_other_file_systems() {
  if ! can_trace || ! command -v python3 > /dev/null; then
    echo "skipped: needs strace that can trace here, and python3"
    return 0
  fi
  umask 002
  local row tool target faults opens
  local rows=(no_swaps no_links vfat no_swaps_or_tmpfile vfat_without_tmpfile)
  for row in "${rows[@]}"; do
    for tool in map_shift map_recentre; do
      for target in in_place new; do
        rm -rf ./* && small_grid g && chmod 640 g.map g.hdr was/g.map was/g.hdr
        local out=g.map
        [ $target = new ] && out=o.map
        local run=("$map_shift" g.map "$W2" "$H2" 4 0 "$out")
        [ $tool = map_recentre ] && run=("$map_recentre" g.map "$out")
        case $row in
        no_swaps) faults=("${no_swaps[@]}") ;;
        no_links) faults=("${no_links[@]}") ;;
        vfat) faults=("${vfat[@]}") ;;
        *)
          # A new map_shift output has no temporary: nothing to refuse.
          opens=$(tmpfile_opens "${run[@]}")
          [ -n "$opens" ] || [ "$tool $target" = "map_shift new" ] ||
            fail "$row, $tool $target: no O_TMPFILE opens to refuse" || return 1
          rm -f o.map o.hdr && cp -p was/g.map was/g.hdr .
          faults=()
          [ -z "$opens" ] || faults=(-e "inject=openat:error=EOPNOTSUPP:when=$opens")
          if [ "$row" = no_swaps_or_tmpfile ]; then faults+=("${no_swaps[@]}"); else faults+=("${vfat[@]}"); fi
          ;;
        esac
        traced "${faults[@]}" "${run[@]}" > /dev/null 2> err
        status_is $? 0 || fail "$row, $tool $target: $(cat err)" || return 1
        "$map_shift" was/g.map $W2 $H2 4 0 want.map > /dev/null
        same $out want.map || fail "$row, $tool $target: the map is wrong" || return 1
        rm want.map
        local names="g.hdr g.map" modes="640 640"
        if [ $target = new ] && [ $tool = map_shift ]; then names="g.hdr g.map o.map" modes="640 640 664"; fi
        if [ $target = new ] && [ $tool = map_recentre ]; then names="g.hdr g.map o.hdr o.map" modes="640 640 664 664"; fi
        rm err
        [ "$(echo *)" = "$names was" ] || fail "$row, $tool $target: left $(echo *)" || return 1
        # shellcheck disable=SC2086
        [ "$(stat -c %a $names | tr '\n' ' ')" = "$modes " ] ||
          fail "$row, $tool $target: modes $(stat -c %a $names | tr '\n' ' '), not $modes" || return 1
        if [ $target = in_place ] && [ $tool = map_recentre ]; then
          ! cmp -s g.hdr was/g.hdr || fail "$row: the header did not move" || return 1
        fi
      done
    done
  done
}

# In place without swaps or hard links, the header's rename fails: every
# file is put back, nothing is left, and the retry that status 1 invites
# re-centres the grid once. When putting the grid back fails too, the
# message says where its original is, and the header is the old one. A
# second name that cannot be removed after the commit is named too.
case_commit_failures_without_swaps_or_links() {
  if ! can_trace; then
    echo "skipped: needs strace that can trace here"
    return 0
  fi
  small_grid g
  # renameat: the grid aside, the new grid in, the header in, the grid back.
  traced "${vfat[@]}" -e inject=renameat:error=EIO:when=3 "$map_recentre" g.map g.map > /dev/null 2> err
  status_is $? 1 && says "Error! Failed to write g.map." && same g.map was/g.map && same g.hdr was/g.hdr &&
    left g.hdr g.map was || return 1
  "$map_recentre" g.map g.map > /dev/null 2> err && "$map_recentre" g.map g.map 0 > /dev/null 2> err &&
    same g.map was/g.map || fail "the retry and the run back do not give the grid back" || return 1
  cp was/g.map was/g.hdr .
  traced "${vfat[@]}" -e inject=renameat:error=EIO:when=3..4 "$map_recentre" g.map g.map > /dev/null 2> err
  status_is $? 1 && same g.hdr was/g.hdr || return 1
  local kept
  kept=$(ls g.map.map_shift-* 2> /dev/null)
  if [ -z "$kept" ] || ! same "$kept" was/g.map; then
    fail "the original is not where the message says: $(cat err)"
    return 1
  fi
  says "Error! The original of $PWD/g.map is left in $PWD/$kept." || return 1
  # Kept by a hard link where there are no swaps, an original that cannot
  # be removed once both files are in is named, and the run is complete.
  rm -f g.map.map_shift-* && cp was/g.map was/g.hdr .
  traced "${no_swaps[@]}" -e inject=unlinkat:error=EIO "$map_recentre" g.map g.map > /dev/null 2> err
  status_is $? 0 && ! cmp -s g.hdr was/g.hdr || fail "the header did not move: $(cat err)" || return 1
  kept=$(ls g.map.map_shift-* 2> /dev/null)
  [ -n "$kept" ] && cmp -s "$kept" was/g.map || fail "the original is not left whole: $(cat err)" || return 1
  says "Error! The original of $PWD/g.map is left in $PWD/$kept."
}

# SIGTERM at every call a run makes, on a file system without unnamed
# temporaries, swaps or hard links: a run that ends by it leaves every file
# as it was and no temporary, and a new map_shift output at most empty; a
# run that the signal meets in the commit ends 0 with the whole result.
case_sigterm_at_every_call_without_tmpfile() {
  if ! can_trace; then
    echo "skipped: needs strace that can trace here"
    return 0
  fi
  local tool target
  for tool in map_shift map_recentre; do
    for target in in_place new; do
      local out=g.map
      [ $target = new ] && out=o.map
      local run=("$map_shift" g.map "$W2" "$H2" 4 0 "$out")
      [ $tool = map_recentre ] && run=("$map_recentre" g.map "$out")
      rm -rf ./* && small_grid g
      "$map_shift" g.map $W2 $H2 4 0 want.map > /dev/null
      mv want.map was/
      ASAN_OPTIONS=detect_leaks=0 strace -qq -o calls.log "${vfat[@]}" "${run[@]}" > /dev/null 2>&1 ||
        fail "$tool $target: the run without a signal fails" || return 1
      # Each call of the run's own, from the input's open on, as NAME INDEX.
      local calls
      calls=$(awk -F'(' '/^[a-z0-9_]+\(/ { n[$1]++; if (started) print $1, n[$1] }
        /^openat\(.*"g.map"/ { started = 1 }' calls.log)
      rm -f calls.log o.map o.hdr
      [ -n "$calls" ] || fail "$tool $target: no calls to stop at" || return 1
      local name index status
      while read -r name index; do
        cp was/g.map was/g.hdr .
        local faults=()
        local f
        for f in "${vfat[@]}"; do
          case $f in -e | *"=$name:"*) ;; *) faults+=(-e "$f") ;; esac
        done
        traced "${faults[@]}" -e "inject=$name:signal=TERM:when=$index" "${run[@]}" > /dev/null 2> err
        status=$?
        local at="$tool $target, SIGTERM at $name #$index"
        if [ $status = 143 ]; then
          same g.map was/g.map && same g.hdr was/g.hdr || fail "$at: damaged" || return 1
          if [ -e o.map ]; then
            [ $tool = map_shift ] && [ ! -s o.map ] || fail "$at: a new output is left" || return 1
            rm o.map
          fi
          left g.hdr g.map was || fail "$at" || return 1
        elif [ $status = 0 ]; then
          same $out was/want.map || fail "$at: exit 0 with the wrong map" || return 1
          rm -f o.map o.hdr
          if [ $tool = map_recentre ] && [ $target = in_place ]; then rm g.hdr; fi
          left g.hdr g.map was 2> /dev/null || left g.map was || fail "$at" || return 1
        else
          fail "$at: exit status $status: $(cat err)"
          return 1
        fi
      done <<< "$calls"
    done
  done
}

# The input is never opened to write, in place: on fusefat, a descriptor
# open to write makes the input's own descriptor read zeros.
case_input_never_opened_to_write() {
  if ! can_trace; then
    echo "skipped: needs strace that can trace here"
    return 0
  fi
  small_grid g
  ASAN_OPTIONS=detect_leaks=0 strace -qq -o shift.log -e trace=open,openat "$map_shift" g.map "$W2" "$H2" 4 0 g.map \
    > /dev/null && ASAN_OPTIONS=detect_leaks=0 strace -qq -o recentre.log -e trace=open,openat "$map_recentre" g.map \
    g.map > /dev/null || fail "a run in place fails: $(cat err)" || return 1
  ! grep -h '"g.map", O_WRONLY\|"g.map", O_RDWR' shift.log recentre.log || fail "the input is opened to write"
}

# Both tools in place and to a new output on a real vfat through FUSE
# (fusefat), which has no unnamed files, swaps, hard links or owners: each
# run ends 0 with the right map and leaves nothing beside it.
case_real_fusefat() {
  if [ "$(id -u)" != 0 ] || ! command -v fusefat > /dev/null || ! command -v mkfs.vfat > /dev/null ||
    [ ! -c /dev/fuse ]; then
    echo "skipped: needs root, fusefat, mkfs.vfat (dosfstools) and /dev/fuse"
    return 0
  fi
  truncate -s 16M vfat.img && mkfs.vfat vfat.img > /dev/null && mkdir fat || return 1
  fusefat -o rw+ vfat.img fat > /dev/null 2>&1 || { echo "skipped: fusefat does not mount here"; return 0; }
  # Made here, copied as plain files: fusefat keeps no modes and appends
  # nothing.
  small_grid g && cp g.map g.hdr fat/ || return 1
  local why=
  (
    cd fat && "$map_shift" g.map "$W2" "$H2" 4 0 s.map > /dev/null && cp g.map t.map &&
      "$map_shift" t.map "$W2" "$H2" 4 0 t.map > /dev/null && "$map_recentre" g.map o.map > /dev/null &&
      "$map_recentre" g.map g.map > /dev/null || exit 1
    "$map_shift" ../g.map "$W2" "$H2" 4 0 ../want.map > /dev/null
    for out in s.map t.map o.map g.map; do cmp -s $out ../want.map || { echo "$out is wrong"; exit 1; }; done
    [ "$(echo *)" = "g.hdr g.map o.hdr o.map s.map t.map" ] || { echo "left: $(echo *)"; exit 1; }
  ) > fat.err 2>&1 || why="on fusefat: $(cat fat.err)"
  fusermount -u fat 2> /dev/null || umount fat
  [ -z "$why" ] || fail "$why"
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
  # The commit on file systems without what ext4 has.
  commit_on_other_file_systems
  commit_failures_without_swaps_or_links
  sigterm_at_every_call_without_tmpfile
  input_never_opened_to_write
  real_fusefat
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
