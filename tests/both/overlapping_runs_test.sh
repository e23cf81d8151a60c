#!/usr/bin/env bash
# Runs of either tool on one map, forced to overlap: a run that replaces
# the map waits for any other on it and then works on its result, a run
# that only reads it waits for one that replaces it, and runs on other maps
# never wait. One row a case, each in a fresh folder.
# usage: overlapping_runs_test.sh MAP_SHIFT MAP_RECENTRE
#   OVERLAP_ROUNDS: the rounds of runs that cross (20; 100 by hand).
set -uo pipefail
map_shift=$(realpath "$1")
map_recentre=$(realpath "$2")
rounds=${OVERLAP_ROUNDS:-20}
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

# Starts a run in the background under strace with the OPTIONS before
# `--`, and waits until a signal injected there has stopped it (stopped
# for half a second, longer than any traced call); sets `held` to its
# process ID, or fails where it ended or was never stopped.
held_by() {
  local options=()
  while [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  ASAN_OPTIONS=detect_leaks=0 strace -D -qq -o /dev/null "${options[@]}" "$@" > /dev/null &
  held=$!
  local i state stopped=0
  for ((i = 0; i < 600; i++)); do
    ended $held && break
    state=$(cut -d' ' -f3 "/proc/$held/stat" 2> /dev/null)
    if [[ $state = [tT] ]]; then
      stopped=$((stopped + 1))
      [ $stopped -ge 5 ] && return 0
    else
      stopped=0
    fi
    sleep 0.1
  done
  fail "the first run was never held"
}

# Lets a held run go on, however often it stops again, and waits for its
# end: the status is its own.
go_on() {
  while ! ended "$1"; do
    kill -CONT "$1" 2> /dev/null
    sleep 0.05
  done
  wait "$1"
}

# The count, as strace counts openat calls from the start, of the first
# openat of a run whose line in strace's TRACE matches PATTERN.
openat_count() { awk -v pattern="$2" '$2 ~ /^openat\(/ { n++; if ($0 ~ pattern) { print n; exit } }' "$1"; }

# A lock that fails otherwise (EIO, EWOULDBLOCK) refuses the run: its one
# line, exit 1, and the folder as it was. The first lock is the map's, the
# second a new file's.
case_lock_refused() {
  strace_works || { echo "skipped: needs strace that can trace here"; return 0; }
  # flock's call that fails first, the line, the run.
  local rows=(
    "1+|Error! Failed to open m.map for reading.|map_shift m.map $W $H 7 9 m.map"
    "2+|Error! Failed to open m.map for writing.|map_shift m.map $W $H 7 9 m.map"
    "1+|Error! Failed to open m.map for reading.|map_shift m.map $W $H 7 9 new.map"
    "2+|Error! Failed to open new.map for writing.|map_shift m.map $W $H 7 9 new.map"
    "1+|Error! Failed to lock g.map: WHY.|map_recentre g.map g.map"
    "1+|Error! Failed to lock g.map: WHY.|map_recentre g.map new.map 45"
  )
  local error why row when line run failed=0
  # EWOULDBLOCK is EAGAIN, as strace names it.
  for error in "EIO:Input/output error" "EAGAIN:Resource temporarily unavailable"; do
    why=${error#*:}
    error=${error%%:*}
    for row in "${rows[@]}"; do
      IFS='|' read -r when line run <<< "$row"
      read -ra run <<< "$run"
      [ "${run[0]}" = map_shift ] && run[0]=$map_shift || run[0]=$map_recentre
      refused "$error" "$when" "${line/WHY/$why}" "${run[@]}" || failed=1
    done
  done
  return $failed
}

# A run with flock's calls from the WHEN-th failing with ERROR: exit 1,
# LINE its only error line, and the folder as before it.
refused() {
  local error=$1 when=$2 line=$3
  shift 3
  cp source.map m.map
  grid g
  rm -f err
  local before
  before=$(echo *)
  ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=flock -e inject=flock:error="$error":when="$when" \
    "$@" > /dev/null 2> ../err
  local status=$? row
  row="$(basename "$1") ${*:2} with $error from flock #$when"
  status_is $status 1 "$row" || return 1
  grep -qxF "$line" ../err && [ "$(grep -c '^Error!' ../err)" = 1 ] || fail "$row said: $(cat ../err), not: $line" || return 1
  cmp -s m.map source.map && cmp -s g.map source.map && { envi_header | cmp -s - g.hdr; } ||
    fail "$row changed m.map or g.map or g.hdr" || return 1
  [ "$(echo *)" = "$before" ] || fail "$row left: $(echo *)"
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

# A file system that keeps no locks: every run goes on unlocked. And a
# lock interrupted by a signal (every lock once) is taken again.
case_no_locks() {
  strace_works || { echo "skipped: needs strace that can trace here"; return 0; }
  shifted 7 9 expected.map
  local error
  for error in ENOLCK EOPNOTSUPP EINTR:when=1+2; do
    local unlocked=(env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=flock -e inject=flock:error="$error")
    cp source.map m.map
    grid g
    rm -f new.map new.hdr shifted.map
    "${unlocked[@]}" "$map_shift" m.map $W $H 7 9 m.map > /dev/null 2> err
    status_is $? 0 "map_shift with $error: $(cat err)" || return 1
    cmp -s m.map expected.map || fail "m.map is not shifted with $error" || return 1
    "${unlocked[@]}" "$map_shift" source.map $W $H 7 9 shifted.map > /dev/null 2> err
    status_is $? 0 "map_shift to a new file with $error: $(cat err)" || return 1
    cmp -s shifted.map expected.map || fail "shifted.map is not shifted with $error" || return 1
    "${unlocked[@]}" "$map_recentre" g.map g.map > /dev/null 2> err
    status_is $? 0 "map_recentre in place with $error: $(cat err)" && agrees g -180 || return 1
    "${unlocked[@]}" "$map_recentre" g.map new.map 45 > /dev/null 2> err
    status_is $? 0 "map_recentre to a new grid with $error: $(cat err)" && agrees new 45 || return 1
  done
}

# A run in place held after it opened its map, before it locks it, while
# another shifts the map in place and commits: once it goes on, it works
# on that result (or is refused, the result kept), and a SIGTERM where a
# run once emptied the map it found replaced leaves that result.
case_committed_result_race() {
  strace_works || { echo "skipped: needs strace that can trace here"; return 0; }
  cp source.map m.map
  ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o trace "$map_shift" m.map $W $H 128 0 m.map > /dev/null
  local open
  open=$(openat_count trace '"m\.map"')
  [ -n "$open" ] || fail "map_shift never opened m.map" || return 1
  shifted 0 5 second.map
  shifted 128 5 both.map
  local sigterm status
  for sigterm in "" ftruncate; do
    cp source.map m.map
    local row="run A${sigterm:+ with SIGTERM at $sigterm}"
    held_by -e trace=openat${sigterm:+,$sigterm} -e inject=openat:signal=SIGSTOP:when="$open" \
      ${sigterm:+-e inject=$sigterm:signal=TERM:when=1} -- "$map_shift" m.map $W $H 128 0 m.map 2> err ||
      { go_on $held; return 1; }
    local first=$held
    timeout 30 "$map_shift" m.map $W $H 0 5 m.map > /dev/null 2> err2
    status=$?
    go_on $first
    local first_status=$?
    status_is $status 0 "run B while $row was held: $(cat err2)" || return 1
    if [ $first_status = 0 ]; then
      cmp -s m.map both.map || fail "$row ended 0 and m.map does not hold both shifts" || return 1
    elif [ -z "$sigterm" ]; then
      status_is $first_status 1 "$row" && { grep -qxF "Error! Failed to open m.map for reading." err ||
        grep -qxF "Error! Failed to open m.map for writing." err || fail "$row said: $(cat err)"; } || return 1
      cmp -s m.map second.map || fail "$row was refused and m.map is not run B's result" || return 1
    else
      cmp -s m.map second.map || cmp -s m.map source.map ||
        fail "$row ended $first_status and left m.map with $(stat -c %s m.map) bytes, not run B's result" || return 1
    fi
    [ "$(echo *)" = "both.map err err2 m.map second.map source.map trace" ] || fail "$row left: $(echo *)" || return 1
  done
}

# map_recentre x -> g and g -> x at once, round after round: neither waits
# for ever, both end 0, and each output agrees with its header.
case_crossed_recentres() {
  grid x
  grid g
  local round west status
  for ((round = 1; round <= rounds; round++)); do
    west=$((round * 45 % 360 - 180))
    timeout 30 "$map_recentre" x.map g.map $west > /dev/null 2> err &
    local one=$!
    timeout 30 "$map_recentre" g.map x.map $((west + 90)) > /dev/null 2> err2 &
    local other=$!
    wait $one
    status=$?
    wait $other
    status_is $? 0 "round $round: g.map -> x.map (124: it hung): $(cat err2)" || return 1
    status_is $status 0 "round $round: x.map -> g.map (124: it hung): $(cat err)" || return 1
    agrees g $west && agrees x $((west + 90)) || { echo "in round $round"; return 1; }
  done
}

# map_recentre x -> g over an existing g, held between the grid's swap and
# the header's: a reader of g started then waits, and reads the new grid
# with its new header. The same for g in place, where the folder takes no
# unnamed files (strace refuses the O_TMPFILE open).
case_reader_during_commit() {
  strace_works || { echo "skipped: needs strace that can trace here"; return 0; }
  grid x
  grid g
  "$map_recentre" g.map g.map 90 > /dev/null || fail "the first re-centring of g fails" || return 1
  held_by -e trace=renameat2 -e inject=renameat2:signal=SIGSTOP:when=1 -- "$map_recentre" x.map g.map ||
    { go_on $held; return 1; }
  reader_waits $held -180 || return 1

  grid g
  ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o trace "$map_recentre" g.map g.map -90 > /dev/null
  local tmpfile
  tmpfile=$(openat_count trace O_TMPFILE)
  [ -n "$tmpfile" ] || echo "no unnamed files here: in place as it is"
  grid g
  rm -f r.map r.hdr
  held_by -e trace=renameat2,openat -e inject=renameat2:signal=SIGSTOP:when=1 \
    ${tmpfile:+-e inject=openat:error=EOPNOTSUPP:when=$tmpfile} -- "$map_recentre" g.map g.map -90 ||
    { go_on $held; return 1; }
  reader_waits $held -90
}

# While run PID is held in its commit of g, map_recentre g.map r.map waits;
# once PID goes on, g agrees with its header at WEST and r at 45.
reader_waits() {
  "$map_recentre" g.map r.map 45 > /dev/null 2> err &
  local reader=$!
  blocked $reader "the reader" || { go_on "$1"; wait $reader; return 1; }
  go_on "$1"
  status_is $? 0 "the held run" || { wait $reader; return 1; }
  wait $reader
  status_is $? 0 "the reader: $(cat err)" && agrees g "$2" && agrees r 45
}

cases=(
  shift_in_place_overlap
  recentre_in_place_overlap
  other_maps_do_not_wait
  removed_while_waiting
  signal_while_waiting
  no_locks
  lock_refused
  committed_result_race
  crossed_recentres
  reader_during_commit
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
