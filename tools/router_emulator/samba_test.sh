#!/usr/bin/env bash
# The emulator's Samba mode on the loopback interface of a network namespace
# made for this run: stick folders become listed shares that a real SMB client
# opens with the record's credentials only, over SMB2 or later; a pulled stick
# and a removal request stop the share; SIGTERM stops smbd. Skipped (77)
# without root, namespaces or Samba.
set -u
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root for a network namespace and smbd"; exit 77; }
  command -v smbd >/dev/null && command -v smbclient >/dev/null || { echo "Samba is not installed"; exit 77; }
  unshare -n true 2>/dev/null || { echo "no network namespaces here"; exit 77; }
  exec timeout 100 unshare -n "$0" --inside "$@"
fi
emulator=$2 probe=$3
key=t3stk3y0t3stk3y1t3stk3y2t3stk3y3
password=Pw-$RANDOM-$RANDOM
dir=$(mktemp -d)
chmod 700 "$dir"
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || exit 1

fail() { echo "FAIL: $*"; echo "--- emulator log"; cat "$dir/log"; exit 1; }
expect_log() { grep -qxF -- "$1" "$dir/log" || fail "no log line: $1"; }
wait_log() {
  local i
  for i in $(seq 40); do grep -qxF -- "$1" "$dir/log" && return 0; sleep 0.1; done
  fail "no log line: $1"
}
reply() { "$probe" --key $key --iface 127.0.0.1 --wait 700 "$@" | grep "^reply"; }
# smb SHARE PASSWORD [smbclient options]: the client's status line for one "ls".
smb() {
  local share=$1
  printf 'username = family\npassword = %s\n' "$2" >"$dir/auth"
  shift 2
  smbclient -s /dev/null "//127.0.0.1/$share" -A "$dir/auth" "$@" -c ls 2>&1 | grep -o 'NT_STATUS_[A-Z_]*' | tail -1
  rm -f "$dir/auth"
}

mkdir -p "$dir/sticks/photos" "$dir/sticks/.hidden" "$dir/sticks/bad:name"
echo hello >"$dir/sticks/photos/a.txt"
(umask 077 && echo "$password" >"$dir/password")
"$emulator" --key $key --iface 127.0.0.1 --name "Test Router" --user family --password-file "$dir/password" \
  --samba "$dir/sticks" --log "$dir/log" </dev/null >"$dir/stdout" 2>"$dir/stderr" &
pid=$!
for _ in $(seq 100); do grep -q serving "$dir/stderr" && break; sleep 0.1; done
grep -q serving "$dir/stderr" || fail "the emulator did not start: $(cat "$dir/stderr")"

out=$(reply)
case $out in *"password=$password flags="*" share0=photos") ;; *) fail "first reply: $out" ;; esac
expect_log "stick bad:name not shared (a character a share name cannot hold)"
[ "$(smb photos "$password")" = "" ] || fail "the right password does not open photos"
[ "$(smb photos wrong)" = NT_STATUS_LOGON_FAILURE ] || fail "a wrong password was not refused"
[ -n "$(smbclient -s /dev/null //127.0.0.1/photos -N -c ls 2>&1 | grep -o 'NT_STATUS_[A-Z_]*')" ] || fail "a guest got in"
[ -n "$(smb photos "$password" --option='client max protocol=NT1')" ] || fail "SMB1 was accepted"
printf 'username = family\npassword = %s\n' "$password" >"$dir/auth"
(cd "$dir" && smbclient -s /dev/null //127.0.0.1/photos -A auth -c 'put password copied' >/dev/null 2>&1)
cmp -s "$dir/password" "$dir/sticks/photos/copied" || fail "a file put over SMB did not land in the stick"

# Plugged in, then pulled out.
mkdir "$dir/sticks/music"
wait_log "stick music plugged into slot 1"
case $(reply) in *" share0=photos share1=music") ;; *) fail "music not listed" ;; esac
[ "$(smb music "$password")" = "" ] || fail "music not shared"
rm -rf "$dir/sticks/music"
wait_log "stick music pulled out of slot 1"
case $(reply) in *" share0=photos") ;; *) fail "music still listed" ;; esac
[ "$(smb music "$password")" = NT_STATUS_BAD_NETWORK_NAME ] || fail "music still shared"

# A removal request: no longer shared, and the very reply no longer lists it.
out=$(reply --remove 0)
case $out in *share0=*) fail "the reply to the removal still lists photos: $out" ;; esac
expect_log "stick photos ejected from slot 0"
[ "$(smb photos "$password")" = NT_STATUS_BAD_NETWORK_NAME ] || fail "photos still shared after its removal"
sleep 1
case $(reply) in *share0=*) fail "an ejected stick was listed again" ;; esac

grep -qF -- "$password" "$dir/log" && fail "the password is in the log"
kill -TERM $pid
wait $pid; rc=$?
[ $rc = 0 ] || fail "exit code $rc after SIGTERM"
[ -z "$(ss -Hltn 'sport = :445')" ] || fail "something still listens on 445"
echo "router emulator with Samba: ok"
