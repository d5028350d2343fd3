#!/usr/bin/env bash
# The Debian package, as ctest runs it in three steps:
#   package_test.sh build    BUILD_DIR OUT_DIR CPACK   makes the package from the built tree
#   package_test.sh contents OUT_DIR                   its files, link, conffiles, version, depends,
#                                                      the host refusing the example until a
#                                                      primary is named, then starting it with
#                                                      the journal, metrics and keep-alive on
#   package_test.sh unit     OUT_DIR                   systemd-analyze verify on its unit (exit
#                                                      77, skipped, without systemd-analyze)
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The one package in OUT_DIR.
package_in() {
  local debs=("$1"/bramblewick_*.deb)
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one bramblewick_*.deb in $1"
  echo "${debs[0]}"
}

# A fresh directory under OUT_DIR holding the package's files.
extract() {
  local deb=$1 root=$2
  rm -rf "$root"
  mkdir -p "$root"
  dpkg-deb -x "$deb" "$root"
}

build() {
  local build_dir=$1 out=$2 cpack=$3
  rm -rf "$out"
  mkdir -p "$out"
  # The tree is built already; cpack only installs it into its staging folder and packs it.
  (cd "$build_dir" && "$cpack" -G DEB --config CPackConfig.cmake -B "$out" >"$out/cpack.log") ||
    { cat "$out/cpack.log" >&2; fail "cpack -G DEB"; }
  package_in "$out" >/dev/null
}

contents() {
  local out=$1 deb
  deb=$(package_in "$out")

  # Every path in the package, with its mode and link target: nothing more, nothing less.
  local table listed expected
  table=$(dpkg-deb -c "$deb")
  listed=$(awk '{
      path = $6; sub(/^\./, "", path); sub(/\/$/, "", path);
      line = $1 " " path;
      if ($7 == "->") line = line " -> " $8;
      print line }' <<<"$table" | sort)
  expected=$(sort <<'LIST'
drwxr-xr-x /etc
drwxr-xr-x /etc/bramblewick
-rw-r--r-- /etc/bramblewick/Bramblewick.setting
drwxr-xr-x /etc/default
-rw-r--r-- /etc/default/bramblewick
drwxr-xr-x /etc/logrotate.d
-rw-r--r-- /etc/logrotate.d/bramblewick
drwxr-xr-x /lib
drwxr-xr-x /lib/systemd
drwxr-xr-x /lib/systemd/system
-rw-r--r-- /lib/systemd/system/bramblewick.service
drwxr-xr-x /usr
drwxr-xr-x /usr/lib
drwxr-xr-x /usr/lib/bramblewick
lrwxrwxrwx /usr/lib/bramblewick/Bramblewick.setting -> /etc/bramblewick/Bramblewick.setting
-rw-r--r-- /usr/lib/bramblewick/Bramblewick.so
drwxr-xr-x /usr/sbin
-rwxr-xr-x /usr/sbin/bramblewick-host
-rwxr-xr-x /usr/sbin/bramblewick-sync
drwxr-xr-x /var
drwxr-xr-x /var/lib
drwxr-xr-x /var/lib/bramblewick
drwxr-xr-x /var/lib/bramblewick/journal
drwxr-xr-x /var/lib/bramblewick/metrics
drwxr-xr-x /var/lib/bramblewick/spool
drwxr-xr-x /var/log
drwxr-xr-x /var/log/bramblewick
LIST
  )
  [[ $listed == "$expected" ]] ||
    fail "dpkg-deb -c lists other files:"$'\n'"$(diff <(echo "$expected") <(echo "$listed"))"

  # The configuration files are kept on upgrade: marked in the control archive.
  local control=$out/control
  rm -rf "$control"
  dpkg-deb -e "$deb" "$control"
  [[ $(sort "$control/conffiles") == $'/etc/bramblewick/Bramblewick.setting\n/etc/default/bramblewick\n/etc/logrotate.d/bramblewick' ]] ||
    fail "conffiles holds: $(cat "$control/conffiles")"
  for script in postinst prerm postrm; do
    [[ -x $control/$script ]] || fail "$script missing or not executable"
    sh -n "$control/$script" || fail "$script does not parse"
  done

  # Dependencies come from the binaries' own libraries.
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for library in libc6 libstdc++6 libpugixml1v5; do
    [[ $depends == *"$library ("* ]] || fail "Depends lacks $library: $depends"
  done

  local root=$out/root
  extract "$deb" "$root"
  local host=$root/usr/sbin/bramblewick-host
  [[ $("$host" --version) == "bramblewick-host $(dpkg-deb -f "$deb" Version)" ]] ||
    fail "--version says '$("$host" --version)', the package $(dpkg-deb -f "$deb" Version)"

  # The installed host finds its module in ../lib/bramblewick by itself. The link is pointed at
  # the extracted example, whose folders are moved under the extracted tree.
  local example=$root/etc/bramblewick/Bramblewick.setting
  sed -i "s|>/var/|>$root/var/|" "$example"
  ln -sfn "$example" "$root/usr/lib/bramblewick/Bramblewick.setting"
  local said status=0
  said=$("$host" --check --require-primary) || status=$?
  [[ $status -eq 1 && $said == *"/usr/lib/bramblewick/Bramblewick.so would not start: settings file $example names no primary server"* ]] ||
    fail "the example without a primary: exit $status, said: $said"
  # bramblewick-sync, beside the host, reads the same settings file by itself.
  said=$("$root/usr/sbin/bramblewick-sync" verify 2>&1) && status=0 || status=$?
  [[ $status -eq 2 && $said == *"settings file $root/usr/sbin/../lib/bramblewick/Bramblewick.setting names no primary"* ]] ||
    fail "bramblewick-sync verify on the example: exit $status, said: $said"
  # Named, as an administrator would, the example is accepted.
  sed -i 's|^<Bramblewick>$|&\n  <Proxy Server="127.0.0.1:1"/>|' "$example"
  said=$("$host" --check --require-primary) ||
    fail "the example with a primary: exit $?, said: $said"
  [[ $said == *"would start"* ]] || fail "the example with a primary: $said"
  # The example runs the safe mode: the journal and the metrics file are made where the package
  # put their folders.
  [[ -f $root/var/lib/bramblewick/journal/journal.db ]] || fail "the example made no journal"
  [[ -f $root/var/lib/bramblewick/metrics/bramblewick.prom ]] || fail "the example wrote no metrics"
  grep -q '^  <KeepAlive Idle="15">32</KeepAlive>$' "$example" || fail "the example has no KeepAlive"
}

unit() {
  local out=$1
  command -v systemd-analyze >/dev/null ||
    { echo "systemd-analyze is missing: the unit is not verified"; exit 77; }
  local root=$out/unit-root
  extract "$(package_in "$out")" "$root"
  # verify looks up the unit's dependencies (sysinit.target and the like) inside --root, and
  # the programs it runs there too.
  cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
  local said
  said=$(systemd-analyze verify --root="$root" /lib/systemd/system/bramblewick.service 2>&1) ||
    fail "systemd-analyze verify: $said"
  [[ -z $said ]] || fail "systemd-analyze verify has something to say: $said"
}

case "${1:-}" in
  build) build "$2" "$3" "$4" ;;
  contents) contents "$2" ;;
  unit) unit "$2" ;;
  *) fail "usage: package_test.sh build BUILD_DIR OUT_DIR CPACK | contents OUT_DIR | unit OUT_DIR" ;;
esac
echo "PASS: $1"
