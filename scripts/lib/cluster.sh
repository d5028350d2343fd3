# shellcheck shell=bash disable=SC2154
# The --cluster part of scripts/demo, sourced by it once the WebDAV servers run: a private
# PostgreSQL cluster in demo/pg (initdb on first use, run as the postgres user when root, on a
# Unix socket there only), then two hosts with their own module copy, settings, spool and metrics,
# sharing one journal database. Uses demo's fail, pids, demo, repo and the ports.

pg_bin=$(pg_config --bindir 2>/dev/null || true)
[[ -x $pg_bin/postgres ]] || pg_bin=/usr/lib/postgresql/15/bin
[[ -x $pg_bin/postgres ]] || fail "PostgreSQL 15 is not installed (apt-get install postgresql)"

as_server_user=()
if (($(id -u) == 0)); then
  as_server_user=(setpriv --reuid=postgres --regid=postgres --init-groups --)
fi
pg=$demo/pg
if [[ ! -f $pg/data/PG_VERSION ]]; then
  mkdir -p "$pg"
  ((${#as_server_user[@]})) && chown postgres: "$pg"
  "${as_server_user[@]}" "$pg_bin/initdb" -D "$pg/data" -U postgres --auth=trust -E UTF8 \
    --locale=C >"$pg/initdb.log" 2>&1 || fail "initdb failed; see $pg/initdb.log"
fi
"${as_server_user[@]}" "$pg_bin/postgres" -D "$pg/data" -k "$pg" -c listen_addresses= \
  >>"$pg/server.log" 2>&1 &
pids+=($!)
database="host=$pg user=postgres dbname=bramblewick connect_timeout=5"
for _ in $(seq 100); do
  "$pg_bin/pg_isready" -q -h "$pg" && break
  sleep 0.2
done
"$pg_bin/pg_isready" -q -h "$pg" || fail "PostgreSQL did not start; see $pg/server.log"
"$pg_bin/psql" -q -h "$pg" -U postgres -tAc "SELECT 1 FROM pg_database WHERE datname = 'bramblewick'" |
  grep -q 1 || "$pg_bin/createdb" -h "$pg" -U postgres bramblewick ||
  fail "the database bramblewick cannot be created; see $pg/server.log"
echo "demo: PostgreSQL on $pg (no TCP), database bramblewick"

host_pids=()
for n in 1 2; do
  port=$relay_port
  ((n == 2)) && port=$relay_port2
  dir=$demo/host$n
  mkdir -p "$dir/spool" "$dir/log" "$dir/metrics"
  cp build/Bramblewick.so "$dir/Bramblewick.so"
  cat >"$dir/Bramblewick.setting" <<SETTINGS
<?xml version="1.0" encoding="UTF-8"?>
<Bramblewick>
  <Proxy Server="127.0.0.1:$primary_port"/>
  <Proxy Server="127.0.0.1:$mirror_port"/>
  <QueueBuf>$dir/spool</QueueBuf>
  <LogDir>$dir/log</LogDir>
  <Journal RetryMax="10" Database="$database"/>
  <Metrics>$dir/metrics</Metrics>
</Bramblewick>
SETTINGS
  build/bramblewick-host --module "$dir/Bramblewick.so" --listen "127.0.0.1:$port" \
    --access-log "$dir/access.log" 2> >(sed -u "s/^/host$n: /" >&2) &
  host_pids+=($!)
  pids+=($!)
  wait_for_port "$!" "$port" || fail "host $n did not start on 127.0.0.1:$port"
done

readme=$(printf %q "$repo/README.md")
cat <<EOF

Two hosts share one journal in PostgreSQL: http://127.0.0.1:$relay_port/ (host 1, pid
${host_pids[0]}) and http://127.0.0.1:$relay_port2/ (host 2, pid ${host_pids[1]}), in front of the
primary (port $primary_port) and the mirror (port $mirror_port). In another terminal, try:

  curl -i -T $readme http://127.0.0.1:$relay_port/a.md
  curl -i -T $readme http://127.0.0.1:$relay_port2/b.md
  curl http://127.0.0.1:$mirror_port/b.md | head -3
  grep worker_here $demo/host*/metrics/bramblewick.prom
  $pg_bin/psql -h $pg -U postgres bramblewick -c 'TABLE mirrors' -c 'TABLE leases'

Kill the host that replays the mirror (worker_here 1) and write through the other: within 10 s
the other host replays the mirror.

  kill -9 ${host_pids[0]}
  curl -i -T $readme http://127.0.0.1:$relay_port2/c.md
  sleep 10; curl -sI http://127.0.0.1:$mirror_port/c.md | head -1

Stop PostgreSQL for a moment ($pg_bin/pg_ctl -D $pg/data stop, as postgres) and writes get 503
with Retry-After while reads go on. Press Ctrl-C here to stop everything.

EOF

wait "${host_pids[@]}" || true
