#!/usr/bin/env bash
# The README's package figures, from the output folders of tools/check-package.sh and
# tools/check-cross-package.sh (their .deb files and build.log): per release and architecture
# the installed size of each package, and for a build that ran its suites the tests passed, the
# suites' time and the longest test. Run figures of a foreign architecture are emulated
# (qemu-user) and say so.
#   tools/package-figures.sh DIR...             prints the table
#   tools/package-figures.sh --write FILE DIR...  puts it into FILE between the lines
#                                               "<!-- package figures -->" and "<!-- end of package figures -->"
set -euo pipefail
usage() { echo "usage: tools/package-figures.sh [--write FILE] DIR..." >&2; exit 2; }
write=
if [ "${1:-}" = --write ]; then
  [ $# -ge 3 ] || usage
  write=$2
  shift 2
fi
[ $# -ge 1 ] || usage
native=$(dpkg --print-architecture)
kib() { sed ':a; s/\B[0-9]\{3\}\>/,&/; ta' <<<"$1"; }   # 1441 -> 1,441, whatever the locale

table() {
  local dir deb pkg arch version release sizes log line passed total failed time jobs cores longest name secs
  echo "| release, architecture | installed size: libvantro1 / vantro / vantrod / libvantro-dev | suites in the build | longest test |"
  echo "|---|---|---|---|"
  for dir in "$@"; do
    sizes=()
    arch='' version=''
    for pkg in libvantro1 vantro vantrod libvantro-dev; do
      deb=$(ls "$dir"/"${pkg}"_*.deb 2>/dev/null | head -n 1)
      [ -n "$deb" ] || { echo "error: no $pkg package in $dir" >&2; return 1; }
      sizes+=("$(kib "$(dpkg-deb -f "$deb" Installed-Size)")")
      arch=$(dpkg-deb -f "$deb" Architecture)
      version=$(dpkg-deb -f "$deb" Version)
    done
    release=$(sed -n 's/.*+deb\([0-9]*\)u[0-9]*$/Debian \1/p' <<<"$version")
    log=$dir/build.log
    passed="not run (nocheck)"
    longest="-"
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" 2>/dev/null | tail -n 1 || true)
    if [ -n "$line" ]; then
      total=$(sed 's/.* out of \([0-9]*\).*/\1/' <<<"$line")
      failed=$(sed 's/.*passed, \([0-9]*\) tests failed.*/\1/' <<<"$line")
      time=$(sed -n 's/^Total Test time (real) = *\([0-9]*\)\..*/\1/p' "$log" | tail -n 1)
      jobs=$(sed -n "s/.*[[:space:]]-j\([0-9][0-9]*\) -E '^browser.*/\1/p" "$log" | tail -n 1)
      cores=$(sed -n 's/.*&& make -j\([0-9][0-9]*\) .*VERBOSE=1$/\1/p' "$log" | head -n 1)
      passed="$((total - failed)) of $total passed in $time s, ${jobs:-1} at once (built with ${cores:-1} jobs)"
      # " 12/274 Test  #40: name .......   Passed   70.12 sec"
      read -r name secs < <(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* Passed *\([0-9.]*\) sec$/\1 \2/p' "$log" |
        sort -k2,2 -g | tail -n 1) || true
      [ -z "${name:-}" ] || longest="$name, ${secs%.*} s"
      if [ "$arch" != "$native" ]; then
        passed="$passed (emulated)"
        [ "$longest" = - ] || longest="$longest (emulated)"
      fi
    fi
    echo "| ${release:-$version}, $arch | ${sizes[0]} / ${sizes[1]} / ${sizes[2]} / ${sizes[3]} KiB | $passed | $longest |"
  done
}

figures=$(table "$@")
if [ -z "$write" ]; then
  echo "$figures"
  exit 0
fi
begin='<!-- package figures -->'
end='<!-- end of package figures -->'
grep -qxF "$begin" "$write" && grep -qxF "$end" "$write" ||
  { echo "error: $write has no lines $begin and $end" >&2; exit 1; }
new=$(mktemp)
trap 'rm -f "$new"' EXIT
awk -v begin="$begin" -v end="$end" -v figures="$figures" '
  $0 == begin { print; print figures; skip = 1; next }
  $0 == end { skip = 0 }
  !skip { print }' "$write" >"$new"
cat "$new" >"$write"
echo "-- $write: the package figures of $# builds written"
