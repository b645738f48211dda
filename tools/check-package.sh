#!/usr/bin/env bash
# Builds the Debian packages from a copy of the tree (nothing of the other builds reused), installs
# them, and uses the installed files with the build gone: `vantroshell -h`, a piped session on the
# simulated layout, and a C and a C++ client built against the development package. Removes the
# packages again at the end. Installing needs root (as in CI).
# usage: tools/check-package.sh [output dir]    (default build/deb; the .deb files stay there)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "${1:-build/deb}" && cd "${1:-build/deb}" && pwd)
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
rm -f "$out"/*.deb
mv "$work"/*.deb "$out"/
clients=$work/clients
cp -r tests/install "$clients"
rm -rf "$work/vantro-$version"   # the build tree goes: what follows uses the installed files only
ls "$out"/*.deb

packages=()
for deb in "$out"/*.deb; do
  case "$deb" in *-dbgsym_*) continue ;; esac
  packages+=("$(dpkg-deb -f "$deb" Package)")
done
if [ "$(id -u)" -ne 0 ]; then
  echo "-- not root: the packages are built but not installed"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
debs=()
for deb in "$out"/*.deb; do case "$deb" in *-dbgsym_*) ;; *) debs+=("$deb") ;; esac; done
apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${debs[@]}" >"$out/install.log" 2>&1 ||
  { cat "$out/install.log" >&2; echo "error: installing the packages failed" >&2; exit 1; }
trap 'apt-get -o DPkg::Lock::Timeout=600 purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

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
  unit=/lib/systemd/system/vantrod.service
  [ -f "$unit" ] || { echo "FAIL: $unit missing"; fail=1; }
  if command -v systemd-analyze >/dev/null && ! systemd-analyze verify "$unit" >"$out/verify.log" 2>&1; then
    cat "$out/verify.log"; echo "FAIL: $unit does not verify"; fail=1
  fi
  [ ! -e /etc/systemd/system/multi-user.target.wants/vantrod.service ] || { echo "FAIL: vantrod.service was enabled"; fail=1; }
  setpriv --reuid=vantrod --regid=vantrod --init-groups /usr/sbin/vantrod --srcp 127.0.0.1:0 --http 127.0.0.1:0 --no-withrottle >"$out/vantrod.out" 2>"$out/vantrod.err" &
  daemon=$!
  for _ in $(seq 300); do   # hang guard only
    grep -q '^srcp listening on 127\.0\.0\.1:' "$out/vantrod.out" && break
    kill -0 $daemon 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^srcp listening on 127\.0\.0\.1:' "$out/vantrod.out" || { cat "$out/vantrod.err"; echo "FAIL: vantrod did not start as vantrod"; fail=1; }
  kill -TERM $daemon 2>/dev/null
  wait $daemon || { status=$?; cat "$out/vantrod.err"; echo "FAIL: vantrod ended with status $status on SIGTERM"; fail=1; }
fi
[ $fail -eq 0 ] || exit 1

cd "$clients"
cc -std=c11 -Wall -Werror -o c_client c_client.c $(pkg-config --cflags --libs vantro) &&
  ./c_client | grep -q '^c client: contact 0-1 set$' || { echo "FAIL: the C client with pkg-config"; fail=1; }
{ cmake -S consumer -B consumer-build >consumer.log 2>&1 && cmake --build consumer-build >>consumer.log 2>&1 &&
  consumer-build/cxx_client | grep -q '^c++ client: command completed, contact 0-1 set$'; } ||
  { cat consumer.log; echo "FAIL: the C++ client with find_package(Vantro)"; fail=1; }
[ $fail -eq 0 ] || exit 1
echo "-- installed ${packages[*]}: vantroshell -h, a piped session, vantrod as its user and two clients work"
