#!/usr/bin/env bash
# vantrod's phones' server advertised through a real avahi-daemon on a D-Bus of the test's own:
# avahi-browse finds _withrottle._tcp with the name and the port; without a daemon, one log line.
# usage: avahi_test.sh <vantrod>. Needs root (avahi-daemon's pid file, in a mount namespace).
set -u
vantrod=$1
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 77; }
for p in dbus-daemon avahi-daemon avahi-browse unshare; do
  command -v "$p" >/dev/null || { echo "SKIP: no $p"; exit 77; }
done
work=$(mktemp -d /tmp/withrottle-avahi-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "== $f"; cat "$f"; done; exit 1; }

# Waits (up to the hang guard's 60 s) for a file to hold a text.
await() { for _ in $(seq 600); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
# Starts vantrod; its phones' port once announced.
start_vantrod() {
  VANTRO_DEVICE=sim "$vantrod" --srcp 127.0.0.1:0 --no-http --withrottle 0.0.0.0:0 --allow 192.0.2.0/24 \
    --name "Test layout $$" >"$work/$1.out" 2>"$work/$1.log" &
  pids+=($!)
  await "$work/$1.out" "withrottle listening on" || fail "vantrod did not listen"
  sed -n 's/^withrottle listening on .*:\([0-9]*\)$/\1/p' "$work/$1.out"
}

export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus
# Without avahi-daemon: one line, and the server serves.
start_vantrod alone >/dev/null
await "$work/alone.log" "withrottle: avahi-daemon is not running" || fail "no line for a missing avahi-daemon"

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/></policy>
</busconfig>
CONF
printf '[server]\nuse-ipv4=yes\nuse-ipv6=no\n' >"$work/avahi.conf"
# --fork returns once the bus listens.
dbus-daemon --config-file="$work/bus.conf" --fork --print-pid >"$work/dbus.pid" 2>"$work/dbus.log" ||
  fail "dbus-daemon did not start"
pids+=("$(cat "$work/dbus.pid")")
mkdir -p /run/avahi-daemon
unshare -m sh -c "mount -t tmpfs none /run/avahi-daemon && exec avahi-daemon -f $work/avahi.conf --no-drop-root --no-chroot --no-rlimits" \
  >"$work/avahi.log" 2>&1 &
pids+=($!)
await "$work/avahi.log" "Server startup complete" || fail "avahi-daemon did not start"

# Not in a command substitution: its subshell would keep the pid from the cleanup.
start_vantrod second >"$work/second.port"
port=$(cat "$work/second.port")
await "$work/second.log" "withrottle: advertised on the network as \"Test layout $$\"" ||
  fail "vantrod was not advertised"
for _ in $(seq 60); do
  avahi-browse -rpt _withrottle._tcp >"$work/browse.txt" 2>"$work/browse.log"
  grep -q "^=;.*;Test\\\\032layout\\\\032$$;_withrottle._tcp;local;.*;$port;" "$work/browse.txt" && break
  sleep 1
done
grep -q "^=;.*;Test\\\\032layout\\\\032$$;_withrottle._tcp;local;.*;$port;" "$work/browse.txt" ||
  { cat "$work/browse.txt"; fail "avahi-browse does not show the service on port $port"; }
echo "PASS: advertised on port $port"
