#!/usr/bin/env bash
# Checks for the packages a build needs; installs missing Debian packages when run as root.
#   check-deps.sh run      what `make run` builds (the shell, the simulator's programs): a
#                          compiler, CMake and readline
#   check-deps.sh [build]  every part with its tests: debian/control's Build-Depends (the one
#                          list of the build's packages) plus the compiler, make and Google
#                          Benchmark, which the package build does without
#   check-deps.sh test     also what the browser tests run on (installed before the suite
#                          starts, so that no apt-get runs beside the tests)
#   check-deps.sh package  also the tools that build and check the Debian package (lintian)
#   check-deps.sh fuzz     also clang and its sanitizer runtime, for the fuzz targets
#   check-deps.sh cross ARCH
#                          the Debian packages cross-built for ARCH (arm64, armhf) with their
#                          tests under qemu-user: ARCH added to dpkg's architectures, the cross
#                          compilers, the emulator, lintian, and debian/control's Build-Depends
#                          with the cross profile (libraries of ARCH, tools of this machine);
#                          on a machine of ARCH itself (a Pi) the same command installs what
#                          the same dpkg-buildpackage -a ARCH -Pcross needs there: a native
#                          build with the native suites
#   check-deps.sh root     mmdebstrap, which makes the throwaway Debian roots of
#                          tools/debian-root.sh
# Another package manager (unattended upgrades, on a fresh machine often for minutes) may hold
# dpkg's and apt's locks: apt-get waits for them, and this script says so while it waits.
# VANTRO_DEPS_LOCKS (for the tests) replaces the list of lock files watched.
set -u
cd "$(dirname "$0")/.." || exit 1
mode=${1:-build}
usage() {
  echo "usage: tools/check-deps.sh [run|build|test|package|fuzz|root|cross ARCH]" >&2
  exit 2
}
arch=
case $mode in
  run | build | test | package | fuzz | root) [ $# -le 1 ] || usage ;;
  cross)
    [ $# -eq 2 ] || usage
    arch=$2
    [[ $arch =~ ^[a-z][a-z0-9]*$ ]] || usage
    ;;
  *) usage ;;
esac

# The names in debian/control's Build-Depends, without versions, build profiles and
# architecture qualifiers (:native: the build machine's, which is this one); those only a cross
# build needs (a profile with the word cross) are left out.
build_depends() {
  sed -n '/^Build-Depends:/,/^[^ ]/{s/^Build-Depends://;/^[A-Za-z-]*:/d;p;}' debian/control |
    tr ',' '\n' | grep -v '<\([^>]* \)\?cross[ >]' | sed 's/[[(<].*//; s/[[:space:]]//g; s/:[a-z0-9]*$//' |
    grep -v '^$'
}

need=()
# Installed and configured; a package whose triggers are still to run (triggers-pending, as
# man-db often is) or that waits for another's (triggers-awaited) is there all the same.
have_pkg() {
  case $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) in
    installed | triggers-pending | triggers-awaited) return 0 ;;
    *) return 1 ;;
  esac
}
cross_ready=1
own_arch=
if [ "$mode" = cross ] && [ "$arch" = "$(dpkg --print-architecture 2>/dev/null)" ]; then
  own_arch=1
  pkgs=(build-essential lintian dpkg-dev debhelper)
  dpkg-checkbuilddeps -P cross >/dev/null 2>&1 || cross_ready=
elif [ "$mode" = cross ]; then
  # apt resolves the Build-Depends for ARCH below (apt-get build-dep); dpkg-checkbuilddeps says
  # whether any is missing.
  pkgs=(build-essential "crossbuild-essential-$arch" qemu-user lintian dpkg-dev debhelper)
  if ! dpkg --print-foreign-architectures 2>/dev/null | grep -qx "$arch" ||
     ! dpkg-checkbuilddeps -a "$arch" -P cross >/dev/null 2>&1; then
    cross_ready=
  fi
elif [ "$mode" = run ]; then
  pkgs=(cmake make g++ libreadline-dev)
elif [ "$mode" = root ]; then
  pkgs=(mmdebstrap)
else
  pkgs=(make g++ libbenchmark-dev)
  mapfile -t -O ${#pkgs[@]} pkgs < <(build_depends | sed 's/^debhelper-compat$/debhelper/')
  [ ${#pkgs[@]} -gt 3 ] || { echo "error: no Build-Depends found in debian/control" >&2; exit 1; }
  case $mode in
    package) pkgs+=(build-essential dpkg-dev lintian) ;;
    fuzz) pkgs+=(clang libclang-rt-14-dev) ;;
  esac
fi
for pkg in "${pkgs[@]}"; do
  # debhelper only builds the package.
  [ "$pkg" != debhelper ] || [ "$mode" = package ] || [ "$mode" = cross ] || continue
  have_pkg "$pkg" || need+=("$pkg")
done
# Node.js and npm may come from elsewhere than Debian: the commands count.
if [ "$mode" = test ]; then
  command -v chromium >/dev/null 2>&1 || need+=(chromium)
  command -v node >/dev/null 2>&1 || need+=(nodejs)
  command -v npm >/dev/null 2>&1 || need+=(npm)
fi
[ ${#need[@]} -eq 0 ] && [ -n "$cross_ready" ] && exit 0

lock_timeout=1800  # seconds
read -r -a locks <<<"${VANTRO_DEPS_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}"

# "PID (name)" of a process that holds one of the locks (as /proc/locks lists them), else nothing.
lock_holder() {
  local f dev ino major minor id pid
  for f in "${locks[@]}"; do
    [ -e "$f" ] || continue
    read -r dev ino < <(stat -L -c '%D %i' "$f" 2>/dev/null) || continue
    dev=$((16#$dev))
    major=$(( ((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfff) ))
    minor=$(( (dev & 0xff) | ((dev >> 12) & ~0xff) ))
    id=$(printf '%02x:%02x:%s' "$major" "$minor" "$ino")
    # Waiters are listed with "->" in front; the holder's pid stands just before the file's id.
    pid=$(awk -v id="$id" '$2 != "->" { for (i = 2; i <= NF; ++i) if ($i == id) { print $(i - 1); exit } }' /proc/locks 2>/dev/null)
    if [ -n "$pid" ]; then
      echo "$pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo unknown))"
      return 0
    fi
  done
  return 0
}

# Waits until no lock is held, saying once what it waits for; 1 after the time-out.
waited=0
wait_for_locks() {
  local holder said=
  while holder=$(lock_holder); [ -n "$holder" ]; do
    if [ -z "$said" ]; then
      echo "Waiting for the package manager's lock, held by process $holder (up to $((lock_timeout / 60)) minutes) ..."
      said=1
    fi
    if [ $waited -ge $lock_timeout ]; then
      echo "error: the package manager's lock is still held by process $holder" >&2
      return 1
    fi
    sleep 2
    waited=$((waited + 2))
  done
  return 0
}

# apt-get with dpkg's lock waited for; its output is shown only when it fails. `apt-get update`
# does not wait for the lists' lock itself: it is tried again while another holds it.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
apt() {
  local tries
  for tries in 1 2 3; do
    wait_for_locks || return 1
    if apt-get -o DPkg::Lock::Timeout=$((lock_timeout - waited)) "$@" >"$log" 2>&1; then
      return 0
    fi
    [ -n "$(lock_holder)" ] || break
  done
  cat "$log" >&2
  return 1
}

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  if [ -n "$own_arch" ]; then
    echo "Installing for the build on this $arch machine: ${need[*]:+${need[*]} and }the Build-Depends"
  elif [ "$mode" = cross ]; then
    echo "Installing for the cross build to $arch: ${need[*]:+${need[*]} and }the Build-Depends for $arch"
    if ! dpkg --print-foreign-architectures | grep -qx "$arch" && ! dpkg --add-architecture "$arch"; then
      echo "error: dpkg could not add the architecture $arch" >&2
      exit 1
    fi
  else
    echo "Installing missing packages: ${need[*]}"
  fi
  if ! apt update -qq || { [ ${#need[@]} -gt 0 ] && ! apt install -y -qq "${need[@]}"; }; then
    echo "error: apt-get could not install: ${need[*]}" >&2
    exit 1
  fi
  if [ -n "$own_arch" ] && ! apt build-dep -y -qq -P cross ./; then
    echo "error: apt-get could not install debian/control's Build-Depends" >&2
    exit 1
  fi
  if [ "$mode" = cross ] && [ -z "$own_arch" ] && ! apt build-dep -y -qq -a "$arch" -P cross ./; then
    echo "error: apt-get could not install debian/control's Build-Depends for $arch" >&2
    exit 1
  fi
  exit 0
fi
if [ -n "$own_arch" ]; then
  echo "error: the build on this $arch machine needs packages that are missing" >&2
  echo "       install them with: sudo apt-get update && sudo apt-get install ${pkgs[*]} &&" >&2
  echo "         sudo apt-get build-dep -P cross ./" >&2
  exit 1
fi
if [ "$mode" = cross ]; then
  echo "error: the cross build to $arch needs packages that are missing" >&2
  echo "       install them with: sudo dpkg --add-architecture $arch && sudo apt-get update &&" >&2
  echo "         sudo apt-get install ${pkgs[*]} &&" >&2
  echo "         sudo apt-get build-dep -a $arch -P cross ./" >&2
  exit 1
fi
echo "error: missing packages: ${need[*]}" >&2
echo "       install them with: sudo apt-get install ${need[*]}" >&2
exit 1
