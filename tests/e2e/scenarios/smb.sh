# The router's shares served by a real smbd, the drive letters backed by real
# SMB mounts: the credentials the agent passes are checked by the server, and
# what a Windows program writes on a drive lands on the router's stick.

SCENARIOS+=(smb_drives smb_open_files)

# The password shows nowhere but in the private folder: not in any log, trace
# or registry file of the run, and not on any process's command line.
password_kept_private() {
  local hits p
  hits=$(grep -rlaF --exclude-dir=private -- "$1" "$RUN_DIR" 2>/dev/null)
  [ -z "$hits" ] || { log "password found in: $hits"; return 1; }
  for p in /proc/[0-9]*; do
    if tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -qF -- "$1"; then
      log "password on the command line of ${p#/proc/}"
      return 1
    fi
  done
}

stick_file_lines() { [ "$(wc -l <"$1" 2>/dev/null)" = "$2" ] && [ "$(tail -1 "$1")" = "line $2" ]; }

# smb_begin: the agent against a router whose Samba shares the stick "photos",
# connected as Y:; the router's password in $password.
smb_begin() {
  password=$(tr -dc 'a-zA-Z0-9' </dev/urandom | head -c 20)
  agent_install
  smb_world_start family "$password" --name "Living-room router"
  stick_plug photos
  agent_start
  agent_wait_ready
  wait_until "photos connected as Y:" 40 drive_present Y:
}

scn_smb_drives() {
  local password
  smb_begin
  expect "the provider passed the router's credentials" \
    provider_has "NPAddConnection3 local=Y: remote=\\\\$ROUTER_IP\\photos user=family password=given flags=0x11 result=0"
  expect "the real server accepted them" smb_helper_has "connect Y: \\\\$ROUTER_IP\\photos user=family -> 0 (NT_STATUS_OK)"
  wait_trace "Add New Device Success!Y:"
  [ "$(probe read 'Y:\README.txt')" = "stick photos" ] || fail "Y: does not show the stick's file"

  # A Windows program writes through Y:; the file lands on the router's stick.
  [ "$(probe write 'Y:\from-windows.txt' 5000)" = 5000 ] || fail "writing 5000 lines on Y: failed"
  stick_file_lines "$STICKS/photos/from-windows.txt" 5000 || fail "the file on the router's stick is not whole"
  echo "MEASURE $(stat -c %s "$STICKS/photos/from-windows.txt") bytes written on Y: arrived on the stick"

  # A second stick plugged in, then pulled out: its drive comes and goes.
  list_t0=$(now_ms)
  stick_plug music
  wait_until "music connected as X:" 40 drive_present X:
  echo "MEASURE stick plugged in to drive letter: $(($(now_ms) - list_t0)) ms"
  stick_pull music
  wait_until "the router to unlist music" 10 router_log_has "stick music pulled out of slot 1"
  wait_until "X: gone with its stick" 30 drive_absent X:
  wait_trace "Remove Device Success! X:"
  expect "Y: untouched" drive_present Y:

  # The record's password goes out of step with the server: the server refuses
  # the next stick and the agent traces the code it got. Photos follows the
  # record's new credentials too and is refused alike, so either may be on Y:.
  router_ctl "password not-$password"
  stick_plug docs
  wait_until "the server's refusal" 40 smb_helper_has "\\\\$ROUTER_IP\\docs user=family -> 86 (NT_STATUS_LOGON_FAILURE)"
  wait_trace "The specified password is invalid and the CONNECT_INTERACTIVE flag is not set." 20
  expect "no drive for a refused logon" drive_absent X:
  router_ctl "password $password"
  wait_until "photos back on Y: with the right password" 40 drive_present Y:
  wait_until "docs connected with the right password" 40 drive_present X:

  # The helper's other answers from the real network, as Windows gives them:
  # a share the server does not have, a host where nothing serves SMB, no host.
  local case remote code
  for case in "\\\\$ROUTER_IP\\nosuch 67" "\\\\$FORGER_IP\\photos 53" "\\\\$SUBNET.9\\photos 53"; do
    remote=${case% *} code=${case##* }
    [ "$(smb_helper_code W: "$remote" family)" = "$code" ] || fail "the helper did not answer $code for $remote"
  done

  # Safely remove: the router stops sharing the stick and no longer lists it.
  remove_drive_by_menu 0 4 Return
  wait_until "the router ejects photos" 20 router_log_has "stick photos ejected from slot 0"
  wait_until "Y: removed" 20 drive_absent Y:
  wait_trace "Remove Device Success! Y:"
  expect "the share is unmounted on the PC" smb_helper_has "cancel Y: force="
  local replies
  replies=$(trace_count "router_ipaddr=")
  wait_trace_more "router_ipaddr=" $((replies + 1)) 20
  expect "an ejected stick is not connected again" drive_absent Y:
  [ -f "$STICKS/photos/from-windows.txt" ] || fail "the ejected stick lost its file"

  password_kept_private "$password" || fail "the password leaked"
}

# A Windows program keeps a file open on Y: and writes, a line every 20 ms.
writer_start() {
  rm -f "$SCN_DIR/writer.out"
  (probe write "Y:\\$1" "$2" 20 >"$SCN_DIR/writer.out") &
  wait_until "the writer's first lines on the stick" 20 test -s "$STICKS/photos/$1"
}
writer_done() { [ -s "$SCN_DIR/writer.out" ]; }
# writer_whole FILE COUNT WHEN: the writer wrote every line and the stick holds them all.
writer_whole() {
  wait_until "the writer to finish" 30 writer_done
  [ "$(cat "$SCN_DIR/writer.out")" = "$2" ] || fail "$3: the writer was cut off: $(cat "$SCN_DIR/writer.out")"
  stick_file_lines "$STICKS/photos/$1" "$2" || fail "$3: the file on the stick is not whole"
}

scn_smb_open_files() {
  local password
  smb_begin
  # While the file is open, a cancel without force is refused with 2401 and
  # the drive stays; the file arrives whole.
  writer_start open.txt 300
  [ "$(probe cancel Y: noforce)" = 2401 ] || fail "a cancel without force while a file is open was not refused with 2401"
  expect "Y: kept while its file is open" drive_present Y:
  writer_whole open.txt 300 "cancel refused"

  # A forced cancel takes the letter at once; the open file is still written
  # to the end before the share is let go.
  writer_start forced.txt 300
  [ "$(probe cancel Y:)" = 0 ] || fail "the forced cancel failed"
  expect "Y: gone after the forced cancel" drive_absent Y:
  writer_whole forced.txt 300 "forced cancel"
  expect "the helper unmounted lazily" smb_helper_has "cancel Y: force=1 -> 0"
  # The router still lists the stick: the agent connects it again.
  wait_until "photos connected again" 40 drive_present Y:
  # Its removal command is in the menu once the connect has finished.
  wait_until "used_latter Y:" 20 used_latter_is "Y:"
  wait_until "photos labelled again" 20 trace_count_at_least "Check Register=photos on" 2

  # "Safely remove" from the tray menu while a program writes on Y:: the
  # server's refusal reaches the agent, which asks before it forces anything.
  # Cancel: the drive stays, the router hears nothing, the file arrives whole.
  writer_start menu.txt 1500
  remove_drive_by_menu 0 3 Return
  wait_until "the unforced cancel refused by the helper" 20 smb_helper_has "cancel Y: force=0 -> 2401"
  wait_trace "ERROR_OPEN_FILES" 20
  box_answer Escape
  expect "Y: kept after Cancel" drive_present Y:
  router_log_has "ejected" && fail "the router ejected a stick the user kept"
  writer_whole menu.txt 1500 "removal called off"

  # Nothing open any more: the same removal goes through without a question,
  # the router ejects the stick, and what was written is on it.
  remove_drive_by_menu 0 3 Return
  wait_until "the router ejects photos" 20 router_log_has "stick photos ejected from slot 0"
  expect "the PC let go without force" smb_helper_has "cancel Y: force=0 -> 0"
  wait_until "Y: removed" 20 drive_absent Y:
  wait_trace "Remove Device Success! Y:"
  stick_file_lines "$STICKS/photos/menu.txt" 1500 || fail "the ejected stick lost lines of menu.txt"
}
