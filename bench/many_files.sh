#!/usr/bin/env bash
# Times the recipes' many-grids recipe on folders of netCDF files: a run
# per file one at a time, the same under xargs -P, and the recipe's Slurm
# job array on a one-node cluster started on this machine, beside cp of the
# same files the same two ways. The ways take turns, in an order that
# rotates from one run to the next; each figure is the median of its runs;
# every output is compared byte for byte with a reference made once.
# Needs python3-netcdf4 (to make the files) and, for the array, root,
# slurm-wlm and munge; netcdf-bin for the deflated netCDF-4 folder.
# usage: bench/many_files.sh [--runs N] [--folders small,classic,deflated] [--data DIR]
#   small     1000 files of the example's 64 x 32 cells (5 KiB each)
#   classic   200 classic files of 1440 x 720 float32 cells (4 MiB each)
#   deflated  the same 200 as netCDF-4, deflate 1 and shuffle
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
runs=5
folders=small,classic,deflated
data=$here/data/many_files
while [ $# -gt 0 ]; do
  case $1 in
  --runs) runs=$2 && shift 2 ;;
  --folders) folders=$2 && shift 2 ;;
  --data) data=$2 && shift 2 ;;
  *) sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0" >&2 && exit 2 ;;
  esac
done

build=${BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target map_recentre >/dev/null
export PATH="$build:$PATH"
cores=$(nproc)
# The same history line in every output, so that each can be compared.
export SOURCE_DATE_EPOCH=1798761600

# The cluster of the recipe's test, started once for every folder.
# shellcheck source=../tests/both/slurm_recipe_test.sh
source "$root/tests/both/slurm_recipe_test.sh"
scratch=$(mktemp -d)
trap 'cluster_stop; rm -rf "$scratch"' EXIT
trap 'exit 1' INT TERM HUP
mkdir "$scratch/cluster"
status=0
cluster_start "$scratch/cluster" || status=$?
ways=(loop xargs cp-loop cp-xargs)
if [ $status -eq 0 ]; then
  ways+=(slurm slurm-empty)
  # The recipe's job script, as the docs give it.
  awk '/^```bash$/ { block = ""; inside = 1; next }
    inside && /^```/ { inside = 0; if (block ~ /\n# recentre\.sbatch:/) printf "%s", block; next }
    inside { block = block $0 "\n" }' "$root/docs/recipes.md" >"$scratch/recentre.sbatch"
else
  echo "without the Slurm array: $cluster_why" >&2
fi

make_folder() {
  local name=$1 dir=$data/$1 count base
  [ -e "$dir/done" ] && return
  rm -rf "$dir"
  mkdir -p "$dir/grids"
  case $name in
  small)
    count=1000
    base=$root/examples/example.nc
    ;;
  classic | deflated)
    count=200
    base=$dir/base.nc
    /usr/bin/python3 - "$base" <<'EOF'
import sys
import netCDF4
import numpy
with netCDF4.Dataset(sys.argv[1], "w", format="NETCDF3_CLASSIC") as nc:
    nc.createDimension("time", None)
    nc.createDimension("lat", 720)
    nc.createDimension("lon", 1440)
    lat = nc.createVariable("lat", "f8", ("lat",))
    lat.units = "degrees_north"
    lat[:] = 90 - (numpy.arange(720) + 0.5) / 4
    lon = nc.createVariable("lon", "f8", ("lon",))
    lon.units = "degrees_east"
    lon[:] = (numpy.arange(1440) + 0.5) / 4
    sst = nc.createVariable("sst", "f4", ("time", "lat", "lon"))
    sst.units = "degC"
    cells = numpy.random.default_rng(7).normal(15, 10, (1, 720, 1440)).astype("f4")
    sst[:] = cells
EOF
    if [ "$name" = deflated ]; then
      nccopy -k nc4 -d 1 -s -c time/1,lat/720,lon/1440 "$base" "$dir/base4.nc"
      mv "$dir/base4.nc" "$base"
    fi
    ;;
  esac
  for ((i = 0; i < count; i++)); do
    cp "$base" "$(printf '%s/grids/file-%04d.nc' "$dir" "$i")"
  done
  touch "$dir/done"
}

# One way over the folder in the current directory, into centred-grids/.
run_way() {
  case $1 in
  loop) for file in grids/*.nc; do map_recentre "$file" "centred-grids/${file##*/}" >/dev/null; done ;;
  xargs)
    # shellcheck disable=SC2016 # $1 is the inner shell's
    printf '%s\0' grids/*.nc | xargs -0 -n 1 -P "$cores" sh -c 'map_recentre "$1" "centred-grids/${1#grids/}"' sh >/dev/null
    ;;
  cp-loop) for file in grids/*.nc; do cp --reflink=never "$file" "centred-grids/${file##*/}"; done ;;
  cp-xargs)
    # shellcheck disable=SC2016 # $1 is the inner shell's
    printf '%s\0' grids/*.nc | xargs -0 -n 1 -P "$cores" sh -c 'cp --reflink=never "$1" "centred-grids/${1#grids/}"' sh
    ;;
  slurm) submit_array . ;;
  # Slurm's own cost: the same array over no files.
  slurm-empty) submit_array empty ;;
  esac
}

# The recipe's array, submitted from the folder $1, until its every task has
# ended, each of them well.
submit_array() {
  local job states
  job=$(cd "$1" && sbatch --parsable recentre.sbatch)
  while [ -n "$(squeue -h -j "$job" -o %i)" ]; do sleep 0.05; done
  states=$(scontrol -o show job "$job")
  if grep -qv 'JobState=COMPLETED' <<<"$states"; then
    echo "the array failed" >&2
    exit 1
  fi
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Each way's copy: the same files copied the same way; the array beside
# the copy on every core.
declare -A copy_of=([loop]=cp-loop [xargs]=cp-xargs [slurm]=cp-xargs)
echo "| folder | way | seconds, median (fastest, slowest) | files/s | MiB/s | × its copy |"
echo "|---|---|---|---|---|---|"
IFS=, read -r -a chosen <<<"$folders"
for name in "${chosen[@]}"; do
  make_folder "$name"
  folder=$scratch/$name
  mkdir -p "$folder/centred-grids" "$folder/empty"
  ln -s "$data/$name/grids" "$folder/grids"
  if [ -s "$scratch/recentre.sbatch" ]; then
    cp "$scratch/recentre.sbatch" "$folder/"
    cp "$scratch/recentre.sbatch" "$folder/empty/"
  fi
  : >"$folder/empty/grids.txt"
  count=$(find "$folder/grids/" -name '*.nc' | wc -l)
  mib=$(du -sm --apparent-size -L "$folder/grids/" | cut -f1)
  (cd "$folder" && printf '%s\n' grids/*.nc >grids.txt)
  # The reference: a run per file, untimed; the page cache warmed with it.
  mkdir "$folder/reference"
  (cd "$folder" && run_way loop && mv centred-grids/* reference/)
  declare -A times=()
  for ((run = 0; run < runs; run++)); do
    for ((i = 0; i < ${#ways[@]}; i++)); do
      way=${ways[(i + run) % ${#ways[@]}]}
      rm -rf "$folder/centred-grids"
      mkdir "$folder/centred-grids"
      sync
      start=$EPOCHREALTIME
      (cd "$folder" && run_way "$way")
      end=$EPOCHREALTIME
      times[$way]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') "
      if [[ $way == loop || $way == xargs || $way == slurm ]]; then
        for file in "$folder"/reference/*; do
          cmp "$file" "$folder/centred-grids/${file##*/}" || { echo "$way: ${file##*/} differs" >&2 && exit 1; }
        done
      fi
    done
  done
  declare -A medians=()
  for way in "${ways[@]}"; do
    medians[$way]=$(tr ' ' '\n' <<<"${times[$way]}" | grep . | median)
  done
  for way in "${ways[@]}"; do
    seconds=${medians[$way]}
    sorted=$(tr ' ' '\n' <<<"${times[$way]}" | grep . | sort -g)
    ratio=""
    [ -z "${copy_of[$way]:-}" ] || ratio=$(awk -v a="$seconds" -v b="${medians[${copy_of[$way]}]}" 'BEGIN { printf "%.1f", a / b }')
    printf '| %s (%s files, %s MiB) | %s | %s (%s, %s) | %s | %s | %s |\n' "$name" "$count" "$mib" "$way" "$seconds" \
      "$(head -n 1 <<<"$sorted")" "$(tail -n 1 <<<"$sorted")" \
      "$(awk -v n="$count" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }')" \
      "$(awk -v m="$mib" -v s="$seconds" 'BEGIN { printf "%.0f", m / s }')" "$ratio"
  done
  unset times medians
  rm -rf "$folder"
done
