#!/usr/bin/env bash
# An SRCP session with vantrod on the simulated layout, as a model-railway program holds one: the
# handshake, power, a train set and read back, a contact read, and WAIT for a contact that the
# layout sets while the session waits (COMMAND sets contact 0-9 on through the layout's control
# socket, e.g. vantrosimctl SOCKET contact 0 9 on). Each fault is printed as a FAIL line; the
# exchange goes to LOG.
# usage: tools/srcp-session.sh PORT LOG COMMAND [ARG...]
set -u
[ $# -ge 3 ] || { echo "usage: tools/srcp-session.sh PORT LOG COMMAND [ARG...]" >&2; exit 2; }
port=$1 log=$2
shift 2
fail=0
exec 3<>"/dev/tcp/127.0.0.1/$port" || { echo "FAIL: SRCP: no connection to port $port"; exit 1; }
reply() {  # reply <line to send>: the answer without its time stamp
  local line
  printf '%s\n' "$1" >&3
  IFS= read -r -t 60 line <&3 || line="(no answer)"
  line=${line%$'\r'}
  printf '> %s\n< %s\n' "$1" "$line" >>"$log"
  printf '%s\n' "${line#*[0-9].[0-9][0-9][0-9] }"
}
expect() {  # expect <line> <answer>
  local got
  got=$(reply "$1")
  [ "$got" = "$2" ] || { echo "FAIL: SRCP: $1: $got (expected $2)"; fail=1; }
}
IFS= read -r -t 60 welcome <&3 || welcome=
[[ $welcome == *"; SRCP 0.8.4; "* ]] || { echo "FAIL: SRCP welcome: $welcome"; fail=1; }
expect "SET PROTOCOL SRCP 0.8.4" "201 OK PROTOCOL SRCP"
expect "SET CONNECTIONMODE SRCP COMMAND" "202 OK CONNECTIONMODE"
go=$(reply GO)
[[ $go =~ ^"200 OK GO "[0-9]+$ ]] || { echo "FAIL: SRCP: GO: $go"; fail=1; }
expect "SET 1 POWER ON" "200 OK"
expect "INIT 1 GL 6 N 1 28 5" "200 OK"
expect "SET 1 GL 6 1 14 28 1 0 0 0 0" "200 OK"
expect "GET 1 GL 6" "100 INFO 1 GL 6 1 14 28 1 0 0 0 0"
expect "GET 1 FB 9" "100 INFO 1 FB 9 0"
# The contact comes from the layout while the session waits for it.
(sleep 1; "$@" >"$log.simctl" 2>&1) &
setter=$!
expect "WAIT 1 FB 9 1 60" "100 INFO 1 FB 9 1"
wait $setter || { cat "$log.simctl"; echo "FAIL: the contact could not be set ($*)"; fail=1; }
printf 'TERM 0 SESSION\n' >&3
exec 3>&-
[ $fail -eq 0 ] || { cat "$log"; exit 1; }
