# Shared by scripts/demo and bench/run (sourced, defines functions only): waiting for a port,
# and starting a writable lighttpd WebDAV server on 127.0.0.1.

# The lighttpd program: the one on PATH, else /usr/sbin/lighttpd (which may not exist).
lighttpd_program() {
  command -v lighttpd || echo /usr/sbin/lighttpd
}

# Waits up to 15 s for 127.0.0.1:$2 to accept connections while process $1 runs. Returns 1 when
# the process ended or the time ran out.
wait_for_port() {
  local pid=$1 port=$2
  for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Starts `lighttpd -D` serving directory $1 over WebDAV (writable, properties in SQLite) on
# 127.0.0.1:$2. $3 is a path prefix outside the served tree for its files: $3.conf,
# $3-error.log, $3-properties.db. $4 is its upload directory; $5, when given, its access log.
# $webdav_conf_extra, when set, is added to the configuration as it is (e.g. TLS with
# mod_openssl). Sets webdav_pid and appends it to the caller's pids array before waiting, so the
# caller's clean-up stops it even when the start fails. Returns 1 when the port did not open
# within 15 s.
start_webdav_server() {
  local root=$1 port=$2 prefix=$3 uploads=$4 access_log=${5:-}
  local modules='"mod_webdav"'
  [[ -z $access_log ]] || modules='"mod_webdav", "mod_accesslog"'
  {
    echo "server.modules = ($modules)"
    echo "server.document-root = \"$root\""
    echo 'server.bind = "127.0.0.1"'
    echo "server.port = $port"
    echo "server.errorlog = \"$prefix-error.log\""
    echo "server.upload-dirs = (\"$uploads\")"
    [[ -z $access_log ]] || echo "accesslog.filename = \"$access_log\""
    echo 'webdav.activate = "enable"'
    echo 'webdav.is-readonly = "disable"'
    echo "webdav.sqlite-db-name = \"$prefix-properties.db\""
    [[ -z ${webdav_conf_extra:-} ]] || echo "$webdav_conf_extra"
  } >"$prefix.conf"
  "$(lighttpd_program)" -D -f "$prefix.conf" </dev/null &
  webdav_pid=$!
  pids+=("$webdav_pid")
  wait_for_port "$webdav_pid" "$port"
}
