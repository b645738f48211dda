#!/usr/bin/env bash
# Checks for the build's tools and libraries; installs missing Debian packages when run as root.
# check-deps.sh package: also the tools that build the Debian package.
# check-deps.sh test: also what the browser tests run on (installed before the suite starts, so
# that no apt-get runs beside the tests).
set -u
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
pkgs=(cmake make g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev libreadline-dev
      scdoc man-db pkgconf libboost-dev libudev-dev nlohmann-json3-dev)
[ "${1:-}" = package ] && pkgs+=(debhelper dpkg-dev)
for pkg in "${pkgs[@]}"; do
  have_pkg "$pkg" || need+=("$pkg")
done
# Node.js and npm may come from elsewhere than Debian: the commands count.
if [ "${1:-}" = test ]; then
  command -v chromium >/dev/null 2>&1 || need+=(chromium)
  command -v node >/dev/null 2>&1 || need+=(nodejs)
  command -v npm >/dev/null 2>&1 || need+=(npm)
fi
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing missing packages: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null && apt-get install -y -qq "${need[@]}" >/dev/null
  rc=$?
  [ $rc -eq 0 ] || { echo "error: apt-get could not install: ${need[*]}" >&2; exit 1; }
  exit 0
fi
echo "error: missing packages: ${need[*]}" >&2
echo "       install them with: sudo apt-get install ${need[*]}" >&2
exit 1
