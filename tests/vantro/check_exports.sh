#!/bin/sh
# Usage: check_exports.sh <nm> <objdump> <libvantro.so.1>
# The entry points are exported unmangled; the library's own helpers are not.
nm=$1 objdump=$2 lib=$3
status=0
symbols=$("$nm" -D --defined-only "$lib") || exit 1
for name in initVantro closeVantro go stop setResetMode getState setElement setTrain \
            changeTrainDirection waitForSentCommands getLineHealth getLineReason getErrorText; do
  if ! printf '%s\n' "$symbols" | grep -Eq "^[0-9a-f]+ T $name\$"; then
    echo "not exported unmangled: $name"; status=1
  fi
done
for name in internalCallBack _newStatus _oldStatus _pfnVantroStatusCallback; do
  if printf '%s\n' "$symbols" | grep -q "$name"; then
    echo "exported but file-local: $name"; status=1
  fi
done
if ! "$objdump" -p "$lib" | grep -Eq 'SONAME +libvantro\.so\.1$'; then
  echo "soname is not libvantro.so.1"; status=1
fi
exit $status
