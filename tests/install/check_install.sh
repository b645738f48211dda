#!/usr/bin/env bash
# Installs the build into a staging prefix and uses it as a user would: the layout of the
# files, run paths that never lead into the build, a C program built with pkg-config and a
# C++ program built with find_package(Vantro) against the installed files alone, and the
# installed shell, all on the simulated layout.
# usage: check_install.sh <build dir> <work dir> <C compiler> <C++ compiler> <libdir> <rpath|none>
#                         [sanitize list]
set -u
build=$(cd "$1" && pwd) work=$2 cc=$3 cxx=$4 libdir=$5 rpath=$6 sanitize=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
fail=0
failed() { echo "FAIL: $*"; fail=1; }

rm -rf "$work" && mkdir -p "$work" && work=$(cd "$work" && pwd)
stage=$work/stage
cmake --install "$build" --prefix "$stage" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }
# What the user's environment might add must not help.
unset LD_LIBRARY_PATH VANTRO_DEVICE VANTRO_SIM_CONTROL VANTRO_SIM_TRACE
lib=$stage/$libdir
export PKG_CONFIG_PATH=$lib/pkgconfig PKG_CONFIG_LIBDIR=$lib/pkgconfig

# Libraries: real file, soname link, development link; the soname as the link says.
for name in vantro vantrocontrol vantroplatform vantrosim; do
  real=$(ls "$lib"/lib$name.so.1.*.* 2>/dev/null | head -n 1)
  [ -f "$real" ] && [ ! -L "$real" ] || { failed "lib$name: no versioned library"; continue; }
  [ "$(readlink "$lib/lib$name.so.1")" = "$(basename "$real")" ] || failed "lib$name.so.1 is not a link to $(basename "$real")"
  [ "$(readlink "$lib/lib$name.so")" = "lib$name.so.1" ] || failed "lib$name.so is not a link to lib$name.so.1"
  soname=$(readelf -d "$real" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = "lib$name.so.1" ] || failed "lib$name: soname '$soname'"
done

# Headers: all under include/vantro, nothing beside it.
for header in vantro.h vantrocontrol.h vantro_platform.h; do
  [ -f "$stage/include/vantro/$header" ] || failed "include/vantro/$header missing"
done
stray=$(find "$stage/include" -mindepth 1 -maxdepth 1 ! -name vantro)
[ -z "$stray" ] || failed "outside include/vantro: $stray"

# Every program has its manual page; so have the two client libraries.
programs=$(ls "$stage/bin" "$stage/sbin" 2>/dev/null | grep -v ':$' | grep .)
[ -n "$programs" ] || failed "no programs installed"
for program in $programs; do
  [ -n "$(ls "$stage/share/man/man1/$program.1" "$stage/share/man/man8/$program.8" 2>/dev/null)" ] ||
    failed "$program has no manual page"
done
for page in libvantro.3 libvantrocontrol.3; do
  [ -f "$stage/share/man/man3/$page" ] || failed "share/man/man3/$page missing"
done

# Run paths: only $ORIGIN-relative ones (none where the libraries go into a folder the dynamic
# linker searches anyway, which the stage then stands for), and every library of ours resolves
# inside the stage.
[ "$rpath" = rpath ] || export LD_LIBRARY_PATH=$lib
for file in "$stage"/bin/* "$stage"/sbin/* "$lib"/*.so.1; do
  runpath=$(readelf -d "$file" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
  case ":$runpath:" in
    *:/*) failed "$(basename "$file"): absolute run path '$runpath'" ;;
  esac
  [ "$rpath" = rpath ] || [ -z "$runpath" ] || failed "$(basename "$file"): run path '$runpath' into a system folder"
  for dir in "$build" "$source_dir"; do
    if strings -a "$file" | grep -qF "$dir/lib"; then failed "$(basename "$file") names $dir/lib"; fi
  done
  while read -r name arrow path rest; do
    case "$name" in libvantro*) ;; *) continue ;; esac
    case "$(realpath -e "$path" 2>/dev/null)" in
      "$lib"/*) ;;
      *) failed "$(basename "$file"): $name resolves to '$path', not into the stage" ;;
    esac
  done < <(LD_TRACE_LOADED_OBJECTS=1 "$file" 2>/dev/null || ldd "$file")
done

# pkg-config names the stage.
[ "$(pkg-config --variable=prefix vantro)" = "$stage" ] || failed "vantro.pc: prefix $(pkg-config --variable=prefix vantro)"
# The stage is no folder the dynamic linker searches: a client built with the .pc files alone
# gets a run path to it.
for pc in vantro vantrocontrol vantroplatform; do
  case " $(pkg-config --libs $pc) " in
    *" -Wl,-rpath,$lib "*) ;;
    *) failed "$pc.pc: no run path to $lib in: $(pkg-config --libs $pc)" ;;
  esac
done

sanitize_flags=()
[ -n "$sanitize" ] && sanitize_flags=(-fsanitize="$sanitize" -fno-omit-frame-pointer)
cd "$work"

# A C program with pkg-config, and nothing else.
if "$cc" -std=c11 -Wall -Werror "${sanitize_flags[@]}" -o c_client "$here/c_client.c" \
     $(pkg-config --cflags --libs vantro) >c_client.log 2>&1; then
  out=$(timeout 120 ./c_client 2>&1) || failed "c_client: $out"
  grep -q '^c client: contact 0-1 set$' <<<"$out" || failed "c_client said: $out"
else
  cat c_client.log; failed "C program with pkg-config does not build"
fi

# A C++ program with find_package(Vantro).
if cmake -S "$here/consumer" -B consumer -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_CXX_COMPILER="$cxx" \
     -DCMAKE_CXX_FLAGS="${sanitize_flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${sanitize_flags[*]}" \
     >consumer.log 2>&1 && cmake --build consumer >>consumer.log 2>&1; then
  out=$(timeout 120 consumer/cxx_client 2>&1) || failed "cxx_client: $out"
  grep -q '^c++ client: command completed, contact 0-1 set$' <<<"$out" || failed "cxx_client said: $out"
else
  cat consumer.log; failed "C++ program with find_package(Vantro) does not build"
fi
if grep -rqF -e "$build/lib/" -e "$source_dir/vantro" consumer; then
  failed "the consumer's build refers to the project's build or source tree"
fi

# The installed shell: its help, and a piped session on the simulated layout.
help=$(timeout 60 "$stage/bin/vantroshell" -h 2>&1) || failed "vantroshell -h: status $?"
grep -q -- '-c \[0-16\]' <<<"$help" || failed "vantroshell -h said: $help"
session=$(printf 'settrain 1 10\nwaitfor 0 1\ngetconfig\nexit\n' | timeout 120 "$stage/bin/vantroshell" 2>&1)
status=$?
[ $status -eq 0 ] || failed "vantroshell session: status $status"
grep -q 'Bye\.\.\.' <<<"$session" || failed "vantroshell session did not end with Bye...: $session"
grep -q 'S88 controllers: *4' <<<"$session" || failed "vantroshell session: no configuration: $session"

# The daemon, its service and its settings, where the install put them.
if [ -x "$stage/sbin/vantrod" ]; then
  unit=$stage/lib/systemd/system/vantrod.service
  layout=$stage/etc/vantro/layout.toml
  grep -qxF "ExecStart=/bin/sh -c 'if [ -e $layout ]; then set -- --layout $layout; fi; exec $stage/sbin/vantrod \"\$\$@\" \$\$VANTROD_OPTIONS' vantrod" "$unit" ||
    failed "vantrod.service: $(grep Exec "$unit")"
  example=$stage/share/doc/vantrod/examples/layout.toml
  [ -f "$example" ] || failed "the example layout file is missing"
  grep -qx "EnvironmentFile=-$stage/etc/default/vantrod" "$unit" || failed "vantrod.service: $(grep Env "$unit")"
  [ -f "$stage/etc/default/vantrod" ] || failed "etc/default/vantrod missing"
  grep -q '^m vantrod dialout$' "$stage/lib/sysusers.d/vantrod.conf" 2>/dev/null || failed "sysusers: vantrod not in dialout"
  for file in "$stage/lib/systemd/system/vantrod.service" "$stage/etc/default/vantrod" "$stage/lib/sysusers.d/vantrod.conf" \
              "$layout" "$example"; do
    sed 's/\\&//g' "$stage/share/man/man8/vantrod.8" | grep -qF "$file" || failed "vantrod(8) does not name $file"
  done
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify --man=no "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; failed "vantrod.service does not verify"; }
  fi
  # With the shipped example, which must be a good file.
  "$stage/sbin/vantrod" --layout "$example" --srcp 127.0.0.1:0 --http 127.0.0.1:0 --no-withrottle >"$work/vantrod.out" 2>"$work/vantrod.err" &
  daemon=$!
  for _ in $(seq 300); do   # hang guard only
    grep -q '^srcp listening on 127\.0\.0\.1:' "$work/vantrod.out" && break
    kill -0 $daemon 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^srcp listening on 127\.0\.0\.1:' "$work/vantrod.out" || failed "installed vantrod: $(cat "$work/vantrod.err")"
  kill -TERM $daemon 2>/dev/null
  wait $daemon || { status=$?; failed "installed vantrod ended with status $status on SIGTERM: $(cat "$work/vantrod.err")"; }
fi

[ $fail -eq 0 ] && echo "install: the staged files, a C and a C++ client and the shell all work"
exit $fail
