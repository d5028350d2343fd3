# Several hosts on one PostgreSQL journal, sourced by bench/run (it uses its start_host, run_wrk,
# record, free_port and friends). A private PostgreSQL cluster is made in the scratch folder as
# the tests make theirs: initdb, the server run as the postgres user, a Unix socket only.
#   putcluster  PUT 64 KiB through two hosts on one PostgreSQL journal (8 connections each)
#               against one host on the SQLite journal (16 connections), in the same repetition.
#   takeover    the host that replays the mirror killed (SIGKILL) while writes go on through the
#               other: seconds until the mirror gets a write from the other host.
# catchuppg (a catch-up from the database) runs in bench/run's catch-up loop, with pg_journal.

pg_bin=/usr/lib/postgresql/15/bin
pg_pid=""

# Runs a command as the postgres user when this script runs as root (PostgreSQL refuses root).
as_pg() {
  if (($(id -u) == 0)); then setpriv --reuid=postgres --regid=postgres --init-groups -- "$@"; else "$@"; fi
}

# Starts the private cluster once; sets pg_dir, pg_port and pg_pid.
start_pg() {
  [[ -z $pg_pid ]] || return 0
  [[ -x $pg_bin/postgres ]] || fail "PostgreSQL 15 is not installed (scripts/setup installs it)"
  pg_dir=$work/pg
  mkdir -p "$pg_dir"
  (($(id -u) != 0)) || chown postgres:postgres "$pg_dir"
  as_pg "$pg_bin/initdb" -D "$pg_dir/data" -U postgres --auth=trust --no-sync -E UTF8 \
    --locale=C >"$pg_dir/initdb.log" 2>&1 || fail "initdb failed; see $pg_dir/initdb.log"
  pg_port=$(free_port)
  local server=("$pg_bin/postgres" -D "$pg_dir/data" -k "$pg_dir" -p "$pg_port"
    -c listen_addresses= -c max_connections=200 -c shared_buffers=128MB)
  # Not through as_pg: $! must be the server's own PID (setpriv execs it), not a subshell's.
  if (($(id -u) == 0)); then
    setpriv --reuid=postgres --regid=postgres --init-groups -- "${server[@]}" \
      </dev/null >"$pg_dir/server.log" 2>&1 &
  else
    "${server[@]}" </dev/null >"$pg_dir/server.log" 2>&1 &
  fi
  pg_pid=$!
  pids+=("$pg_pid")
  for _ in $(seq 300); do
    "$pg_bin/psql" -h "$pg_dir" -p "$pg_port" -U postgres -Atc 'SELECT 1' postgres >/dev/null 2>&1 &&
      return 0
    kill -0 "$pg_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "postgres did not start; see $pg_dir/server.log"
}

# A fresh database $1 on the private cluster (started before: this runs in a subshell); prints
# the <Journal> element that names it.
pg_journal() {
  "$pg_bin/psql" -h "$pg_dir" -p "$pg_port" -U postgres -qc "CREATE DATABASE \"$1\"" postgres ||
    fail "CREATE DATABASE $1 failed"
  echo "<Journal RetryMax=\"1\" Database=\"host=$pg_dir port=$pg_port user=postgres dbname=$1\"/>"
}

# Fast shutdown of the private cluster, once every host on it has stopped.
stop_pg() {
  [[ -n $pg_pid ]] || return 0
  kill -INT "$pg_pid" 2>/dev/null || true
  for _ in $(seq 300); do kill -0 "$pg_pid" 2>/dev/null || break; sleep 0.1; done
  stop_pid "$pg_pid"
  forget_pid "$pg_pid"
  pg_pid=""
}

# Files in the mirror's and the primary's PUT folders whose names start with $1.
put_count() { find "$2/put" -name "$1*" | wc -l; }

# Waits (at most 120 s) until the mirror holds every file of run $1 that the primary holds.
wait_mirror_caught_up() {
  for _ in $(seq 1200); do
    (($(put_count "$1" "$work/mirror") >= $(put_count "$1" "$work/primary"))) && return 0
    sleep 0.1
  done
  say "the mirror did not catch up with run $1 within 120 s"
}

stop_host() {
  stop_pid "$1"
  forget_pid "$1"
}

if wants putcluster; then
  export BENCH_PUT_BYTES=65536
  sqlite_port=$(free_port)
  extra_settings="<Journal>$work/host-sqlite/journal</Journal>" \
    start_host host-sqlite "$sqlite_port" "$mirror_port" spool
  sqlite_pid=$host_pid
  start_pg
  journal=$(pg_journal putcluster)
  pg_a_port=$(free_port)
  extra_settings=$journal start_host host-pg-a "$pg_a_port" "$mirror_port" spool
  pg_a_pid=$host_pid
  pg_b_port=$(free_port)
  extra_settings=$journal start_host host-pg-b "$pg_b_port" "$mirror_port" spool
  pg_b_pid=$host_pid
  # A warm-up through each host first (3 s, not counted): the tables of a new database grow a
  # page at a time until rows deleted after their replay leave room to reuse, and the first
  # repetition would measure that growth rather than the journal.
  for port in "$sqlite_port" "$pg_a_port" "$pg_b_port"; do
    BENCH_TAG="putcluster-warm-$port" wrk -t1 -c8 -d3s --timeout 5s -s "$bench/wrk.lua" \
      "http://127.0.0.1:$port/" >/dev/null
    wait_mirror_caught_up "putcluster-warm-$port"
  done
  clear_puts
  for ((rep = 1; rep <= reps; rep++)); do
    order="sqlite pg2"
    ((rep % 2)) || order="pg2 sqlite" # neither always runs first
    for target in $order; do
      export BENCH_TAG="putcluster-$target-$rep"
      if [[ $target == sqlite ]]; then
        relay_pids=$sqlite_pid
        run_wrk putcluster host-sqlite "$rep" "http://127.0.0.1:$sqlite_port/"
      else
        # 8 connections through each host at once; the figures are their sums (p99: the worse).
        wrk_pids=()
        for side in a b; do
          port_var=pg_${side}_port
          BENCH_TAG="putcluster-pg2-$rep-$side" wrk -t1 -c8 -d"${duration}s" --timeout 5s \
            -s "$bench/wrk.lua" "http://127.0.0.1:${!port_var}/" >"$work/wrk-$side.out" &
          wrk_pids+=("$!")
        done
        wait "${wrk_pids[@]}"
        sum=$(cat "$work/wrk-a.out" "$work/wrk-b.out" | awk '/^BENCH / {
            for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] += kv[2]; if (kv[1] == "p99_ms" && kv[2] > p99) p99 = kv[2] } }
            END { printf "requests=%d rps=%.1f p99_ms=%.3f non2xx=%d", v["requests"], v["rps"], p99, v["non2xx"] }')
        for pair in $sum; do record putcluster host-pg2 "$rep" "${pair%%=*}" "${pair#*=}"; done
        say "putcluster host-pg2 #$rep: $sum"
      fi
      wait_mirror_caught_up "putcluster-$target-$rep"
      clear_puts
    done
  done
  unset BENCH_TAG # BENCH_PUT_BYTES stays: the PUT workloads after this one use it too
  for pid in "$sqlite_pid" "$pg_a_pid" "$pg_b_pid"; do stop_host "$pid"; done
fi

# PUT of one small file through host port $1 as /put/$2; its status (000: no answer).
put_one() {
  curl -s -o /dev/null --max-time 5 -T - -w '%{http_code}' "http://127.0.0.1:$1/put/$2" <<<"x" ||
    echo 000
}

for ((rep = 1; rep <= reps; rep++)); do
  wants takeover || break
  start_pg
  journal=$(pg_journal "takeover$rep")
  settings="$journal
  <Metrics>$work/host-take-a/metrics</Metrics>"
  take_a_port=$(free_port)
  extra_settings=$settings start_host host-take-a "$take_a_port" "$mirror_port" spool
  take_a_pid=$host_pid
  # The first host holds the mirror's lease; the second starts once it says so.
  for _ in $(seq 100); do
    grep -q '^bramblewick_mirror_worker_here{.*} 1$' "$work/host-take-a/metrics/bramblewick.prom" \
      2>/dev/null && break
    sleep 0.1
  done
  take_b_port=$(free_port)
  extra_settings=$journal start_host host-take-b "$take_b_port" "$mirror_port" spool
  take_b_pid=$host_pid
  [[ $(put_one "$take_b_port" "takeover-$rep-warm") == 201 ]] || fail "takeover: a PUT failed"
  wait_mirror_caught_up "takeover-$rep-warm"
  kill -KILL "$take_a_pid"
  killed=$(now)
  forget_pid "$take_a_pid"
  wait "$take_a_pid" 2>/dev/null || true
  # A write every 0.1 s through the other host until one reaches the mirror (60 s at most).
  arrived=""
  for n in $(seq 600); do
    put_one "$take_b_port" "takeover-$rep-after-$n" >/dev/null
    if (($(put_count "takeover-$rep-after-" "$work/mirror") > 0)); then arrived=$(now) && break; fi
    sleep 0.1
  done
  [[ -n $arrived ]] || fail "takeover: no write reached the mirror within 60 s of the kill"
  record takeover host "$rep" seconds "$(seconds_between "$killed" "$arrived")"
  say "takeover #$rep: the mirror replays again $(seconds_between "$killed" "$arrived") s after the kill"
  stop_host "$take_b_pid"
  clear_puts
done
