#!/usr/bin/env bash
# The progress line as a person sees it: runs in a tmux pane, read back with
# capture-pane. The output is a FIFO that this script drains a little at a
# time, so a run of a 16 MB map lasts seconds; then it drains the rest and
# looks at what the run left on the screen.
# usage: progress_terminal_test.sh MAP_SHIFT   (exit 77: skipped)
set -euo pipefail
map_shift=$(realpath "$1")

if ! command -v tmux >/dev/null; then
  echo "SKIPPED: tmux is not installed"
  exit 77
fi

work=$(mktemp -d)
socket=$work/tmux.socket
# A server of its own, without the user's configuration, whose panes run
# their commands with sh whatever the user's login shell (nologin, say).
tmux_() { SHELL=/bin/sh tmux -S "$socket" -f /dev/null "$@"; }
trap 'tmux_ kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
screen() { tmux_ capture-pane -p -t "$session"; }
fail() {
  echo "FAIL: $*"
  echo "--- the screen:"
  screen || true
  exit 1
}

width=4000 height=2000
head -c $((2 * width * height)) /dev/urandom >big.map
line='[0-9]+% done, [0-9]+\.[0-9] MiB/s, [0-9]+:[0-9]{2} left'
no_rate='[0-9]+% done, [0-9]+:[0-9]{2} left'
run="\"$map_shift\" big.map $width $height 7 9 out.fifo"

# name | columns | how the pane runs it | the line it must show ("" for none)
cases=(
  "foreground|100|$run|^$line\$"
  "narrow terminal: no rate|24|$run|^$no_rate\$"
  "background job: no line|100|set -m; $run & wait \$!|"
  "standard error captured: no line|100|$run 2>err.txt|"
)

session=0
for case in "${cases[@]}"; do
  IFS='|' read -r name columns command expected <<<"$case"
  session=$((session + 1))
  rm -f out.fifo err.txt
  mkfifo out.fifo
  printf '%s\n' "$command" 'echo "status=$?"' 'sleep 600' >pane.sh
  tmux_ new-session -d -s "$session" -x "$columns" -y 20 "bash $work/pane.sh"
  exec 3<out.fifo

  # Read 256 KiB five times a second, for up to 8 seconds where the line
  # must show (after a second of the run), for 3 where it must not.
  seen=""
  rounds=15
  [ -n "$expected" ] && rounds=40
  for _ in $(seq $rounds); do
    head -c 262144 <&3 >/dev/null
    sleep 0.2
    shown=$(screen)
    if grep -q '% done' <<<"$shown"; then
      seen=$(grep '% done' <<<"$shown")
      [ -n "$expected" ] && break
    fi
  done
  if [ -n "$expected" ]; then
    [ -n "$seen" ] || fail "$name: no progress line"
    grep -Eq "$expected" <<<"$seen" || fail "$name: the line reads \"$seen\""
    [ "${#seen}" -lt "$columns" ] || fail "$name: the line fills the terminal's width"
  else
    [ -z "$seen" ] || fail "$name: a progress line showed: $seen"
  fi

  cat <&3 >/dev/null
  exec 3<&-
  for _ in $(seq 50); do
    screen | grep -q '^status=' && break
    sleep 0.1
  done
  # The line is gone and the next text starts at the left edge.
  after=$(screen | sed -n '/^Working\.\.\.$/,$p' | sed '/^$/d')
  [ "$after" = $'Working...\nAll done!\nstatus=0' ] || fail "$name: the run ended with: $after"
  if [ -e err.txt ] && [ -s err.txt ]; then
    fail "$name: standard error holds: $(cat -A err.txt)"
  fi
  echo "ok: $name"
done

# The terminal goes away mid-run (its window closed, hang-ups ignored): the
# line can no longer be drawn, and the run still completes.
session=$((session + 1))
rm -f out.fifo
mkfifo out.fifo
printf '%s\n' "trap '' HUP" "$run >out.txt" 'echo $? >status.txt' >pane.sh
tmux_ new-session -d -s "$session" -x 100 -y 20 "bash $work/pane.sh"
exec 3<out.fifo
head -c 262144 <&3 >result.map
for _ in $(seq 40); do
  screen | grep -q '% done' && break
  head -c 262144 <&3 >>result.map
  sleep 0.2
done
screen | grep -q '% done' || fail "terminal gone: no progress line before"
tmux_ kill-session -t "$session"
cat <&3 >>result.map
exec 3<&-
for _ in $(seq 50); do
  [ -s status.txt ] && break
  sleep 0.1
done
[ "$(cat status.txt)" = 0 ] || fail "terminal gone: the run ended with status $(cat status.txt)"
[ "$(tail -n 1 out.txt)" = "All done!" ] || fail "terminal gone: the run did not finish"
"$map_shift" big.map $width $height 7 9 expected.map >/dev/null
cmp -s result.map expected.map || fail "terminal gone: the map differs from a run without a terminal"
echo "ok: terminal gone mid-run"
echo "$((${#cases[@]} + 1)) passed, 0 failed"
