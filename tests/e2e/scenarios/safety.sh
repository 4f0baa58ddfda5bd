# What the agent must not break: a drive the user has mapped on the agent's
# letter, files open on a drive the user removes, and a stop that comes while
# a connect waits.

SCENARIOS+=(safety_users_own_mapping safety_removal_with_open_files safety_logoff_during_connect)

scn_safety_users_own_mapping() {
  share_add "$ROUTER_IP" mine
  share_add "$ROUTER_IP" mine2
  drives_begin --share 0=usb1 --share 1=usb2
  wait_until "usb1 on Y:" 40 drive_present Y:
  wait_until "usb2 on X:" 40 drive_present X:
  wait_until "used_latter Y:X:" 20 used_latter_is "Y:X:"

  # Between two ticks the user takes Y: for a share of their own.
  [ "$(probe remap Y: "\\\\$ROUTER_IP\\mine")" = 0 ] || fail "the user's remap of Y: failed"
  local cancels
  cancels=$(provider_count "NPCancelConnection name=Y:")
  router_ctl "unlist 0"
  wait_trace "Drive Y: now connects \\\\$ROUTER_IP\\mine, not \\\\$ROUTER_IP\\usb1: forgotten, not cancelled" 20
  wait_until "used_latter without Y:" 20 used_latter_is "X:"
  [ "$(provider_count "NPCancelConnection name=Y:")" = "$cancels" ] || fail "the agent cancelled the user's Y:"
  [ "$(probe read 'Y:\README.txt')" = "share mine of $ROUTER_IP" ] || fail "Y: no longer opens the user's share"

  # After a crash, the letter the user has remapped since survives the clean-up.
  agent_kill
  [ "$(probe remap X: "\\\\$ROUTER_IP\\mine2")" = 0 ] || fail "the user's remap of X: failed"
  cancels=$(provider_count "NPCancelConnection name=X:")
  agent_start
  agent_wait_ready
  wait_trace "Drive X: now connects \\\\$ROUTER_IP\\mine2, not \\\\$ROUTER_IP\\usb2: forgotten, not cancelled" 20
  [ "$(provider_count "NPCancelConnection name=X:")" = "$cancels" ] || fail "the clean-up cancelled the user's X:"
  [ "$(probe read 'X:\README.txt')" = "share mine2 of $ROUTER_IP" ] || fail "X: no longer opens the user's share"
  expect "the user's Y: still there" drive_present Y:
  # usb2 is still listed: it comes back on the next free letter.
  wait_until "usb2 connected again" 40 provider_has "local=W: remote=\\\\$ROUTER_IP\\usb2 user=admin password=given flags=0x11 result=0"
}

scn_safety_removal_with_open_files() {
  drives_begin --share 0=usb1
  wait_until "usb1 on Y:" 40 drive_present Y:
  # The letter shows while the agent still records and labels it; its removal
  # command is in the menu only once the connect has finished.
  wait_until "used_latter Y:" 20 used_latter_is "Y:"
  wait_trace "Write Check Register=usb1" 20
  # Files open on Y:: the provider refuses every cancel without force.
  printf 'cancel\tY:\t2401\tunforced\n' >>"$RUN_DIR/provider.conf"

  # Asked, and the user keeps the drive: nothing forced, nothing sent.
  tray_open_menu
  menu_pick 0 3
  box_answer Return
  wait_trace "ERROR_OPEN_FILES" 20
  box_answer Escape
  expect "no forced cancel after Cancel" test "$(provider_count "NPCancelConnection name=Y: force=1")" = 0
  router_log_has "request remove" && fail "the router heard of a removal the user called off"
  expect "Y: kept" drive_present Y:
  expect "used_latter kept" used_latter_is "Y:"

  # Asked again, and the user removes it anyway: the PC lets go, then the
  # router hears. When the request shows in the router's log, the forced
  # cancel must already be in the provider's: the old order put two seconds
  # between the request and the cancel.
  tray_open_menu
  menu_pick 0 3
  box_answer Return
  box_answer Return
  wait_until "the removal request at the router" 20 router_log_has "request remove slot 0 from $PC_IP"
  expect "the PC's forced cancel before the router's request" \
    provider_has "NPCancelConnection name=Y: force=1 result=0"
  [ "$(provider_count "NPCancelConnection name=Y: force=0 result=2401")" -ge 2 ] ||
    fail "the removal did not try without force first"
  wait_until "Y: removed" 20 drive_absent Y:
  wait_trace "Remove Device Success! Y:"
  wait_until "used_latter empty" 20 used_latter_is ""
}

scn_safety_logoff_during_connect() {
  drives_begin
  router_ctl "list 0 usb1"
  router_ctl "list 1 usb2"
  # The first connect has answered; the agent now waits before the next slot.
  wait_until "the first connect" 40 provider_has "NPAddConnection3 local=Y: remote=\\\\$ROUTER_IP\\usb1"
  probe logoff || fail "the log-off found no agent window"
  wait_until "the agent to end after the log-off" 30 agent_ended
  sleep 2
  expect "no drive of the agent's left" only_system_drives
  expect "an empty list" used_latter_is ""
  provider_has "remote=\\\\$ROUTER_IP\\usb2 user=admin password=given flags=0x11 result=0" &&
    ! provider_has "NPCancelConnection name=X: force=1 result=0" && fail "usb2 connected after the stop and left"
  reg_value 'HKCU\Network\Y' RemotePath >/dev/null 2>&1 && fail "Y: still remembered in the profile"
  reg_value 'HKCU\Network\X' RemotePath >/dev/null 2>&1 && fail "X: still remembered in the profile"
  return 0
}
