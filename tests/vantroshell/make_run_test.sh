#!/usr/bin/env bash
# `make run` in a fresh build folder: builds the shell and the simulator's programs, says
# nothing of the build but for one line at a terminal, and starts the shell; a failing build shows its output and starts nothing; at a
# terminal, a Ctrl+C typed at the shell does not make make fail.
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
check "only the shell and the simulator's programs are built in bin/ (found: $built)" \
  test "$built" = "vantroshell vantrosim vantrosimctl "
check "the first make run configures no part that needs more than a compiler and readline" \
  test "$(grep -c -E '^VANTRO_BUILD_(TESTS|BENCH|MAN|DAEMON|PORTS):BOOL=OFF$' "$build/CMakeCache.txt")" -eq 5

printf 'exit\n' | make run BUILD="$build" JOBS=2 >"$scratch/out2" 2>"$scratch/err2"
check "a second run is as quiet" \
  test "$(head -n 1 "$scratch/out2")" = "Welcome to Vantro Shell for QNX" -a ! -s "$scratch/err2"

# At a terminal (script(1) makes a pseudo-terminal the controlling terminal of make): a Ctrl+C
# that ends a waitfor reaches the shell alone, and make ends with the shell's own status.
# A background job of a script starts with SIGINT ignored, and make would keep it so.
mkfifo "$scratch/keys"
env --default-signal=INT,QUIT script -qefc "make run BUILD='$build' JOBS=2" /dev/null <"$scratch/keys" >"$scratch/tty" 2>&1 &
session=$!
exec 3>"$scratch/keys"
seen() {  # seen <text>: the terminal showed it (hang guard only)
  for _ in $(seq 1200); do
    grep -qF -- "$1" "$scratch/tty" && return 0
    kill -0 $session 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
if seen 'Vantro$ '; then
  printf 'waitfor 3 5\r' >&3
  seen 'waitfor 3 5'
  # A Ctrl+C that comes before the shell blocks only clears the prompt; type it until one
  # ends the waitfor.
  for _ in $(seq 60); do
    printf '\003' >&3
    grep -qF 'while waiting' "$scratch/tty" && break
    sleep 2
  done
  printf 'exit\r' >&3
fi
wait $session
status=$?
exec 3>&-
check "at a terminal it says what it builds" \
  grep -qF "Building the shell and the simulator's programs in $build ..." "$scratch/tty"
check "Ctrl+C ended the waitfor" grep -qF 'while waiting' "$scratch/tty"
check "the shell said Bye..." grep -qF 'Bye...' "$scratch/tty"
check "after a Ctrl+C make run ends with the shell's status 0 (was $status)" test "$status" -eq 0

printf 'exit\n' | make run BUILD="$scratch/broken" CMAKE_FLAGS=-DCMAKE_CXX_COMPILER=/nonexistent/c++ \
  >"$scratch/out3" 2>"$scratch/err3"
status=$?
check "a failing build fails make run" test "$status" -ne 0
check "a failing build starts no shell" test ! -s "$scratch/out3"
check "a failing build shows its output" grep -q "CMAKE_CXX_COMPILER" "$scratch/err3"

if [ $fail -ne 0 ]; then
  for f in out err out2 err2 tty out3 err3; do
    echo "--- $f"
    head -c 3000 "$scratch/$f"
  done
  exit 1
fi
rm -rf "$scratch"
