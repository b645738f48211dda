#!/usr/bin/env bash
# tools/check-deps.sh while another package manager holds the lock: it says that it waits, and
# runs apt-get (told to wait for dpkg's lock too) only once the lock is free. apt-get, dpkg-query
# and id are stand-ins here; the lock is a file of the test's own.
# Usage: check_deps_test.sh <source folder> <scratch folder>
set -u
src=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/bin"
fail=0
check() {  # check <what> <condition...>
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what"
    fail=1
  fi
}

lock=$scratch/lock
touch "$lock"
# dpkg-query knows the packages in the file status ("name db:Status-Status" lines), no others.
cat >"$scratch/bin/dpkg-query" <<FAKE
#!/bin/sh
for last; do :; done
awk -v p="\$last" '\$1 == p { print \$2; found = 1 } END { exit !found }' "$scratch/status" 2>/dev/null | tr -d '\\n'
FAKE
cat >"$scratch/bin/id" <<'FAKE'
#!/bin/sh
echo "${FAKE_UID:-0}"
FAKE
# dpkg knows only the architectures added here; every Build-Depends for another is missing.
cat >"$scratch/bin/dpkg" <<FAKE
#!/bin/sh
case "\$1" in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) cat "$scratch/foreign" 2>/dev/null ;;
  --add-architecture) echo "add \$2" >>"$scratch/apt-get.log"; echo "\$2" >>"$scratch/foreign" ;;
  *) exit 1 ;;
esac
FAKE
cat >"$scratch/bin/dpkg-checkbuilddeps" <<'FAKE'
#!/bin/sh
exit 1
FAKE
cat >"$scratch/bin/apt-get" <<FAKE
#!/bin/sh
if flock -n "$lock" true; then state=free; else state=held; fi
echo "\$state \$*" >>"$scratch/apt-get.log"
FAKE
chmod +x "$scratch/bin/"*

flock "$lock" sh -c 'touch "$1/held"; while [ ! -e "$1/release" ]; do sleep 0.1; done' sh "$scratch" &
holder=$!
for _ in $(seq 600); do [ -e "$scratch/held" ] && break; sleep 0.1; done   # hang guard only

PATH=$scratch/bin:$PATH VANTRO_DEPS_LOCKS="$scratch/no-such-lock $lock" \
  "$src/tools/check-deps.sh" >"$scratch/out" 2>"$scratch/err" &
deps=$!
for _ in $(seq 600); do grep -q '^Waiting' "$scratch/out" && break; sleep 0.1; done
check "apt-get has not run while the lock is held" test ! -e "$scratch/apt-get.log"
touch "$scratch/release"
wait $holder
wait $deps
status=$?

check "check-deps.sh ends with 0 (was $status)" test "$status" -eq 0
check "it says once that it waits, and for whom" test "$(grep -c . "$scratch/out")" -eq 2 -a \
  "$(sed -n 2p "$scratch/out")" = "Waiting for the package manager's lock, held by process $holder (flock) (up to 30 minutes) ..."
check "it names what it installs" grep -q '^Installing missing packages: make g++ libbenchmark-dev cmake ' "$scratch/out"
check "nothing on standard error" test ! -s "$scratch/err"
check "apt-get ran twice, each time with the lock free" \
  test "$(grep -c '^free ' "$scratch/apt-get.log" 2>/dev/null)" -eq 2 -a "$(grep -c . "$scratch/apt-get.log")" -eq 2
check "apt-get waits for dpkg's lock itself" \
  test "$(grep -c -- '-o DPkg::Lock::Timeout=[0-9]' "$scratch/apt-get.log")" -eq 2
check "update, then install" grep -q ' install -y -qq make g++ libbenchmark-dev cmake' "$scratch/apt-get.log"

# What each mode installs: `make run` only the shell's few; the build every Build-Depends of
# debian/control (the one list) and what the package build does without.
installs() {  # installs <mode>: the packages it would install with none installed
  PATH=$scratch/bin:$PATH VANTRO_DEPS_LOCKS=$scratch/no-such-lock "$src/tools/check-deps.sh" "$1" |
    sed -n 's/^Installing missing packages: //p'
}
check "make run installs the shell's packages alone" test "$(installs run)" = "cmake make g++ libreadline-dev"
control=$(sed -n '/^Build-Depends:/,/^[^ ]/p' "$src/debian/control" | sed -n 's/^[A-Za-z-]*: *//; s/^ *//; /^[a-z]/p' |
  tr ',' '\n' | grep -v '<cross' | awk '{sub(/:.*/, "", $1); print $1}' | grep -v -e '^$' -e '^debhelper-compat$')
cross_only=$(sed -n '/^Build-Depends:/,/^[^ ]/p' "$src/debian/control" | tr ',' '\n' | sed -n 's/^[^a-z]*\([a-z][^ ]*\) .*<cross.*/\1/p')
check "debian/control has the emulator for the cross build's tests" test "$cross_only" = qemu-user
for mode in build test package fuzz; do
  list=" $(installs $mode) "
  for pkg in $control make g++ libbenchmark-dev; do
    check "check-deps.sh $mode installs $pkg" grep -qF " $pkg " <<<"$list"
  done
done
for mode in build test package fuzz; do
  check "check-deps.sh $mode leaves out what only a cross build needs" test "$(installs $mode | grep -c -w qemu-user)" -eq 0
done
check "only the package build installs debhelper" \
  test "$(installs package | grep -c -w debhelper)" -eq 1 -a "$(installs build | grep -c -w debhelper)" -eq 0
check "the fuzz targets' clang" grep -qw clang <<<"$(installs fuzz)"
check "the throwaway roots' mmdebstrap" test "$(installs root)" = mmdebstrap
check "the package build checks with lintian" grep -qw lintian <<<"$(installs package)"

# A package whose triggers are still to run, or that awaits another's, is installed; one only
# unpacked, half-configured or with only its configuration files left is not.
printf '%s\n' "cmake triggers-pending" "make triggers-awaited" "g++ installed" "libreadline-dev unpacked" \
  >"$scratch/status"
check "triggers-pending and triggers-awaited count as installed" test "$(installs run)" = libreadline-dev
printf '%s\n' "cmake installed" "make installed" "g++ half-configured" "libreadline-dev config-files" \
  >"$scratch/status"
check "half-configured and config-files do not" test "$(installs run)" = "g++ libreadline-dev"
printf '%s\n' "cmake installed" "make installed" "g++ installed" "libreadline-dev triggers-pending" \
  >"$scratch/status"
out=$(PATH=$scratch/bin:$PATH VANTRO_DEPS_LOCKS=$scratch/no-such-lock "$src/tools/check-deps.sh" run 2>&1)
check "with all there it installs nothing and says nothing" test "$?" -eq 0 -a -z "$out"
rm -f "$scratch/status"

for args in bogus "build arm64" cross "cross ARM64" "cross arm64 armhf"; do
  # shellcheck disable=SC2086  # the words are the arguments
  check "check-deps.sh $args is refused" test "$("$src/tools/check-deps.sh" $args 2>&1 >/dev/null; echo $?)" = \
    "usage: tools/check-deps.sh [run|build|test|package|fuzz|root|cross ARCH]
2"
done

# The cross build: the architecture added before the lists are read, the cross tools, then the
# Build-Depends resolved for the architecture by apt itself.
rm -f "$scratch/apt-get.log" "$scratch/foreign"
out=$(PATH=$scratch/bin:$PATH VANTRO_DEPS_LOCKS=$scratch/no-such-lock "$src/tools/check-deps.sh" cross arm64 2>&1)
check "the cross build names what it installs" test "$out" = \
  "Installing for the cross build to arm64: build-essential crossbuild-essential-arm64 qemu-user lintian dpkg-dev debhelper and the Build-Depends for arm64"
steps=$(sed 's/-o DPkg::Lock::Timeout=[0-9]* //' "$scratch/apt-get.log")
check "arm64 added, then update, the tools, and build-dep for arm64 with the cross profile" test "$steps" = \
"add arm64
free update -qq
free install -y -qq build-essential crossbuild-essential-arm64 qemu-user lintian dpkg-dev debhelper
free build-dep -y -qq -a arm64 -P cross ./"
rm -f "$scratch/apt-get.log"
out=$(PATH=$scratch/bin:$PATH VANTRO_DEPS_LOCKS=$scratch/no-such-lock FAKE_UID=1000 "$src/tools/check-deps.sh" cross armhf 2>&1)
status=$?
check "not root: the cross build's commands are shown (status $status)" test "$status" -eq 1 -a "$out" = \
"error: the cross build to armhf needs packages that are missing
       install them with: sudo dpkg --add-architecture armhf && sudo apt-get update &&
         sudo apt-get install build-essential crossbuild-essential-armhf qemu-user lintian dpkg-dev debhelper &&
         sudo apt-get build-dep -a armhf -P cross ./"
check "not root: nothing is run" test ! -e "$scratch/apt-get.log"

# On a machine of the architecture itself (a Pi) the same command readies a native build: no
# architecture added, no cross compilers, the Build-Depends of this machine.
out=$(PATH=$scratch/bin:$PATH VANTRO_DEPS_LOCKS=$scratch/no-such-lock "$src/tools/check-deps.sh" cross amd64 2>&1)
check "its own architecture: what it installs" test "$out" = \
  "Installing for the build on this amd64 machine: build-essential lintian dpkg-dev debhelper and the Build-Depends"
steps=$(sed 's/-o DPkg::Lock::Timeout=[0-9]* //' "$scratch/apt-get.log")
check "its own architecture: update, the tools, build-dep with the cross profile, nothing added" test "$steps" = \
"free update -qq
free install -y -qq build-essential lintian dpkg-dev debhelper
free build-dep -y -qq -P cross ./"
rm -f "$scratch/apt-get.log"

if [ $fail -ne 0 ]; then
  for f in out err apt-get.log; do
    echo "--- $f"
    cat "$scratch/$f" 2>/dev/null
  done
  exit 1
fi
rm -rf "$scratch"
