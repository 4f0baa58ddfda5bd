# Drive mapping end to end: shares listed by the router become drive letters
# through the test provider, and follow the router's list, the user's removal,
# a crash, and connect errors.

SCENARIOS+=(drives_reconcile drives_outside_and_user_removal drives_crash_and_exe_deleted drives_connect_errors)

# drives_begin [emulator options]: the agent running against a router called
# "Vela Test" whose shares usb1..usb3 the provider can map.
drives_begin() {
  agent_install
  local share
  for share in usb1 usb2 usb3; do share_add "$ROUTER_IP" "$share"; done
  router_start --name "Vela Test" --user admin --password 'pa55-Secret' "$@"
  agent_start
  agent_wait_ready
}

label_of() { reg_value "$(mountpoints_key "$ROUTER_IP" "$1")" _LabelFromReg; }
label_is() { [ "$(label_of "$1")" = "$2" ]; }
only_system_drives() { [ "$(drives)" = "C Z" ]; }

scn_drives_reconcile() {
  drives_begin --share 0=usb1
  # A fresh prefix has C: and Z:, so the first share gets Y:.
  wait_until "usb1 connected as Y:" 40 drive_present Y:
  # The notice lasts 2.5 s: looked for before the slower registry checks below.
  wait_until "the connect notice" 15 balloon_visible
  screenshot balloon
  expect "the provider got the router's path and user" \
    provider_has "NPAddConnection3 local=Y: remote=\\\\$ROUTER_IP\\usb1 user=admin password=given flags=0x11 result=0"
  expect "the password never in the provider's log" test "$(grep -c 'pa55-Secret' "$RUN_DIR/provider.log")" = 0
  wait_trace "Add New Device Success!Y:"
  wait_until "used_latter Y:" 20 used_latter_is "Y:"
  wait_until "the drive label" 20 label_is usb1 "usb1 on Vela Test"
  [ "$(probe read 'Y:\README.txt')" = "share usb1 of $ROUTER_IP" ] || fail "Y: does not open the share's directory"

  list_timed 1 usb2 X:
  wait_until "used_latter Y:X:" 20 used_latter_is "Y:X:"

  # A share unlisted while another stays: gone at the next reconcile.
  router_ctl "unlist 1"
  wait_until "X: disconnected" 20 drive_absent X:
  wait_trace "Remove Device Success! X:"
  wait_until "used_latter without X:" 20 used_latter_is "Y:"
  expect "Y: untouched" drive_present Y:

  # Another name in slot 0: the old drive goes, the new share comes.
  router_ctl "list 0 usb3"
  wait_trace "disk chage, remove disk Y:" 20
  wait_until "usb3 connected" 30 provider_has "remote=\\\\$ROUTER_IP\\usb3 user=admin password=given flags=0x11 result=0"
  wait_until "usb3 on Y:" 20 drive_present Y:
  wait_until "usb3's label" 20 label_is usb3 "usb3 on Vela Test"
  wait_until "used_latter Y: once" 20 used_latter_is "Y:"

  # Silence keeps the drives.
  router_ctl silent
  local n
  n=$(trace_count "Sel_Result=0 Socket TimeOut")
  wait_until "two silent polls" 20 trace_count_at_least "Sel_Result=0 Socket TimeOut" $((n + 2))
  expect "Y: kept while the router is silent" drive_present Y:
  expect "used_latter kept while the router is silent" used_latter_is "Y:"
  router_ctl resume

  list_timed 1 usb2 X:
  # Nothing listed: every drive goes at once, in slot order, a second apart.
  router_ctl clear
  wait_until "every drive disconnected" 30 only_system_drives
  wait_until "used_latter empty" 20 used_latter_is ""
  local ty tx
  ty=$(provider_tick "NPCancelConnection name=Y: force=1 result=0")
  tx=$(provider_tick "NPCancelConnection name=X: force=1 result=0")
  echo "MEASURE nothing listed: Y: then X: cancelled $((tx - ty)) ms apart"
  [ -n "$ty" ] && [ -n "$tx" ] && [ $((tx - ty)) -ge 700 ] && [ $((tx - ty)) -le 3000 ] ||
    fail "Y: (slot 0) and X: (slot 1) not cancelled in order about a second apart: '$ty' '$tx'"
}

scn_drives_outside_and_user_removal() {
  drives_begin --share 0=usb1
  wait_until "usb1 connected as Y:" 40 drive_present Y:
  wait_until "used_latter Y:" 20 used_latter_is "Y:"

  # Cancelled behind the agent's back: forgotten, then connected again.
  [ "$(probe cancel Y:)" = 0 ] || fail "the outside cancel of Y: failed"
  wait_until "usb1 connected again" 30 trace_count_at_least "Add New Device Success!Y:" 2
  wait_until "Y: back" 20 drive_present Y:
  expect "the letter list already held Y:" trace_has "device_latter is exist!"
  wait_until "used_latter Y:" 20 used_latter_is "Y:"

  # Menu: the removal item of slot 0, then the shutdown item. Cancel first.
  local cancels replies
  cancels=$(provider_count "NPCancelConnection")
  remove_drive_by_menu 0 3 Escape
  replies=$(trace_count "router_ipaddr=")
  wait_trace_more "router_ipaddr=" "$replies" 20
  router_log_has "request remove" && fail "Cancel still sent a removal request"
  [ "$(provider_count "NPCancelConnection")" = "$cancels" ] || fail "Cancel still cancelled a connection"
  expect "Y: kept after Cancel" drive_present Y:

  remove_drive_by_menu 0 3 Return
  wait_until "the removal request at the router" 20 router_log_has "request remove slot 0 from $PC_IP"
  # The PC lets go first: when the router hears of the removal, the cancel is
  # already in the provider's log.
  expect "the PC's cancel before the router's request" provider_has "NPCancelConnection name=Y: force=0 result=0"
  wait_until "Y: removed" 20 drive_absent Y:
  wait_trace "Remove Device Success! Y:"
  # The router still lists the share, so the next reply brings it back.
  wait_until "usb1 connected once more" 30 trace_count_at_least "Add New Device Success!Y:" 3
}

scn_drives_crash_and_exe_deleted() {
  drives_begin --share 0=usb1
  wait_until "usb1 connected as Y:" 40 drive_present Y:
  wait_until "used_latter Y:" 20 used_latter_is "Y:"

  agent_kill
  expect "the crashed agent's drive is still there" drive_present Y:
  expect "the crashed agent's letter list" used_latter_is "Y:"
  local mark adds
  mark="restart-$(now_ms)"
  echo "$mark" >>"$TRACE"
  adds=$(provider_count "NPAddConnection3")
  agent_start
  agent_wait_ready
  wait_until "usb1 connected after the restart" 40 trace_count_at_least "Add New Device Success!Y:" 2
  # The clean-up came first: the stale Y: was cancelled before anything was connected.
  trace_after "$mark" | grep -qF "del_latter=Y:" || fail "no clean-up of Y: after the restart"
  local order
  order=$(trace_after "$mark" | grep -nE "^(del_latter=Y:|Add New Device Success!)" | head -1)
  case $order in *del_latter=Y:) ;; *) fail "something was connected before the clean-up: $order" ;; esac
  grep -F "NPCancelConnection name=Y: force=0 result=0" "$RUN_DIR/provider.log" >/dev/null ||
    fail "the stale Y: was not cancelled (without force)"
  # The reconnect read an empty list: the clean-up had emptied it.
  trace_after "$mark" | grep -qx "Open Register used_latter=" || fail "the letter list was not empty before the reconnect"
  [ "$(provider_count "NPAddConnection3")" -gt "$adds" ] || fail "nothing connected after the restart"
  wait_until "used_latter Y:" 20 used_latter_is "Y:"

  # The executable goes away: the agent stops after its next reconcile and
  # takes its drives with it.
  rm -f "$AGENT_EXE"
  wait_until "the agent to stop without its executable" 30 agent_ended
  wait_trace "Remove Device Success! Y:"
  expect "Y: gone with the agent" drive_absent Y:
  expect "used_latter emptied by the orderly stop" used_latter_is ""
}

scn_drives_connect_errors() {
  agent_install
  share_add "$ROUTER_IP" usb1 86
  router_start --name "Vela Test" --user admin --password 'pa55-Secret' --share 0=usb1
  agent_start
  agent_wait_ready
  local path="remote=\\\\$ROUTER_IP\\usb1"
  wait_trace "The specified password is invalid and the CONNECT_INTERACTIVE flag is not set." 40
  # Retried gently: the next reconcile, then twice as long each time.
  wait_until "four tries with 86" 60 provider_count_at_least "$path user=admin password=given flags=0x11 result=86" 4
  local gaps
  gaps=$(grep -F "$path" "$RUN_DIR/provider.log" | sed -n 's/^t=\([0-9]*\) .*/\1/p' | head -4 |
    awk 'NR > 1 { printf "%s%d", sep, $1 - last; sep = " " } { last = $1 }')
  echo "MEASURE retry gaps after 86: $gaps ms"
  # Each retry comes at the first reconcile tick once its wait is over; a tick
  # that falls into one of the agent's waits is lost, so one may come 4 s late.
  awk -v g="$gaps" 'BEGIN { n = split(g, a, " "); want[1] = 4000; want[2] = 8000; want[3] = 16000
    ok = n == 3; for (i = 1; i <= n; i++) ok = ok && a[i] > want[i] - 1500 && a[i] < want[i] + 5500; exit !ok }' ||
    fail "retry gaps $gaps ms, not 4000 8000 16000 (or a tick later)"
  expect "nothing connected after 86" only_system_drives
  # A fresh profile may have no list at all yet; one that is there is empty.
  case $(reg_state 'HKCU\Software\Tarnic\Shelvar' used_latter) in
    absent) ;;
    present) used_latter_is "" || fail "used_latter holds a letter after 86: '$(used_latter)'" ;;
    *) fail "the letter list could not be read" ;;
  esac

  # New credentials in the router's record: tried again at the next reconcile.
  share_set "$ROUTER_IP" usb1 1202
  router_ctl "password changed-1"
  wait_trace "An entry for the device specified by lpLocalName is already in the user profile." 20
  wait_until "1202 retried" 20 provider_count_at_least "$path user=admin password=given flags=0x11 result=1202" 2
  expect "nothing connected after 1202" only_system_drives
  # A letter refused with 1202 is taken: the next attempt takes the next free one.
  expect "the letter after the refused Y:" provider_has "local=X: $path user=admin password=given flags=0x11 result=1202"

  # A provider that leaves the letter behind and still answers 66: the agent
  # cancels the letter it just tried, without force (nobody's word but the
  # trusted router's listing forces a cancel).
  share_set "$ROUTER_IP" usb1 "66+mapped"
  router_ctl "password changed-2"
  wait_trace "The type of local device and the type of network resource do not match." 20
  local half
  half=$(grep -F "$path" "$RUN_DIR/provider.log" | grep -F "result=66" | head -1 | sed -n 's/.* local=\([A-Z]:\) .*/\1/p')
  [ -n "$half" ] || fail "no letter tried with 66"
  wait_until "the half-made $half cancelled" 20 provider_has "NPCancelConnection name=$half force=0 result=0"

  share_set "$ROUTER_IP" usb1 0
  router_ctl "password changed-3"
  wait_until "usb1 connected at last" 30 provider_has "$path user=admin password=given flags=0x11 result=0"
  local got
  got=$(grep -F "$path user=admin password=given flags=0x11 result=0" "$RUN_DIR/provider.log" | head -1 |
    sed -n 's/.* local=\([A-Z]\):.*/\1/p')
  wait_until "$got: present" 20 drive_present "$got:"
  wait_until "used_latter holds $got: alone" 20 used_latter_is "$got:"
  [ "$(drives)" = "$(printf '%s\n' C "$got" Z | sort -u | tr '\n' ' ' | sed 's/ $//')" ] ||
    fail "drives after the errors: $(drives)"
}
