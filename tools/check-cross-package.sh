#!/usr/bin/env bash
# Cross-builds the Debian packages for ARCH (arm64, armhf) from a copy of the tree with Debian's
# own cross tools (dpkg-buildpackage -a ARCH -Pcross); the build runs its suites for ARCH under
# qemu-user (debian/rules says which). Then lintian checks the packages, and their files, unpacked
# with dpkg -x and the build gone, are used under the emulator against the unpacked libraries:
# `vantroshell -h`, a piped session on the simulated layout, and vantrod answering an SRCP
# session, run as an ordinary user in the group dialout as the service is.
# usage: tools/check-cross-package.sh ARCH [output dir]   (default build/deb-ARCH; the .deb files,
#        the build's log and the unpacked files stay there)
# DEB_BUILD_OPTIONS is passed on (nocheck: no suites); parallel= is added when it has none.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] && [ $# -le 2 ] && [[ $1 =~ ^[a-z][a-z0-9]*$ ]] ||
  { echo "usage: tools/check-cross-package.sh ARCH [output dir]" >&2; exit 2; }
arch=$1
out=$(mkdir -p "${2:-build/deb-$arch}" && cd "${2:-build/deb-$arch}" && pwd)
tools/check-deps.sh cross "$arch"

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
project=$(sed -n 's/^project(vantro VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$version" = "$project" ] || { echo "error: debian/changelog has $version, CMakeLists.txt $project" >&2; exit 1; }
query() { dpkg-architecture -a "$arch" -q "$1" 2>/dev/null; }
multiarch=$(query DEB_HOST_MULTIARCH)
emulator=/usr/bin/qemu-$(query DEB_HOST_GNU_CPU)
[ -x "$emulator" ] || { echo "error: no emulator $emulator for $arch" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/vantro-$version"
tar -c --exclude=./build --exclude=./.git --exclude='./obj-*' . | tar -x -C "$work/vantro-$version"
options=${DEB_BUILD_OPTIONS:-}
[[ " $options " == *" parallel="* ]] || options="$options parallel=$(nproc 2>/dev/null || echo 2)"
profiles=cross
[[ " $options " != *" nocheck "* ]] || profiles=cross,nocheck
echo "-- cross-building the packages for $arch in $work (DEB_BUILD_OPTIONS=${options# }, profiles $profiles)"
start=$(date +%s)
files() { (cd "$work/vantro-$version" && find . | LC_ALL=C sort); }
files >"$work/files-before"
if ! (cd "$work/vantro-$version" &&
      DEB_BUILD_OPTIONS="${options# }" dpkg-buildpackage -a "$arch" -P"$profiles" -b -us -uc --post-clean \
        >"$out/build.log" 2>&1); then
  tail -n 60 "$out/build.log" >&2
  echo "error: the cross build for $arch failed (whole log: $out/build.log)" >&2
  exit 1
fi
if ! files | diff "$work/files-before" - >"$out/tree.diff"; then
  cat "$out/tree.diff" >&2
  echo "error: dpkg-buildpackage left the tree changed (above: < gone, > new)" >&2
  exit 1
fi
# What ran under the emulator, and what was left out of it and why.
grep -E '^-- (Test suites|Left out under the emulator):|tests passed, [0-9]+ tests failed' "$out/build.log" || true
echo "-- built and tested in $(( $(date +%s) - start )) s"
rm -rf "$work/vantro-$version"

if ! lintian --fail-on error,warning "$work"/*.changes >"$out/lintian.log" 2>&1; then
  cat "$out/lintian.log" >&2
  echo "error: lintian found faults in the $arch packages" >&2
  exit 1
fi
grep -v '^running with root privileges' "$out/lintian.log" || true
rm -f "$out"/*.deb
mv "$work"/*.deb "$out"/
ls "$out"/*.deb

# The packages' files, unpacked where an ordinary user can read them.
root=$work/root
mkdir -p "$root"
chmod 755 "$work"
for deb in "$out"/*.deb; do
  case "$deb" in *-dbgsym_*) ;; *) dpkg -x "$deb" "$root" ;; esac
done
rm -rf "$out/root"
lib=$root/usr/lib/$multiarch
fail=0
cd /
unset LD_LIBRARY_PATH VANTRO_DEVICE VANTRO_SIM_TRACE VANTRO_SIM_CONTROL
run() { "$emulator" -E "LD_LIBRARY_PATH=$lib" "$@"; }

# Each program finds the engine's libraries among the unpacked ones, not elsewhere.
for program in usr/bin/vantroshell usr/bin/contacttest usr/bin/vantrosimctl usr/bin/vantrosim \
               usr/bin/vantroports usr/sbin/vantrod; do
  [ -x "$root/$program" ] || { echo "FAIL: /$program is not in the packages"; fail=1; continue; }
  loaded=$(run -E LD_TRACE_LOADED_OBJECTS=1 "$root/$program" 2>&1) ||
    { echo "$loaded"; echo "FAIL: /$program does not load"; fail=1; continue; }
  if grep -q 'not found' <<<"$loaded" || grep 'libvantro' <<<"$loaded" | grep -qv " => $lib/"; then
    echo "$loaded"; echo "FAIL: /$program loads libraries from elsewhere than the packages"; fail=1
  fi
done
[ $fail -eq 0 ] || exit 1

# -0: the name the program is called by, as from PATH.
help=$(timeout 120 "$emulator" -0 vantroshell -E "LD_LIBRARY_PATH=$lib" "$root/usr/bin/vantroshell" -h) ||
  { echo "FAIL: vantroshell -h: status $?"; fail=1; }
grep -q 'Usage: vantroshell \[options\]' <<<"$help" || { echo "FAIL: vantroshell -h said: $help"; fail=1; }
session=$(printf 'settrain 1 10\nwaitfor 0 1\nsetelement 29 1\ngetconfig\nexit\n' |
  timeout 300 "$emulator" -0 vantroshell -E "LD_LIBRARY_PATH=$lib" "$root/usr/bin/vantroshell" 2>&1) ||
  { echo "FAIL: the piped session ended with status $?"; fail=1; }
grep -q 'Bye\.\.\.' <<<"$session" || { echo "FAIL: the session did not end with Bye..."; fail=1; }
grep -q 'S88 controllers: *4' <<<"$session" || { echo "FAIL: the session showed no configuration"; fail=1; }
if [ $fail -ne 0 ]; then echo "$session"; exit 1; fi

# vantrod as the service runs it (an ordinary user in dialout), on the simulated layout, with a
# contact set through the layout's control socket while an SRCP session waits for it.
install -d -o nobody -g nogroup "$work/run"
control=$work/run/layout.sock
touch "$work/vantrod.out" "$work/vantrod.err"
setpriv --reuid=nobody --regid=nogroup --groups=dialout \
  "$emulator" -E "LD_LIBRARY_PATH=$lib" -E "VANTRO_SIM_CONTROL=$control" \
  "$root/usr/sbin/vantrod" --srcp 127.0.0.1:0 --no-http --no-withrottle >"$work/vantrod.out" 2>"$work/vantrod.err" &
daemon=$!
port=
for _ in $(seq 1200); do   # hang guard only
  port=$(sed -n 's/^srcp listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/vantrod.out")
  [ -n "$port" ] && [ -S "$control" ] && break
  kill -0 $daemon 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ] || [ ! -S "$control" ]; then
  cat "$work/vantrod.out" "$work/vantrod.err"
  echo "FAIL: vantrod did not start"
  kill -KILL $daemon 2>/dev/null || true
  exit 1
fi
exec 3<>"/dev/tcp/127.0.0.1/$port"
reply() {  # reply <line to send>: the answer without its time stamp
  local line
  printf '%s\n' "$1" >&3
  IFS= read -r -t 60 line <&3 || line="(no answer)"
  line=${line%$'\r'}
  printf '> %s\n< %s\n' "$1" "$line" >>"$work/srcp.log"
  printf '%s\n' "${line#*[0-9].[0-9][0-9][0-9] }"
}
expect() {  # expect <line> <answer>
  local got
  got=$(reply "$1")
  [ "$got" = "$2" ] || { echo "FAIL: SRCP: $1: $got (expected $2)"; fail=1; }
}
IFS= read -r -t 60 welcome <&3 || welcome=
[[ $welcome == *"; SRCP 0.8.4; "* ]] || { echo "FAIL: SRCP welcome: $welcome"; fail=1; }
expect "SET PROTOCOL SRCP 0.8.4" "201 OK PROTOCOL SRCP"
expect "SET CONNECTIONMODE SRCP COMMAND" "202 OK CONNECTIONMODE"
go=$(reply GO)
[[ $go =~ ^"200 OK GO "[0-9]+$ ]] || { echo "FAIL: SRCP: GO: $go"; fail=1; }
expect "SET 1 POWER ON" "200 OK"
expect "INIT 1 GL 6 N 1 28 5" "200 OK"
expect "SET 1 GL 6 1 14 28 1 0 0 0 0" "200 OK"
expect "GET 1 GL 6" "100 INFO 1 GL 6 1 14 28 1 0 0 0 0"
expect "GET 1 FB 9" "100 INFO 1 FB 9 0"
# The contact comes from the layout while the session waits for it.
(sleep 1; run "$root/usr/bin/vantrosimctl" "$control" contact 0 9 on >"$work/simctl.out" 2>&1) &
setter=$!
expect "WAIT 1 FB 9 1 60" "100 INFO 1 FB 9 1"
wait $setter || { cat "$work/simctl.out"; echo "FAIL: vantrosimctl could not set the contact"; fail=1; }
printf 'TERM 0 SESSION\n' >&3
exec 3>&-
kill -TERM $daemon 2>/dev/null || true
status=0
wait $daemon || status=$?
[ $status -eq 0 ] || { cat "$work/vantrod.err"; echo "FAIL: vantrod ended with status $status on SIGTERM"; fail=1; }
if [ $fail -ne 0 ]; then cat "$work/srcp.log"; exit 1; fi
echo "-- $arch: the unpacked packages' vantroshell -h, a piped session and vantrod's SRCP session work under $emulator"
