#!/usr/bin/env bash
# The emulator against the probe on the loopback interface of a network
# namespace made for this run: requests in, replies out, commands from stdin
# and the FIFO, a clean exit on SIGTERM. Skipped (77) where namespaces are not
# available.
set -u
emulator=$1 probe=$2
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root for a network namespace"; exit 77; }
  unshare -n true 2>/dev/null || { echo "no network namespaces here"; exit 77; }
  exec timeout 50 unshare -n "$0" --inside "$emulator" "$probe"
fi
emulator=$2 probe=$3
key=t3stk3y0t3stk3y1t3stk3y2t3stk3y3
dir=$(mktemp -d)
trap 'kill -TERM $pid 2>/dev/null; rm -rf "$dir"' EXIT
ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || exit 1

fail() { echo "FAIL: $*"; echo "--- emulator log"; cat "$dir/log"; exit 1; }
expect_log() { grep -qxF -- "$1" "$dir/log" || fail "no log line: $1"; }

mkfifo "$dir/stdin"
"$emulator" --key $key --iface 127.0.0.1 --name "Test Router" --share 0=USB_A --share "25=Last one" --flag 4=0 \
  --control "$dir/ctl" --log "$dir/log" <"$dir/stdin" >"$dir/stdout" 2>"$dir/stderr" &
pid=$!
exec 3>"$dir/stdin"
for _ in $(seq 50); do [ -p "$dir/ctl" ] && break; sleep 0.1; done
[ -p "$dir/ctl" ] || fail "the control FIFO was not made"

out=$("$probe" --key $key --iface 127.0.0.1 --wait 700)
echo "$out" | grep -q "^reply from 127.0.0.1 address=127.0.0.1 name=Test Router user=guest password=guest flags=11110111111111111111111111 share0=USB_A share25=Last one$" \
  || fail "discovery reply: $out"
expect_log "request discovery from 127.0.0.1"
expect_log "reply sent to 234.2.2.7"

"$probe" --key $key --iface 127.0.0.1 --wait 300 --remove 25 >/dev/null
expect_log "request remove slot 25 from 127.0.0.1"

# Commands from both sources change the next reply.
echo "unlist 0" >&3
echo "address -" >"$dir/ctl"
echo "list 7 two words" >"$dir/ctl"
echo "list 40 x" >"$dir/ctl"
sleep 0.3
out=$("$probe" --key $key --iface 127.0.0.1 --wait 700)
echo "$out" | grep -q "^reply from 127.0.0.1 address= name=Test Router .* share7=two words share25=Last one$" \
  || fail "reply after commands: $out"
expect_log "ok unlist 0"
expect_log "ok address -"
expect_log "error list: slot must be 0 to 25"

echo silent >"$dir/ctl"; sleep 0.2
out=$("$probe" --key $key --iface 127.0.0.1 --wait 500)
echo "$out" | grep -q "^reply" && fail "answered while silent: $out"

(sleep 0.3; echo "send truncated" >"$dir/ctl") &
out=$("$probe" --key $key --iface 127.0.0.1 --wait 900 --listen-only 1)
echo "$out" | grep -q "^other 100 bytes from 127.0.0.1$" || fail "truncated datagram: $out"

kill -TERM $pid
wait $pid; rc=$?
[ $rc = 0 ] || fail "exit code $rc after SIGTERM"
[ -e "$dir/ctl" ] && fail "the FIFO it made is still there"
cmp -s "$dir/stdout" "$dir/log" || fail "stdout and the log differ"
echo "router emulator on loopback: ok"
