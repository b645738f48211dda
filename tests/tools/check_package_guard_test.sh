#!/usr/bin/env bash
# tools/check-package.sh on a machine where Vantro's packages are already (installed, or only
# their configuration files left, or another architecture's library): it refuses with the
# packages named, before it builds, installs or removes anything. dpkg-query and id are
# stand-ins; every package tool it might run records that it ran.
# Usage: check_package_guard_test.sh <source folder> <scratch folder>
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

# dpkg-query -W -f=FORMAT NAME...: "name[:arch] status" from the file status for each NAME.
cat >"$scratch/bin/dpkg-query" <<FAKE
#!/bin/sh
for arg; do
  case "\$arg" in -*) continue ;; esac
  awk -v p="\$arg" '{ n = \$1; sub(/:.*/, "", n) } n == p' "$scratch/status"
done
FAKE
printf '#!/bin/sh\necho 0\n' >"$scratch/bin/id"
for tool in apt-get apt dpkg dpkg-buildpackage dpkg-parsechangelog mmdebstrap lintian; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/ran"\n' "$tool" "$scratch" >"$scratch/bin/$tool"
done
chmod +x "$scratch/bin/"*

refusal() {  # refusal <status lines...>: what check-package.sh says, and its status
  printf '%s\n' "$@" >"$scratch/status"
  rm -f "$scratch/ran"
  PATH=$scratch/bin:$PATH "$src/tools/check-package.sh" "$scratch/out" 2>&1
  echo "status $?"
}
advice="       The install check installs and removes them, so it runs only where none is (not even
       its configuration files). Run it in a throwaway root instead:
         sudo tools/check-package.sh --release N   (N: this machine's Debian release, 12 or 13)
status 1"
for case in "vantrod config-files" "libvantro1:amd64 installed|vantro installed" "libvantro1:arm64 installed" \
            "libvantro-dev half-configured"; do
  IFS='|' read -r -a lines <<<"$case"
  got=$(refusal "${lines[@]}" "vantrosim not-installed")
  check "refused with $case named" test "$got" = "error: Vantro's packages are on this machine already:
$(printf '         %s\n' "${lines[@]}")
$advice"
  check "with $case nothing ran: $(cat "$scratch/ran" 2>/dev/null)" test ! -e "$scratch/ran"
done

[ $fail -eq 0 ] || exit 1
rm -rf "$scratch"
