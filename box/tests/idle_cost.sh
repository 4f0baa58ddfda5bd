#!/usr/bin/env bash
# What shelvar-router costs while nothing happens, in figures (no pass/fail):
#   box/tests/idle_cost.sh DAEMON PROBE [SECONDS]
# DAEMON is best the packaged build (scripts/package-router leaves it in
# build/package/build/bin/shelvar-router): the native preset's has sanitizers.
# As root, in a network namespace of its own, with one ext4 stick (a loop
# device) shared: CPU time and resident memory of the daemon's process over
# SECONDS (default 60) with no PC, then as long again with one PC asking every
# five seconds, as an agent does.
set -u
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root"; exit 2; }
  exec unshare -n "$0" --inside "$@"
fi
daemon=$2 probe=$3 secs=${4:-60}
key=idlek3yidlek3yidlek3yidlek3yidle
user=shvi$$
dir=$(mktemp -d /tmp/shelvar-router-idle.XXXXXX)
chmod 755 "$dir"
pid= loop=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
  userdel "$user" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
. "$(dirname "$0")/bench_box.sh"
# The PC below asks with the original protocol.
bench_box "$dir" "$user" "$key" "Idle box" "legacy_protocol = yes" || exit 1
truncate -s 24M "$dir/sticks/a.img" && mkfs.ext4 -q -L idle "$dir/sticks/a.img"
"$daemon" --config "$dir/router.conf" 2>"$dir/log" &
pid=$!
loop=$(losetup -f --show "$dir/sticks/a.img")
for _ in $(seq 100); do grep -q "plugged into slot" "$dir/log" && break; sleep 0.1; done
grep -q "plugged into slot" "$dir/log" || { echo "the stick was not shared:"; cat "$dir/log"; exit 1; }
sleep 2

ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$pid/status"; }
hz=$(getconf CLK_TCK)
measure() {  # measure LABEL: CPU and memory over $secs seconds
  local t0 w0 t1 w1
  t0=$(ticks) w0=$(date +%s%N)
  "$@"
  t1=$(ticks) w1=$(date +%s%N)
  awk -v t=$((t1 - t0)) -v hz="$hz" -v ns=$((w1 - w0)) -v rss="$(rss)" -v label="$label" 'BEGIN {
    printf "%-32s CPU %.3f %% of one core (%d ticks in %.0f s), resident %d KiB\n", label, 100 * t / hz / (ns / 1e9), t, ns / 1e9, rss }'
}
label="idle, one stick, no PC" measure sleep "$secs"
asking() {
  local end=$(($(date +%s) + secs))
  while [ "$(date +%s)" -lt "$end" ]; do
    "$probe" --key $key --iface 127.0.0.1 --wait 1000 >/dev/null
    sleep 4
  done
}
label="one PC asking every 5 s" measure asking
echo "binary: $(stat -c %s "$daemon") bytes"
