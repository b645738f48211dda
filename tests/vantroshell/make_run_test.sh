#!/usr/bin/env bash
# `make run` in a fresh build folder: builds the shell and what it links, says nothing of
# the build, and starts the shell; a failing build shows its output and starts nothing.
# Usage: make_run_test.sh <source folder> <scratch folder>
set -u
src=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
build=$scratch/build
fail=0
check() {  # check <what> <condition...>
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what"
    fail=1
  fi
}

# Not a sub-make of whatever runs the suite, and none of its settings.
unset MAKEFLAGS MFLAGS MAKELEVEL ARGS CMAKE_FLAGS
cd "$src" || exit 1
printf 'exit\n' | make run BUILD="$build" JOBS=2 >"$scratch/out" 2>"$scratch/err"
status=$?
check "make run ends with the shell's status 0 (was $status)" test "$status" -eq 0
check "standard output begins with the banner" \
  test "$(head -n 1 "$scratch/out")" = "Welcome to Vantro Shell for QNX"
check "standard output ends with Bye..." test "$(tail -n 1 "$scratch/out")" = "Bye..."
check "nothing on standard error" test ! -s "$scratch/err"
built=$(cd "$build/bin" && ls | tr '\n' ' ')
check "only the shell is built in bin/ (found: $built)" test "$built" = "vantroshell "

printf 'exit\n' | make run BUILD="$build" JOBS=2 >"$scratch/out2" 2>"$scratch/err2"
check "a second run is as quiet" \
  test "$(head -n 1 "$scratch/out2")" = "Welcome to Vantro Shell for QNX" -a ! -s "$scratch/err2"

printf 'exit\n' | make run BUILD="$scratch/broken" CMAKE_FLAGS=-DCMAKE_CXX_COMPILER=/nonexistent/c++ \
  >"$scratch/out3" 2>"$scratch/err3"
status=$?
check "a failing build fails make run" test "$status" -ne 0
check "a failing build starts no shell" test ! -s "$scratch/out3"
check "a failing build shows its output" grep -q "CMAKE_CXX_COMPILER" "$scratch/err3"

if [ $fail -ne 0 ]; then
  for f in out err out2 err2 out3 err3; do
    echo "--- $f"
    head -c 3000 "$scratch/$f"
  done
  exit 1
fi
rm -rf "$scratch"
