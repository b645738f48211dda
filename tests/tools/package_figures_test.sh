#!/usr/bin/env bash
# tools/package-figures.sh on two small output folders: a foreign architecture's cross build
# with its suites (its run figures marked emulated) and a native one built with nocheck. The
# table, and --write putting it between the markers of a file and nowhere else.
# Usage: package_figures_test.sh <source folder> <scratch folder>
set -u
src=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
fail=0
check() {  # check <what> <condition...>
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what"
    fail=1
  fi
}
native=$(dpkg --print-architecture)
foreign=arm64
[ "$native" != arm64 ] || foreign=amd64
deb() {  # deb <folder> <package> <architecture> <version> <installed size>
  local tree=$scratch/tree-$2-$3
  mkdir -p "$tree/DEBIAN"
  printf 'Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: test <t@t>\nInstalled-Size: %s\nDescription: t\n' \
    "$2" "$4" "$3" "$5" >"$tree/DEBIAN/control"
  dpkg-deb -b "$tree" "$1/$2_$4_$3.deb" >/dev/null
}
mkdir "$scratch/cross" "$scratch/native"
sizes=(347 490 1575 72)
i=0
for pkg in libvantro1 vantro vantrod libvantro-dev; do
  deb "$scratch/cross" "$pkg" "$foreign" 1.0.0+deb13u1 "${sizes[$i]}"
  deb "$scratch/native" "$pkg" "$native" 1.0.0+deb12u1 $((sizes[i] + 1000))
  i=$((i + 1))
done
deb "$scratch/cross" vantrod-dbgsym "$foreign" 1.0.0+deb13u1 9999
cat >"$scratch/cross/build.log" <<'LOG'
	cd obj-aarch64-linux-gnu && make -j2 "INSTALL=install --strip-program=true" VERBOSE=1
ctest --test-dir obj-aarch64-linux-gnu --output-on-failure --timeout 600 \
	-j4 -E '^browser\.' -LE '^native-only$'
1/3 Test #2: Short.One ........................   Passed    0.50 sec
2/3 Test #1: Long.Two .........................   Passed   65.91 sec
3/3 Test #3: Middle.Three .....................   Passed    9.02 sec

100% tests passed, 0 tests failed out of 3

Total Test time (real) =  82.67 sec
LOG
table="| release, architecture | installed size: libvantro1 / vantro / vantrod / libvantro-dev | suites in the build | longest test |
|---|---|---|---|
| Debian 13, $foreign | 347 / 490 / 1,575 / 72 KiB | 3 of 3 passed in 82 s, 4 at once (built with 2 jobs) (emulated) | Long.Two, 65 s (emulated) |
| Debian 12, $native | 1,347 / 1,490 / 2,575 / 1,072 KiB | not run (nocheck) | - |"
got=$("$src/tools/package-figures.sh" "$scratch/cross" "$scratch/native")
check "the table" test "$got" = "$table"

printf '%s\n' "# Title" "text before" "<!-- package figures -->" "| old | table |" \
  "<!-- end of package figures -->" "text after" >"$scratch/README.md"
"$src/tools/package-figures.sh" --write "$scratch/README.md" "$scratch/cross" "$scratch/native" >/dev/null
check "--write: the table between the markers, the rest as it was" test "$(cat "$scratch/README.md")" = \
"# Title
text before
<!-- package figures -->
$table
<!-- end of package figures -->
text after"
printf 'no markers\n' >"$scratch/plain.md"
out=$("$src/tools/package-figures.sh" --write "$scratch/plain.md" "$scratch/cross" 2>&1)
check "--write without the markers: refused, the file left" test "$?" -eq 1 -a "$(cat "$scratch/plain.md")" = "no markers"
check "--write without the markers: says so" test "$out" = \
  "error: $scratch/plain.md has no lines <!-- package figures --> and <!-- end of package figures -->"
out=$("$src/tools/package-figures.sh" "$scratch" 2>&1)
check "a folder without the packages: refused ($out)" test "$?" -eq 1 -a "$out" = "error: no libvantro1 package in $scratch"

[ $fail -eq 0 ] || exit 1
rm -rf "$scratch"
