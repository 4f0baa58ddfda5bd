#!/usr/bin/env bash
# How fast shelvar-router's shares serve a stick, in figures (no pass/fail):
#   box/tests/serve_bench.sh DAEMON [LABEL] [RUNS]
# As root: the box (the daemon, a private smbd, loop devices of 1 GiB as
# sticks) in a network namespace of its own, smbclient (SMB3) in a second one
# behind a veth pair. For ext4 and FAT, each figure on the daemon's share of
# the stick ("served") and on a plain share of the same mount with Samba's
# defaults ("raw"), one after the other in the same run:
#   - 256 MiB written until it is on the stick (the put, then sync -f of the
#     mount; the sync's part is shown on its own), and read;
#   - 2,000 files of 4 KiB written (with the same sync) and read;
#   - smbd's CPU time per GiB over the 256 MiB write and read.
# What is read was put on the image before it was plugged in, so that a
# stick shared read-only is measured too. Reads after the first come from the
# page cache (no cache is dropped on a shared machine).
# The median of RUNS (3) runs (one for FAT, whose FUSE driver can take
# minutes); an operation that takes longer than 120 s is stopped and shown as
# such. DAEMON is best a build without sanitizers.
set -u
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root"; exit 2; }
  for tool in smbd smbclient smbcontrol losetup mkfs.ext4 mkfs.vfat mcopy unshare ip nsenter python3; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup)"; exit 2; }
  done
  exec unshare -n "$0" --inside "$@"
fi
daemon=$2 label=${3:-$(basename "$2")} runs=${4:-3}
key=servek3yservek3yservek3yservek3y
user=shvs$$
dir=$(mktemp -d /tmp/shelvar-router-serve.XXXXXX)
chmod 755 "$dir"
pid= smbd_pid= client=
box_ip=10.77.0.1 pc_ip=10.77.0.2
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$smbd_pid" ] && kill -TERM "$smbd_pid" 2>/dev/null && wait "$smbd_pid" 2>/dev/null
  [ -n "$client" ] && kill "$client" 2>/dev/null && wait "$client" 2>/dev/null
  local m l
  for m in $(findmnt -rn -o TARGET | grep "^$dir/" | sort -r); do umount "$m" 2>/dev/null; done
  if [ -f "$dir/loops" ]; then
    while read -r l; do losetup -d "$l" 2>/dev/null; done <"$dir/loops"
  fi
  userdel "$user" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
. "$(dirname "$0")/bench_box.sh"
bench_box "$dir" "$user" "$key" "Serving box" "legacy_protocol = yes" || exit 1
sed -i "s|^interfaces = .*|interfaces = 127.0.0.1/8 $box_ip/24|" "$dir/samba/smb.conf"

# The PC: a network namespace of its own (held by a sleeping process), on a
# veth pair with the box.
unshare -n sleep 100000 &
client=$!
sleep 0.2
ip link add box0 type veth peer name pc0 netns "/proc/$client/ns/net" || exit 1
ip addr add $box_ip/24 dev box0 && ip link set box0 up || exit 1
pc() { nsenter --net="/proc/$client/ns/net" "$@"; }
pc ip link set lo up && pc ip addr add $pc_ip/24 dev pc0 && pc ip link set pc0 up || exit 1

printf 'username = %s\npassword = %s\n' "$user" "$(cat "$dir/private/password")" >"$dir/private/auth"
smbd --foreground -s "$dir/samba/smb.conf" >"$dir/smbd.out" 2>&1 &
smbd_pid=$!
wait_log() {
  local i
  for i in $(seq 300); do grep -qF -- "$1" "$dir/log" && return 0; sleep 0.1; done
  echo "no log line: $1"; cat "$dir/log"; exit 1
}
: >"$dir/log"
"$daemon" --config "$dir/router.conf" 2>"$dir/log" &
pid=$!
wait_log "serving as"
for _ in $(seq 100); do ss -Hltn 'sport = :445' | grep -q . && break; sleep 0.1; done

# What is sent: one big file and 2,000 small ones, on the PC's side.
mkdir -p "$dir/pc/small" "$dir/pc/got"
head -c $((256 << 20)) /dev/urandom >"$dir/pc/big.bin"
python3 - "$dir/pc/small" <<'PY'
import os, sys
for i in range(2000):
    with open(os.path.join(sys.argv[1], "f%04d.bin" % i), "wb") as f:
        f.write(os.urandom(4096))
PY

now() { date +%s.%N; }
# smbd's CPU time so far in clock ticks: its own and its ended children's.
smbd_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$smbd_pid/stat"; }
smb() {  # smb SHARE COMMANDS: runs them from the PC; fails on an NT_STATUS error
  local out
  out=$(cd "$dir/pc" && timeout 120 nsenter --net="/proc/$client/ns/net" smbclient -s /dev/null -m SMB3 \
    "//$box_ip/$1" -A "$dir/private/auth" -c "$2" 2>&1)
  local rc=$?
  [ $rc -eq 124 ] && { echo "timeout" >"$dir/last_error"; return 1; }
  if [ $rc -ne 0 ] || grep -q NT_STATUS_ <<<"$out"; then
    grep -o 'NT_STATUS_[A-Z_]*' <<<"$out" | tail -1 >"$dir/last_error"
    printf '%s: %s\n' "$1 $2" "$out" >>"$dir/smb_errors"
    [ -s "$dir/last_error" ] || echo "smbclient exit $rc" >"$dir/last_error"
    return 1
  fi
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

# measure FS SHARE FOLDER: one run of every figure on one share; appends
# "figure value" lines to $dir/figures.FS.SHARE.
measure() {
  local fs=$1 share=$2 folder=$3 run=$4 t0 t1 t2 c0 c1 tag
  local out=$dir/figures.$fs.$share
  tag=$share.$run
  c0=$(smbd_ticks)
  t0=$(now)
  if smb "$share" "put big.bin $tag.big"; then
    t1=$(now)
    sync -f "$folder"
    t2=$(now)
    echo "big_write $(echo "$t0 $t1 $t2" | awk '{ printf "%.3f %.3f", 256 / ($3 - $1) * 1.048576, $3 - $2 }')" >>"$out"
  else
    echo "big_write_failed $(cat "$dir/last_error")" >>"$out"
  fi
  t0=$(now)
  if smb "$share" "get seed.big /dev/null"; then
    t1=$(now)
    sleep 0.5  # the session's smbd ends and is counted in its parent's children
    c1=$(smbd_ticks)
    echo "big_read $(echo "$t0 $t1" | awk '{ printf "%.3f", 256 / ($2 - $1) * 1.048576 }')" >>"$out"
    echo "cpu $(echo "$c0 $c1 $(getconf CLK_TCK)" | awk '{ printf "%.2f", ($2 - $1) / $3 / 0.5 }')" >>"$out"
  else
    echo "big_read_failed $(cat "$dir/last_error")" >>"$out"
  fi
  t0=$(now)
  if smb "$share" "mkdir $tag.small; cd $tag.small; lcd small; prompt off; mput *"; then
    t1=$(now)
    sync -f "$folder"
    t2=$(now)
    echo "small_write $(echo "$t0 $t2" | awk '{ printf "%.1f", 2000 / ($2 - $1) }')" >>"$out"
  else
    echo "small_write_failed $(cat "$dir/last_error") after $(ls "$folder/$tag.small" 2>/dev/null | wc -l) files" >>"$out"
  fi
  rm -rf "$dir/pc/got" && mkdir "$dir/pc/got"
  t0=$(now)
  if smb "$share" "cd seed.small; lcd got; prompt off; mget *"; then
    t1=$(now)
    echo "small_read $(echo "$t0 $t1" | awk '{ printf "%.1f", 2000 / ($2 - $1) }')" >>"$out"
  else
    echo "small_read_failed $(cat "$dir/last_error" 2>/dev/null)" >>"$out"
  fi
  # Room for the next run: what this one wrote goes.
  rm -rf "$folder/$tag.big" "$folder/$tag.small"
  sync -f "$folder"
}

# stick FS MKFS...: plugs an image of 1 GiB made by MKFS, measures it served
# and raw, and prints its rows.
stick() {
  local fs=$1 name=$2
  shift 2
  # Made and filled outside the folder the daemon watches.
  local img=$dir/images/$fs.img
  mkdir -p "$dir/images"
  truncate -s 1G "$img"
  "$@" "$img" >/dev/null 2>&1 || { echo "$fs: mkfs failed"; return; }
  # What is read: put on the image before it is plugged in.
  if [ "$fs" = ext4 ]; then
    local m=$dir/seed.mnt
    mkdir -p "$m" && mount -o loop "$img" "$m" && cp "$dir/pc/big.bin" "$m/seed.big" &&
      cp -r "$dir/pc/small" "$m/seed.small" && umount "$m" || { echo "$fs: cannot seed the image"; return; }
  else
    MTOOLS_SKIP_CHECK=1 mcopy -i "$img" "$dir/pc/big.bin" ::seed.big &&
      MTOOLS_SKIP_CHECK=1 mcopy -s -i "$img" "$dir/pc/small" ::seed.small ||
      { echo "$fs: cannot seed the image"; return; }
  fi
  mv "$img" "$dir/sticks/$fs.img"
  local loop
  loop=$(losetup -f --show "$dir/sticks/$fs.img") && echo "$loop" >>"$dir/loops" || return
  local folder=$dir/mnt/${loop#/dev/}
  local i
  for i in $(seq 600); do
    grep -qF "stick $name plugged into slot" "$dir/log" && break
    grep -qE "(device|stick) ${loop#/dev/} .*(not shared|left alone)" "$dir/log" && break
    sleep 0.1
  done
  if ! grep -qF "stick $name plugged into slot" "$dir/log"; then
    printf '%-5s not shared by the daemon: %s\n' "$fs" "$(grep -F "${loop#/dev/}" "$dir/log" | tail -1)"
    return
  fi
  local how
  how="$(findmnt -no FSTYPE "$folder") ($(findmnt -no OPTIONS "$folder"))"
  # The plain share: the same mount, Samba's defaults but for who may open
  # it and as whom it acts (the mount is root's alone).
  cat >>"$dir/samba/smb.conf" <<CONF

[raw$fs]
   path = $folder
   valid users = $user
   force user = root
   read only = no
CONF
  smbcontrol -s "$dir/samba/smb.conf" smbd reload-config >/dev/null 2>&1
  sleep 1
  local run share n=$runs
  [ "$fs" = vfat ] && n=1
  for run in $(seq "$n"); do
    for share in "$name" "raw$fs"; do measure "$fs" "$share" "$folder" "$run"; done
  done
  echo "$fs: mounted as $how; $n run(s)"
  local row
  for row in "big_write:256 MiB write until on the stick (MB/s)" "sync:  of which the sync after the put (s)" \
    "big_read:256 MiB read (MB/s)" "small_write:2,000 x 4 KiB write until on the stick (files/s)" \
    "small_read:2,000 x 4 KiB read (files/s)" "cpu:smbd CPU per GiB, 256 MiB write + read (s)"; do
    local key=${row%%:*} text=${row#*:} served raw
    local field=2
    [ "$key" = sync ] && key=big_write field=3
    served=$(awk -v k="$key" -v f=$field '$1 == k { print $f }' "$dir/figures.$fs.$name" | median)
    raw=$(awk -v k="$key" -v f=$field '$1 == k { print $f }' "$dir/figures.$fs.raw$fs" | median)
    [ -n "$served" ] || served="failed: $(awk -v k="${key}_failed" '$1 == k { $1 = ""; print; exit }' "$dir/figures.$fs.$name")"
    [ -n "$raw" ] || raw="failed: $(awk -v k="${key}_failed" '$1 == k { $1 = ""; print; exit }' "$dir/figures.$fs.raw$fs")"
    local ratio=-
    if [[ $served =~ ^[0-9.]+$ ]] && [[ $raw =~ ^[0-9.]+$ ]] && [ "$field" = 2 ]; then
      ratio=$(awk -v s="$served" -v r="$raw" 'BEGIN { if (r > 0) printf "%.2f", s / r; else print "-" }')
    fi
    printf '  %-52s %12s %12s %8s\n' "$text" "$served" "$raw" "$ratio"
  done
}

echo "== serving: $label (median of $runs; smbclient SMB3 from a second namespace; page cache)"
printf '  %-52s %12s %12s %8s\n' "" served raw served/raw
stick ext4 benchext4 mkfs.ext4 -q -L benchext4
if grep -qw vfat /proc/filesystems || modprobe -n vfat 2>/dev/null; then
  fat_note="the kernel has vfat"
else
  fat_note="this kernel has no vfat driver: FAT is served as the daemon serves it without one"
fi
echo "FAT: $fat_note"
[ -n "${SERVE_BENCH_NO_FAT:-}" ] || stick vfat BENCHFAT mkfs.vfat -n BENCHFAT
[ -s "$dir/smb_errors" ] && { echo "smbclient's errors:"; grep -m5 NT_STATUS_ "$dir/smb_errors" | cut -c1-200; }
echo "(served/raw: above 1.00 the daemon's share is the faster; for CPU, below 1.00 it costs less)"
