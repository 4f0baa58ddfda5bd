# A real box: Debian 12 in QEMU with its own kernel and systemd, the router
# package installed with apt as a user installs it, USB sticks plugged into
# an emulated xHCI port and pulled out through QEMU's monitor, and the real
# agent under Wine on the other side of the LAN. The sticks' images are
# checked on this machine with each filesystem's own fsck.
#
# Needs the box image (box/tests/vm/build-image, cached under build/vm) and
# the amd64 package (scripts/package-router); both are built here when
# missing, and a failure to build or boot is a failure, never a skip.

SCENARIOS+=(vm_box)

. "$REPO_DIR/box/tests/vm/vm.sh"

# on_box [SECONDS] SCRIPT: the script as root in the box; its output and exit code.
on_box() {
  local secs=120
  [ $# -ge 2 ] && { secs=$1; shift; }
  vm_run "$secs" <<<"$1"
}
box_journal() { on_box 60 "journalctl -b -u shelvar-router -o cat --no-pager"; }
box_log_count() { box_journal | grep -cF -- "$1"; }
box_log_more() { [ "$(box_log_count "$1")" -gt "$2" ]; }
# wait_box_line TEXT [SECONDS] [BEFORE]: a line of the daemon's journal (in
# this boot) beyond the BEFORE count of such lines.
wait_box_line() { wait_until "the box to log '$1'" "${2:-60}" box_log_more "$1" "${3:-0}"; }

# The letter the agent mapped \\box\LABEL to, from the provider's log.
vm_letter_of() {
  sed -n "s/.*local=\([A-Z]:\) remote=\\\\\\\\$ROUTER_IP\\\\$1 user=.* result=0$/\1/p" "$RUN_DIR/provider.log" | tail -1
}

# box_booted_again BOOT_ID: the agent answers from another boot.
box_booted_again() {
  local now
  now=$(on_box 5 'cat /proc/sys/kernel/random/boot_id' 2>/dev/null) && [ -n "$now" ] && [ "$now" != "$1" ]
}

letter_known() { [ -n "$(vm_letter_of "$1")" ]; }

# Which driver serves each stick the box shares now, from the filesystem type
# of its mount: "SHARE FSTYPE SOURCE" lines (vfat, exfat, ntfs3: the kernel's;
# fuse.*, fuseblk: a FUSE program's).
box_drivers() {
  on_box 'journalctl -b -u shelvar-router -o cat --no-pager |
    sed -n "s/.*stick \([^ ]*\) plugged into slot [0-9]*: .* mounted on \([^ ]*\).*/\1 \2/p" | sort -u |
    while read -r share folder; do
      t=$(findmnt -rn -o FSTYPE,SOURCE --mountpoint "$folder") && echo "$share $t"
    done'
}

# A kernel driver's module in the box's kernel (it need not be loaded yet).
box_kernel_has() { on_box "modinfo -n $1 >/dev/null 2>&1 || grep -qw $1 /proc/filesystems"; }

# image_check NAME TYPE: the filesystem's own check of a pulled stick's image
# on this machine; its verdict line into the step log.
image_check() {
  local img=$IMAGES/$1.img out=$SCN_DIR/fsck-$1.out rc=0
  case $2 in
    ext4) e2fsck -fn "$img" >"$out" 2>&1 || rc=$? ;;
    # A FAT mounted by the kernel carries its dirty bit until unmounted: a pulled
    # stick keeps it. That bit alone is what a pull leaves; anything else is damage.
    vfat)
      fsck.vfat -n "$img" >"$out" 2>&1 || rc=$?
      if [ $rc = 1 ] && grep -q "^Dirty bit is set" "$out" && ! grep -vE "^(fsck\.fat |Dirty bit is set|\
 Automatically removing dirty bit|Leaving filesystem unchanged|$img: [0-9]+ files, |$)" "$out" | grep -q .; then
        rc=0
        echo "(only the dirty bit of a stick pulled while mounted)" >>"$out"
      fi
      ;;
    exfat) fsck.exfat -n "$img" >"$out" 2>&1 || rc=$? ;;
    # No fsck for NTFS on Linux: ntfsfix -n opens the volume and reports what it
    # would repair (a dirty volume, a damaged MFT mirror) without writing.
    ntfs) ntfsfix -n "$img" >"$out" 2>&1 || rc=$? ;;
  esac
  [ $rc = 0 ] || fail "$1 ($2) does not check clean (exit $rc): $(tr '\n' ' ' <"$out")"
  if [ "$2" = ntfs ] && grep -qiE "dirty|corrupt|error" "$out"; then fail "$1 (ntfs): $(tr '\n' ' ' <"$out")"; fi
  echo "MEASURE   $1: $(fsck_tool "$2") says clean: $(grep -v '^$' "$out" | tail -2 | tr '\n' ' ')"
}
fsck_tool() { case $1 in ext4) echo "e2fsck -fn" ;; vfat) echo "fsck.vfat -n" ;; exfat) echo "fsck.exfat -n" ;; ntfs) echo "ntfsfix -n" ;; esac; }

# image_read NAME TYPE FILE OUT: a file from a pulled stick's image, read on
# this machine (read-only, by FUSE where this kernel has no driver).
image_read() {
  local img=$IMAGES/$1.img mnt=$SCN_DIR/look-$1 rc=0
  if [ "$2" = ext4 ]; then
    debugfs -R "dump /$3 $4" "$img" >/dev/null 2>&1
    return
  fi
  mkdir -p "$mnt"
  case $2 in
    vfat) fusefat -o ro "$img" "$mnt" ;;
    exfat) mount.exfat-fuse -o ro "$img" "$mnt" ;;
    ntfs) ntfs-3g -o ro "$img" "$mnt" ;;
  esac >/dev/null 2>&1 || return 1
  cp "$mnt/$3" "$4" || rc=1
  fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
  return $rc
}

# expect_same NAME TYPE FILE REFERENCE: FILE on the pulled stick is REFERENCE, byte for byte.
expect_same() {
  local got=$SCN_DIR/got-$1-$3
  image_read "$1" "$2" "$3" "$got" || fail "could not read $3 from the $1 image"
  cmp "$4" "$got" >"$SCN_DIR/cmp.out" 2>&1 ||
    fail "$3 on $1 is not what the PC wrote ($(stat -c %s "$got") of $(stat -c %s "$4") bytes): $(cat "$SCN_DIR/cmp.out")"
  echo "MEASURE   $1: $3 compared byte for byte, $(stat -c %s "$4") bytes equal"
}
# What `probe write FILE 100` writes.
HELLO_LINES=100
hello_reference() { awk -v n=$HELLO_LINES 'BEGIN { for (i = 1; i <= n; i++) printf "line %d\n", i }' >"$SCN_DIR/hello.txt"; }

# A step's time: "MEASURE step NAME: N s" since the previous mark.
mark() {
  local now
  now=$(now_ms)
  awk -v ms=$((now - STEP_MS)) -v what="$1" 'BEGIN { printf "MEASURE %-52s %6.1f s\n", what ":", ms / 1000 }'
  STEP_MS=$now
}

scn_vm_box() {
  local PACKET_KEY=  # the box's and the agent's built-in key, as packaged
  local ROUTER_IP=$SUBNET.4  # the box in QEMU; the emulator's address stays unused
  local box deb boot_id t0 name type letter stick slot before
  STEP_MS=$(now_ms)
  IMAGES=$SCN_DIR/images
  mkdir -p "$IMAGES"

  # The box image (cached) and the package, as a clean clone builds them.
  box=$("$REPO_DIR/box/tests/vm/build-image" "$REPO_DIR/build/vm" 2>"$SCN_DIR/build-image.log") ||
    fail "the box image could not be built: $(tail -5 "$SCN_DIR/build-image.log")"
  echo "MEASURE box image: $(tr '\n' ' ' <"$box/ready")"
  deb=$("$REPO_DIR/scripts/package-router" 2>"$SCN_DIR/package.log") && [ -f "$deb" ] ||
    fail "the router package could not be built: $(tail -5 "$SCN_DIR/package.log")"
  mark "image and package ready"

  # Boot: Debian's kernel straight from the image, systemd as PID 1.
  vm_start "$SCN_DIR/vm" "$box" "$NS_BR" "$ROUTER_IP/24" "$SUBNET.254" ||
    fail "QEMU could not be started: $(cat "$SCN_DIR/vm/qemu.out" 2>/dev/null)"
  cp "$SCN_DIR/vm/qemu.pid" "$SCN_DIR/vm.pid"
  vm_wait_agent 400 || fail "the box did not boot to its agent within 400 s ($VM_ACCEL): $(tail -5 "$SCN_DIR/vm/serial.log")"
  echo "MEASURE   the box: $(on_box 'echo "$(uname -r), PID 1 $(cat /proc/1/comm), $(systemctl is-system-running)"')"
  mark "boot to the agent ($VM_ACCEL)"

  # (a) The package, installed as a user installs it.
  on_box 60 "base64 -d >/root/$(basename "$deb") <<'EOF'
$(base64 -w 76 "$deb")
EOF" || fail "copying the package into the box"
  mark "(a) the package copied into the box"
  on_box 300 "cd /root && time apt install -y ./$(basename "$deb")" >"$SCN_DIR/apt-install.out" 2>&1 ||
    fail "apt install failed: $(tail -5 "$SCN_DIR/apt-install.out")"
  echo "MEASURE   apt install: $(grep real "$SCN_DIR/apt-install.out")"
  [ "$(on_box 'systemctl is-active shelvar-router')" = active ] || fail "the service is not active after install"
  on_box 'systemctl is-enabled shelvar-router' | grep -qx enabled || fail "the service is not enabled"
  wait_box_line "serving as"
  on_box "grep -qx 'include = /var/lib/shelvar-router/smb-shares.conf' /etc/samba/smb.conf" ||
    fail "no include line in smb.conf"
  [ "$(on_box 'tail -1 /var/lib/shelvar-router/interface')" = "$ROUTER_IP" ] ||
    fail "the package did not find the box's LAN address"
  echo "MEASURE   installed with apt, active and enabled under systemd, include in smb.conf, LAN address $ROUTER_IP found"
  mark "(a) apt install, service started"

  # The PC pairs with the box as a user does: the code from `shelvar-router pair`.
  SMB_PRIVATE=$SCN_DIR/private SMB_HELPER_LOG=$SCN_DIR/smb_helper.log
  mkdir -m 700 -p "$SMB_PRIVATE"
  smb_helper_start
  agent_install
  agent_start
  agent_wait_ready
  wait_until "the tray icon" 30 tray_icon_drawn
  on_box 'setsid shelvar-router pair --name "family PC" >/root/pair.out 2>&1 </dev/null &'
  wait_until "a code from the box" 30 on_box 'grep -q "^Code: " /root/pair.out'
  CODE=$(on_box 'sed -n "s/^Code: //p" /root/pair.out')
  : >"$SCN_DIR/wire.txt"  # no capture on this LAN: the dialog's timing has no wire steps
  pair_by_dialog "$CODE" 0 2
  wait_trace "Paired with Shelvar router"
  wait_until "the box to say who paired" 20 on_box 'grep -q "^Paired: " /root/pair.out'
  echo "MEASURE   $(on_box 'grep "^Paired: " /root/pair.out')"
  mark "paired from the tray's dialog"

  # (b) Four sticks plugged into the running box: four drives on the PC.
  image_make ext4 ext4stick mkfs.ext4 -q -L ext4stick
  image_make vfat fatstick mkfs.vfat -n fatstick
  image_make exfat exfatstick mkfs.exfat -L exfatstick
  image_make ntfs ntfsstick mkntfs -q -F -f -L ntfsstick
  mark "four images made on this machine"
  for type in ext4 vfat exfat ntfs; do
    vm_plug "$type" "$IMAGES/$type.img" >/dev/null || fail "QEMU would not plug the $type stick"
    wait_box_line "stick ${type/vfat/fat}stick plugged into slot" 90
    wait_until "${type/vfat/fat}stick connected on the PC" 60 letter_known "${type/vfat/fat}stick"
  done
  for type in ext4 vfat exfat ntfs; do
    stick=${type/vfat/fat}stick letter=$(vm_letter_of "$stick")
    wait_until "$stick as $letter" 30 drive_present "$letter"
    [ "$(probe write "$letter\\hello.txt" $HELLO_LINES)" = $HELLO_LINES ] || fail "writing on $letter ($stick) failed"
  done
  local drivers
  drivers=$(box_drivers)
  for type in ext4 vfat exfat ntfs; do
    stick=${type/vfat/fat}stick
    local served has said want kernel_module=$type
    [ $type = ntfs ] && kernel_module=ntfs3
    served=$(awk -v s="$stick" '$1 == s { print $2 }' <<<"$drivers")
    [ -n "$served" ] || fail "$stick is not mounted on the box"
    if box_kernel_has "$kernel_module"; then has="the kernel has $kernel_module"; else has="no kernel driver"; fi
    said=$(box_journal | sed -n "s/.*stick $stick plugged into slot [0-9]*: .* mounted on [^ ]* //p" | tail -1)
    echo "MEASURE   $stick on $(vm_letter_of "$stick"), mounted as $served ($has); the box says: $said"
    # The kernel's driver wherever Debian's kernel has one; NTFS through
    # ntfs-3g, which the package recommends and the box has.
    case $type in
      ntfs) want="through ntfs-3g (FUSE)" ;;
      *) want="by the kernel ($type)" ;;
    esac
    [[ $said == "$want"* ]] || fail "$stick is not served $want: $said"
  done
  mark "(b) four sticks plugged, four drives on the PC"

  # (c) A file written from the PC; the FAT stick pulled 1 s after the write returns.
  letter=$(vm_letter_of fatstick)
  head -c 524288 /dev/urandom >"$SCN_DIR/pulled.bin"
  t0=$(now_ms)
  wine_run cmd /c copy "$(winpath "$SCN_DIR/pulled.bin")" "$letter\\pulled.bin" >"$SCN_DIR/copy.out" 2>&1 </dev/null ||
    fail "copying pulled.bin to $letter failed: $(tr -d '\r' <"$SCN_DIR/copy.out")"
  echo "MEASURE   512 KiB copied to $letter by cmd's copy in $(($(now_ms) - t0)) ms; pulled 1 s later"
  sleep 1
  before=$(trace_count "Remove Device Success!")
  vm_pull vfat || fail "QEMU would not pull the FAT stick"
  wait_box_line "stick fatstick pulled out of slot 1 without removal" 30
  wait_until "$letter gone from the PC" 30 drive_absent "$letter"
  image_check vfat vfat
  hello_reference
  expect_same vfat vfat pulled.bin "$SCN_DIR/pulled.bin"
  expect_same vfat vfat hello.txt "$SCN_DIR/hello.txt"
  mark "(c) FAT stick pulled 1 s after the write, checked"

  # (d) "Safely remove" from the tray: the box unmounts, then the stick is pulled.
  letter=$(vm_letter_of ext4stick)
  remove_drive_by_menu 0 5 Return
  wait_box_line "stick ext4stick in slot 0 removed as asked by $PC_IP: unmounted" 30
  wait_until "$letter removed" 30 drive_absent "$letter"
  [ "$(box_drivers | grep -c '^ext4stick ')" = 0 ] || fail "ext4stick still mounted on the box after the removal"
  vm_pull ext4 || fail "QEMU would not pull the ext4 stick"
  image_check ext4 ext4
  expect_same ext4 ext4 hello.txt "$SCN_DIR/hello.txt"
  mark "(d) safely removed from the tray, pulled, checked"

  # (a) The package's life under systemd: restart, stop, reboot.
  before=$(box_log_count "plugged into slot")
  on_box 'systemctl restart shelvar-router' || fail "systemctl restart failed"
  [ "$(on_box 'systemctl is-active shelvar-router')" = active ] || fail "not active after restart"
  wait_box_line "plugged into slot" 60 $((before + 1))
  echo "MEASURE   restarted: active, $(box_drivers | wc -l) sticks shared again"
  on_box 'systemctl stop shelvar-router' || fail "systemctl stop failed"
  [ "$(box_drivers | wc -l)" = 0 ] || fail "sticks still mounted after stop: $(box_drivers)"
  # What stays is the include's [global] hardening: no share.
  on_box '! grep -v "^\[global\]" /var/lib/shelvar-router/smb-shares.conf | grep -q "^\["' ||
    fail "a share is left in the include after stop: $(on_box 'cat /var/lib/shelvar-router/smb-shares.conf')"
  echo "MEASURE   stopped: nothing mounted under /srv/shelvar-router, no share in the include"
  mark "(a) restart and stop"

  boot_id=$(on_box 'cat /proc/sys/kernel/random/boot_id')
  on_box 'setsid sh -c "sleep 1; systemctl reboot" >/dev/null 2>&1 </dev/null &'
  t0=$(now_ms)
  wait_until "the box to come back from its reboot" 400 box_booted_again "$boot_id"
  echo "MEASURE   rebooted to the agent in $((($(now_ms) - t0) / 1000)) s"
  # The agent answers from early in the boot; the service comes after the network and smbd.
  wait_until "the service active after the reboot" 180 on_box 'systemctl is-active --quiet shelvar-router'
  on_box 'systemctl is-enabled shelvar-router' | grep -qx enabled || fail "the service is not enabled after the reboot"
  on_box 'grep -q "^pc " /var/lib/shelvar-router/pairings' || fail "the pairing did not survive the reboot"
  wait_box_line "stick exfatstick plugged into slot" 90
  wait_box_line "stick ntfsstick plugged into slot" 90
  for stick in exfatstick ntfsstick; do
    wait_until "$stick on the PC again" 90 drive_present "$(vm_letter_of "$stick")"
  done
  echo "MEASURE   after the reboot: the pairing kept, exfatstick and ntfsstick shared and on the PC again"
  mark "(a) reboot"

  # (a) Purge: no users, no Samba accounts, no include line, no state.
  on_box 300 'apt purge -y shelvar-router' >"$SCN_DIR/apt-purge.out" 2>&1 ||
    fail "apt purge failed: $(tail -5 "$SCN_DIR/apt-purge.out")"
  on_box '! getent passwd shelvar && ! getent passwd | grep -q "^shv-"' || fail "users left after purge"
  on_box '[ -z "$(pdbedit -L 2>/dev/null)" ]' || fail "Samba accounts left after purge: $(on_box 'pdbedit -L')"
  on_box '! grep -q shelvar-router /etc/samba/smb.conf' || fail "the include line is left in smb.conf"
  on_box '! [ -e /var/lib/shelvar-router ] && ! [ -e /etc/shelvar-router ]' || fail "state left after purge"
  [ "$(box_drivers | wc -l)" = 0 ] || fail "sticks still mounted after purge"
  echo "MEASURE   purged: no shelvar or shv- users, no Samba accounts, no include line, no state or configuration"
  mark "(a) apt purge"

  for type in exfat ntfs; do
    vm_pull "$type" || fail "QEMU would not pull the $type stick"
    image_check "$type" "$type"
    expect_same "$type" "$type" hello.txt "$SCN_DIR/hello.txt"
  done
  mark "the last two sticks pulled and checked"
  vm_stop
  return 0
}
