# shelvar-router on the router's side: loop-device sticks plugged into the
# "box" become drives on the PC, "Safely remove" really unmounts a stick, a
# stick pulled out takes its drive with it, and a stick another PC still uses
# stays shared with nothing lost.

SCENARIOS+=(box_sticks)

# stick_file_open FOLDER FILE: some process on the box holds the file open.
stick_file_open() { ls -l /proc/[0-9]*/fd 2>/dev/null | grep -qF -- "-> $1/$2"; }
stick_mounted() { findmnt -rn "$1" >/dev/null; }

scn_box_sticks() {
  local password photos_folder music_folder photos_dev lines
  password=$(tr -dc 'a-zA-Z0-9' </dev/urandom | head -c 20)
  agent_install
  # Its PC is not paired: it speaks the original protocol.
  daemon_world_start "$password" "legacy_protocol = yes"
  mkdir -p "$SCN_DIR/content"
  echo "stick photos" >"$SCN_DIR/content/README.txt"
  image_make photos photos mkfs.ext4 -q -L photos -d "$SCN_DIR/content"
  image_make music music mkfs.vfat -n music

  # Plug: the stick is checked, mounted, shared and listed; the PC maps it.
  loop_plug photos
  photos_folder=$(stick_folder photos) photos_dev=$(loop_dev photos)
  wait_until "the box to share photos" 30 router_log_has "stick photos plugged into slot 0"
  agent_start
  agent_wait_ready
  wait_until "photos connected as Y:" 40 drive_present Y:
  expect "the real server took the box's credentials" \
    smb_helper_has "connect Y: \\\\$ROUTER_IP\\photos user=$SHARE_USER -> 0 (NT_STATUS_OK)"
  [ "$(probe read 'Y:\README.txt')" = "stick photos" ] || fail "Y: does not show the stick's file"
  [ "$(probe write 'Y:\from-windows.txt' 3000)" = 3000 ] || fail "writing 3000 lines on Y: failed"

  # A FAT stick (through its FUSE program) plugged in, then pulled out while
  # mounted: its drive goes, its mount is cleaned up, Y: stays.
  loop_plug music
  music_folder=$(stick_folder music)
  wait_until "music connected as X:" 40 drive_present X:
  loop_pull music
  wait_until "the box to unlist music" 10 router_log_has "stick music pulled out of slot 1 without removal"
  wait_until "X: gone with its stick" 30 drive_absent X:
  wait_until "the pulled stick's mount to go" 10 bash -c "! findmnt -rn '$music_folder' >/dev/null"
  expect "Y: untouched" drive_present Y:

  # Another PC keeps a file of photos open: "Safely remove" on this PC is
  # refused by the box, the stick stays shared and listed, nothing is lost.
  other_pc_open photos from-windows.txt
  wait_until "the other PC's open file" 20 stick_file_open "$photos_folder" from-windows.txt
  remove_drive_by_menu 0 3 Return
  wait_until "the box to refuse the removal" 20 \
    router_log_has "stick photos in slot 0 stays shared: removal asked by $PC_IP, but it is in use by smbd"
  expect "photos still mounted" stick_mounted "$photos_folder"
  wait_trace "Remove Device Success! Y:"
  # Still listed: the agent maps it again.
  wait_until "photos connected again" 40 drive_present Y:
  other_pc_close

  # Nothing open any more: the removal unmounts the stick, the drive goes and
  # stays gone, and the stick checks clean with the file written from Windows.
  wait_until "used_latter Y:" 20 used_latter_is "Y:"
  wait_until "photos labelled again" 20 trace_count_at_least "Check Register=photos on" 2
  remove_drive_by_menu 0 3 Return
  wait_until "the box to remove photos" 20 router_log_has "stick photos in slot 0 removed as asked by $PC_IP: unmounted"
  wait_until "Y: removed" 20 drive_absent Y:
  expect "photos unmounted" bash -c "! findmnt -rn '$photos_folder' >/dev/null"
  local replies
  replies=$(trace_count "router_ipaddr=")
  wait_trace_more "router_ipaddr=" $((replies + 1)) 20
  expect "a removed stick is not connected again" drive_absent Y:
  losetup -d "$photos_dev" || fail "the removed stick's loop device is still busy"
  e2fsck -fn "$IMAGES/photos.img" >"$SCN_DIR/fsck.out" 2>&1 || fail "photos does not check clean: $(cat "$SCN_DIR/fsck.out")"
  debugfs -R 'cat /from-windows.txt' "$IMAGES/photos.img" 2>/dev/null >"$SCN_DIR/from-windows.txt"
  lines=$(wc -l <"$SCN_DIR/from-windows.txt")
  [ "$lines" = 3000 ] && [ "$(tail -1 "$SCN_DIR/from-windows.txt")" = "line 3000" ] ||
    fail "the file written from Windows is not whole on the stick ($lines lines)"
  grep -rlaF --exclude-dir=private -- "$password" "$SCN_DIR"/*.log >/dev/null && fail "the password is in a log"
  return 0
}
