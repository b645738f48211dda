#!/usr/bin/env bash
# Runs a command in a throwaway Debian root of the given release: made for the run with
# mmdebstrap (minbase, no recommended packages; apt's cache is the root's own, so nothing is
# cached between runs), the tree copied to /src in it (without build/, .git and obj-*), OUT at
# /out, and /proc, /dev, /sys and a fresh /tmp mounted in a mount namespace of the command's own,
# so that nothing of it stays mounted when it ends. The root is removed afterwards. Needs root.
# What the command needs inside, it installs there (tools/check-deps.sh).
# usage: tools/debian-root.sh RELEASE OUT COMMAND [ARG...]   (RELEASE: 12 or 13)
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: tools/debian-root.sh RELEASE OUT COMMAND [ARG...]   (RELEASE: 12 or 13)" >&2
  exit 2
}
[ $# -ge 3 ] || usage
case $1 in
  12) suite=bookworm ;;
  13) suite=trixie ;;
  *) usage ;;
esac
release=$1
out=$(mkdir -p "$2" && cd "$2" && pwd)
shift 2
[ "$(id -u)" -eq 0 ] || { echo "error: a Debian $release root is made as root (mmdebstrap, chroot)" >&2; exit 1; }
tools/check-deps.sh root

base=$(mktemp -d "${TMPDIR:-/tmp}/vantro-debian$release.XXXXXX")
root=$base/root
# The mounts live in the command's namespace alone; --one-file-system keeps rm on the root's
# own files should anything still be mounted there.
trap 'rm -rf --one-file-system "$base"' EXIT
echo "-- making a Debian $release ($suite) root in $root"
start=$SECONDS
if ! mmdebstrap --variant=minbase --aptopt='APT::Install-Recommends "false"' \
       --aptopt='Acquire::Retries "3"' "$suite" "$root" >"$out/root.log" 2>&1; then
  tail -n 30 "$out/root.log" >&2
  echo "error: mmdebstrap could not make the Debian $release root (whole log: $out/root.log)" >&2
  exit 1
fi
echo "-- made in $((SECONDS - start)) s ($(du -sh --one-file-system "$root" | cut -f1))"
mkdir "$root/src" "$root/out"
tar -c --exclude=./build --exclude=./.git --exclude='./obj-*' . | tar -x -C "$root/src"

status=0
unshare --mount --propagation private -- /bin/sh -c '
  set -e
  root=$1 out=$2
  shift 2
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mount --bind "$out" "$root/out"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    ${CI:+CI=$CI} ${DEB_BUILD_OPTIONS:+"DEB_BUILD_OPTIONS=$DEB_BUILD_OPTIONS"} \
    /bin/sh -c "cd /src && exec \"\$@\"" sh "$@"
' sh "$root" "$out" "$@" || status=$?
exit $status
