#!/bin/sh
# Usage: check_exports.sh <library>. The engine's functions and two globals must be
# exported under their plain (unmangled) names.
lib=$1
symbols=$(nm -D --defined-only "$lib") || exit 2
status=0
for name in RailInitialize RailFinalize RailEnqueueCommand RailClearQueue RailGetHealth RailGetLineReason RailGetErrorText; do
  echo "$symbols" | grep -Eq "^[0-9a-f]+ T $name\$" || { echo "missing function $name"; status=1; }
done
for name in g_pRailModule g_lastStatus; do
  echo "$symbols" | grep -Eq "^[0-9a-f]+ [BD] $name\$" || { echo "missing variable $name"; status=1; }
done
exit $status
