#!/usr/bin/env bash
# What floods cost shelvar-router, and how fast it answers while busy, in
# figures (no pass/fail):
#   box/tests/busy_bench.sh DAEMON FLOOD [LABEL]
# DAEMON is best a build without sanitizers; FLOOD is router_flood. As root,
# in a network namespace of its own, with loop devices as sticks:
#   - 3,000 spoofed senders x 12 discovery requests: replies and CPU;
#   - 2,000 spoofed removals of a stick a program holds open: CPU;
#   - a PC asking every 600 ms while a stick is being checked (a check made
#     to last 20 s) and another one's removal keeps meeting a busy unmount
#     (a loop device backed by a file on it): p50/p99/max answer time.
set -u
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root"; exit 2; }
  exec unshare -n "$0" --inside "$@"
fi
daemon=$2 flood=$3 label=${4:-$(basename "$daemon")}
key=benchk3ybenchk3ybenchk3ybenchk3y
user=shvb$$
dir=$(mktemp -d /tmp/shelvar-router-busy.XXXXXX)
chmod 755 "$dir"
pid= holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  local m l
  for m in $(findmnt -rn -o TARGET | grep "^$dir/" | sort -r); do umount "$m" 2>/dev/null; done
  [ -f "$dir/inner" ] && losetup -d "$(cat "$dir/inner")" 2>/dev/null
  for m in $(findmnt -rn -o TARGET | grep "^$dir/" | sort -r); do umount "$m" 2>/dev/null; done
  if [ -f "$dir/loops" ]; then
    while read -r l; do losetup -d "$l" 2>/dev/null; done <"$dir/loops"
  fi
  userdel "$user" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
. "$(dirname "$0")/bench_box.sh"
# The floods speak the original protocol.
bench_box "$dir" "$user" "$key" "Busy box" "legacy_protocol = yes" || exit 1
mkdir -p "$dir/bin"
# A check of the stick labelled "slow" lasts 20 s.
real_e2fsck=$(command -v e2fsck)
cat >"$dir/bin/e2fsck" <<EOF
#!/bin/sh
case \$(blkid -o value -s LABEL "\$2") in slow) sleep 20 ;; esac
exec $real_e2fsck "\$@"
EOF
chmod 755 "$dir/bin/e2fsck"
for s in held busy slow; do truncate -s 32M "$dir/sticks/$s.img" && mkfs.ext4 -q -L $s "$dir/sticks/$s.img"; done
plug() { local l; l=$(losetup -f --show "$dir/sticks/$1.img") && echo "$l" >>"$dir/loops" && echo "$l"; }
wait_log() {
  local i
  for i in $(seq 200); do grep -qF -- "$1" "$dir/log" && return 0; sleep 0.1; done
  echo "no log line: $1"; cat "$dir/log"; exit 1
}
PATH=$dir/bin:$PATH "$daemon" --config "$dir/router.conf" 2>"$dir/log" &
pid=$!
wait_log "serving as"
held=$(plug held)
wait_log "stick held plugged into slot 0"
busy=$(plug busy)
wait_log "stick busy plugged into slot 1"

echo "== $label"
# A program on the box holds a file of slot 0: every removal of it scans /proc.
(exec 3>"$dir/mnt/${held#/dev/}/open.txt"; exec sleep 600) &
holder=$!
"$flood" --key $key --iface 127.0.0.1 --pid "$pid" --flood 3000 12
"$flood" --key $key --iface 127.0.0.1 --pid "$pid" --flood 2000 1 --remove 0
echo "log lines: $(wc -l <"$dir/log")"

# Slot 1 busy without a process: a loop device backed by a file on it.
truncate -s 4M "$dir/mnt/${busy#/dev/}/inner.img"
losetup -f --show "$dir/mnt/${busy#/dev/}/inner.img" >"$dir/inner"
plug slow >/dev/null
wait_log "label \"slow\") plugged in: checking it"
sleep 3  # the flood's budgets refill
"$flood" --key $key --iface 127.0.0.1 --pid "$pid" --latency 15 --remove 1
grep -c "stays shared: removal asked by 127.2.0.1" "$dir/log" | sed 's/^/removals of the busy stick refused meanwhile: /'
