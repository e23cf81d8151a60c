#!/usr/bin/env bash
# Many runs on one map at once, on each file system that
# filesystems_test.sh mounts: twenty runs in place lose no shift, and a
# grid re-centred twice to one output lands twice where the file system
# folds case. Each file system in its own folder, mounted in a mount
# namespace of filesystems_test.sh's.
# usage: many_runs_test.sh MAP_SHIFT MAP_RECENTRE   (exit 77: skipped)
#   OVERLAP_ROUNDS: the rounds of twenty runs on each file system (20; 100 by hand).
set -uo pipefail
map_shift=$(realpath "$1")
map_recentre=$(realpath "$2")
# filesystems_test.sh mounts each and calls this script back with the
# mounted directory and the file system's name.
if [ $# = 2 ]; then
  here=$(dirname "$(realpath "$0")")
  export MANY_RUNS_SCRIPT=$here/many_runs_test.sh MANY_RUNS_SHIFT=$map_shift MANY_RUNS_RECENTRE=$map_recentre
  # shellcheck disable=SC2016
  FS_EACH='bash "$MANY_RUNS_SCRIPT" "$MANY_RUNS_SHIFT" "$MANY_RUNS_RECENTRE" "$1" "$2"' \
    exec bash "$here/filesystems_test.sh" "$map_shift" "$map_recentre" ext4 tmpfs xfs exfat bindfs vfat
fi
fs=$3
name=$4
rounds=${OVERLAP_ROUNDS:-20}
failures=0
fail() {
  echo "FAIL: $name: $*"
  failures=$((failures + 1))
  return 1
}

# A small map, so that a round is quick: 64 x 8 cells, each run +3 columns.
W=64
H=8
S=3
RUNS=20

# Twenty runs in place at once, started while the map is locked, so all
# of them wait on it: every run ends 0, and the map is rolled by all of
# them. Where the file system keeps no locks (fusefat), runs would
# overwrite each other: not tried there.
twenty_in_place() {
  mkdir "$fs/twenty" && cd "$fs/twenty" || return 1
  local round i statuses status
  for ((round = 1; round <= rounds; round++)); do
    head -c $((2 * W * H)) /dev/urandom > original.map
    "$map_shift" original.map $W $H $((RUNS * S % W)) 0 expected.map > /dev/null || fail "the reference run fails" || return
    cp original.map m.map
    exec 8< m.map
    flock -x 8
    local pids=()
    for ((i = 0; i < RUNS; i++)); do
      "$map_shift" m.map $W $H $S 0 m.map > /dev/null 2> "err$i" 8<&- &
      pids+=($!)
    done
    exec 8<&-
    statuses=
    for i in "${!pids[@]}"; do
      wait "${pids[i]}"
      status=$?
      [ $status = 0 ] || statuses+=" run $i: $status ($(head -c 200 "err$i"))"
    done
    [ -z "$statuses" ] || fail "round $round: not every run ended 0:$statuses" || return
    cmp -s m.map expected.map || fail "round $round: m.map is not rolled by $RUNS runs of +$S" || return
    local names
    names=$(find . -mindepth 1 -maxdepth 1 ! -name 'err*' -printf '%f\n' | sort | tr '\n' ' ')
    [ "$names" = "expected.map m.map original.map " ] || fail "round $round: left $names" || return
  done
  echo "$name: $rounds rounds of $RUNS runs in place at once"
}

# An EHdr grid with its .prj, 64 x 32 cells of 5.625 degrees from 0 east,
# re-centred to one output twice: the second replaces the first's .prj,
# spelt as the file system stores it, and does not take it for another's.
rerun() {
  mkdir "$fs/rerun" && cd "$fs/rerun" || return 1
  head -c $((2 * 64 * 32)) /dev/urandom > g.bil
  # In one write: fusefat refuses appends.
  printf '%s\n' 'BYTEORDER      M' 'LAYOUT         BIL' 'NROWS          32' 'NCOLS          64' 'NBANDS         1' \
    'NBITS          16' 'ULXMAP         2.8125' 'ULYMAP         87.1875' 'XDIM           5.625' 'YDIM           5.625' |
    cat > g.hdr
  printf '%s' 'GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]]' > g.prj
  "$map_shift" g.bil 64 32 16 0 "$fs/at90.bil" > /dev/null || fail "the reference run fails" || return
  "$map_recentre" g.bil o.bil > /dev/null 2> err || fail "the first run: $(head -c 300 err)" || return
  "$map_recentre" g.bil o.bil 90 > /dev/null 2> err || fail "the second run: $(head -c 300 err)" || return
  cmp -s o.bil "$fs/at90.bil" || fail "o.bil is not at 90 after the second run" || return
  grep -q '^ULXMAP *92\.8125$' o.hdr || fail "o.hdr is not at 90: $(grep ULXMAP o.hdr)" || return
  cmp -s o.prj g.prj || fail "o.prj is not g.prj" || return
  local names
  names=$(find . -mindepth 1 -maxdepth 1 ! -name err -printf '%f\n' | sort -f | tr '\n' ' ')
  [ "$names" = "g.bil g.hdr g.prj o.bil o.hdr o.prj " ] || fail "the reruns left $names"
  echo "$name: re-centred twice to one output"
}

[ "$name" = vfat ] || twenty_in_place
rerun
[ $failures = 0 ]
