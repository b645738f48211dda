#!/usr/bin/env bash
# Every built manual page renders without warnings, each named program's page lists exactly the
# options that its own help text lists, and each library page names every function of its header.
# usage: check_pages.sh <page dir> <bin dir> [<program>=<help option>... <page>=<header>...]
set -u
pages=$1 bin=$2
shift 2
export LC_ALL=C.UTF-8 MANWIDTH=80
fail=0

count=0
for page in "$pages"/*.[1-8]; do
  [ -e "$page" ] || continue
  count=$((count + 1))
  rendered=$(man --warnings -l "$page" 2>"$pages/.warnings")
  if [ -s "$pages/.warnings" ]; then
    echo "FAIL: $(basename "$page") renders with warnings:"; cat "$pages/.warnings"; fail=1
  fi
  if ! grep -q '^NAME' <<<"$rendered"; then
    echo "FAIL: $(basename "$page") has no NAME section"; fail=1
  fi
done
rm -f "$pages/.warnings"
[ "$count" -gt 0 ] || { echo "FAIL: no pages in $pages"; exit 1; }

# The option words that begin an indented line: "-a", "--port", "-h, --help".
options() { grep -E '^[[:space:]]+-' | grep -oE '(^|[[:space:],])--?[A-Za-z0-9][-A-Za-z0-9]*' |
  tr -d ' ,\t' | sort -u; }

for entry in "$@"; do
  program=${entry%%=*} flag=${entry#*=}
  if [ "${flag#-}" = "$flag" ]; then
    # A library page and its header: the functions declared there, named under NAME.
    named=$(awk '/^\.SH NAME/ { on = 1; next } /^\.SH/ { on = 0 } on' "$pages/$program")
    for function in $(grep -oE '^[A-Za-z_][A-Za-z0-9_ *]*[ *][A-Za-z_][A-Za-z0-9_]*\(' "$flag" |
                      grep -oE '[A-Za-z_][A-Za-z0-9_]*\($' | tr -d '('); do
      grep -qw -- "$function" <<<"$named" || { echo "FAIL: $program does not name $function"; fail=1; }
    done
    continue
  fi
  page=$(ls "$pages/$program".[18] 2>/dev/null | head -n 1)
  if [ -z "$page" ]; then echo "FAIL: $program has no manual page"; fail=1; continue; fi
  from_help=$("$bin/$program" "$flag" 2>&1 </dev/null | options)
  from_page=$(man -l "$page" 2>/dev/null |
    awk '/^OPTIONS/ { on = 1; next } /^[A-Z]/ { on = 0 } on' | options)
  if [ -z "$from_help" ]; then echo "FAIL: $program $flag lists no options"; fail=1; continue; fi
  if [ "$from_help" != "$from_page" ]; then
    echo "FAIL: $program: options of '$program $flag' and of its page differ:"
    diff <(echo "$from_help") <(echo "$from_page")
    fail=1
  fi
done
[ $fail -eq 0 ] && echo "manual pages: $count render cleanly; checked against help or header: ${*%%=*}"
exit $fail
