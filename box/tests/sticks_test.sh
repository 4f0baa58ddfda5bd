#!/usr/bin/env bash
# shelvar-router on this machine, as root: loop devices are the sticks (attach
# = plug in, detach = pull out), a private smbd serves the daemon's include,
# the discovery requests go over the loopback of a network namespace made for
# this run. An ext4 stick and a FAT one are shared and listed; a damaged one
# and one without a filesystem are not; a removal request unmounts a stick
# whose data then checks clean, and is refused while a file on it is open; a
# stick pulled while mounted is unlisted and its mount goes; exFAT and NTFS
# sticks are shared through their FUSE programs. Hostile cases: labels named
# like the box's own Samba shares, a removal sent to the box's address, local
# users of the box, leftovers of a crashed run beside a mount of someone
# else's, a partition of a disk the box itself uses. Skipped (77) without
# root or the tools.
set -u
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root for loop devices, mounts and smbd"; exit 77; }
  for tool in smbd smbclient smbcontrol testparm setpriv sfdisk partx losetup mkfs.ext4 debugfs mkfs.vfat fusefat mkfs.exfat mount.exfat-fuse \
    mkntfs ntfs-3g unshare useradd; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup)"; exit 77; }
  done
  losetup -f >/dev/null 2>&1 || { echo "no free loop device"; exit 77; }
  unshare -n true 2>/dev/null || { echo "no network namespaces here"; exit 77; }
  exec timeout 200 unshare -n "$0" --inside "$@"
fi
daemon=$2 probe=$3
# shellcheck source=../../scripts/lib/private_samba.sh
. "$(dirname "$0")/../../scripts/lib/private_samba.sh"
key=r0uterk3yr0uterk3yr0uterk3yr0ute
user=shvr$$
dir=$(mktemp -d /tmp/shelvar-router-test.XXXXXX)
chmod 755 "$dir"
pid= smbd_pid= holder=

cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$smbd_pid" ] && kill -TERM "$smbd_pid" 2>/dev/null && wait "$smbd_pid" 2>/dev/null
  local m l
  chattr -R -i "$dir/mnt" 2>/dev/null
  for m in $(findmnt -rn -o TARGET | grep "^$dir/" | sort -r); do umount "$m" 2>/dev/null; done
  # plug runs in a command substitution: its loop devices are listed in a file.
  if [ -f "$dir/loops" ]; then
    while read -r l; do losetup -d "$l" 2>/dev/null; done <"$dir/loops"
  fi
  if [ -f "$dir/nodes" ]; then
    while read -r l; do rm -f "$l"; done <"$dir/nodes"
  fi
  userdel "$user" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || exit 1
# Another address of the box, as its WAN address would be.
ip addr add 10.9.0.1/32 dev lo || exit 1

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

mkdir -p "$dir/sticks" "$dir/private" "$dir/admin"
echo "root only" >"$dir/admin/secret.txt" && chmod 600 "$dir/admin/secret.txt"
chmod 700 "$dir/private"
useradd -M -r -s /usr/sbin/nologin "$user" || fail "useradd"
password=Pw-$RANDOM-$RANDOM
(umask 077 && echo "$password" >"$dir/private/password" &&
  printf 'username = %s\npassword = %s\n' "$user" "$password" >"$dir/private/auth")
s=$dir/samba
private_smbd_conf "$s" 127.0.0.1/8 "$dir/state/smb-shares.conf"
# The admin's own shares: one in smb.conf, more in a file it includes.
printf 'include = %s\n\n[family]\npath = %s\nread only = yes\n' "$s/extra.conf" "$dir/admin" >>"$s/smb.conf"
# The admin's shares in a file of their own, and a name with a blank.
printf '[Music]\npath = %s\n\n[Photos 2024]\npath = %s\n' "$dir/admin" "$dir/admin" >"$s/extra.conf"
loop_box_conf "$dir" "$key" "$user" "Test box" "fsck_timeout = 60" "legacy_protocol = yes"

# A configuration with faults: the daemon refuses, naming each.
sed 's/^interface = .*/interface = 10.255.255.254/; s/^share_user = .*/share_user = no-such-user-here/' \
  "$dir/router.conf" >"$dir/bad.conf"
"$daemon" --config "$dir/bad.conf" 2>"$dir/bad.log" && fail "a bad configuration started"
grep -qF "interface: 10.255.255.254 is not an address of this box" "$dir/bad.log" || fail "bad interface: $(cat "$dir/bad.log")"
grep -qF "share_user: no-such-user-here has no account" "$dir/bad.log" || fail "bad user: $(cat "$dir/bad.log")"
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
log_has "mounted on $dir/mnt/${photos_loop#/dev/} by the kernel (ext4)" || fail "photos: no driver in the log"

# Pulled 1 s after a copy ends: the image as it is then, checked as the next
# box would, holds the whole file.
head -c 12M /dev/urandom >"$dir/big.bin"
[ "$(smb photos 'put big.bin big.bin')" = "" ] || fail "cannot put a big file on photos"
sleep 1
cp "$dir/sticks/photos.img" "$dir/pulled.img"
e2fsck -fp "$dir/pulled.img" >"$dir/fsck.out" 2>&1
[ $? -le 1 ] || fail "photos pulled 1 s after a copy does not check clean: $(cat "$dir/fsck.out")"
debugfs -R "dump /big.bin $dir/pulled.bin" "$dir/pulled.img" >/dev/null 2>&1
cmp -s "$dir/big.bin" "$dir/pulled.bin" || fail "photos pulled 1 s after a copy lacks the file (or part of it)"
rm -f "$dir/pulled.img" "$dir/pulled.bin"
# Nobody but root on the box reaches a stick.
[ "$(stat -c %a "$dir/mnt")" = 700 ] || fail "mount_root is $(stat -c %a "$dir/mnt"), not 700"
as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups "$@"; }
as_user cat "$dir/mnt/${photos_loop#/dev/}/readme.txt" >/dev/null 2>&1 && fail "a local user reads the ext4 stick"
as_user true || fail "setpriv cannot run as $user: the check above proves nothing"

# A removal sent to one of the box's addresses, not to the group, is no request.
for to in 127.0.0.1 10.9.0.1; do
  "$probe" --key $key --iface 127.0.0.1 --wait 700 --remove 0 --to $to | grep -q "^reply" &&
    fail "a removal sent to $to was answered"
done
case $(reply) in *share0=photos*) ;; *) fail "a unicast removal took photos: $(reply)" ;; esac
log_has "removal" && fail "a unicast removal reached the removal handling"

# FAT, with a label that needs the share-name rule: by the kernel's vfat,
# or (a kernel without it, as in some containers) read through fusefat and
# never written.
stick fat mkfs.vfat -n 'MY STICK'
fat_loop=$(plug fat)
wait_log "stick MY STICK plugged into slot 1"
if log_has "through fusefat (FUSE), read-only: this kernel has no FAT driver"; then
  [ "$(smb 'MY STICK' 'put put.txt on-fat.txt')" = "" ] && fail "a PC wrote through fusefat"
  [ -e "$dir/mnt/${fat_loop#/dev/}/on-fat.txt" ] && fail "a file landed on the FAT stick through fusefat"
  (cd "$dir" && smbclient -s /dev/null "//127.0.0.1/MY STICK" -A "$dir/private/auth" -c ls 2>&1) >"$dir/ls.out"
  grep -q "blocks available" "$dir/ls.out" || fail "cannot list the FAT stick: $(cat "$dir/ls.out")"
  grep -q MYSTICK "$dir/ls.out" && fail "the FAT stick's label is a file in its share"
else
  log_has "mounted on $dir/mnt/${fat_loop#/dev/} by the kernel (vfat)" || fail "FAT: no driver in the log"
  [ "$(smb 'MY STICK' 'put put.txt on-fat.txt')" = "" ] || fail "cannot write on the FAT stick over SMB"
  mode=$(stat -c %a "$dir/mnt/${fat_loop#/dev/}/on-fat.txt")
  case $mode in ?00) ;; *) fail "a file on the FAT stick is $mode: others have access" ;; esac
fi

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
# Mounted in another mount namespace too: unmounted here, it may not be
# pulled out until that mount goes as well.
mkdir -p "$dir/elsewhere"
unshare -m --propagation private sh -c "mount $photos_loop $dir/elsewhere && exec sleep 60" &
holder=$!
for _ in $(seq 50); do grep -q " $dir/elsewhere " "/proc/$holder/mountinfo" 2>/dev/null && break; sleep 0.1; done
grep -q " $dir/elsewhere " "/proc/$holder/mountinfo" || fail "cannot mount photos in another mount namespace"
reply --remove 0 >/dev/null
wait_log "stick photos in slot 0 is unmounted but still held by a mount elsewhere (another mount namespace)"
log_has "stick photos in slot 0 removed as asked" && fail "photos may be pulled out while mounted elsewhere"
case $(reply) in *share0=photos*) ;; *) fail "photos unlisted while mounted in another namespace" ;; esac
kill "$holder"; wait "$holder" 2>/dev/null; holder=
wait_log "stick photos in slot 0 removed as asked by 127.0.0.1: unmounted"
case $(reply) in *share0=*) fail "photos is still listed after its removal" ;; esac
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

# Labels named like the admin's own shares, in smb.conf and in a file it
# includes, in any case: each stick gets a name of its own, the admin's
# shares keep their paths and gain nothing.
stick fam mkfs.ext4 -q -L FAMILY
stick mus mkfs.ext4 -q -L music
stick p24 mkfs.ext4 -q -L 'photos 2024'
plug fam >/dev/null
wait_log "stick FAMILY_2 plugged into slot 5"
plug mus >/dev/null
wait_log "stick music_2 plugged into slot 6"
plug p24 >/dev/null
wait_log "stick photos 2024_2 plugged into slot 7"
params=$(testparm -s "$s/smb.conf" 2>/dev/null)
[ -n "$params" ] || fail "testparm printed nothing"
for share in family Music 'Photos 2024'; do
  section=$(printf '%s\n' "$params" | awk -v s="[$share]" '$0 == s { on = 1; next } /^\[/ { on = 0 } on')
  printf '%s\n' "$section" | grep -q "path = $dir/admin\$" || fail "[$share] lost its path: $section"
  printf '%s\n' "$section" | grep -qi "force user\|valid users" && fail "[$share] gained the stick's settings: $section"
done
[ "$(smb family 'get secret.txt got-secret.txt')" = "" ] && fail "the share user read a root-only file of the admin's share"

# A stick's mount gone under the share (unmounted from outside): a PC's write
# finds the guarded folder and lands nowhere on the box's own disk.
stick guard mkfs.ext4 -q -L guard
guard_loop=$(plug guard)
wait_log "stick guard plugged into slot 8"
umount "$dir/mnt/${guard_loop#/dev/}" || fail "umount guard"
[ "$(smb guard 'put put.txt lost.txt')" = "" ] && fail "a write into an unmounted stick's share was taken"
[ -e "$dir/mnt/${guard_loop#/dev/}/lost.txt" ] && fail "a write landed in the empty mount folder"
touch "$dir/mnt/${guard_loop#/dev/}/x" 2>/dev/null && fail "root writes into the empty mount folder"

# NTFS that Windows left hibernated: shared, read-only, and the log says why.
stick hib mkntfs -F -Q -L hibstick
hib_loop=$(losetup -f --show "$dir/sticks/hib.img") && echo "$hib_loop" >>"$dir/loops"
mkdir -p "$dir/hibmnt" && ntfs-3g "$hib_loop" "$dir/hibmnt" || fail "ntfs-3g hib"
(printf HIBR; head -c 4092 /dev/zero) >"$dir/hibmnt/hiberfil.sys" && umount "$dir/hibmnt" || fail "hiberfil.sys"
losetup -d "$hib_loop"
plug hib >/dev/null
wait_log "stick hibstick plugged into slot 9"
wait_log "read-only: not safely removed from Windows (or Windows is hibernated): check it on a Windows PC"
[ "$(smb hibstick 'put put.txt x.txt')" = "" ] && fail "a PC wrote on a hibernated Windows volume"

grep -qF -- "$password" "$dir/log" && fail "the password is in the log"
kill -TERM "$pid"
wait "$pid"; rc=$?
pid=
[ "$rc" = 0 ] || fail "exit code $rc after SIGTERM"
[ -z "$(findmnt -rn -o TARGET | grep "^$dir/mnt/")" ] || fail "mounts left after the stop"
grep -q '^\[' "$dir/state/smb-shares.conf" && ! grep -q '^\[photos\]' "$dir/state/smb-shares.conf" ||
  fail "sticks still in the Samba include after the stop"

# A disk the box uses itself: its first partition mounted by the box, its
# second one never touched. And a mount of someone else's under mount_root.
truncate -s 48M "$dir/sticks/boot.img"
printf 'label: dos\n,20M,83\n,,83\n' | sfdisk -q "$dir/sticks/boot.img" >/dev/null || fail "sfdisk"
boot_loop=$(losetup -f --show -P "$dir/sticks/boot.img") || fail "losetup -P"
echo "$boot_loop" >>"$dir/loops"
sleep 0.3
# Some kernels leave the partition scan of a loop device to user space.
[ -e "/sys/class/block/${boot_loop#/dev/}p2" ] || partx -a "$boot_loop" || fail "partx"
# Without udevd nobody makes the partitions' nodes: made here, removed on exit.
for p in p1 p2; do
  [ -b "$boot_loop$p" ] && continue
  mknod "$boot_loop$p" b $(tr : ' ' <"/sys/class/block/${boot_loop#/dev/}$p/dev") || fail "mknod $boot_loop$p"
  echo "$boot_loop$p" >>"$dir/nodes"
done
mkfs.ext4 -q -L bootfs "${boot_loop}p1" && mkfs.ext4 -q -L bootdata "${boot_loop}p2" || fail "mkfs on partitions"
mkdir -p "$dir/own" "$dir/mnt/foreign" && mount "${boot_loop}p1" "$dir/own" || fail "mount the box's own partition"
mount --bind "$dir/content" "$dir/mnt/foreign" || fail "bind mount"
start_daemon() { "$daemon" --config "$dir/router.conf" 2>>"$dir/log" & pid=$!; }
: >"$dir/log"
start_daemon
wait_log "serving as"
wait_log "device ${boot_loop#/dev/}p2 left alone: its disk ${boot_loop#/dev/} is the box's own (${boot_loop#/dev/}p1 is mounted on $dir/own)"
wait_log "left alone: $dir/mnt/foreign is mounted under mount_root, but not by this daemon"
wait_log "stick photos plugged into slot"
log_has "${boot_loop#/dev/}p2 (ext4" && fail "a partition of the box's own disk was checked"

# A crash with a stick in use: the next start serves all the same, keeps the
# busy leftover and unmounts it once it is free; someone else's mount stays.
photos_dir=$dir/mnt/${photos_loop#/dev/}
(cd "$photos_dir" && exec sleep 60) &
holder=$!
kill -KILL "$pid"; wait "$pid" 2>/dev/null; pid=
: >"$dir/log"
start_daemon
wait_log "a mount left by an earlier run stays until it is free: umount $photos_dir: Device or resource busy (in use by sleep"
wait_log "unmounted $dir/mnt/${other_loop#/dev/}, left by an earlier run"
wait_log "serving as"
out=
for _ in 1 2 3; do out=$(reply) && break; done
case $out in "reply from"*) ;; *) fail "no answer after a start with a busy leftover" ;; esac
kill "$holder"; wait "$holder" 2>/dev/null; holder=
wait_log "unmounted $photos_dir at last"
wait_log "stick photos plugged into slot"
findmnt -rn "$dir/mnt/foreign" >/dev/null || fail "someone else's mount under mount_root was unmounted"
kill -TERM "$pid"; wait "$pid"; pid=
echo "shelvar-router on loop devices: ok"
