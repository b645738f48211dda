#!/usr/bin/env bash
# Builds the Debian packages from a copy of the tree (nothing of the other builds reused), checks
# them (lintian, and an apt simulation that resolves their dependencies from the release's own
# package lists alone), installs them, and uses the installed files with the build gone:
# `vantroshell -h`, a piped session on the simulated layout, vantrod as its user, and a C and a
# C++ client built against the development package. Installing needs root (as in CI).
#   --release N   all of it in a throwaway Debian N root (tools/debian-root.sh): the packages
#                 are built for that release, and nothing of this machine's is touched.
#   otherwise     on this machine, for its release, and only where none of the packages is
#                 installed (not even its configuration files left): it refuses otherwise. At the
#                 end it removes exactly what it installed (the packages and the dependencies apt
#                 brought in), and nothing else.
# usage: tools/check-package.sh [--release N] [output dir]   (default build/deb; the .deb files
#        stay there)
set -euo pipefail
cd "$(dirname "$0")/.."
tools=$(pwd)/tools
usage() { echo "usage: tools/check-package.sh [--release N] [output dir]" >&2; exit 2; }
release=
if [ "${1:-}" = --release ]; then
  [ $# -ge 2 ] || usage
  release=$2
  shift 2
fi
[ $# -le 1 ] || usage
out=$(mkdir -p "${1:-build/deb}" && cd "${1:-build/deb}" && pwd)
if [ -n "$release" ]; then
  exec tools/debian-root.sh "$release" "$out" tools/check-package.sh /out
fi
# Before anything is built or installed: none of the packages may be here, in any state but
# not-installed (an operator's edited /etc/default/vantrod lives on in config-files).
mapfile -t packages < <(sed -n 's/^Package: *//p' debian/control)
if [ "$(id -u)" -eq 0 ]; then
  present=$(dpkg-query -W -f='${binary:Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null |
    awk '$2 != "not-installed"' || true)
  if [ -n "$present" ]; then
    echo "error: Vantro's packages are on this machine already:" >&2
    sed 's/^/         /' <<<"$present" >&2
    echo "       The install check installs and removes them, so it runs only where none is (not even" >&2
    echo "       its configuration files). Run it in a throwaway root instead:" >&2
    echo "         sudo tools/check-package.sh --release N   (N: this machine's Debian release, 12 or 13)" >&2
    exit 1
  fi
fi
tools/check-deps.sh package

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
project=$(sed -n 's/^project(vantro VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$version" = "$project" ] || { echo "error: debian/changelog has $version, CMakeLists.txt $project" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/vantro-$version"
tar -c --exclude=./build --exclude=./.git --exclude='./obj-*' . | tar -x -C "$work/vantro-$version"
echo "-- building the packages in $work"
start=$(date +%s)
files() { (cd "$work/vantro-$version" && find . | LC_ALL=C sort); }
files >"$work/files-before"
if ! (cd "$work/vantro-$version" &&
      DEB_BUILD_OPTIONS="nocheck parallel=$(nproc 2>/dev/null || echo 2)" \
        dpkg-buildpackage -b -us -uc --post-clean >"$out/build.log" 2>&1); then
  tail -n 40 "$out/build.log" >&2
  echo "error: the package build failed (whole log: $out/build.log)" >&2
  exit 1
fi
# The README's build command leaves the tree as it found it.
if ! files | diff "$work/files-before" - >"$out/tree.diff"; then
  cat "$out/tree.diff" >&2
  echo "error: dpkg-buildpackage left the tree changed (above: < gone, > new)" >&2
  exit 1
fi
echo "-- built in $(( $(date +%s) - start )) s"
if ! lintian --fail-on error,warning "$work"/*.changes >"$out/lintian.log" 2>&1; then
  cat "$out/lintian.log" >&2
  echo "error: lintian found faults in the packages" >&2
  exit 1
fi
grep -v '^running with root privileges' "$out/lintian.log" || true
rm -f "$out"/*.deb
mv "$work"/*.deb "$out"/
clients=$work/clients
cp -r tests/install "$clients"
rm -rf "$work/vantro-$version"   # the build tree goes: what follows uses the installed files only
ls "$out"/*.deb

debs=()
for deb in "$out"/*.deb; do
  case "$deb" in *-dbgsym_*) ;; *) debs+=("$deb") ;; esac
done
built_version=$(dpkg-deb -f "${debs[0]}" Version)
# Every dependency resolves from this release's package lists alone: apt, told that nothing is
# installed, lays out the whole install.
: >"$work/nothing-installed"
if ! apt-get -s -o Dir::State::status="$work/nothing-installed" install "${debs[@]}" >"$out/resolve.log" 2>&1; then
  cat "$out/resolve.log" >&2
  echo "error: the packages' dependencies do not resolve from this release's package lists" >&2
  exit 1
fi
echo "-- the dependencies resolve from this release's package lists ($(grep -c '^Inst ' "$out/resolve.log") packages in all)"
if [ "$(id -u)" -ne 0 ]; then
  echo "-- not root: the packages are built but not installed"
  exit 0
fi

# "package status" of every package dpkg knows (one line each).
status_list() { dpkg-query -W -f='${binary:Package} ${db:Status-Status}\n' 2>/dev/null | LC_ALL=C sort; }
# Nothing of this machine's is upgraded or removed for it.
export DEBIAN_FRONTEND=noninteractive
apt-get -s -o DPkg::Lock::Timeout=600 install "${debs[@]}" >"$work/plan" 2>&1 ||
  { cat "$work/plan" >&2; echo "error: apt cannot install the packages here" >&2; exit 1; }
changed=$(grep -E '^(Remv |Inst [^ ]+ \[)' "$work/plan" || true)
if [ -n "$changed" ]; then
  echo "$changed" >&2
  echo "error: installing the packages would upgrade or remove what is installed here (above); not done" >&2
  exit 1
fi
before=$(status_list)
# Takes away what the install added: purged, or back to its configuration files where it had
# only those before.
uninstall() {
  local pkg now was purge=() remove=()
  while read -r pkg now; do
    case $now in not-installed | config-files) continue ;; esac
    was=$(awk -v p="$pkg" '$1 == p { print $2 }' <<<"$before")
    case $was in
      "" | not-installed) purge+=("$pkg") ;;
      config-files) remove+=("$pkg") ;;
    esac
  done < <(status_list)
  local ok=0
  if [ ${#purge[@]} -gt 0 ] && ! dpkg --purge "${purge[@]}" >>"$out/remove.log" 2>&1; then
    echo "error: could not purge what the check installed: ${purge[*]} (see $out/remove.log)" >&2
    ok=1
  fi
  if [ ${#remove[@]} -gt 0 ] && ! dpkg --remove "${remove[@]}" >>"$out/remove.log" 2>&1; then
    echo "error: could not remove what the check installed: ${remove[*]} (see $out/remove.log)" >&2
    ok=1
  fi
  return $ok
}
: >"$out/remove.log"
# A removal that fails fails the check.
trap 'status=$?; uninstall || status=1; rm -rf "$work"; exit $status' EXIT
apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${debs[@]}" >"$out/install.log" 2>&1 ||
  { cat "$out/install.log" >&2; echo "error: installing the packages failed" >&2; exit 1; }
# What runs below is what was just built.
for pkg in "${packages[@]}"; do
  installed=$(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null || true)
  [ "$installed" = "$built_version" ] ||
    { echo "error: $pkg is installed at version '$installed', not the $built_version just built" >&2; exit 1; }
done

fail=0
cd /
unset LD_LIBRARY_PATH VANTRO_DEVICE
for program in /usr/bin/vantroshell /usr/bin/contacttest /usr/bin/vantrosimctl /usr/sbin/vantrod; do
  [ -x "$program" ] || { echo "FAIL: $program not installed"; fail=1; }
done
help=$(timeout 60 vantroshell -h) || { echo "FAIL: vantroshell -h: status $?"; fail=1; }
grep -q 'Usage: vantroshell \[options\]' <<<"$help" || { echo "FAIL: vantroshell -h said: $help"; fail=1; }
session=$(printf 'settrain 1 10\nwaitfor 0 1\nsetelement 29 1\ngetconfig\nexit\n' | timeout 120 vantroshell 2>&1) ||
  { echo "FAIL: the piped session ended with status $?"; fail=1; }
grep -q 'Bye\.\.\.' <<<"$session" || { echo "FAIL: the session did not end with Bye..."; fail=1; }
grep -q 'S88 controllers: *4' <<<"$session" || { echo "FAIL: the session showed no configuration"; fail=1; }
if [ $fail -ne 0 ]; then echo "$session"; exit 1; fi

# The daemon: its user in dialout, its unit (installed, not enabled), and a run as that user.
if [ -e /usr/sbin/vantrod ]; then
  id -nG vantrod 2>/dev/null | grep -qw dialout || { echo "FAIL: the user vantrod is not in dialout"; fail=1; }
  # Made once, by the maintainer script: no sysusers entry beside it.
  ! dpkg -L vantrod | grep -q sysusers || { echo "FAIL: vantrod ships a sysusers entry beside its postinst"; fail=1; }
  # /lib/systemd/system on Debian 12, /usr/lib/systemd/system after it.
  unit=$(dpkg -L vantrod | grep '/systemd/system/vantrod\.service$' || true)
  [ -n "$unit" ] && [ -f "$unit" ] || { echo "FAIL: vantrod ships no vantrod.service"; fail=1; unit=/nonexistent; }
  if command -v systemd-analyze >/dev/null && ! systemd-analyze verify "$unit" >"$out/verify.log" 2>&1; then
    cat "$out/verify.log"; echo "FAIL: $unit does not verify"; fail=1
  fi
  [ ! -e /etc/systemd/system/multi-user.target.wants/vantrod.service ] || { echo "FAIL: vantrod.service was enabled"; fail=1; }
  # The layout file's folder, which the service reads /etc/vantro/layout.toml from.
  [ -d /etc/vantro ] || { echo "FAIL: /etc/vantro was not made"; fail=1; }
  # As the service runs it: the user vantrod in dialout, on the simulated layout, with a contact
  # set through the layout's control socket while an SRCP session waits for it.
  chmod 755 "$work"
  install -d -o vantrod -g vantrod "$work/run"
  control=$work/run/layout.sock
  VANTRO_SIM_CONTROL=$control setpriv --reuid=vantrod --regid=vantrod --init-groups \
    /usr/sbin/vantrod --srcp 127.0.0.1:0 --http 127.0.0.1:0 --no-withrottle >"$out/vantrod.out" 2>"$out/vantrod.err" &
  daemon=$!
  port=
  for _ in $(seq 300); do   # hang guard only
    port=$(sed -n 's/^srcp listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out/vantrod.out")
    [ -n "$port" ] && [ -S "$control" ] && break
    kill -0 $daemon 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$port" ] && [ -S "$control" ]; then
    "$tools/srcp-session.sh" "$port" "$out/srcp.log" vantrosimctl "$control" contact 0 9 on || fail=1
  else
    cat "$out/vantrod.err"; echo "FAIL: vantrod did not start as vantrod"; fail=1
  fi
  kill -TERM $daemon 2>/dev/null
  wait $daemon || { status=$?; cat "$out/vantrod.err"; echo "FAIL: vantrod ended with status $status on SIGTERM"; fail=1; }

  # The installed examples' automations and the MQTT bridge, as the service's user: the examples'
  # layout file, and --mqtt to Debian's broker (installed for the build's tests) on a loopback
  # port of its own; its status topic read back with mosquitto_sub.
  broker_port=
  for _ in $(seq 20); do
    candidate=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then broker_port=$candidate; break; fi
  done
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" >"$work/mosquitto.conf"
  /usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$out/mosquitto.log" 2>&1 &
  broker=$!
  for _ in $(seq 300); do   # hang guard only
    (exec 3<>"/dev/tcp/127.0.0.1/$broker_port") 2>/dev/null && break
    kill -0 $broker 2>/dev/null || break
    sleep 0.1
  done
  examples=/usr/share/doc/vantrod/examples/automations
  setpriv --reuid=vantrod --regid=vantrod --init-groups /usr/sbin/vantrod --srcp 127.0.0.1:0 --no-http \
    --no-withrottle --name pkgcheck --layout "$examples/layout.toml" --mqtt "mqtt://127.0.0.1:$broker_port" \
    >"$out/vantrod-mqtt.out" 2>"$out/vantrod-mqtt.err" &
  daemon=$!
  online=$(timeout 120 mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t vantro/pkgcheck/status -C 1 2>&1) || true
  [ "$online" = online ] ||
    { cat "$out/mosquitto.log" "$out/vantrod-mqtt.err"; echo "FAIL: vantrod's MQTT status on the broker: $online"; fail=1; }
  kill -TERM $daemon 2>/dev/null
  wait $daemon || { status=$?; cat "$out/vantrod-mqtt.err"; echo "FAIL: vantrod with --mqtt ended with status $status on SIGTERM"; fail=1; }
  grep -q ': 2 modules in use; .* 3 automations$' "$out/vantrod-mqtt.err" ||
    { cat "$out/vantrod-mqtt.err"; echo "FAIL: vantrod did not take the installed examples' three automations"; fail=1; }
  kill -TERM $broker 2>/dev/null
  wait $broker || true
fi
[ $fail -eq 0 ] || exit 1

cd "$clients"
cc -std=c11 -Wall -Werror -o c_client c_client.c $(pkg-config --cflags --libs vantro) &&
  ./c_client | grep -q '^c client: contact 0-1 set$' || { echo "FAIL: the C client with pkg-config"; fail=1; }
{ cmake -S consumer -B consumer-build >consumer.log 2>&1 && cmake --build consumer-build >>consumer.log 2>&1 &&
  consumer-build/cxx_client | grep -q '^c++ client: command completed, contact 0-1 set$'; } ||
  { cat consumer.log; echo "FAIL: the C++ client with find_package(Vantro)"; fail=1; }
[ $fail -eq 0 ] || exit 1
echo "-- installed ${packages[*]} $built_version: vantroshell -h, a piped session, vantrod serving SRCP as its user, with the examples' automations and on Debian's MQTT broker, and two clients work"
