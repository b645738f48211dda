#!/usr/bin/env bash
# Cross-builds the Debian packages for ARCH (arm64, armhf) from a copy of the tree with Debian's
# own cross tools (dpkg-buildpackage -a ARCH -Pcross); the build runs its suites for ARCH under
# qemu-user (debian/rules says which), and no test labelled native-only may have run. Then
# lintian checks the packages, apt resolves their dependencies from the release's own package
# lists alone, and their files, unpacked with dpkg -x and the build gone, are used under the
# emulator against the release's own libraries (unpacked from the packages apt chose, and
# nothing of this machine's): `vantroshell -h`, a piped session on the simulated layout, and
# vantrod answering an SRCP session, run as an ordinary user in the group dialout as the
# service is.
#   --release N   all of it in a throwaway Debian N root (tools/debian-root.sh), for that release
# usage: tools/check-cross-package.sh [--release N] ARCH [output dir]   (default build/deb-ARCH;
#        the .deb files and the build's log stay there)
# DEB_BUILD_OPTIONS is passed on (nocheck: no suites); parallel= is added when it has none.
set -euo pipefail
cd "$(dirname "$0")/.."
tools=$(pwd)/tools
usage() { echo "usage: tools/check-cross-package.sh [--release N] ARCH [output dir]" >&2; exit 2; }
release=
if [ "${1:-}" = --release ]; then
  [ $# -ge 2 ] || usage
  release=$2
  shift 2
fi
[ $# -ge 1 ] && [ $# -le 2 ] && [[ $1 =~ ^[a-z][a-z0-9]*$ ]] || usage
arch=$1
out=$(mkdir -p "${2:-build/deb-$arch}" && cd "${2:-build/deb-$arch}" && pwd)
if [ -n "$release" ]; then
  exec tools/debian-root.sh "$release" "$out" tools/check-cross-package.sh "$arch" /out
fi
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
# What ran under the emulator, and what was left out of it and why; what was left out must not
# have run.
grep -E '^-- (Test suites|Left out under the emulator):|tests passed, [0-9]+ tests failed' "$out/build.log" || true
ran_anyway=0
while read -r name; do
  if grep -qE "^ *(Start +[0-9]+|[0-9]+/[0-9]+ Test +#[0-9]+): $name( |$)" "$out/build.log"; then
    echo "error: $name is left out under the emulator, yet it ran" >&2
    ran_anyway=1
  fi
done < <(sed -n 's/^-- Left out under the emulator: \([^ ]*\) .*/\1/p' "$out/build.log")
[ $ran_anyway -eq 0 ] || exit 1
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

# Every dependency resolves from this release's package lists alone: apt, told that nothing is
# installed, lays out the whole install for ARCH.
debs=()
for deb in "$out"/*.deb; do case "$deb" in *-dbgsym_*) ;; *) debs+=("$deb") ;; esac; done
: >"$work/nothing-installed"
# (With no status apt does not ask dpkg for the architectures: they are named.)
if ! apt-get -s -o Dir::State::status="$work/nothing-installed" -o APT::Architectures::="$(dpkg --print-architecture)" \
       -o APT::Architectures::="$arch" install "${debs[@]}" >"$out/resolve.log" 2>&1; then
  cat "$out/resolve.log" >&2
  echo "error: the $arch packages' dependencies do not resolve from this release's package lists" >&2
  exit 1
fi

# The packages' files, and the release's own packages of ARCH that apt chose for them, unpacked
# where an ordinary user can read them; the emulator finds the system's libraries there alone.
root=$work/root
sysroot=$work/sysroot
mkdir -p "$root" "$sysroot" "$work/archives"
chmod 755 "$work"
for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
ours=" $(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package; done | tr '\n' ' ')"
chosen=()
while read -r _ name version _ rest; do
  name=${name%:"$arch"}
  [[ $ours != *" $name "* ]] || continue
  [[ $rest == *"[$arch])"* ]] || continue   # Architecture: all holds no libraries
  chosen+=("$name:$arch=${version#(}")
done < <(grep '^Inst ' "$out/resolve.log")
chmod 777 "$work/archives"
if ! (cd "$work/archives" && apt-get download "${chosen[@]}" >"$out/download.log" 2>&1); then
  cat "$out/download.log" >&2
  echo "error: could not download the release's $arch packages: ${chosen[*]}" >&2
  exit 1
fi
for deb in "$work/archives"/*.deb; do dpkg -x "$deb" "$sysroot"; done
# /usr merged as on an installed system (Debian 12's packages still ship some files in /lib).
for dir in bin sbin lib; do
  mkdir -p "$sysroot/usr/$dir"
  if [ -d "$sysroot/$dir" ] && [ ! -L "$sysroot/$dir" ]; then
    cp -a "$sysroot/$dir/." "$sysroot/usr/$dir/"
    rm -rf "${sysroot:?}/$dir"
  fi
  [ -e "$sysroot/$dir" ] || ln -s "usr/$dir" "$sysroot/$dir"
done
mkdir -p "$sysroot/etc"
: >"$sysroot/etc/ld.so.cache"   # none: the dynamic linker searches the multiarch folders
echo "-- $arch: the programs run against the release's ${#chosen[@]} packages: ${chosen[*]}"
rm -rf "$out/root"
lib=$root/usr/lib/$multiarch
fail=0
cd /
unset LD_LIBRARY_PATH VANTRO_DEVICE VANTRO_SIM_TRACE VANTRO_SIM_CONTROL
run() { "$emulator" -L "$sysroot" -E "LD_LIBRARY_PATH=$lib" "$@"; }

# Each program finds the engine's libraries among the unpacked ones, not elsewhere.
for program in usr/bin/vantroshell usr/bin/contacttest usr/bin/vantrosimctl usr/bin/vantrosim \
               usr/bin/vantroports usr/sbin/vantrod; do
  [ -x "$root/$program" ] || { echo "FAIL: /$program is not in the packages"; fail=1; continue; }
  loaded=$(run -E LD_TRACE_LOADED_OBJECTS=1 "$root/$program" 2>&1) ||
    { echo "$loaded"; echo "FAIL: /$program does not load"; fail=1; continue; }
  if grep -q 'not found' <<<"$loaded" || grep 'libvantro' <<<"$loaded" | grep -qv " => $lib/"; then
    echo "$loaded"; echo "FAIL: /$program loads libraries from elsewhere than the packages"; fail=1
  fi
  # The emulator looks in the sysroot first and then on this machine: each library must be in
  # the sysroot.
  while read -r path; do
    [ -e "$sysroot$path" ] || [[ $path == "$lib"/* ]] ||
      { echo "FAIL: /$program loads $path, which none of the release's chosen packages has"; fail=1; }
  done < <(sed -n 's/.* => \(\/[^ ]*\) (0x.*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (0x.*/\1/p' <<<"$loaded")
done
[ $fail -eq 0 ] || exit 1

# -0: the name the program is called by, as from PATH.
help=$(timeout 120 "$emulator" -L "$sysroot" -0 vantroshell -E "LD_LIBRARY_PATH=$lib" "$root/usr/bin/vantroshell" -h) ||
  { echo "FAIL: vantroshell -h: status $?"; fail=1; }
grep -q 'Usage: vantroshell \[options\]' <<<"$help" || { echo "FAIL: vantroshell -h said: $help"; fail=1; }
session=$(printf 'settrain 1 10\nwaitfor 0 1\nsetelement 29 1\ngetconfig\nexit\n' |
  timeout 300 "$emulator" -L "$sysroot" -0 vantroshell -E "LD_LIBRARY_PATH=$lib" "$root/usr/bin/vantroshell" 2>&1) ||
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
  "$emulator" -L "$sysroot" -E "LD_LIBRARY_PATH=$lib" -E "VANTRO_SIM_CONTROL=$control" \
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
"$tools/srcp-session.sh" "$port" "$work/srcp.log" \
  "$emulator" -L "$sysroot" -E "LD_LIBRARY_PATH=$lib" "$root/usr/bin/vantrosimctl" "$control" contact 0 9 on || fail=1
kill -TERM $daemon 2>/dev/null || true
status=0
wait $daemon || status=$?
[ $status -eq 0 ] || { cat "$work/vantrod.err"; echo "FAIL: vantrod ended with status $status on SIGTERM"; fail=1; }
[ $fail -eq 0 ] || exit 1
echo "-- $arch: the unpacked packages' vantroshell -h, a piped session and vantrod's SRCP session work under $emulator"
