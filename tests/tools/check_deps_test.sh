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
cat >"$scratch/bin/dpkg-query" <<'FAKE'
#!/bin/sh
exit 1
FAKE
cat >"$scratch/bin/id" <<'FAKE'
#!/bin/sh
echo 0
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
check "it names what it installs" grep -q '^Installing missing packages: cmake make g++ ' "$scratch/out"
check "nothing on standard error" test ! -s "$scratch/err"
check "apt-get ran twice, each time with the lock free" \
  test "$(grep -c '^free ' "$scratch/apt-get.log" 2>/dev/null)" -eq 2 -a "$(grep -c . "$scratch/apt-get.log")" -eq 2
check "apt-get waits for dpkg's lock itself" \
  test "$(grep -c -- '-o DPkg::Lock::Timeout=[0-9]' "$scratch/apt-get.log")" -eq 2
check "update, then install" grep -q ' install -y -qq cmake make g++' "$scratch/apt-get.log"

if [ $fail -ne 0 ]; then
  for f in out err apt-get.log; do
    echo "--- $f"
    cat "$scratch/$f" 2>/dev/null
  done
  exit 1
fi
rm -rf "$scratch"
