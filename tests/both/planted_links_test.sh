#!/usr/bin/env bash
# Links planted by another user under the names a run of root's writes, in
# a sticky world-writable folder (as /tmp) and in a group folder shared with
# that user: a symbolic link of that user's is refused, and its target (a
# root-only file elsewhere) never touched; root's own links, dangling or not,
# are followed; a hard link to root's file is replaced by name, never written
# through. Then the same names, planted by the user in a tight loop while
# root runs: whatever the run's status, the target is never touched, and a
# run that ends 0 has its result right.
# usage: planted_links_test.sh MAP_SHIFT MAP_RECENTRE   (exit 77: skipped)
# PLANTED_LINKS_ATTEMPTS=N: runs per name and folder in the loops (30);
# 2000 for a hand run.
set -uo pipefail
map_shift=$(realpath "$1")
map_recentre=$(realpath "$2")
attempts=${PLANTED_LINKS_ATTEMPTS:-30}

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "making a user of its own and running as root needs root"
command -v useradd > /dev/null && command -v userdel > /dev/null || skip "useradd is missing (Debian package passwd)"
command -v setpriv > /dev/null || skip "setpriv is missing (Debian package util-linux)"
command -v perl > /dev/null || skip "perl is missing: the user's loops are perl's"

# A user of the test's own, with a group of the same name.
user=mslinks$$
while id "$user" > /dev/null 2>&1; do user=mslinks$$_$RANDOM; done
work=$(mktemp -d)
planter=
made=
clean_up() {
  [ -n "$planter" ] && kill -KILL "$planter" 2> /dev/null && wait "$planter" 2> /dev/null
  rm -rf "$work"
  # Only the user this run made; its files were all in $work.
  if [ -n "$made" ]; then
    userdel "$user" 2> /dev/null
    getent group "$user" > /dev/null && groupdel "$user" 2> /dev/null
  fi
}
trap clean_up EXIT
useradd -M -U -d /nonexistent -s /usr/sbin/nologin "$user" || skip "useradd cannot add a user here"
made=1
as_user() { setpriv --reuid="$user" --regid="$user" --init-groups "$@"; }

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
  return 1
}
status_is() { [ "$1" = "$2" ] || fail "$row: exit status $1, not $2: $(head -c 300 "$work/err")"; }
says() { grep -qxF "$1" "$work/err" || fail "$row: no line '$1': $(head -c 300 "$work/err")"; }

# The user reaches the folders through $work; the target of the planted
# links, the references and the rows' starting files are root's alone.
chmod 755 "$work"
vault=$work/vault
ref=$work/ref
mkdir -m 700 "$vault" "$ref" "$work/start"
victim=$vault/victim

# A global EHdr grid of 16 x 8 cells of 22.5 degrees from 0 E, with a .prj,
# a world file and an .aux.xml that all stay true when moved.
(
  cd "$ref" || exit 1
  perl -e 'print pack("n*", map { $_ * 3 + 7 } 0 .. 127)' > in.bil
  printf '%s\n' 'BYTEORDER      M' 'LAYOUT         BIL' 'NROWS          8' 'NCOLS          16' 'NBANDS         1' \
    'NBITS          16' 'ULXMAP         11.25' 'ULYMAP         78.75' 'XDIM           22.5' 'YDIM           22.5' > in.hdr
  printf '%s' 'GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]]' > in.prj
  printf '%s\n' 22.5 0 0 -22.5 11.25 78.75 > in.blw
  echo '<PAMDataset><PAMRasterBand band="1"><NoDataValue>7</NoDataValue></PAMRasterBand></PAMDataset>' > in.bil.aux.xml
  head -c 256 /dev/urandom > bait
  mkdir shifted new previous in_place
  cp in.* shifted && cp in.* new && cp in.* previous && cp in.* in_place
  (cd shifted && "$map_shift" in.bil 16 8 5 3 out.map > /dev/null) &&
    (cd new && "$map_recentre" in.bil out.bil > /dev/null) &&
    (cd previous && "$map_recentre" in.bil out.bil 90 > /dev/null) &&
    (cd in_place && "$map_recentre" in.bil in.bil > /dev/null)
) || { echo "FAIL: the reference runs in $ref fail"; exit 1; }
inputs=(in.bil in.hdr in.prj in.blw in.bil.aux.xml)
recentred=(out.bil out.hdr out.prj out.blw out.bil.aux.xml)

# A setting: the files a run starts from, the run, and the names it writes
# (its result as in the references). new: the input alone; previous: a
# result at 90 E beside it; grid: that result's grid alone; in_place.
start() {
  local dir=$work/start/$1
  [ -d "$dir" ] && { echo "$dir"; return; }
  mkdir "$dir"
  (
    cd "$ref" || exit 1
    cp -p "${inputs[@]}" "$dir"
    case $1 in
      shift_previous) cp -p bait "$dir/out.map" ;;
      previous) cp -p "${recentred[@]/#/previous/}" "$dir" ;;
      grid) cp -p previous/out.bil "$dir" ;;
    esac
  )
  echo "$dir"
}
setting=
run_cmd=()
written=()
result=
choose() {
  setting=$1
  case $1 in
    shift_*)
      run_cmd=("$map_shift" in.bil 16 8 5 3 out.map)
      written=(out.map)
      result=$ref/shifted
      ;;
    in_place)
      run_cmd=("$map_recentre" in.bil in.bil)
      written=("${inputs[@]}")
      result=$ref/in_place
      ;;
    *)
      run_cmd=("$map_recentre" in.bil out.bil)
      written=("${recentred[@]}")
      result=$ref/new
      ;;
  esac
}
# The run in words, for the rows' names.
said() {
  local how
  case $setting in
    shift_new | new) how="to a new file" ;;
    shift_previous | previous) how="over a result" ;;
    grid) how="over a grid without its header" ;;
    in_place) how="in place" ;;
  esac
  echo "$(basename "${run_cmd[0]}") $how,"
}
# The folder FOLDER afresh (its own mode kept), with setting's files.
fresh() {
  find "$1" -mindepth 1 -delete
  cp -p "$(start "$setting")"/* "$1"
  cd "$1" || exit 1
}
run() { "${run_cmd[@]}" > "$work/out" 2> "$work/err"; }

# What a folder holds: each name, its kind, inode, mode, owner and where
# it leads; and each file's bytes.
state() {
  find "$1" -mindepth 1 -printf '%P %y %i %m %u %l\n' | sort
  find "$1" -mindepth 1 -type f -exec md5sum {} + | sort
}
# The victim as it was: the same bytes, inode, mode and times.
# A hard link's removal changes the link count and the change time only.
loose=
victim_mark() {
  if [ -n "$loose" ]; then stat -c '%i %a %u %s %y' "$victim"; else stat -c '%i %a %u %h %s %y %z' "$victim"; fi
}
victim_is() {
  [ "$(victim_mark)" = "$victim_before" ] && cmp -s "$victim" "$work/victim.bytes" ||
    fail "$row: the victim changed: $(victim_mark), was $victim_before; $(cmp "$victim" "$work/victim.bytes" 2>&1)"
}
# A victim for NAME of the setting: what the name holds before the run,
# so that a run that follows the link would take it for its own.
make_victim() {
  local bait=$ref/bait
  [ -f "$(start "$setting")/$1" ] && bait=$(start "$setting")/$1
  find "$vault" -mindepth 1 -delete
  cp "$bait" "$victim"
  chmod 600 "$victim"
  cp "$victim" "$work/victim.bytes"
  victim_before=$(victim_mark)
}
# Nothing made beside the victim.
alone_in_vault() {
  local names
  names=$(find "$vault" -mindepth 1 -printf '%f ')
  [ "$names" = "victim " ] || fail "$row: left beside the victim: $names"
}
# Every name the run writes reads (through any link) as in the reference.
result_right() {
  local name
  for name in "${written[@]}"; do
    cmp -s "$name" "$result/$name" || fail "$row: $name is not the result" || return 1
  done
}
refusal() {
  if [ "${run_cmd[0]}" = "$map_shift" ]; then
    echo "Error! Failed to open $1 for writing."
  else
    echo "Error! $1 is a symbolic link of user $user, not followed: a link is followed only if it is yours, or its folder's owner's in a folder no one else can write."
  fi
}

# The folders: sticky and world-writable, as /tmp; the group's, where the
# user may replace any name; and, for the rows that follow a link, the
# user's own that no one else can write.
sticky=$work/sticky
shared=$work/shared
own=$work/own
mkdir "$sticky" "$shared" "$own"
chmod 1777 "$sticky"
chgrp "$user" "$shared" && chmod 2770 "$shared"
chown "$user:$user" "$own" && chmod 755 "$own"
as_user test -w "$sticky" || skip "the user cannot reach $work (a TMPDIR closed to other users?)"

# SETTING and NAME: every name a run writes, as a new file or over one.
table=(
  "shift_new out.map"
  "shift_previous out.map"
  "new out.bil" "new out.prj" "new out.blw" "new out.bil.aux.xml"
  "grid out.hdr"
  "previous out.bil" "previous out.hdr" "previous out.prj" "previous out.blw" "previous out.bil.aux.xml"
  "in_place in.hdr" "in_place in.blw"
)
folders=("$sticky" "$shared")
folder_name() { case $1 in "$sticky") echo "sticky folder" ;; "$shared") echo "group folder" ;; *) echo "user's folder" ;; esac; }

for folder in "${folders[@]}"; do
  for entry in "${table[@]}"; do
    read -r set name <<< "$entry"
    choose "$set"
    where="$(said) $name in the $(folder_name "$folder")"

    row="$where: the user's link to root's file"
    fresh "$folder"
    make_victim "$name"
    rm -f "$name" && as_user ln -s "$victim" "$name"
    before=$(state "$folder")
    run
    status_is $? 1 && says "$(refusal "$name")"
    victim_is
    [ "$(state "$folder")" = "$before" ] ||
      fail "$row: the folder changed: $(state "$folder" | diff <(echo "$before") - | grep '^[<>]' | head -n 6)"
    alone_in_vault

    row="$where: a hard link to root's file"
    fresh "$folder"
    make_victim "$name"
    loose=1
    victim_before=$(victim_mark)
    rm -f "$name" && ln "$victim" "$name"
    run
    status_is $? 0 && result_right
    [ "$(stat -c %i "$name")" != "$(stat -c %i "$victim")" ] || fail "$row: $name is still the victim"
    victim_is
    loose=

    # Root's own links: followed, the result in their targets.
    for target in existing dangling; do
      # Inputs cannot dangle; nor can a grid beside its header, which
      # would then be another grid's.
      [ $target = dangling ] && { [ "$set" = in_place ] || [ "$set $name" = "previous out.bil" ]; } && continue
      row="$where: root's link to a $target file of root's"
      fresh "$folder"
      make_victim "$name"
      rm -f "$vault/target"
      [ $target = existing ] && cp -p "$victim" "$vault/target"
      rm -f "$name" && ln -s "$vault/target" "$name"
      run
      status_is $? 0 && result_right && [ "$(readlink "$name")" = "$vault/target" ] ||
        fail "$row: $name is no longer the link"
      rm -f "$vault/target"
    done
  done
done

# In a folder of the user's own that no one else can write, the user's
# links are followed as theirs would be.
for entry in "shift_new out.map" "new out.bil" "previous out.hdr" "in_place in.hdr"; do
  read -r set name <<< "$entry"
  choose "$set"
  row="$(said) the user's link $name to a file of theirs in the user's own folder"
  fresh "$own"
  cp "$name" .target 2> /dev/null || cp "$ref/bait" .target
  rm -f "$name" && chown "$user:$user" .target && as_user ln -s .target "$name"
  run
  status_is $? 0 && result_right
done

# A link of the user's as a folder of the output's name: not followed.
for set in shift_new new; do
  for folder in "${folders[@]}"; do
    choose "$set"
    row="$(said) into the user's link to root's folder, in the $(folder_name "$folder")"
    fresh "$folder"
    make_victim d
    as_user ln -s "$vault" d
    run_cmd[${#run_cmd[@]} - 1]=d/${run_cmd[-1]}
    run
    status_is $? 1 && if [ "${run_cmd[0]}" = "$map_shift" ]; then
      says "Error! Failed to open d/out.map for writing."
    else
      says "$(refusal d)"
    fi
    alone_in_vault
  done
done

# The loops. The user's loop plants NAME, both ways, as fast as it can:
# created and removed, and a prepared link renamed over it. It runs only
# while root's run does (SIGSTOP in between), so that each run starts from
# its setting and is judged on what it left. In the sticky folder the user
# can plant only a name that is not root's already.
stopped() {
  local state
  while read -r _ _ state _ < "/proc/$1/stat" && [ "$state" != T ]; do :; done
}
race() {
  local folder=$1 name=$2 i status wins=0 refusals=0 left_names n checked expected
  local restore=("$(start "$setting")"/*)
  # The references' sums, to judge each run with one md5sum.
  local -A sum
  while read -r n; do sum[${n#*  }]=${n%%  *}; done < <(cd "$result" && md5sum "${written[@]}")
  fresh "$folder"
  make_victim "$name"
  # Not through as_user: $! must be perl's own.
  # shellcheck disable=SC2016 # perl's variables
  setpriv --reuid="$user" --regid="$user" --init-groups perl -e '($v, $n, $t) = @ARGV; while (1) { symlink($v, $n); unlink($n); symlink($v, $t); rename($t, $n) }' \
    "$victim" "$name" ".$name.planted" &
  planter=$!
  kill -STOP $planter
  stopped $planter
  for ((i = 0; i < attempts; i++)); do
    # The setting again, with the user's loop stopped: nothing follows a link.
    rm -f -- "${written[@]}" ".$name.planted"
    cp -p "${restore[@]}" .
    kill -CONT $planter
    run
    status=$?
    kill -STOP $planter
    stopped $planter
    # Any write would have changed its times, any replacement its inode.
    [ "$(victim_mark)" = "$victim_before" ] || { victim_is; break; }
    if [ $status = 0 ]; then
      wins=$((wins + 1))
      # In the group folder the user may remove or replace the name once
      # the run has ended; any file of root's there must be the result.
      checked=()
      expected=
      for n in "${written[@]}"; do
        [ "$folder" = "$shared" ] && [ "$n" = "$name" ] && { [ -L "$n" ] || [ ! -e "$n" ]; } && continue
        [ -L "$n" ] && { fail "$row: exit 0 and $n is a link, #$i"; break 2; }
        checked+=("$n")
        expected+="${sum[$n]}  $n"$'\n'
      done
      [ ${#checked[@]} = 0 ] || [ "$(md5sum "${checked[@]}" 2>&1)"$'\n' = "$expected" ] ||
        { fail "$row: exit 0 without the result, #$i: $(md5sum "${checked[@]}" 2>&1 | tr '\n' ' ')"; break; }
    else
      refusals=$((refusals + 1))
      cmp -s in.bil "$ref/in.bil" || { fail "$row: exit $status and in.bil changed, #$i"; break; }
    fi
  done
  kill -KILL $planter
  wait $planter 2> /dev/null
  planter=
  victim_is
  # Nothing but the setting's names, the results and the user's link.
  left_names=$(find . -mindepth 1 -printf '%f\n' | grep -vxF -e ".$name.planted" "${inputs[@]/#/-e}" "${written[@]/#/-e}" -e out.bil)
  [ -z "$left_names" ] || fail "$row: left $left_names"
  alone_in_vault
  echo "$row: $wins runs ended 0, $refusals ended 1 in $i"
}
echo "The loops in the sticky folder plant only names that are not root's already: there the user cannot replace them."
for folder in "${folders[@]}"; do
  for entry in "${table[@]}"; do
    read -r set name <<< "$entry"
    [ "$folder" = "$sticky" ] && [ -f "$(start "$set")/$name" ] && continue
    choose "$set"
    row="$(said) $name planted in a loop in the $(folder_name "$folder")"
    race "$folder" "$name"
  done
done

[ $failures = 0 ] || { echo "$failures failures"; exit 1; }
echo "all rows passed"
