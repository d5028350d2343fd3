#!/usr/bin/env bash
# The resync and verify workloads of bench/run, each against rclone in the same run: a tree of
# 10,000 files of 4 KiB in 100 collections written straight into a lighttpd primary's folder,
# resynced onto an empty lighttpd mirror by a running host (asked with `bramblewick-sync
# resync`) and by `rclone sync`; one 1 GiB file the same way; `bramblewick-sync verify` of the
# equal trees against `rclone check`, and `verify --content` against `rclone check --download`.
# rclone's slow runs take a subset of the tree (its first collections) and give files/s, so the
# whole workload stays within minutes. Writes "workload target rep key value" lines to --results.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/servers.sh
source scripts/lib/servers.sh

usage() {
  cat <<EOF
usage: bench/syncbench.sh --build DIR --work DIR --results FILE [--only LIST] [--reps N]
                          [--subset COLLECTIONS]

  --build DIR      where bramblewick-host, Bramblewick.so and bramblewick-sync are
  --work DIR       scratch folder (made; left for the caller to remove)
  --results FILE   results lines are appended here
  --only LIST      resync,verify (default both)
  --reps N         repetitions (default 1)
  --subset N       collections of 100 files that rclone's sync and --download check read
                   (default 10: 1,000 files); the full tree is 100
EOF
}

build="" work="" results="" only=resync,verify reps=1 subset=10
while (($#)); do
  case $1 in
    --build) build=$2 && shift ;;
    --work) work=$2 && shift ;;
    --results) results=$2 && shift ;;
    --only) only=$2 && shift ;;
    --reps) reps=$2 && shift ;;
    --subset) subset=$2 && shift ;;
    -h | --help) usage && exit 0 ;;
    *) usage >&2 && exit 2 ;;
  esac
  shift
done
[[ -n $build && -n $work && -n $results && $reps =~ ^[0-9]+$ && $subset =~ ^[0-9]+$ ]] &&
  ((subset >= 1 && subset <= 100)) || { usage >&2 && exit 2; }
wants() { [[ ,$only, == *",$1,"* ]]; }
fail() {
  echo "syncbench: $*" >&2
  exit 1
}
say() { echo "syncbench: $*" >&2; }

py=/usr/bin/python3
collections=100
files_per_collection=100
files=$((collections * files_per_collection))
subset_files=$((subset * files_per_collection))
mkdir -p "$work"

pids=()
cleanup() {
  local status=$? pid
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  [[ -z ${shm:-} ]] || rm -rf "$shm"
  exit "$status"
}
# Stops one process this script started (TERM, then KILL after 10 s); sets stopped_status.
stop_pid() {
  local pid=$1
  stopped_status=0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || stopped_status=$?
}
# Stops the host and says so when it did not end cleanly.
stop_host() {
  stop_pid "$host_pid"
  forget_pid "$host_pid"
  ((stopped_status == 0)) || say "bramblewick-host ended with status $stopped_status; see $host_dir/host.out"
  host_pid=""
}
forget_pid() {
  local pid=$1 kept=() p
  for p in "${pids[@]}"; do [[ $p == "$pid" ]] || kept+=("$p"); done
  pids=("${kept[@]}")
}
trap cleanup EXIT
trap 'exit 130' INT TERM

used_ports=" "
free_port() {
  local port
  while :; do
    port=$("$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    [[ $used_ports == *" $port "* ]] || break
  done
  used_ports+="$port "
  echo "$port"
}
now() { date +%s.%N; }
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", (s > 0) ? n / s : 0 }'; }
record() { printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$results"; }

# A lighttpd WebDAV server $1 for folder $2 (default $work/$1; made unless it exists); sets
# port_of[$1], pid_of[$1] and root_of[$1].
declare -A port_of pid_of root_of
start_dav() {
  local name=$1 root=${2:-$work/$1} port
  port=$(free_port)
  mkdir -p "$root" "$root-tmp"
  start_webdav_server "$root" "$port" "$work/$name" "$root-tmp" ||
    fail "lighttpd $name did not start; see $work/$name-error.log"
  port_of[$name]=$port
  pid_of[$name]=$webdav_pid
  root_of[$name]=$root
}
# Empties the folder of server $1 behind its back.
empty_dav() {
  find "${root_of[$1]}" -mindepth 1 -delete
}

# rclone reads its remotes from the environment: src is the primary, dst the server $1.
rclone_env() {
  export RCLONE_CONFIG_SRC_TYPE=webdav RCLONE_CONFIG_SRC_URL="http://127.0.0.1:$1/"
  export RCLONE_CONFIG_SRC_VENDOR=other
  export RCLONE_CONFIG_DST_TYPE=webdav RCLONE_CONFIG_DST_URL="http://127.0.0.1:$2/"
  export RCLONE_CONFIG_DST_VENDOR=other
  export RCLONE_CONFIG="$work/rclone.conf"
  : >"$RCLONE_CONFIG"
}
# Runs rclone with $@ under GNU time; sets took (seconds) and peak (KiB) and returns its status.
timed() {
  local status=0
  /usr/bin/time -f '%e %M' -o "$work/time.out" "$@" >"$work/timed.out" 2>&1 || status=$?
  read -r took peak <"$work/time.out"
  return "$status"
}
# The include filter for the first $1 collections of the tree.
subset_filter() {
  local n filter=()
  for ((n = 0; n < $1; n++)); do filter+=(--include "/$(printf 'd%03d' "$n")/**"); done
  echo "${filter[@]}"
}

# A host with the journal for primary $1 and mirror $2, in $work/$3; sets host_pid and
# host_dir. Its new mirror starts waiting, so it resyncs at once.
start_host() {
  local primary=$1 mirror=$2 name=$3 port
  host_dir=$work/$name
  rm -rf "$host_dir"
  mkdir -p "$host_dir/log" "$host_dir/spool" "$host_dir/journal"
  cp "$build/Bramblewick.so" "$host_dir/"
  cat >"$host_dir/Bramblewick.setting" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Bramblewick>
  <Proxy Server="127.0.0.1:$primary"/>
  <Proxy Server="127.0.0.1:$mirror"/>
  <QueueBuf>spool</QueueBuf>
  <LogDir>log</LogDir>
  <Journal>$host_dir/journal</Journal>
</Bramblewick>
EOF
  port=$(free_port)
  "$build/bramblewick-host" --module "$host_dir/Bramblewick.so" --listen "127.0.0.1:$port" \
    </dev/null >"$host_dir/host.out" 2>&1 &
  host_pid=$!
  pids+=("$host_pid")
  wait_for_port "$host_pid" "$port" || fail "bramblewick-host did not start; see $host_dir/host.out"
}
# Waits (at most $2 s) until host.out holds $1 lines saying a resync is done; prints the time.
wait_resynced() {
  local count=$1 limit=$2 start
  start=$(now)
  while :; do
    (($(grep -c 'the resync is done' "$host_dir/host.out" || true) >= count)) && now && return 0
    kill -0 "$host_pid" 2>/dev/null || fail "bramblewick-host ended; see $host_dir/host.out"
    awk -v a="$start" -v b="$(now)" -v l="$limit" 'BEGIN { exit !(b - a > l) }' &&
      fail "no resync was done within $limit s; see $host_dir/host.out"
    sleep 0.02
  done
}
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
# Counts files below folder $1.
count_files() { find "$1" -type f | wc -l; }

start_dav primary
say "writing $files files of 4 KiB into the primary's folder"
"$py" - "$work/primary" "$collections" "$files_per_collection" <<'EOF'
import os, sys
root, collections, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for c in range(collections):
    folder = os.path.join(root, "d%03d" % c)
    os.makedirs(folder, exist_ok=True)
    for f in range(per):
        with open(os.path.join(folder, "f%03d" % f), "wb") as out:
            out.write(os.urandom(4096))
EOF
start_dav mirror
start_dav rclone-mirror
rclone_env "${port_of[primary]}" "${port_of[rclone-mirror]}"
read -ra filter <<<"$(subset_filter "$subset")"

for ((rep = 1; rep <= reps; rep++)); do
  {
    # The host's first resync of its new mirror fills it; then the mirror is emptied behind its
    # back and `bramblewick-sync resync` asks for the timed one (a SQLite journal's host looks
    # for requests every 50 ms).
    empty_dav mirror
    start=$(now)
    start_host "${port_of[primary]}" "${port_of[mirror]}" host
    done_at=$(wait_resynced 1 600)
    record resync-start host "$rep" seconds "$(seconds_between "$start" "$done_at")"
    record resync-start host "$rep" files_per_s "$(rate "$files" "$(seconds_between "$start" "$done_at")")"
    if wants resync; then
      empty_dav mirror
      sleep 1.5
      start=$(now)
      "$build/bramblewick-sync" --settings "$host_dir/Bramblewick.setting" resync \
        "127.0.0.1:${port_of[mirror]}" >/dev/null || fail "bramblewick-sync resync failed"
      done_at=$(wait_resynced 2 600)
      seconds=$(seconds_between "$start" "$done_at")
      copied=$(count_files "${root_of[mirror]}")
      record resync host "$rep" seconds "$seconds"
      record resync host "$rep" files "$copied"
      record resync host "$rep" files_per_s "$(rate "$copied" "$seconds")"
      record resync host "$rep" hwm_kib "$(hwm_kib "$host_pid")"
      say "resync #$rep: $copied files in $seconds s ($(rate "$copied" "$seconds") files/s), host peak $(hwm_kib "$host_pid") KiB"

      empty_dav rclone-mirror
      sleep 1.5
      timed rclone sync "${filter[@]}" src: dst: || fail "rclone sync failed: $(tail -3 "$work/timed.out")"
      copied=$(count_files "${root_of[rclone-mirror]}")
      record resync rclone "$rep" seconds "$took"
      record resync rclone "$rep" files "$copied"
      record resync rclone "$rep" files_per_s "$(rate "$copied" "$took")"
      record resync rclone "$rep" hwm_kib "$peak"
      say "rclone sync #$rep: $copied files in $took s ($(rate "$copied" "$took") files/s), peak $peak KiB"
    fi
  }

  if wants verify; then
    # The mirror equals the primary now (the host's resync).
    verify=("$build/bramblewick-sync" --settings "$host_dir/Bramblewick.setting" verify)
    timed "${verify[@]}" || fail "verify found differences: $(tail -3 "$work/timed.out")"
    record verify host "$rep" seconds "$took"
    record verify host "$rep" hwm_kib "$peak"
    say "verify #$rep: $took s, peak $peak KiB"
    rclone_env "${port_of[primary]}" "${port_of[mirror]}"
    timed rclone check src: dst: || fail "rclone check failed: $(tail -3 "$work/timed.out")"
    record verify rclone "$rep" seconds "$took"
    record verify rclone "$rep" hwm_kib "$peak"
    say "rclone check #$rep: $took s, peak $peak KiB"

    timed "${verify[@]}" --content || fail "verify --content found differences"
    record verify-content host "$rep" seconds "$took"
    record verify-content host "$rep" files "$files"
    record verify-content host "$rep" files_per_s "$(rate "$files" "$took")"
    record verify-content host "$rep" hwm_kib "$peak"
    say "verify --content #$rep: $took s ($(rate "$files" "$took") files/s), peak $peak KiB"
    timed rclone check --download "${filter[@]}" src: dst: ||
      fail "rclone check --download failed: $(tail -3 "$work/timed.out")"
    record verify-content rclone "$rep" seconds "$took"
    record verify-content rclone "$rep" files "$subset_files"
    record verify-content rclone "$rep" files_per_s "$(rate "$subset_files" "$took")"
    record verify-content rclone "$rep" hwm_kib "$peak"
    say "rclone check --download #$rep: $subset_files files in $took s ($(rate "$subset_files" "$took") files/s), peak $peak KiB"
    rclone_env "${port_of[primary]}" "${port_of[rclone-mirror]}"
  fi
  [[ -z ${host_pid:-} ]] || stop_host
done

# One 1 GiB file (allocated, not written: reading it costs no disk), onto empty mirrors.
if wants resync; then
  stop_pid "${pid_of[primary]}"
  forget_pid "${pid_of[primary]}"
  start_dav big
  fallocate -l 1G "$work/big/file1g" 2>/dev/null || truncate -s 1G "$work/big/file1g"
  # The 1 GiB mirror's folder is on tmpfs: a disk that writes back 1 GiB would time itself.
  shm=$(mktemp -d /dev/shm/bramblewick-syncbench.XXXXXX)
  start_dav big-mirror "$shm/root"
  for ((rep = 1; rep <= reps; rep++)); do
    empty_dav big-mirror
    # As for the tree: the host's first resync fills the new mirror, then the timed one is asked
    # for with `bramblewick-sync resync`, so that the host's start is not counted.
    start_host "${port_of[big]}" "${port_of[big-mirror]}" host-big
    wait_resynced 1 120 >/dev/null
    empty_dav big-mirror
    # Each copy reads the file from the page cache, the first as the second.
    cat "$work/big/file1g" >/dev/null
    sleep 1
    start=$(now)
    "$build/bramblewick-sync" --settings "$host_dir/Bramblewick.setting" resync \
      "127.0.0.1:${port_of[big-mirror]}" >/dev/null || fail "bramblewick-sync resync failed"
    done_at=$(wait_resynced 2 120)
    seconds=$(seconds_between "$start" "$done_at")
    record resync1g host "$rep" seconds "$seconds"
    record resync1g host "$rep" hwm_kib "$(hwm_kib "$host_pid")"
    record resync1g host "$rep" bytes "$(stat -c %s "${root_of[big-mirror]}/file1g" 2>/dev/null || echo 0)"
    say "resync 1 GiB #$rep: $seconds s, host peak $(hwm_kib "$host_pid") KiB"
    stop_host
    empty_dav big-mirror
    rclone_env "${port_of[big]}" "${port_of[big-mirror]}"
    cat "$work/big/file1g" >/dev/null
    timed rclone sync src: dst: || fail "rclone sync of 1 GiB failed: $(tail -3 "$work/timed.out")"
    record resync1g rclone "$rep" seconds "$took"
    record resync1g rclone "$rep" hwm_kib "$peak"
    record resync1g rclone "$rep" bytes "$(stat -c %s "${root_of[big-mirror]}/file1g" 2>/dev/null || echo 0)"
    say "rclone sync 1 GiB #$rep: $took s, peak $peak KiB"
  done
  rm -rf "$shm" "$work/big/file1g"
  shm=""
fi
