#!/usr/bin/env bash
# shelvar-router on this machine, as root: loop devices are the sticks (attach
# = plug in, detach = pull out), a private smbd serves the daemon's include,
# the discovery requests go over the loopback of a network namespace made for
# this run. An ext4 stick and a FAT one are shared and listed; a damaged one
# and one without a filesystem are not; a removal request unmounts a stick
# whose data then checks clean, and is refused while a file on it is open; a
# stick pulled while mounted is unlisted and its mount goes; exFAT and NTFS
# sticks are shared through their FUSE programs. Skipped (77)
# without root or the tools.
set -u
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root for loop devices, mounts and smbd"; exit 77; }
  for tool in smbd smbclient smbcontrol losetup mkfs.ext4 debugfs mkfs.vfat fusefat mkfs.exfat mount.exfat-fuse \
    mkntfs ntfs-3g unshare useradd; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup)"; exit 77; }
  done
  losetup -f >/dev/null 2>&1 || { echo "no free loop device"; exit 77; }
  unshare -n true 2>/dev/null || { echo "no network namespaces here"; exit 77; }
  exec timeout 200 unshare -n "$0" --inside "$@"
fi
daemon=$2 probe=$3
key=r0uterk3yr0uterk3yr0uterk3yr0ute
user=shvr$$
dir=$(mktemp -d /tmp/shelvar-router-test.XXXXXX)
chmod 755 "$dir"
pid= smbd_pid= holder=

cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$smbd_pid" ] && kill -TERM "$smbd_pid" 2>/dev/null && wait "$smbd_pid" 2>/dev/null
  local m l
  for m in $(findmnt -rn -o TARGET | grep "^$dir/"); do umount "$m" 2>/dev/null; done
  # plug runs in a command substitution: its loop devices are listed in a file.
  if [ -f "$dir/loops" ]; then
    while read -r l; do losetup -d "$l" 2>/dev/null; done <"$dir/loops"
  fi
  userdel "$user" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || exit 1

fail() {
  echo "FAIL: $*"
  echo "--- daemon log"; cat "$dir/log"
  echo "--- mounts"; findmnt -rn | grep "$dir" || true
  exit 1
}
log_has() { grep -qF -- "$1" "$dir/log"; }
wait_log() {
  local i
  for i in $(seq 150); do log_has "$1" && return 0; sleep 0.1; done
  fail "no log line: $1"
}
reply() { "$probe" --key $key --iface 127.0.0.1 --wait 700 "$@" | grep "^reply"; }
smb() {  # smb SHARE COMMANDS: smbclient's NT_STATUS, empty when all went well
  (cd "$dir" && smbclient -s /dev/null "//127.0.0.1/$1" -A "$dir/private/auth" -c "$2" 2>&1) |
    grep -o 'NT_STATUS_[A-Z_]*' | tail -1
}
# stick NAME MKFS...: an image of 24 MiB made by the command (image path last).
stick() {
  local name=$1
  shift
  truncate -s 24M "$dir/sticks/$name.img"
  "$@" "$dir/sticks/$name.img" >/dev/null 2>&1 || fail "$* failed"
}
plug() { local l; l=$(losetup -f --show "$dir/sticks/$1.img") || fail "losetup $1"; echo "$l" >>"$dir/loops"; echo "$l"; }

mkdir -p "$dir/sticks" "$dir/private" "$dir/samba"/{pid,lock,state,cache,private,log}
chmod 700 "$dir/private"
useradd -M -r -s /usr/sbin/nologin "$user" || fail "useradd"
password=Pw-$RANDOM-$RANDOM
(umask 077 && echo "$password" >"$dir/private/password" &&
  printf 'username = %s\npassword = %s\n' "$user" "$password" >"$dir/private/auth")
s=$dir/samba
cat >"$s/smb.conf" <<EOF
[global]
server role = standalone server
pid directory = $s/pid
lock directory = $s/lock
state directory = $s/state
cache directory = $s/cache
private dir = $s/private
log file = $s/log/smbd.log
passdb backend = tdbsam:$s/private/passdb.tdb
interfaces = 127.0.0.1/8
bind interfaces only = yes
disable netbios = yes
load printers = no
printcap name = /dev/null
include = $dir/state/smb-shares.conf
EOF
cat >"$dir/router.conf" <<EOF
interface = 127.0.0.1
router_name = Test box
packet_key = $key
share_user = $user
share_password_file = $dir/private/password
mount_root = $dir/mnt
state_dir = $dir/state
samba_config = $s/smb.conf
watch_usb = no
watch_loop_dir = $dir/sticks
fsck_timeout = 60
EOF

# A configuration with faults: the daemon refuses, naming each.
sed 's/^interface = .*/interface = 10.255.255.254/; s/^share_user = .*/share_user = no-such-user-here/' \
  "$dir/router.conf" >"$dir/bad.conf"
"$daemon" --config "$dir/bad.conf" 2>"$dir/bad.log" && fail "a bad configuration started"
grep -qF "interface 10.255.255.254 is not an address of this box" "$dir/bad.log" || fail "bad interface: $(cat "$dir/bad.log")"
grep -qF "share_user no-such-user-here has no account" "$dir/bad.log" || fail "bad user: $(cat "$dir/bad.log")"
chmod 644 "$dir/private/password"
"$daemon" --config "$dir/router.conf" --check 2>"$dir/bad.log" && fail "a password file readable by all was taken"
grep -qF "readable by root only" "$dir/bad.log" || fail "password mode: $(cat "$dir/bad.log")"
chmod 600 "$dir/private/password"

smbd --foreground -s "$s/smb.conf" >"$s/log/smbd.out" 2>&1 &
smbd_pid=$!
"$daemon" --config "$dir/router.conf" 2>"$dir/log" &
pid=$!
wait_log "serving as \"Test box\" on 127.0.0.1"
for _ in $(seq 100); do ss -Hltn 'sport = :445' | grep -q . && break; sleep 0.1; done

# ext4 with a file on it.
mkdir -p "$dir/content" && echo "hello from the stick" >"$dir/content/readme.txt"
stick photos mkfs.ext4 -q -L photos -d "$dir/content"
photos_loop=$(plug photos)
wait_log "stick photos plugged into slot 0"
case $(reply) in *"name=Test box user=$user password=$password flags="*" share0=photos") ;;
  *) fail "photos not listed: $(reply)" ;; esac
[ "$(smb photos 'get readme.txt got.txt')" = "" ] && grep -q "hello from the stick" "$dir/got.txt" ||
  fail "photos not readable over SMB"
echo "written over SMB" >"$dir/put.txt"
[ "$(smb photos 'put put.txt from-pc.txt')" = "" ] || fail "cannot write on photos over SMB"
findmnt -rn -o OPTIONS "$dir/mnt/${photos_loop#/dev/}" | grep -q "nosuid,nodev,noexec" ||
  fail "photos is not mounted nosuid,nodev,noexec"

# FAT through its FUSE program, with a label that needs the share-name rule.
stick fat mkfs.vfat -n 'MY STICK'
fat_loop=$(plug fat)
wait_log "stick MY STICK plugged into slot 1"
[ "$(smb 'MY STICK' 'put put.txt on-fat.txt')" = "" ] || fail "cannot write on the FAT stick over SMB"

# A damaged ext4 (its root folder gone, marked unclean) and bytes with no filesystem: neither is shared.
stick damaged mkfs.ext4 -q -L damaged
debugfs -w -R 'clri <2>' "$dir/sticks/damaged.img" >/dev/null 2>&1 &&
  debugfs -w -R 'ssv state 0' "$dir/sticks/damaged.img" >/dev/null 2>&1 || fail "debugfs"
head -c 1M /dev/urandom >"$dir/sticks/junk.img" && truncate -s 24M "$dir/sticks/junk.img"
damaged_loop=$(plug damaged)
junk_loop=$(plug junk)
wait_log "stick ${damaged_loop#/dev/} (ext4, label \"damaged\") not shared: the check found errors it could not correct"
wait_log "device ${junk_loop#/dev/} not shared: no filesystem found"
case $(reply) in *share2=*) fail "a damaged stick was listed" ;; esac

# A removal refused while a program on the box keeps a file open, then done.
(exec 3>>"$dir/mnt/${photos_loop#/dev/}/from-pc.txt"; exec sleep 60) &
holder=$!
for _ in $(seq 50); do [ -e "/proc/$holder/fd/3" ] && break; sleep 0.1; done
case $(reply --remove 0) in *share0=photos*) ;; *) fail "a busy stick was unlisted" ;; esac
wait_log "stick photos in slot 0 stays shared: removal asked by 127.0.0.1, but it is in use by sleep"
[ "$(smb photos 'get readme.txt got2.txt')" = "" ] || fail "the busy stick is no longer shared"
kill "$holder"; wait "$holder" 2>/dev/null; holder=
case $(reply --remove 0) in *share0=*) fail "the reply to the removal still lists photos" ;; esac
wait_log "stick photos in slot 0 removed as asked by 127.0.0.1: unmounted"
findmnt -rn "$dir/mnt/${photos_loop#/dev/}" >/dev/null && fail "photos still mounted after its removal"
[ "$(smb photos ls)" = NT_STATUS_BAD_NETWORK_NAME ] || fail "photos still shared after its removal"
losetup -d "$photos_loop"
e2fsck -fn "$dir/sticks/photos.img" >"$dir/fsck.out" 2>&1 || fail "photos does not check clean: $(cat "$dir/fsck.out")"
[ "$(debugfs -R 'cat /from-pc.txt' "$dir/sticks/photos.img" 2>/dev/null)" = "written over SMB" ] ||
  fail "the file written over SMB is not on the removed stick"

# Plugged again: the same slot, by its UUID, though slot 0 is the lowest free anyway;
# a new stick meanwhile does not take it.
stick other mkfs.ext4 -q -L other
other_loop=$(plug other)
wait_log "stick other plugged into slot 2"
photos_loop=$(plug photos)
wait_log "stick photos plugged into slot 0"

# The FAT stick pulled while mounted: detached, and the kernel's remove event
# that a real USB stick gives.
losetup -d "$fat_loop"
echo remove >"/sys/block/${fat_loop#/dev/}/uevent"
wait_log "stick MY STICK pulled out of slot 1 without removal"
out=$(reply)
case $out in *"share1="*) fail "a pulled stick is still listed: $out" ;; esac
case $out in *"flags=10"*) ;; *) fail "slot 1 is not flagged as pulled without removal: $out" ;; esac
for _ in $(seq 50); do findmnt -rn "$dir/mnt/${fat_loop#/dev/}" >/dev/null || break; sleep 0.1; done
findmnt -rn "$dir/mnt/${fat_loop#/dev/}" >/dev/null && fail "the pulled stick's mount is still there"

# exFAT and NTFS, which this kernel leaves to their FUSE programs. Slot 1 is
# still kept for the pulled FAT stick: they take 3 and 4.
stick ex mkfs.exfat -L exstick
stick nt mkntfs -F -Q -L ntstick
plug ex >/dev/null
wait_log "stick exstick plugged into slot 3"
plug nt >/dev/null
wait_log "stick ntstick plugged into slot 4"
for share in exstick ntstick; do
  [ "$(smb "$share" 'put put.txt x.txt; get x.txt back.txt')" = "" ] && cmp -s "$dir/put.txt" "$dir/back.txt" ||
    fail "cannot write and read back on $share over SMB"
  rm -f "$dir/back.txt"
done

grep -qF -- "$password" "$dir/log" && fail "the password is in the log"
kill -TERM "$pid"
wait "$pid"; rc=$?
pid=
[ "$rc" = 0 ] || fail "exit code $rc after SIGTERM"
[ -z "$(findmnt -rn -o TARGET | grep "^$dir/mnt/")" ] || fail "mounts left after the stop"
grep -q '^\[' "$dir/state/smb-shares.conf" && ! grep -q '^\[photos\]' "$dir/state/smb-shares.conf" ||
  fail "sticks still in the Samba include after the stop"
echo "shelvar-router on loop devices: ok"
