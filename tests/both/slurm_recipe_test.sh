#!/usr/bin/env bash
# Runs the recipes' Slurm job array for real, on a one-node cluster that it
# starts on this machine: munged, slurmctld and slurmd under a scratch
# folder, with their own key, sockets, state, spool, logs and free ports,
# so that they meet no other cluster. The array re-centres a folder of
# netCDF files of each kind the machine can make, raw grids, a name with a
# space and one broken file; every output must equal the tool's own run on
# the same file under the same names, and only the task that held the
# broken file may fail, its log naming it. Skipped without root, without
# Debian's slurm-wlm and munge, or where slurmd cannot start (a container
# that lacks what it needs).
# usage: slurm_recipe_test.sh MAP_RECENTRE EXAMPLES_DIR RECIPES_MD   (exit 77: skipped)
# bench/many_files.sh sources it for cluster_start and cluster_stop alone.

# Seconds that each daemon has to come up, and the array to end.
munge_wait=10
controller_wait=20
node_wait=20
array_wait=40

cluster_pids=()
cluster_why=""

# A TCP port on the loopback that nothing listens on, below the ones the
# kernel hands to outgoing connections (32768 up by default).
free_port() {
  local port
  while true; do
    port=$((20000 + RANDOM % 12768))
    [[ " $* " == *" $port "* ]] && continue
    # shellcheck disable=SC2016 # $1 is the inner shell's
    if ! timeout 1 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' bash "$port" 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# Each daemon in the foreground, told to stop when this shell dies, even by
# SIGKILL (a test runner's timeout), so that none outlives the run.
start_daemon() {
  local log=$1
  shift
  if setpriv --pdeathsig TERM -- true 2>/dev/null; then
    setpriv --pdeathsig TERM -- "$@" >"$log" 2>&1 &
  else
    "$@" >"$log" 2>&1 &
  fi
  cluster_pids+=($!)
}

# Waits up to $1 seconds for the command after it to succeed, and no longer
# than the daemon of the last start_daemon lives.
wait_for() {
  local seconds=$1 daemon=""
  shift
  [ ${#cluster_pids[@]} -eq 0 ] || daemon=${cluster_pids[-1]}
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    [ -z "$daemon" ] || kill -0 "$daemon" 2>/dev/null || return 1
    sleep 0.2
  done
}

munge_answers() { munge -n -S "$1" | unmunge -S "$1"; }
node_idle() { [ "$(sinfo -h -n node0 -o %T)" = idle ]; }
queue_empty() { [ -z "$(squeue -h -o %i)" ]; }

# The lines of a daemon's log that say why it stopped, or its last ones.
log_errors() {
  { grep -iE 'error|fatal' "$1" || tail -n 3 "$1"; } | tail -n 5 | sed 's/^/    /'
}

# Starts the cluster under the folder $1 and points this shell's Slurm
# commands at it (SLURM_CONF). Returns 0 once its one node, node0, is idle;
# 77 where this machine cannot run it, 1 where it should and does not,
# the reason in cluster_why either way.
cluster_start() {
  local dir=$1 tool missing=()
  PATH=$PATH:/usr/sbin:/sbin
  for tool in munged munge slurmctld slurmd sbatch squeue scontrol sinfo scancel; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    cluster_why="${missing[*]} missing (apt-get install slurm-wlm munge)"
    return 77
  fi
  if [ "$(id -u)" != 0 ]; then
    cluster_why="not root: slurmd runs each job as its user, and munged's key is root's"
    return 77
  fi
  # munged wants every folder above its socket open to all, its key to its
  # owner alone.
  chmod 755 "$dir"
  mkdir -m 755 "$dir/munge"
  mkdir -m 700 "$dir/key" "$dir/state" "$dir/spool"
  mkdir "$dir/log"
  head -c 1024 /dev/urandom >"$dir/key/munge.key"
  chmod 400 "$dir/key/munge.key"
  local socket=$dir/munge/munge.socket
  start_daemon "$dir/log/munged.log" munged --foreground --force --key-file="$dir/key/munge.key" \
    --socket="$socket" --pid-file="$dir/munge/munged.pid" --seed-file="$dir/key/munged.seed" \
    --log-file="$dir/log/munged.file.log"
  if ! wait_for $munge_wait munge_answers "$socket"; then
    cluster_why="munged did not start:"$'\n'"$(log_errors "$dir/log/munged.log")"
    return 77
  fi

  local controller_port node_port memory
  controller_port=$(free_port)
  node_port=$(free_port "$controller_port")
  memory=$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo)
  # No cgroups: processes tracked by their parents, tasks left unbound, so
  # that slurmd runs in containers too; the node as written here, not as
  # probed, so that a container's odd topology cannot drain it.
  cat >"$dir/slurm.conf" <<EOF
ClusterName=maprecipe
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.file.log
SlurmdLogFile=$dir/log/slurmd.file.log
PlugStackConfig=$dir/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
SlurmdParameters=config_overrides
ReturnToService=2
MailProg=/bin/true
NodeName=node0 NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=$memory State=UNKNOWN
PartitionName=main Nodes=node0 Default=YES MaxTime=INFINITE State=UP
EOF
  : >"$dir/plugstack.conf"
  # Nothing of a job that this shell may run in reaches this cluster's.
  unset "${!SLURM_@}" "${!SBATCH_@}" "${!SQUEUE_@}"
  export SLURM_CONF=$dir/slurm.conf
  start_daemon "$dir/log/slurmctld.log" slurmctld -D -f "$SLURM_CONF"
  if ! wait_for $controller_wait scontrol ping; then
    cluster_why="slurmctld did not answer in $controller_wait s:"$'\n'"$(log_errors "$dir/log/slurmctld.log")"
    return 1
  fi
  start_daemon "$dir/log/slurmd.log" slurmd -D -N node0 -f "$SLURM_CONF"
  if ! wait_for $node_wait node_idle; then
    cluster_why="slurmd did not bring its node up:"$'\n'"$(log_errors "$dir/log/slurmd.log")"
    return 77
  fi
}

# Cancels what still runs, then stops the daemons that cluster_start
# started, by their ids, the node first.
cluster_stop() {
  local i
  if [ -n "${SLURM_CONF:-}" ] && scontrol ping >/dev/null 2>&1; then
    scancel --quiet --user=root 2>/dev/null || true
    wait_for 5 queue_empty || true
  fi
  for ((i = ${#cluster_pids[@]} - 1; i >= 0; i--)); do
    kill "${cluster_pids[i]}" 2>/dev/null || true
    wait "${cluster_pids[i]}" 2>/dev/null || true
  done
  cluster_pids=()
}

[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

set -euo pipefail
recentre=$(realpath "$1")
examples=$(realpath "$2")
recipes=$(realpath "$3")

work=$(mktemp -d)
trap 'cluster_stop; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
fail() {
  echo "FAIL: $*"
  exit 1
}

# The recipe's two blocks: the job script and the commands that submit it.
awk -v dir="$work" '
  /^```bash$/ { block = ""; inside = 1; next }
  inside && /^```/ {
    inside = 0
    if (block ~ /\n# recentre\.sbatch:/) printf "%s", block > (dir "/recentre.sbatch")
    else if (block ~ /(^|\n)sbatch recentre\.sbatch\n/) printf "%s", block > (dir "/submit.sh")
    next
  }
  inside { block = block $0 "\n" }' "$recipes"
[ -s "$work/recentre.sbatch" ] || fail "no bash block of $(basename "$recipes") holds recentre.sbatch"
[ -s "$work/submit.sh" ] || fail "no bash block of $(basename "$recipes") runs sbatch recentre.sbatch"
last_task=$(sed -n 's/^#SBATCH --array=0-\([0-9][0-9]*\)$/\1/p' "$work/recentre.sbatch")
[ -n "$last_task" ] || fail "recentre.sbatch has no --array=0-N"
tasks=$((last_task + 1))

mkdir "$work/cluster"
status=0
cluster_start "$work/cluster" || status=$?
if [ $status -eq 77 ]; then
  echo "SKIPPED: a one-node Slurm cluster cannot run here: $cluster_why"
  exit 77
fi
[ $status -eq 0 ] || fail "$cluster_why"

# The folder: classic netCDF files from each edge, netCDF-4 copies where
# nccopy can make them, raw grids, a name with a space and a file cut
# short. More files than tasks, so that some tasks take several.
try=$work/try
mkdir -p "$try/grids" "$try/centred-grids"
export PATH="${recentre%/*}:$PATH"
(
  cd "$try"
  for step in $(seq 0 29); do
    map_recentre "$examples/example.nc" "grids/year-$((2000 + step)).nc" $((step * 12)) >/dev/null
  done
  map_recentre "$examples/example.nc" "grids/a year of days.nc" 90 >/dev/null
  if command -v nccopy >/dev/null; then
    nccopy -k nc4 grids/year-2001.nc grids/year-2001-nc4.nc
    nccopy -k nc4 -d 1 -s grids/year-2002.nc grids/year-2002-deflated.nc
    nccopy -k nc7 grids/year-2003.nc grids/year-2003-classic-model.nc
    nccopy -k nc6 grids/year-2004.nc grids/year-2004-64-bit-offset.nc
    nccopy -k cdf5 grids/year-2005.nc grids/year-2005-cdf5.nc
  else
    echo "netcdf-bin missing: netCDF-4 files left out (apt-get install netcdf-bin)"
  fi
  for step in 1 2 3 4; do
    cp "$examples/example.map" "grids/grid-$step.map"
    { cat "$examples/example.hdr"; echo "map info = {Geographic Lat/Lon, 1, 1, $((step * 45)), 90, 5.625, 5.625, WGS-84}"; } \
      >"grids/grid-$step.hdr"
  done
  head -c 1000 "$examples/example.nc" >grids/broken.nc
)

# The same command line and history time in the array as run here, so that
# the outputs may be compared byte for byte.
export SOURCE_DATE_EPOCH=1798761600
cp "$work/recentre.sbatch" "$try/"
submitted=$(cd "$try" && bash -euo pipefail "$work/submit.sh") || fail "the recipe's submission failed: $submitted"
job=$(sed -n 's/^Submitted batch job \([0-9][0-9]*\)$/\1/p' <<<"$submitted")
[ -n "$job" ] || fail "sbatch printed no job id: $submitted"
files=$(wc -l <"$try/grids.txt")
deadline=$((SECONDS + array_wait))
while [ -n "$(squeue -h -j "$job" -o %i 2>/dev/null)" ]; do
  [ $SECONDS -lt $deadline ] || fail "the array had not ended after $array_wait s: $(squeue -h -j "$job" -o '%i %T %R' | head -n 5)"
  sleep 0.2
done

# The broken file's task fails, every other task succeeds.
broken_line=$(grep -nx 'grids/broken.nc' "$try/grids.txt" | cut -d: -f1)
broken_task=$(((broken_line - 1) % tasks))
states=$(scontrol -o show job "$job" |
  sed -n 's/.*ArrayTaskId=\([0-9]*\) .*JobState=\([A-Z_]*\) .* ExitCode=\([0-9:]*\) .*/\1 \2 \3/p' | sort -n)
expected=$(for task in $(seq 0 "$last_task"); do
  if [ "$task" = "$broken_task" ]; then echo "$task FAILED 1:0"; else echo "$task COMPLETED 0:0"; fi
done)
[ "$states" = "$expected" ] || fail "tasks, states, exit codes: $(diff <(echo "$expected") <(echo "$states"))"
log="$try/recentre-${job}_$broken_task.log"
grep -q '^Error!.*grids/broken\.nc' "$log" || fail "the failed task's log does not name its file: $(cat "$log")"

# Each output against the tool's own run, one at a time, on the same names.
direct=$work/direct
mkdir -p "$direct/centred-grids"
ln -s "$try/grids" "$direct/grids"
(
  cd "$direct"
  while IFS= read -r file; do
    map_recentre "$file" "centred-grids/${file##*/}" >/dev/null 2>&1 || [ "$file" = grids/broken.nc ] ||
      fail "the tool alone failed on $file"
  done <"$try/grids.txt"
)
[ "$(ls "$try/centred-grids")" = "$(ls "$direct/centred-grids")" ] ||
  fail "outputs: $(diff <(ls "$direct/centred-grids") <(ls "$try/centred-grids"))"
for file in "$direct"/centred-grids/*; do
  cmp "$file" "$try/centred-grids/${file##*/}" || fail "${file##*/} differs from the tool's own run"
done
shifted=$(cat "$try"/recentre-"$job"_*.log | grep -c '^Shifted ')
[ "$shifted" = $((files - 1)) ] || fail "the logs say $shifted files were re-centred, not $((files - 1))"
echo "the array of $tasks tasks re-centred $((files - 1)) of its $files files, and refused the broken one"
echo "1 passed, 0 failed"
