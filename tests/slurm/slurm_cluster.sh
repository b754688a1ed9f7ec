#!/usr/bin/env bash
# A real Slurm cluster on this one machine, for tests: one slurmctld in the root network namespace
# (on a bridge, address 198.18.K.1) and one slurmd per node, node1..nodeN, each in a network
# namespace of its own with address 198.18.K.(10+i)/24 on that bridge. K is 0 unless another
# cluster holds 198.18.0.0/24 already: then the first free third byte, so that two clusters can
# run at once. Everything lives under STATE_DIR (slurm.conf, a munge key and socket of its own,
# spools, pid and log files); nothing in /etc is read or changed, and neither Slurm's default ports
# nor the system's munged are used, so a daemon the packages started goes on undisturbed.
# With --fabric every node has a second network too, as a cluster with a fabric beside its
# management network has: interface fab0 in every node, with address 198.18.(100+K).(10+i)/24 on
# a second bridge (198.18.(100+K).1), shaped apart from the first.
#
# Usage (as root):
#   slurm_cluster.sh up STATE_DIR N [--max-steps K] [--kill-wait S] [--fabric]
#                                         start N nodes (1..128); returns once sinfo shows all N
#                                         idle, and writes STATE_DIR/env for the tests to source.
#                                         --max-steps: slurm.conf's MaxStepCount (Slurm's own
#                                         default, 40000, without it); --kill-wait: KillWait, the
#                                         seconds between SIGTERM and SIGKILL when a job or step
#                                         is cancelled or reaches its time limit (default 2);
#                                         --fabric: the second network, fab0 in every node
#   slurm_cluster.sh down STATE_DIR       stop what up started, remove its namespaces and links;
#                                         safe to run twice or after a failed up
#   slurm_cluster.sh shape STATE_DIR FROM TO RATE [--fabric]
#                                         limit the directed link from node FROM to node TO to
#                                         RATE (tc's units: 100mbit); other traffic stays as it is
#                                         (--fabric: the link over fab0, to TO's address there)
#   slurm_cluster.sh shape-out STATE_DIR NODE RATE [--fabric]
#                                         limit the data node NODE sends to any node to RATE in
#                                         all: IP packets of 256 bytes or more; its ACKs (and
#                                         other small packets) go unshaped, so what it receives
#                                         stays as fast as it was (--fabric: over fab0)
#   slurm_cluster.sh reap MARKER          take down every cluster left up by the test run whose
#                                         ORVO_TEST_RUN was MARKER; fails when there was one
# STATE_DIR/env holds `export` lines: SLURM_CONF, and for the tests ORVO_SLURM_SUBNET (198.18.K),
# ORVO_SLURM_NODES (N) and ORVO_SLURM_NETNS_node<i> (the node's namespace name); with --fabric
# ORVO_SLURM_FABRIC_SUBNET (198.18.(100+K)) too.
set -euo pipefail

die() {
  echo "slurm_cluster: $*" >&2
  exit 1
}

usage() {
  echo "usage: slurm_cluster.sh up STATE_DIR N [--max-steps K] [--kill-wait S] [--fabric]" \
    "| down STATE_DIR | shape STATE_DIR FROM TO RATE [--fabric]" \
    "| shape-out STATE_DIR NODE RATE [--fabric] | reap MARKER" >&2
  exit 2
}

[[ $# -ge 2 ]] || usage
command=$1
# Every cluster that is up (or was being brought up) has a file /run/orvo-slurm-cluster.ID naming
# its STATE_DIR and the test run that made it (ORVO_TEST_RUN), so that one left by a test killed
# midway can be reaped.
registered=/run/orvo-slurm-cluster

# Takes down every cluster that the test run `marker` made and left; lists them on stderr and
# fails when there was one.
reap() {
  local marker=$1 file dir made_by left=0
  [[ -n $marker ]] || die "reap needs the test run's marker"
  for file in "$registered".*; do
    [[ -f $file ]] || continue
    { read -r dir; read -r made_by; } <"$file" || continue
    [[ $made_by == "$marker" ]] || continue
    echo "slurm_cluster: a cluster was left up in $dir; taking it down" >&2
    bash "${BASH_SOURCE[0]}" down "$dir" || true
    left=1
  done
  return "$left"
}
if [[ $command == reap ]]; then
  [[ $# -eq 2 ]] || usage
  reap "$2"
  exit
fi
state=$(realpath -m -- "$2")
# Interface and namespace names are derived from the folder, so that down finds them whatever up
# left, and short: an interface name has at most 15 bytes.
id=$(printf '%s' "$state" | md5sum | cut -c1-6)
bridge="osb$id"
# Node i's namespace is $netns_prefix$i, its veth in the root namespace $veth_prefix$i; with
# --fabric its second one $fabric_prefix$i, on bridge $fabric_bridge.
netns_prefix="os$id-n"
veth_prefix="os$id-v"
fabric_bridge="osf$id"
fabric_prefix="os$id-f"
# The second network's third byte is the first's plus this: the first's K is below 32, so the two
# ranges never meet, and the first's claim (under the lock, below) is the second's too.
fabric_offset=100
# The most nodes a cluster has: their addresses, 198.18.K.(10+i), stay below .255.
max_nodes=128
# Loops over many nodes use builtins only: on a loaded machine every fork costs milliseconds.

# The pid in pid file $1, into the variable named $2 (empty when there is none).
read_pid() {
  local -n into=$2
  into=""
  read -r into <"$1" 2>/dev/null || true
  [[ $into =~ ^[0-9]+$ ]] || into=""
}

# Whether the pid file names a running process.
running() {
  local pid
  read_pid "$1" pid
  [[ -n $pid && -d /proc/$pid ]]
}

# Ends the daemons named by the pid files: all asked at once, then a bounded wait, then killed.
# A pid file whose process is not the daemon it names (a stale file) is left alone.
stop_daemons() {
  local file pid pids=() comm
  for file in "$state"/run/*.pid; do
    [[ -f $file ]] || continue
    read_pid "$file" pid
    [[ -n $pid && -d /proc/$pid ]] || continue
    comm=""
    read -r comm <"/proc/$pid/comm" 2>/dev/null || true
    [[ $comm == slurmctld || $comm == slurmd || $comm == munged ]] || continue
    pids+=("$pid")
  done
  [[ ${#pids[@]} -gt 0 ]] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  local alive
  for _ in $(seq 100); do
    alive=()
    for pid in "${pids[@]}"; do
      [[ -d /proc/$pid ]] && alive+=("$pid")
    done
    [[ ${#alive[@]} -eq 0 ]] && return 0
    sleep 0.05
  done
  kill -KILL "${alive[@]}" 2>/dev/null || true
}

# What is left of steps' tasks in the nodes' namespaces once the slurmds have gone, ended by pid:
# every process whose network namespace is one of the nodes' (one stat for all of them).
kill_namespace_processes() {
  local namespaces=("$@") inodes pid_paths
  [[ ${#namespaces[@]} -gt 0 ]] || return 0
  mapfile -t inodes < <(stat -L -c '%i' "${namespaces[@]}" 2>/dev/null || true)
  [[ ${#inodes[@]} -gt 0 ]] || return 0
  local -A ours=()
  local inode path pids=()
  for inode in "${inodes[@]}"; do ours[$inode]=1; done
  pid_paths=(/proc/[0-9]*/ns/net)
  while read -r inode path; do
    [[ -n ${ours[$inode]:-} ]] || continue
    path=${path#/proc/}
    pids+=("${path%%/*}")
  done < <(stat -L -c '%i %n' "${pid_paths[@]}" 2>/dev/null || true)
  if [[ ${#pids[@]} -gt 0 ]]; then kill -KILL "${pids[@]}" 2>/dev/null || true; fi
}

down() {
  stop_daemons
  local path namespaces=() batch=""
  # What exists is found on the file systems (whatever count of nodes up reached), and removed by
  # one `ip` call: removing a namespace removes its end of the veth pair, and so the pair.
  for path in /run/netns/"$netns_prefix"*; do
    [[ -e $path ]] || continue
    namespaces+=("$path")
    batch+="netns del ${path##*/}"$'\n'
  done
  kill_namespace_processes "${namespaces[@]}"
  for path in /sys/class/net/"$veth_prefix"* /sys/class/net/"$fabric_prefix"*; do
    [[ -e $path ]] && batch+="link del ${path##*/}"$'\n'
  done
  [[ -e /sys/class/net/$bridge ]] && batch+="link del $bridge"$'\n'
  [[ -e /sys/class/net/$fabric_bridge ]] && batch+="link del $fabric_bridge"$'\n'
  # -force: one already gone (a namespace's veth) does not stop the rest.
  [[ -z $batch ]] || ip -force -batch - <<<"$batch" >/dev/null 2>&1 || true
  rm -f "$state/env" "$registered.$id"
}

# The last lines of every log under STATE_DIR, for an error message.
log_tails() {
  local log
  for log in "$state"/log/*.log; do
    [[ -f $log ]] || continue
    echo "--- ${log#"$state"/}:"
    tail -n 8 "$log"
  done
}

# What up has started in the background and not yet waited for: waited for before a failed up's
# down, so that nothing is made after it.
starting=()

fail_up() {
  echo "slurm_cluster: $*" >&2
  log_tails >&2
  local pid
  for pid in "${starting[@]}"; do wait "$pid" 2>/dev/null || true; done
  down
  exit 1
}

run() {
  local out
  out=$("$@" 2>&1) || fail_up "\"$*\" failed: $out"
}

# Starts slurmctld on `port`, or on a later one when that is taken (by a program that chose a fixed
# port, or a controller still letting go of it): bounded, 4 ports tried.
start_controller() {
  local port=$1 file=$state/run/slurmctld.pid log=$state/log/slurmctld.log
  for _ in 1 2 3 4; do
    if [[ -z $(ss -Hltn "sport = :$port") ]]; then
      sed -i "s/^SlurmctldPort=.*/SlurmctldPort=$port/" "$state/slurm.conf"
      rm -f "$file"
      run slurmctld
      # Up once it listens; gone (its pid file written, the process not there) when it could not.
      local deadline=$((SECONDS + 10))
      while ((SECONDS < deadline)); do
        [[ -n $(ss -Hltn "sport = :$port") ]] && running "$file" && return 0
        [[ -f $file ]] && ! running "$file" && break
        sleep 0.05
      done
      grep -q 'Address already in use' "$log" 2>/dev/null || fail_up "slurmctld did not start"
    fi
    port=$((port + 64))
  done
  fail_up "slurmctld found no free port"
}

up() {
  local nodes=$1 i max_steps="" kill_wait=2 fabric=0
  shift
  while [[ $# -gt 0 ]]; do
    case $1 in
      --max-steps) [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*$ ]] || die "--max-steps needs a count"
        max_steps=$2; shift 2 ;;
      --kill-wait) [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || die "--kill-wait needs seconds"
        kill_wait=$2; shift 2 ;;
      --fabric) fabric=1; shift ;;
      *) usage ;;
    esac
  done
  if ! [[ $nodes =~ ^[1-9][0-9]*$ ]] || ((nodes > max_nodes)); then
    die "the node count must be 1 to $max_nodes, not \"$nodes\""
  fi
  for tool in slurmctld slurmd munged mungekey sinfo ip nsenter flock; do
    command -v "$tool" >/dev/null || die "no $tool on PATH (scripts/bootstrap.sh slurm installs it)"
  done
  [[ $(id -u) -eq 0 ]] || die "must run as root (namespaces, bridge, daemons)"
  down
  printf '%s\n%s\n' "$state" "${ORVO_TEST_RUN:-}" >"$registered.$id"
  # A fresh start: what an earlier up left here (its key, state, logs) goes.
  rm -rf "$state"/{run,log,ctld,spool,munge,slurm.conf,plugstack.conf}
  mkdir -p "$state"/{run,log,ctld,spool,munge}
  local spools=()
  for i in $(seq "$nodes"); do spools+=("$state/spool/node$i"); done
  mkdir -p "${spools[@]}"
  # munged insists on a folder for its socket that only its owner can write to.
  chmod 755 "$state" "$state/munge"

  # The subnet: the first 198.18.K.0/24 that no other cluster's bridge holds, claimed under a lock
  # by giving our bridge its address.
  local subnet=""
  exec {lock}>/run/lock/orvo-slurm-cluster.lock
  flock -w 30 "$lock" || die "cannot take /run/lock/orvo-slurm-cluster.lock"
  local held
  held=$(ip -4 -o addr show)
  for k in $(seq 0 31); do
    if [[ $held != *" 198.18.$k."* ]]; then
      subnet="198.18.$k"
      break
    fi
  done
  [[ -n $subnet ]] || die "no free subnet: 32 clusters exist"
  run ip -batch - <<<"link add $bridge type bridge
addr add $subnet.1/24 dev $bridge
link set $bridge up"
  flock -u "$lock"
  exec {lock}>&-
  # Ports of this cluster alone, none of Slurm's defaults: the controller's is in the root
  # namespace, shared with every other cluster and program (start_controller moves it when taken).
  local k=${subnet##*.}
  local fabric_subnet=""
  if ((fabric)); then
    fabric_subnet="198.18.$((fabric_offset + k))"
    run ip -batch - <<<"link add $fabric_bridge type bridge
addr add $fabric_subnet.1/24 dev $fabric_bridge
link set $fabric_bridge up"
  fi
  local ctld_port=$((17000 + 2 * k)) slurmd_port=$((17001 + 2 * k))

  # One `ip` makes the namespaces and their links while munged and slurmctld start (they need only
  # the bridge); each node's own address is given where its slurmd starts, in its namespace.
  local batch="" ns
  for i in $(seq "$nodes"); do
    ns=$netns_prefix$i
    batch+="netns add $ns"$'\n'
    batch+="link add $veth_prefix$i type veth peer name eth0 netns $ns"$'\n'
    batch+="link set $veth_prefix$i master $bridge up"$'\n'
    if ((fabric)); then
      batch+="link add $fabric_prefix$i type veth peer name fab0 netns $ns"$'\n'
      batch+="link set $fabric_prefix$i master $fabric_bridge up"$'\n'
    fi
  done
  ip -batch - <<<"$batch" >"$state/log/links.out" 2>&1 &
  local links=$!
  starting=("$links")

  local host
  host=$(hostname -s)
  {
    echo "# Written by slurm_cluster.sh up; removed with the cluster."
    echo "ClusterName=orvo$k"
    echo "SlurmctldHost=$host($subnet.1)"
    echo "SlurmctldPort=$ctld_port"
    echo "SlurmdPort=$slurmd_port"
    echo "SlurmUser=root"
    echo "SlurmdUser=root"
    echo "AuthType=auth/munge"
    echo "CredType=cred/munge"
    echo "AuthInfo=socket=$state/munge/munge.socket"
    echo "StateSaveLocation=$state/ctld"
    echo "SlurmctldPidFile=$state/run/slurmctld.pid"
    echo "SlurmctldLogFile=$state/log/slurmctld.log"
    echo "SlurmdSpoolDir=$state/spool/%n"
    echo "SlurmdPidFile=$state/run/slurmd-%n.pid"
    echo "SlurmdLogFile=$state/log/slurmd-%n.log"
    echo "PlugStackConfig=$state/plugstack.conf"
    echo "ProctrackType=proctrack/linuxproc"
    echo "TaskPlugin=task/none"
    echo "JobAcctGatherType=jobacct_gather/none"
    echo "AccountingStorageType=accounting_storage/none"
    echo "JobCompType=jobcomp/none"
    echo "MpiDefault=none"
    echo "SchedulerType=sched/builtin"
    echo "SelectType=select/cons_tres"
    echo "SelectTypeParameters=CR_CPU"
    echo "ReturnToService=2"
    echo "SlurmdTimeout=300"
    echo "InactiveLimit=0"
    # A cancelled job's or step's tasks, or those of one at its time limit, get SIGTERM, then
    # SIGKILL this many seconds later; a job is ended at its time limit, without grace.
    echo "KillWait=$kill_wait"
    echo "OverTimeLimit=0"
    [[ -z $max_steps ]] || echo "MaxStepCount=$max_steps"
    echo "MessageTimeout=10"
    echo "SlurmctldDebug=info"
    echo "SlurmdDebug=info"
    # One line for all: a host list of names and one of addresses, taken pairwise.
    echo "NodeName=node[1-$nodes] NodeAddr=$subnet.[11-$((10 + nodes))] CPUs=2 State=UNKNOWN"
    echo "PartitionName=mesh Nodes=ALL Default=YES MaxTime=INFINITE State=UP"
  } >"$state/slurm.conf"
  : >"$state/plugstack.conf"
  export SLURM_CONF=$state/slurm.conf

  run mungekey --create --keyfile="$state/munge/munge.key"
  chmod 600 "$state/munge/munge.key"
  # One munged for every daemon and client; more threads than its 2 for the bursts of a large
  # cluster (every slurmd registering at once, a step's credential checked on each node).
  run munged --num-threads=8 --socket="$state/munge/munge.socket" --key-file="$state/munge/munge.key" \
    --pid-file="$state/run/munged.pid" --log-file="$state/log/munged.log" \
    --seed-file="$state/munge/munged.seed"
  start_controller "$ctld_port"
  wait "$links" || fail_up "making the nodes' namespaces failed: $(cat "$state/log/links.out")"
  # Every node at once: on a loaded machine each process started costs tens of milliseconds, and
  # each slurmd's start-up (its plugins, the machine's topology) most of what a large cluster's
  # up costs. In the node's network namespace (nsenter: `ip netns exec` would remount /sys, where
  # slurmd then finds no cgroup file system), with its own host name, which its steps' tasks see
  # too: its address and links up, then slurmd.
  starting=()
  local links_up
  for i in $(seq "$nodes"); do
    links_up="addr add $subnet.$((10 + i))/24 dev eth0"$'\n'"link set lo up"$'\n'"link set eth0 up"
    if ((fabric)); then
      links_up+=$'\n'"addr add $fabric_subnet.$((10 + i))/24 dev fab0"$'\n'"link set fab0 up"
    fi
    # shellcheck disable=SC2016 # $1 and $2 are the inner shell's
    nsenter --net="/run/netns/$netns_prefix$i" unshare --uts sh -c \
      'printf "%s\n" "$2" | ip -batch - && hostname "$1" && exec slurmd -N "$1"' \
      sh "node$i" "$links_up" >"$state/log/start-node$i.out" 2>&1 &
    starting+=($!)
  done
  for i in $(seq "$nodes"); do
    wait "${starting[i - 1]}" ||
      fail_up "node$i did not start: $(cat "$state/log/start-node$i.out")"
  done
  starting=()

  # The nodes register within a few seconds when all is well; 20 s and a second for every 4
  # nodes is the bound, each sinfo bounded too, and a daemon that has died ends the wait at once.
  local idle=0 deadline=$((SECONDS + 20 + nodes / 4)) file
  while ((SECONDS < deadline)); do
    idle=$(timeout 3 sinfo -h -N -t idle -o '%N' 2>/dev/null | sort -u | grep -c . || true)
    [[ $idle -eq $nodes ]] && break
    for file in "$state"/run/*.pid; do
      [[ -f $file ]] || continue
      running "$file" || fail_up "${file##*/} names no running daemon (exited)"
    done
    sleep 0.1
  done
  if [[ $idle -ne $nodes ]]; then
    fail_up "$idle of $nodes nodes idle after $((20 + nodes / 4)) s; sinfo: $(timeout 3 sinfo -N 2>&1 | tr '\n' ';')"
  fi

  {
    echo "export SLURM_CONF=$state/slurm.conf"
    echo "export ORVO_SLURM_SUBNET=$subnet"
    echo "export ORVO_SLURM_NODES=$nodes"
    [[ -z $fabric_subnet ]] || echo "export ORVO_SLURM_FABRIC_SUBNET=$fabric_subnet"
    for i in $(seq "$nodes"); do
      echo "export ORVO_SLURM_NETNS_node$i=$netns_prefix$i"
    done
  } >"$state/env"
}

# The value of `export NAME=...` in STATE_DIR/env, into the variable named $2 (empty when none).
env_value() {
  local -n into=$2
  into=$(sed -n "s/^export $1=//p" "$state/env")
}

# Node $1 (a number) checked to be one of the cluster's.
check_node() {
  local nodes
  env_value ORVO_SLURM_NODES nodes
  [[ $1 =~ ^[1-9][0-9]*$ && $1 -le $nodes ]] || die "a node is one of 1..$nodes, not \"$1\""
}

# The device shaped (eth0, or fab0 for "--fabric") and the subnet its addresses are in, into the
# variables named $2 and $3.
shaped_network() {
  local -n device=$2 in_subnet=$3
  # shellcheck disable=SC2034 # device and in_subnet are the caller's variables (local -n)
  case $1 in
    "") device=eth0; env_value ORVO_SLURM_SUBNET in_subnet ;;
    --fabric) device=fab0; env_value ORVO_SLURM_FABRIC_SUBNET in_subnet
      [[ -n $in_subnet ]] || die "the cluster in $state has no second network (up --fabric)" ;;
    *) usage ;;
  esac
}

# Sets class 1:$3 on device $2 of namespace $1 to rate $4; true when it was made now (it needs
# its filters), false when it was there and only its rate changed. Unclassified packets bypass
# htb unshaped (no default class): only the filters' go through one.
shaping_class() {
  local ns=$1 dev=$2 class=$3 rate=$4
  if ! ip netns exec "$ns" tc qdisc show dev "$dev" | grep -q '^qdisc htb 1:'; then
    ip netns exec "$ns" tc qdisc add dev "$dev" root handle 1: htb
  fi
  if ip netns exec "$ns" tc class show dev "$dev" | grep -q "htb 1:$class "; then
    ip netns exec "$ns" tc class change dev "$dev" parent 1: classid "1:$class" htb rate "$rate" \
      quantum 1514
    return 1
  fi
  ip netns exec "$ns" tc class add dev "$dev" parent 1: classid "1:$class" htb rate "$rate" \
    quantum 1514
}

shape() {
  [[ -f $state/env ]] || die "no cluster in $state"
  local from=$1 to=$2 rate=$3 dev subnet
  check_node "$from"
  check_node "$to"
  [[ $from != "$to" ]] || die "FROM and TO must be two nodes"
  shaped_network "${4:-}" dev subnet
  # A link's class is named by its far node (1:TO); its filter comes first (prio 1), so that the
  # link keeps its own rate on a node whose sending is shaped as well.
  if shaping_class "$netns_prefix$from" "$dev" "$to" "$rate"; then
    ip netns exec "$netns_prefix$from" tc filter add dev "$dev" parent 1: protocol ip prio 1 u32 \
      match ip dst "$subnet.$((10 + to))/32" flowid "1:$to"
  fi
}

shape_out() {
  [[ -f $state/env ]] || die "no cluster in $state"
  local node=$1 rate=$2 dev subnet
  check_node "$node"
  shaped_network "${3:-}" dev subnet
  # What the node sends, whoever to, in one class. A data segment is long and an ACK short: an IP
  # packet of 256 bytes or more has a bit of its total length's high byte set (the u16 at offset
  # 2), and u32 matches only equalities, so a filter a bit; shorter packets match none and pass.
  local class=fffe bit batch=""
  if shaping_class "$netns_prefix$node" "$dev" "$class" "$rate"; then
    for bit in 0x0100 0x0200 0x0400 0x0800 0x1000 0x2000 0x4000 0x8000; do
      batch+="filter add dev $dev parent 1: protocol ip prio 2 u32 match u16 $bit $bit at 2"
      batch+=" flowid 1:$class"$'\n'
    done
    ip netns exec "$netns_prefix$node" tc -batch - <<<"$batch"
  fi
}

case $command in
  up) [[ $# -ge 3 ]] || usage; shift 2; up "$@" ;;
  down) [[ $# -eq 2 ]] || usage; down ;;
  shape) [[ $# -eq 5 || $# -eq 6 ]] || usage; shape "$3" "$4" "$5" "${6:-}" ;;
  shape-out) [[ $# -eq 4 || $# -eq 5 ]] || usage; shape_out "$3" "$4" "${5:-}" ;;
  *) usage ;;
esac
