#!/usr/bin/env bash
# Pairing on the box, as root: shelvar-router with legacy_protocol = no, a
# private smbd, an ext4 loop device as the stick, and paired_probe as the PC,
# over the loopback of a network namespace made for this run. The original
# protocol gets no answer; a code printed by `pair` pairs one PC and only
# once; that PC's record carries its own Samba account, which opens the
# stick; the share user does not; `status` shows the stick and the PC with
# its open session; a recorded removal played again does
# nothing; a second daemon on the same state_dir is refused and the first
# still answers; a restart keeps the pairing; `unpair` says farewell and the
# old credentials are refused; pcs says when no PC is paired; pair counts down
# on a terminal. Skipped (77) without root or the tools.
set -u
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root for loop devices, mounts and smbd"; exit 77; }
  for tool in smbd smbclient smbcontrol smbstatus losetup mkfs.ext4 unshare useradd setpriv script; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup)"; exit 77; }
  done
  losetup -f >/dev/null 2>&1 || { echo "no free loop device"; exit 77; }
  unshare -n true 2>/dev/null || { echo "no network namespaces here"; exit 77; }
  exec timeout 200 unshare -n "$0" --inside "$@"
fi
daemon=$2 probe=$3 pc=$4
# shellcheck source=../../scripts/lib/private_samba.sh
. "$(dirname "$0")/../../scripts/lib/private_samba.sh"
key=r0uterk3yr0uterk3yr0uterk3yr0ute
user=shvp$$
dir=$(mktemp -d /tmp/shelvar-pairing-test.XXXXXX)
chmod 755 "$dir"
pid= smbd_pid= pair_pid=

cleanup() {
  [ -n "$pair_pid" ] && kill "$pair_pid" 2>/dev/null
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$smbd_pid" ] && kill -TERM "$smbd_pid" 2>/dev/null && wait "$smbd_pid" 2>/dev/null
  local m l a
  for m in $(findmnt -rn -o TARGET | grep "^$dir/"); do umount "$m" 2>/dev/null; done
  if [ -f "$dir/loops" ]; then
    while read -r l; do losetup -d "$l" 2>/dev/null; done <"$dir/loops"
  fi
  # The accounts the daemon made for the PCs of this run.
  if [ -f "$dir/state/pairings" ]; then
    for a in $(awk '$1 == "pc" { print $4 }' "$dir/state/pairings"); do userdel "$a" 2>/dev/null; done
  fi
  for a in $(cat "$dir/accounts" 2>/dev/null); do userdel "$a" 2>/dev/null; done
  userdel "$user" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || exit 1

fail() {
  echo "FAIL: $*"
  echo "--- daemon log"; cat "$dir/log"
  echo "--- pair"; cat "$dir/pair.out" 2>/dev/null
  exit 1
}
log_has() { grep -qF -- "$1" "$dir/log"; }
wait_log() {
  local i
  for i in $(seq 150); do log_has "$1" && return 0; sleep 0.1; done
  fail "no log line: $1"
}
smb() {  # smb SHARE USER PASSWORD COMMANDS: smbclient's NT_STATUS, empty when all went well
  (cd "$dir" && smbclient -s /dev/null "//127.0.0.1/$1" -U "$2%$3" -c "$4" 2>&1) |
    grep -o 'NT_STATUS_[A-Z_]*' | tail -1
}
start_daemon() {
  "$daemon" --config "$dir/router.conf" 2>>"$dir/log" &
  pid=$!
}
# pair LABEL: starts `pair` in the background; the code it showed goes to $code.
pair() {
  "$daemon" --config "$dir/router.conf" pair --name "$1" >"$dir/pair.out" 2>&1 &
  pair_pid=$!
  local i
  for i in $(seq 150); do grep -q '^Code: ' "$dir/pair.out" && break; sleep 0.1; done
  code=$(sed -n 's/^Code: //p' "$dir/pair.out")
}

mkdir -p "$dir/sticks" "$dir/private"
chmod 700 "$dir/private"
useradd -M -r -s /usr/sbin/nologin "$user" || fail "useradd"
password=Pw-$RANDOM-$RANDOM
(umask 077 && echo "$password" >"$dir/private/password")
s=$dir/samba
private_smbd_conf "$s" 127.0.0.1/8 "$dir/state/smb-shares.conf"
loop_box_conf "$dir" "$key" "$user" "Test box" "legacy_protocol = no"

smbd --foreground -s "$s/smb.conf" >"$s/log/smbd.out" 2>&1 &
smbd_pid=$!
start_daemon
wait_log "answering paired PCs only (legacy_protocol = no)"
for _ in $(seq 150); do ss -Hltn 'sport = :445' | grep -q . && break; sleep 0.1; done

mkdir -p "$dir/content" && echo "hello from the stick" >"$dir/content/readme.txt"
truncate -s 24M "$dir/sticks/photos.img"
mkfs.ext4 -q -L photos -d "$dir/content" "$dir/sticks/photos.img" || fail "mkfs"
loop=$(losetup -f --show "$dir/sticks/photos.img") && echo "$loop" >>"$dir/loops" || fail "losetup"
wait_log "stick photos plugged into slot 0"

# The original protocol: nothing answers, whatever the key.
"$probe" --key $key --iface 127.0.0.1 --wait 700 | grep -q '^reply' && fail "the original protocol was answered"

# Only root asks for codes.
setpriv --reuid=65534 --regid=65534 --clear-groups "$daemon" --config "$dir/router.conf" pair 2>"$dir/nobody.out" &&
  fail "pair ran for another user"
grep -qF "only root" "$dir/nobody.out" || fail "pair as another user: $(cat "$dir/nobody.out")"

pair den
case $code in ????-????-????-????-????-????-???) ;; *) fail "no code printed: $code" ;; esac
# Typed back as a person might: lower case, blanks for dashes.
typed=$(echo "$code" | tr 'A-Z-' 'a-z ')
"$pc" --iface 127.0.0.1 pair "X$typed" KITCHEN-PC "$dir/pc.key" | grep -q "^typo: nothing sent" ||
  fail "a typo was sent"
out=$("$pc" --iface 127.0.0.1 pair "$typed" KITCHEN-PC "$dir/pc.key") || fail "pairing: $out"
echo "pairing: $out"
case $out in "paired with Test box in "*) ;; *) fail "pairing: $out" ;; esac
wait $pair_pid || fail "pair did not end well"
pair_pid=
grep -qx "Paired: KITCHEN-PC" "$dir/pair.out" || fail "pair did not say who paired"
out=$("$pc" --iface 127.0.0.1 pair "$code" OTHER-PC "$dir/other.key")
[ "$out" = "no answer" ] || fail "a used code paired again: $out"

record=$("$pc" --iface 127.0.0.1 ask "$dir/pc.key") || fail "no record: $record"
pc_user=$(echo "$record" | sed -n 's/.* user=\([^ ]*\) .*/\1/p')
pc_password=$(echo "$record" | sed -n 's/.* password=\([^ ]*\).*/\1/p')
echo "$pc_user" >"$dir/accounts"
case $record in "record address=127.0.0.1 name=Test box user=shv-"*" share0=photos") ;;
  *) fail "record: $record" ;; esac
[ "$(smb photos "$pc_user" "$pc_password" 'get readme.txt got.txt')" = "" ] &&
  grep -q "hello from the stick" "$dir/got.txt" || fail "the PC's account does not open photos"
[ "$(smb photos "$user" "$password" 'ls')" != "" ] || fail "the share user opens photos without the original protocol"
"$daemon" --config "$dir/router.conf" pcs | grep -q "^KITCHEN-PC  *den " || fail "pcs: $("$daemon" --config "$dir/router.conf" pcs)"
[ "$(getent passwd "$pc_user" | cut -d: -f6)" = /nonexistent ] || fail "the PC's user has a home: $(getent passwd "$pc_user")"

# One daemon per state_dir: a second start is refused, and the first keeps
# its control socket.
"$daemon" --config "$dir/router.conf" 2>"$dir/second.out" && fail "a second daemon started on the same state_dir"
grep -qxF "shelvar-router: not started: another shelvar-router runs (pid $pid)" "$dir/second.out" ||
  fail "the second daemon: $(cat "$dir/second.out")"
"$daemon" --config "$dir/router.conf" pcs | grep -q "^KITCHEN-PC " || fail "pcs after a second start: the first daemon does not answer"

# status: the stick and the PC, whose one session stays open meanwhile.
(sleep 5 | smbclient -s /dev/null //127.0.0.1/photos -U "$pc_user%$pc_password" >/dev/null 2>&1) &
session=$!
for _ in $(seq 50); do smbstatus -s "$s/smb.conf" -p 2>/dev/null | grep -q " $pc_user " && break; sleep 0.1; done
"$daemon" --config "$dir/router.conf" status --json >"$dir/status.json" || fail "status --json"
python3 - "$dir/status.json" "${loop#/dev/}" <<'PY' || fail "status --json: $(cat "$dir/status.json")"
import json, sys
status = json.load(open(sys.argv[1]))
[stick] = status["sticks"]
want = {"device": sys.argv[2], "label": "photos", "filesystem": "ext4", "state": "shared", "share": "photos",
        "slot": 0, "driver": "ext4", "fuse": False, "read_only": False, "read_only_why": None, "note": None}
assert {k: stick[k] for k in want} == want, stick
assert 0 < stick["free_bytes"] < stick["size_bytes"] <= 24 << 20, stick
[pc] = status["pcs"]
assert (pc["name"], pc["label"], pc["open_sessions"]) == ("KITCHEN-PC", "den", 1), pc
assert pc["last_heard"] is None or pc["last_heard"].endswith("Z"), pc
PY
"$daemon" --config "$dir/router.conf" status >"$dir/status.txt" || fail "status"
grep -qE "^  ${loop#/dev/} \"photos\": shared as photos in slot 0$" "$dir/status.txt" &&
  grep -qE "^    ext4, by the kernel \(ext4\), writable, [0-9.]+ MiB free of [0-9.]+ MiB$" "$dir/status.txt" &&
  grep -qE "^  KITCHEN-PC \(den\): last heard .*, 1 open session$" "$dir/status.txt" || fail "status: $(cat "$dir/status.txt")"
setpriv --reuid=65534 --regid=65534 --clear-groups "$daemon" --config "$dir/router.conf" status 2>/dev/null &&
  fail "status ran for another user"
wait $session

# A removal counts once.
out=$("$pc" --iface 127.0.0.1 remove "$dir/pc.key" 0 "$dir/removal.bin") || fail "removal: $out"
wait_log "removed as asked by 127.0.0.1"
losetup -d "$loop"
echo remove >"/sys/block/${loop#/dev/}/uevent" 2>/dev/null
wait_log "pulled out"
loop=$(losetup -f --show "$dir/sticks/photos.img") && echo "$loop" >>"$dir/loops" || fail "losetup again"
for _ in $(seq 150); do [ "$(grep -c 'stick photos plugged into slot 0' "$dir/log")" -ge 2 ] && break; sleep 0.1; done
"$pc" --iface 127.0.0.1 replay "$dir/removal.bin" >/dev/null
wait_log "refused: its ticket is not the last one given"
[ "$(grep -c 'removed as asked by' "$dir/log")" = 1 ] || fail "a replayed removal removed the stick"

# A restart keeps the pairing.
kill -TERM "$pid" && wait "$pid"
start_daemon
wait_log "pairings: 1 paired PC(s)"
wait_log "answering paired PCs only"
"$pc" --iface 127.0.0.1 ask "$dir/pc.key" | grep -q "^record .* user=$pc_user " || fail "the pairing did not survive a restart"

# Unpair: the key goes with a farewell, the account goes, its password fails.
"$daemon" --config "$dir/router.conf" unpair den | grep -qx "Unpaired: den" || fail "unpair"
[ "$("$pc" --iface 127.0.0.1 ask "$dir/pc.key")" = "farewell" ] || fail "no farewell"
[ "$("$pc" --iface 127.0.0.1 ask "$dir/pc.key")" = "no answer" ] || fail "the box still knows the PC"
[ "$(smb photos "$pc_user" "$pc_password" 'ls')" = "NT_STATUS_LOGON_FAILURE" ] || fail "the old credentials still open photos"
id "$pc_user" >/dev/null 2>&1 && fail "the PC's system user is left"
out=$("$daemon" --config "$dir/router.conf" pcs)
case $out in "No PC is paired yet"*) ;; *) fail "pcs with no PC paired: $out" ;; esac

# On a terminal, pair counts the time left down.
timeout 3 script -qfec "$daemon --config $dir/router.conf pair" /dev/null >"$dir/tty.out" 2>&1
grep -qa "9:5[0-9] left" "$dir/tty.out" || fail "pair on a terminal shows no time left: $(cat -A "$dir/tty.out")"
echo "PASS"
