#!/usr/bin/env bash
# Runs of either tool on one map, forced to overlap: a run that replaces
# the map waits for any other on it and then works on its result, a run
# that only reads it waits for one that replaces it, and runs on other maps
# never wait. One row a case, each in a fresh folder.
# usage: overlapping_runs_test.sh MAP_SHIFT MAP_RECENTRE
set -uo pipefail
map_shift=$(realpath "$1")
map_recentre=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A global grid of 512 x 256 cells of 0.703125 degrees, 0 to 360 east.
W=512
H=256
CELL=0.703125
head -c $((2 * W * H)) /dev/urandom > "$work/source.map"
envi_header() {
  printf 'ENVI\nsamples = %s\nlines = %s\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\n' $W $H
  printf 'data type = 12\ninterleave = bsq\nbyte order = 1\n'
  printf 'map info = {Geographic Lat/Lon, 1, 1, 0, 90, %s, %s, WGS-84}\n' $CELL $CELL
}

fail() {
  echo "$*"
  return 1
}
status_is() { [ "$1" = "$2" ] || fail "$3: exit status $1, not $2"; }
shifted() { "$map_shift" source.map $W $H "$1" "$2" "$3" > /dev/null; }
grid() {
  cp source.map "$1.map"
  envi_header > "$1.hdr"
}
strace_works() { command -v strace > /dev/null && strace -qq -o /dev/null true 2> /dev/null; }

# Whether grid NAME and its header agree, and the header's western edge
# is WEST: the cells are the source's moved to that edge, and GDAL, where
# installed, reads the same edge.
agrees() {
  local west
  west=$(awk -F'[{},]' '/^map info/ { print $5 + 0 }' "$1.hdr")
  [ "$west" = "$2" ] || fail "$1.hdr gives the western edge $west, not $2" || return 1
  local columns
  columns=$(awk -v w="$west" -v W=$W -v cell=$CELL 'BEGIN { printf "%d", ((w % 360 + 360) % 360) / cell % W }')
  shifted "$columns" 0 agreed.map && cmp -s "$1.map" agreed.map || fail "the cells of $1.map are not at $west" || return 1
  if command -v gdalinfo > /dev/null; then
    gdalinfo "$1.map" 2> /dev/null | grep -q "^Origin = ($west\.0*," || fail "GDAL does not read $1.map at $west"
  fi
}

# Whether process PID has ended (or is a zombie).
ended() {
  local state
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2> /dev/null)
  [ -z "$state" ] || [ "$state" = Z ]
}

# Waits until process PID waits for a lock (a blocked request in
# /proc/locks), or fails once it has ended, or after 60 s: a loaded
# machine may take long to start the run.
blocked() {
  local i
  for ((i = 0; i < 600; i++)); do
    grep -Eq "^[0-9]+: +-> FLOCK +[A-Z]+ +[A-Z]+ +$1 " /proc/locks && return 0
    ended "$1" && break
    sleep 0.1
  done
  fail "$2 never waited for the lock"
}

# Starts a run in the background, stopped by SIGSTOP just after its first
# SYSCALL; sets `held` to its process ID, or fails where it was never
# stopped there. A traced process shows the same state at each of its
# calls as when stopped, so it counts as held only once it also holds its
# lock, taken before it reads, and stays stopped. LeakSanitizer cannot work
# under a tracer, so it is off in traced runs.
held=
hold_after() {
  local call=$1
  shift
  ASAN_OPTIONS=detect_leaks=0 strace -D -qq -o /dev/null -e trace="$call" -e inject="$call":signal=SIGSTOP:when=1 "$@" > /dev/null 2>&1 &
  held=$!
  local i state stopped=0
  for ((i = 0; i < 600; i++)); do
    ended $held && break
    state=$(cut -d' ' -f3 "/proc/$held/stat" 2> /dev/null)
    if [[ $state = [tT] ]] && grep -Eq "^[0-9]+: +FLOCK +[A-Z]+ +WRITE +$held " /proc/locks; then
      stopped=$((stopped + 1))
      [ $stopped -ge 3 ] && return 0
    else
      stopped=0
    fi
    sleep 0.1
  done
  fail "the first run was never held after $call"
}

# map_shift twice in place: the second waits while the first is held
# with its result complete, then shifts that result; neither shift is lost.
case_shift_in_place_overlap() {
  strace_works || { echo "skipped: needs strace that can trace here"; return 0; }
  cp source.map m.map
  shifted 128 5 both.map
  hold_after fsync "$map_shift" m.map $W $H 128 0 m.map || return 1
  local first=$held
  "$map_shift" m.map $W $H 0 5 m.map > /dev/null 2> err &
  local second=$!
  blocked $second "the second run" || { kill -CONT $first; wait; return 1; }
  kill -CONT $first
  wait $first
  status_is $? 0 "the first run" || return 1
  wait $second
  status_is $? 0 "the second run: $(cat err)" && { cmp -s m.map both.map || fail "m.map does not hold both shifts"; }
}

# map_recentre held between the grid's swap and the header's: a run in
# place and one to a new grid, both started then, wait, and each reads the
# new grid with its new header.
case_recentre_in_place_overlap() {
  strace_works || { echo "skipped: needs strace that can trace here"; return 0; }
  grid g
  hold_after renameat2 "$map_recentre" g.map g.map || return 1
  local first=$held
  "$map_recentre" g.map g.map -90 > /dev/null 2> err &
  local second=$!
  "$map_recentre" g.map new.map 45 > /dev/null 2> err3 &
  local third=$!
  if ! blocked $second "the second run" || ! blocked $third "the run to a new grid"; then
    kill -CONT $first
    wait
    return 1
  fi
  kill -CONT $first
  wait $first
  status_is $? 0 "the first run" || return 1
  wait $second
  status_is $? 0 "the second run: $(cat err)" || return 1
  wait $third
  status_is $? 0 "the run to a new grid: $(cat err3)" && agrees g -90 && agrees new 45
}

# A map locked by another (flock(1) standing in for a run): a run on it
# waits and then goes on, while runs on other maps in the folder do not.
case_other_maps_do_not_wait() {
  command -v flock > /dev/null || { echo "skipped: needs flock"; return 0; }
  cp source.map a.map
  cp source.map b.map
  grid g
  shifted 7 9 expected.map
  exec 8< a.map
  flock -x 8
  "$map_shift" a.map $W $H 7 9 a.map > /dev/null 2> err 8<&- &
  local waiting=$!
  if ! others_go_on $waiting; then
    exec 8<&-
    wait
    return 1
  fi
  exec 8<&-
  wait $waiting
  status_is $? 0 "the run on the locked map: $(cat err)" && { cmp -s a.map expected.map || fail "a.map is not shifted"; }
}

# While a.map is locked and the run on it waits: runs on b.map and g.map
# end, shifted right, and a.map is untouched.
others_go_on() {
  blocked "$1" "the run on the locked map" || return 1
  timeout 30 "$map_shift" b.map $W $H 7 9 b.map > /dev/null 2>&1 8<&-
  status_is $? 0 "map_shift on another map" || return 1
  timeout 30 "$map_recentre" g.map g.map > /dev/null 2>&1 8<&-
  status_is $? 0 "map_recentre on another map" || return 1
  { cmp -s b.map expected.map || fail "b.map is not shifted"; } && agrees g -180 &&
    { cmp -s a.map source.map || fail "a.map changed while locked"; }
}

# A map removed while a run waits for it: nothing to read, and nothing made.
case_removed_while_waiting() {
  command -v flock > /dev/null || { echo "skipped: needs flock"; return 0; }
  cp source.map m.map
  exec 8< m.map
  flock -x 8
  "$map_shift" m.map $W $H 7 9 m.map > /dev/null 2> err 8<&- &
  local waiting=$!
  blocked $waiting "the run" || { exec 8<&-; wait; return 1; }
  rm m.map
  exec 8<&-
  wait $waiting
  status_is $? 1 "the run" && { grep -qxF "Error! Failed to open m.map for reading." err || fail "said: $(cat err)"; } &&
    { [ "$(echo *)" = "err source.map" ] || fail "left: $(echo *)"; }
}

# A run waiting for the lock is ended by a signal, as from a terminal's
# Ctrl-C (a background job starts with SIGINT ignored: it is restored).
case_signal_while_waiting() {
  command -v flock > /dev/null || { echo "skipped: needs flock"; return 0; }
  cp source.map m.map
  grid g
  exec 8< m.map
  flock -x 8
  exec 9< g.map
  flock -x 9
  local sig
  for sig in INT TERM; do
    if ! ends_by "$sig" "$map_shift" m.map $W $H 7 9 m.map || ! ends_by "$sig" "$map_recentre" g.map g.map; then
      exec 8<&- 9<&-
      wait
      return 1
    fi
  done
  exec 8<&- 9<&-
  cmp -s m.map source.map && cmp -s g.map source.map && { envi_header | cmp -s - g.hdr || fail "g.hdr changed"; } &&
    { [ "$(echo *)" = "g.hdr g.map m.map source.map" ] || fail "left: $(echo *)"; }
}

# Whether a run, once waiting for the lock, ends by signal SIG.
ends_by() {
  local sig=$1
  shift
  env --default-signal=INT "$@" > /dev/null 2>&1 8<&- 9<&- &
  local waiting=$!
  blocked $waiting "$(basename "$1")" || { kill $waiting; return 1; }
  kill -s "$sig" $waiting
  wait $waiting
  local status=$?
  [ $status -gt 128 ] || fail "$(basename "$1") after SIG$sig: exit status $status"
}

# A file system that keeps no locks: every run goes on unlocked.
case_no_locks() {
  strace_works || { echo "skipped: needs strace that can trace here"; return 0; }
  shifted 7 9 expected.map
  local error
  for error in ENOLCK EOPNOTSUPP; do
    local unlocked=(env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=flock -e inject=flock:error="$error")
    cp source.map m.map
    grid g
    rm -f new.map new.hdr
    "${unlocked[@]}" "$map_shift" m.map $W $H 7 9 m.map > /dev/null 2> err
    status_is $? 0 "map_shift with $error: $(cat err)" || return 1
    cmp -s m.map expected.map || fail "m.map is not shifted with $error" || return 1
    "${unlocked[@]}" "$map_recentre" g.map g.map > /dev/null 2> err
    status_is $? 0 "map_recentre in place with $error: $(cat err)" && agrees g -180 || return 1
    "${unlocked[@]}" "$map_recentre" g.map new.map 45 > /dev/null 2> err
    status_is $? 0 "map_recentre to a new grid with $error: $(cat err)" && agrees new 45 || return 1
  done
}

cases=(
  shift_in_place_overlap
  recentre_in_place_overlap
  other_maps_do_not_wait
  removed_while_waiting
  signal_while_waiting
  no_locks
)

failures=0
for name in "${cases[@]}"; do
  folder="$work/$name"
  mkdir "$folder"
  ln "$work/source.map" "$folder" 2> /dev/null || cp "$work/source.map" "$folder"
  if why=$(cd "$folder" && "case_$name" 2>&1); then
    echo "ok: $name${why:+ ($why)}"
  else
    echo "FAIL: $name: $why"
    failures=$((failures + 1))
  fi
  rm -rf "$folder"
done
[ $failures = 0 ]
