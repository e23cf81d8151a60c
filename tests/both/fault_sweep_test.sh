#!/usr/bin/env bash
# A quick round of fault_sweep.py: each call of the runs on the wide map
# failed in turn, for every kind of map_shift run and map_recentre's runs in
# place, then SIGKILL and SIGTERM at each call of the runs in place. About
# 30 s at 4 jobs; the whole sweep is run by hand. Skipped (77) where python3
# or strace is missing, or strace may not trace here. CALLS, where given,
# are not failed: mmap in a sanitized build, whose runtime maps memory of
# its own and aborts when it cannot.
# Usage: fault_sweep_test.sh MAP_SHIFT MAP_RECENTRE [CALLS]
set -euo pipefail
map_shift=$1 map_recentre=$2 excepted=${3:-}
sweep=$(dirname "$0")/fault_sweep.py

command -v python3 > /dev/null || { echo "python3 is missing: skipped"; exit 77; }
strace=$(command -v strace) || { echo "strace is missing: skipped"; exit 77; }
"$strace" -o /dev/null true 2> /dev/null || { echo "strace may not trace here: skipped"; exit 77; }
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4

in_place=in_place_named,envi_in_place,esri_in_place_named,netcdf_in_place,netcdf_in_place_named,netcdf4_in_place
sweep() { python3 "$sweep" "$map_shift" "$map_recentre" --shapes wide -j "$jobs" --strace "$strace" \
  --except-calls "$excepted" "$@"; }
echo "== a failed call"
sweep --kinds file,in_place,in_place_named,pipe_in,pipe_out,pipe_both,envi_in_place,esri_in_place_named,netcdf,netcdf_in_place,netcdf4_in_place
echo "== SIGKILL"
sweep --kinds "$in_place" --kill
echo "== SIGTERM"
sweep --kinds "$in_place" --signal TERM
