#!/usr/bin/env bash
# What floods of the paired protocol cost shelvar-router, in figures (no
# pass/fail):
#   box/tests/paired_flood.sh DAEMON FLOOD PROBE [LABEL]
# DAEMON is best a build without sanitizers; FLOOD is router_flood, PROBE
# paired_probe. As root, in a network namespace of its own, one PC paired:
# per kind, 2,000 spoofed senders x 5 datagrams: pair requests of no code
# (junk), requests of unknown PC ids, the PC's id under a spoiled MAC, and a
# recorded request of the PC played again. Replies, the daemon's CPU and its
# log lines (the summary lines that follow included), per 1,000 datagrams.
set -u
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root"; exit 2; }
  exec unshare -n "$0" --inside "$@"
fi
daemon=$2 flood=$3 probe=$4 label=${5:-$(basename "$daemon")}
key=benchk3ybenchk3ybenchk3ybenchk3y
user=shvf$$
dir=$(mktemp -d /tmp/shelvar-router-pflood.XXXXXX)
chmod 755 "$dir"
pid= pair_pid=
cleanup() {
  [ -n "$pair_pid" ] && kill "$pair_pid" 2>/dev/null
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  local a
  if [ -f "$dir/state/pairings" ]; then
    for a in $(awk '$1 == "pc" { print $4 }' "$dir/state/pairings"); do userdel "$a" 2>/dev/null; done
  fi
  userdel "$user" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
. "$(dirname "$0")/bench_box.sh"
bench_box "$dir" "$user" "$key" "Flooded box" "legacy_protocol = no" || exit 1
wait_log() {
  local i
  for i in $(seq 200); do grep -qF -- "$1" "$dir/log" && return 0; sleep 0.1; done
  echo "no log line: $1"; cat "$dir/log"; exit 1
}
"$daemon" --config "$dir/router.conf" 2>"$dir/log" &
pid=$!
wait_log "serving as"
"$daemon" --config "$dir/router.conf" pair >"$dir/pair.out" 2>&1 &
pair_pid=$!
for _ in $(seq 150); do grep -q '^Code: ' "$dir/pair.out" && break; sleep 0.1; done
"$probe" --iface 127.0.0.1 pair "$(sed -n 's/^Code: //p' "$dir/pair.out")" FLOOD-PC "$dir/pc.key" >/dev/null ||
  { echo "pairing failed"; cat "$dir/log"; exit 1; }
"$probe" --iface 127.0.0.1 ask "$dir/pc.key" "$dir/request" >/dev/null || { echo "the PC was not answered"; exit 1; }

echo "== $label"
for kind in junk unknown badmac replay; do
  sleep 11  # the budgets refill and the last summary is out
  before=$(wc -l <"$dir/log")
  "$flood" --key $key --iface 127.0.0.1 --pid "$pid" --flood 2000 5 --paired $kind --request "$dir/request"
  sleep 11
  echo "  log lines: $(( $(wc -l <"$dir/log") - before )) for 10,000 datagrams"
done
