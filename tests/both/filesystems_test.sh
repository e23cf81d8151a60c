#!/usr/bin/env bash
# Both tools on real file systems, each mounted from a sparse image or over
# a directory in a mount namespace of this script's own: in place and to a
# new file, from a pipe with TMPDIR there, and onto a full file system. Every
# result must match the one made in the system's temporary directory, and
# nothing may be left beside it or in TMPDIR.
# usage: filesystems_test.sh MAP_SHIFT MAP_RECENTRE [FS...]   (exit 77: skipped)
#   FS: ext2, exfat and vfat (the default), ext4, xfs, btrfs, ntfs, bindfs,
#   fuse-overlayfs, tmpfs, overlay. fusefat (vfat) leaves a removed file
#   that is still open behind, and reads a partly written last page back
#   wrong through the descriptor that wrote it: the holding place's rows.
# FS_EACH='COMMAND' runs COMMAND with the mounted directory as $1 and the
# file system's name as $2 on each, instead of the rows (the sweeps by hand).
set -uo pipefail
map_shift=$(realpath "$1")
map_recentre=$(realpath "$2")
shift 2
systems=("$@")
[ ${#systems[@]} -gt 0 ] || systems=(ext2 exfat vfat)

skip() {
  echo "SKIPPED: $*"
  exit 77
}
if [ -z "${FS_TEST_NAMESPACE:-}" ]; then
  [ "$(id -u)" = 0 ] || skip "mounting file systems needs root"
  command -v unshare > /dev/null || skip "unshare is missing (Debian package util-linux)"
  unshare -m --propagation private true 2> /dev/null || skip "no mount namespace here (a container without CAP_SYS_ADMIN?)"
  # Every mount dies with the namespace, whatever stops the script.
  FS_TEST_NAMESPACE=1 exec unshare -m --propagation private bash "$0" "$map_shift" "$map_recentre" "${systems[@]}"
fi

work=$(mktemp -d)
mounted=()
clean_up() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2> /dev/null || umount -l "${mounted[i]}"
  done
  rm -rf "$work"
}
trap clean_up EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
  return 1
}

# The maps: 2048 x 1024 cells of 0.17578125 degree, 0 to 360 east, 4 MiB,
# written in more than one call; map_recentre moves them by 1024 columns to
# -180.
W=2048
H=1024
# map_shift's shift: by half the rows, so that a piped map is held whole.
SX=100
SY=-512
ref=$work/ref
mkdir "$ref"
head -c $((2 * W * H)) /dev/urandom > "$ref/source.map"
envi_header() {
  printf 'ENVI\nsamples = %s\nlines = %s\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\n' $W $H
  printf 'data type = 12\ninterleave = bsq\nbyte order = 1\n'
  printf 'map info = {Geographic Lat/Lon, 1, 1, 0, 90, 0.17578125, 0.17578125, WGS-84}\n'
}
esri_header() {
  printf 'BYTEORDER      M\nLAYOUT         BIL\nNROWS          %s\nNCOLS          %s\nNBANDS         1\n' $H $W
  printf 'NBITS          16\nULXMAP         0.087890625\nULYMAP         89.912109375\n'
  printf 'XDIM           0.17578125\nYDIM           0.17578125\n'
}
prj='GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]]'
# A grid STEM.map with its ENVI header, or STEM.bil with its ESRI header and
# .prj, in the current folder.
envi_grid() {
  cp "$ref/source.map" "$1.map"
  envi_header > "$1.hdr"
}
esri_grid() {
  cp "$ref/source.map" "$1.bil"
  esri_header > "$1.hdr"
  printf '%s' "$prj" > "$1.prj"
}
# The results on the system's temporary directory, the reference for all.
(
  cd "$ref" || exit 1
  "$map_shift" source.map $W $H $SX $SY shifted.map > /dev/null &&
    envi_grid e && "$map_recentre" e.map envi.map > /dev/null &&
    esri_grid s && "$map_recentre" s.bil esri.bil > /dev/null &&
    head -c $((2 * 1500 * 3)) /dev/urandom > wide.map && "$map_shift" wide.map 1500 3 7 -1 wide_shifted.map > /dev/null
) || { echo "FAIL: the reference runs in $ref fail"; exit 1; }

# Mounts file system NAME on DIR, from images kept in $work; fails where the
# machine lacks what it takes.
have() { command -v "$1" > /dev/null; }
image() {
  truncate -s "$2" "$work/$1.img"
  echo "$work/$1.img"
}
backing_tmpfs() {
  mkdir -p "$work/$1.back" && mount -t tmpfs -o size=64m tmpfs "$work/$1.back" && mounted+=("$work/$1.back")
}
mount_fs() {
  local name=$1 dir=$2 img loop back
  case $name in
    ext2 | ext4 | xfs | btrfs)
      have "mkfs.$name" || return 1
      local size=64M
      [ "$name" = xfs ] && size=320M
      [ "$name" = btrfs ] && size=128M
      img=$(image "$name" $size)
      # No blocks kept for root: root fills it as anyone would.
      local options=(-q)
      [[ $name = ext[24] ]] && options=(-q -F -m 0)
      "mkfs.$name" "${options[@]}" "$img" > /dev/null 2>&1 || return 1
      mount -o loop "$img" "$dir" || return 1
      ;;
    vfat)
      have mkfs.vfat && have fusefat && [ -e /dev/fuse ] || return 1
      img=$(image "$name" 64M)
      mkfs.vfat "$img" > /dev/null || return 1
      fusefat -o rw+ "$img" "$dir" > /dev/null 2>&1 || return 1
      ;;
    exfat)
      # exfat-fuse takes only a block device.
      have mkfs.exfat && have mount.exfat-fuse && [ -e /dev/fuse ] || return 1
      img=$(image "$name" 64M)
      loop=$(losetup -f --show "$img") || return 1
      mkfs.exfat "$loop" > /dev/null && mount.exfat-fuse "$loop" "$dir" > /dev/null 2>&1
      local status=$?
      # Detached as soon as the mount lets it go.
      losetup -d "$loop"
      [ $status = 0 ] || return 1
      ;;
    ntfs)
      have mkntfs && have ntfs-3g && [ -e /dev/fuse ] || return 1
      img=$(image "$name" 64M)
      mkntfs -q -F -Q "$img" > /dev/null 2>&1 || return 1
      ntfs-3g "$img" "$dir" || return 1
      ;;
    bindfs)
      have bindfs && [ -e /dev/fuse ] && backing_tmpfs "$name" || return 1
      bindfs "$work/$name.back" "$dir" || return 1
      ;;
    fuse-overlayfs | overlay)
      [ "$name" = overlay ] || { have fuse-overlayfs && [ -e /dev/fuse ]; } || return 1
      backing_tmpfs "$name" || return 1
      back=$work/$name.back
      mkdir "$back/lower" "$back/upper" "$back/work"
      if [ "$name" = overlay ]; then
        mount -t overlay overlay -o "lowerdir=$back/lower,upperdir=$back/upper,workdir=$back/work" "$dir" || return 1
      else
        fuse-overlayfs -o "lowerdir=$back/lower,upperdir=$back/upper,workdir=$back/work" "$dir" 2> /dev/null ||
          return 1
      fi
      ;;
    tmpfs)
      mount -t tmpfs -o size=64m tmpfs "$dir" || return 1
      ;;
    *)
      echo "unknown file system: $name" >&2
      return 1
      ;;
  esac
  mounted+=("$dir")
}

# The run of one row, in a fresh folder on the file system with TMPDIR
# beside it; its standard output and error go to $work, which never fills.
row_dir=
fresh() {
  row_dir=$1
  mkdir "$row_dir" "$row_dir.tmp" && cd "$row_dir" || exit 1
}
run() {
  TMPDIR=$row_dir.tmp "$@" > "$work/out" 2> "$work/err"
}
# Checks of a row; each says what it found.
status_is() { [ "$1" = "$2" ] || fail "$row: exit status $1, not $2: $(head -c 300 "$work/err")"; }
same() { cmp -s "$1" "$2" || fail "$row: $1 is not as on the system's temporary directory"; }
says() { grep -qxF "$1" "$work/err" || fail "$row: no line '$1': $(head -c 300 "$work/err")"; }
says_why() { grep -q "^Error! " "$work/err" || fail "$row: no Error! line: $(head -c 300 "$work/err")"; }
# Only these names are left in the folder, and nothing in TMPDIR.
left() {
  local names
  names=$(find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ')
  [ "$names" = "${*:+$* }" ] || fail "$row: left $names, not $*"
  [ -z "$(find "$row_dir.tmp" -mindepth 1)" ] || fail "$row: left in TMPDIR: $(find "$row_dir.tmp" -mindepth 1)"
}
empty_or_absent() { [ ! -s "$1" ] || fail "$row: $1 left with $(stat -c %s "$1") bytes, not emptied"; }

# Fills the file system of $1 but for about $2 bytes: by megabytes, then by
# blocks, never more than its size (fuse-overlayfs takes writes beyond it
# until a sync).
fill_but() {
  local size
  size=$(df -B1 --output=size "$1" | tail -n 1)
  dd if=/dev/zero of="$1/filler" bs=1M count=$((size / 1048576 + 1)) conv=fsync status=none 2> /dev/null
  dd if=/dev/zero of="$1/filler" bs=4k count=$((size / 4096 + 1)) oflag=append conv=notrunc,fsync status=none \
    2> /dev/null
  truncate -s "-$2" "$1/filler"
  sync -f "$1" 2> /dev/null
}
free_bytes() { df -B1 --output=avail "$1" | tail -n 1 | tr -d ' '; }

# The rows on one file system, mounted on $1, named $2. Where it lacks a
# call (fchown, hard links, RENAME_EXCHANGE or RENAME_NOREPLACE, O_TMPFILE,
# fallocate), the commit and the holding place take their other ways.
rows() {
  local fs=$1 name=$2 row

  row="$name: map_shift to a new file"
  fresh "$fs/new"
  cp "$ref/source.map" in.map
  run "$map_shift" in.map $W $H $SX $SY out.map
  status_is $? 0 && same out.map "$ref/shifted.map" && left in.map out.map

  row="$name: map_shift from a pipe to a file"
  fresh "$fs/piped"
  run "$map_shift" /dev/stdin $W $H $SX $SY out.map < <(cat "$ref/source.map")
  status_is $? 0 && same out.map "$ref/shifted.map" && left out.map

  row="$name: map_shift from a pipe to a pipe, held in TMPDIR there"
  fresh "$fs/pipes"
  run "$map_shift" /dev/stdin $W $H $SX $SY /dev/fd/3 < <(cat "$ref/source.map") 3> >(cat > "$work/piped")
  status_is $? 0 && wait $! && same "$work/piped" "$ref/shifted.map" && left

  row="$name: map_shift in place"
  fresh "$fs/in_place"
  cp "$ref/source.map" m.map
  run "$map_shift" m.map $W $H $SX $SY m.map
  status_is $? 0 && same m.map "$ref/shifted.map" && left m.map

  row="$name: map_recentre in place, ENVI"
  fresh "$fs/envi_in_place"
  envi_grid m
  run "$map_recentre" m.map m.map
  status_is $? 0 && same m.map "$ref/envi.map" && same m.hdr "$ref/envi.hdr" && left m.hdr m.map

  row="$name: map_recentre in place, ESRI"
  fresh "$fs/esri_in_place"
  esri_grid m
  run "$map_recentre" m.bil m.bil
  status_is $? 0 && same m.bil "$ref/esri.bil" && same m.hdr "$ref/esri.hdr" && same m.prj "$ref/s.prj" &&
    left m.bil m.hdr m.prj

  row="$name: map_recentre to a new grid, ENVI"
  fresh "$fs/envi"
  envi_grid in
  run "$map_recentre" in.map out.map
  status_is $? 0 && same out.map "$ref/envi.map" && same out.hdr "$ref/envi.hdr" &&
    left in.hdr in.map out.hdr out.map

  row="$name: map_recentre to a new grid, ESRI"
  fresh "$fs/esri"
  esri_grid in
  run "$map_recentre" in.bil out.bil
  status_is $? 0 && same out.bil "$ref/esri.bil" && same out.hdr "$ref/esri.hdr" && same out.prj "$ref/s.prj" &&
    left in.bil in.hdr in.prj out.bil out.hdr out.prj

  # A full file system: every run fails with its one line and leaves its
  # inputs, no output and nothing else. The inputs come in first, then all
  # but a quarter of a map's size is filled.
  cd "$fs" || exit 1
  rm -rf "${fs:?}"/*
  fresh "$fs/full"
  cp "$ref/source.map" m.map
  envi_grid e
  esri_grid s
  cp "$ref/source.map" in.map
  fill_but "$fs" $((W * H / 2))
  local free
  free=$(free_bytes "$fs")
  [ "$free" -lt $((W * H)) ] || fail "$name: $free bytes free after filling it"

  row="$name: map_shift in place onto a full file system ($free bytes free)"
  run "$map_shift" m.map $W $H $SX $SY m.map
  status_is $? 1 && says "Error! Failed to write m.map." && same m.map "$ref/source.map"

  row="$name: map_recentre in place onto a full file system"
  run "$map_recentre" e.map e.map
  status_is $? 1 && says_why && same e.map "$ref/source.map" && same e.hdr "$ref/e.hdr"

  row="$name: map_recentre to a new grid onto a full file system"
  run "$map_recentre" s.bil o.bil
  status_is $? 1 && says_why

  row="$name: map_shift to a new file onto a full file system"
  run "$map_shift" in.map $W $H $SX $SY out.map
  status_is $? 1 && says "Error! Failed to write out.map." && empty_or_absent out.map
  rm -f out.map

  # Held in memory where TMPDIR cannot take it, as on a full ext4.
  row="$name: map_shift from a pipe to a pipe, TMPDIR full"
  run "$map_shift" /dev/stdin $W $H $SX $SY /dev/fd/3 < <(cat "$ref/source.map") 3> >(cat > "$work/piped")
  status_is $? 0 && wait $! && same "$work/piped" "$ref/shifted.map"

  row="$name: the full file system's runs"
  left e.hdr e.map in.map m.map s.bil s.hdr s.prj
  rm -f "$fs/filler"
}

# The holding place of a piped map bound for a pipe, with TMPDIR here, on
# the way taken where the file system has no unnamed files: where it has
# them, strace refuses the O_TMPFILE open (EOPNOTSUPP). A map of 1500 x 3
# cells, not a whole number of pages, comes out right; SIGTERM at any call
# from the input's open on leaves nothing in TMPDIR, and a run that still
# ends 0 has the right map; a holding file whose name cannot be removed
# (EIO) is named. A FUSE TMPDIR holds so small a map in memory.
hold_rows() {
  local fs=$1 name=$2 row tmpdir trace tmpfile_open call n status inject=() traced tried=0
  fresh "$fs/hold"
  tmpdir=$row_dir.tmp
  # The input must be a pipe; the shell's "Terminated" lines are noise.
  # LeakSanitizer cannot run traced.
  held() {
    # shellcheck disable=SC2002
    cat "$ref/wide.map" 2> /dev/null |
      TMPDIR=$tmpdir ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "$@" "$map_shift" /dev/stdin 1500 3 7 -1 /dev/fd/3 3>&1 > "$work/out" 2> "$work/err" |
      cat > "$work/piped"
    return "${PIPESTATUS[1]}"
  }
  row="$name: a piped 1500 x 3 map to a pipe, held in TMPDIR there"
  held
  status_is $? 0 && same "$work/piped" "$ref/wide_shifted.map" && left
  have strace || { echo "$name: the holding place under signals and EIO not tried: no strace"; return 0; }
  trace=$work/trace
  held strace -f -o "$trace"
  tmpfile_open=$(grep -E '^[0-9]+ +openat\(' "$trace" | grep -n 'O_TMPFILE.*= [0-9]' | cut -d: -f1)
  [ -n "$tmpfile_open" ] && inject=(-e "inject=openat:error=EOPNOTSUPP:when=$tmpfile_open")
  # Each call as strace counts it, by its name's count from the start.
  while read -r call n; do
    [ -n "$tmpfile_open" ] && [ "$call" = openat ] && continue
    traced=$call${tmpfile_open:+,openat}
    row="$name: a piped map to a pipe, SIGTERM at $call #$n"
    { held strace -f -o /dev/null -e "trace=$traced" -e "inject=$call:signal=TERM:when=$n" "${inject[@]}"; } 2> /dev/null
    status=$?
    tried=$((tried + 1))
    left && { [ $status != 0 ] || same "$work/piped" "$ref/wide_shifted.map"; }
    # One leftover fails one row, not every one after it.
    find "$tmpdir" -mindepth 1 -delete
  done < <(awk 'match($0, /^[0-9]+ +[a-z0-9_]+\(/) {
      call = substr($0, RSTART, RLENGTH); sub(/^[0-9]+ +/, "", call); sub(/\($/, "", call); count[call]++
      if (call == "openat" && index($0, "\"stdin\"")) from = 1
      if (from) print call, count[call] }' "$trace")
  [ "$tried" -gt 0 ] || fail "$name: no call of the piped run was found to stop it at"
  echo "$name: a piped map to a pipe stopped by SIGTERM at each of $tried calls"
  case $(stat -f -c %T "$tmpdir") in
    fuse*) return 0 ;;
  esac
  row="$name: a piped map to a pipe, the holding file's unlink fails (EIO)"
  held strace -f -o /dev/null -e "trace=unlink,unlinkat${tmpfile_open:+,openat}" -e inject=unlink,unlinkat:error=EIO \
    "${inject[@]}"
  status_is $? 0 && same "$work/piped" "$ref/wide_shifted.map" || return 0
  local kept
  kept=$(find "$tmpdir" -mindepth 1)
  if says "Error! The temporary file $kept beside $tmpdir could not be removed." && [ -s "$kept" ]; then
    fail "$row: $kept is left with the map in it"
  fi
  rm -f "$kept"
}

# Two tmpfs mounts made alike give their files equal inode numbers: a grid
# re-centred from one onto its twin's name on the other is a new grid there,
# not the input under another name, and the report going to a third twin's
# file is not going to the output.
twin_mounts() {
  local row="two tmpfs mounts with equal inode numbers" d
  fresh "$work/twins"
  for d in a b c; do
    mkdir "$d" && mount -t tmpfs -o size=16m tmpfs "$d" || { echo "not run: $row: no tmpfs here"; return 0; }
    mounted+=("$row_dir/$d")
  done
  (cd a && envi_grid g) && (cd b && envi_grid g) && : > c/said
  [ "$(stat -c %i a/g.map a/g.hdr)" = "$(stat -c %i b/g.map b/g.hdr)" ] &&
    [ "$(stat -c %i c/said)" = "$(stat -c %i b/g.map)" ] ||
    { echo "not run: $row: this kernel numbers tmpfs inodes across mounts"; return 0; }
  TMPDIR=$row_dir.tmp "$map_recentre" a/g.map b/g.map > c/said 2> "$work/err"
  status_is $? 0 && same b/g.map "$ref/envi.map" && same b/g.hdr "$ref/envi.hdr" && same a/g.map "$ref/source.map" &&
    same a/g.hdr "$ref/e.hdr" && grep -qx 'Shifted b/g.map by 1024 columns: its western edge is now -180.' c/said &&
    echo "$row: done"
  cd "$work" || exit 1
}
[ -n "${FS_EACH:-}" ] || twin_mounts

ran=0
for name in "${systems[@]}"; do
  dir=$work/$name
  mkdir "$dir"
  if ! mount_fs "$name" "$dir"; then
    echo "not run on $name: it cannot be mounted here (its mkfs or FUSE program missing, or no /dev/fuse)"
    continue
  fi
  ran=$((ran + 1))
  if [ -n "${FS_EACH:-}" ]; then
    bash -c "$FS_EACH" fs_each "$dir" "$name" || failures=$((failures + 1))
  else
    rows "$dir" "$name"
    hold_rows "$dir" "$name"
    echo "$name: done"
  fi
  cd "$work" || exit 1
  umount "$dir" && unset 'mounted[-1]'
done
[ $ran -gt 0 ] || skip "none of ${systems[*]} could be mounted"
[ $failures = 0 ] || { echo "$failures failures"; exit 1; }
echo "all rows passed on $ran file systems"
