# What a stop and a removal must not break: a file that a Windows program
# holds open on a drive when the user chooses Exit, and a stick that the router
# lists in a slot while the user is asked about the slot's old drive.

SCENARIOS+=(stop_exit_with_open_file stop_removal_of_a_replaced_stick)

# stop_writer_start STICK LETTER FILE COUNT: a Windows program keeps FILE open
# on LETTER and writes COUNT lines into it, one every 20 ms.
stop_writer_start() {
  rm -f "$SCN_DIR/writer-$3.out"
  (probe write "$2\\$3" "$4" 20 >"$SCN_DIR/writer-$3.out") &
  wait_until "the writer's first lines on the stick $1" 20 test -s "$STICKS/$1/$3"
}
# stop_writer_whole STICK FILE COUNT WHEN: every line written, all on the stick.
stop_writer_whole() {
  wait_until "the writer of $2 to finish" 90 test -s "$SCN_DIR/writer-$2.out"
  [ "$(cat "$SCN_DIR/writer-$2.out")" = "$3" ] || fail "$4: the writer was cut off: $(cat "$SCN_DIR/writer-$2.out")"
  stick_file_lines "$STICKS/$1/$2" "$3" || fail "$4: the file on the stick $1 is not whole"
}

# stop_menu_exit: the last item of the tray menu, with COUNT items shown.
stop_menu_exit() {
  tray_open_menu
  menu_pick $(($1 - 1)) "$1"
}

scn_stop_exit_with_open_file() {
  local password adds
  smb_begin
  wait_until "used_latter Y:" 20 used_latter_is "Y:"
  wait_until "photos labelled" 20 trace_has "Check Register=photos on"

  # Exit while a program writes on Y: (3000 lines, a minute): the stop asks
  # without force, the server refuses, and the drive and the file stay whole.
  stop_writer_start photos Y: exit.txt 3000
  stop_menu_exit 3
  wait_until "the agent to end after Exit" 30 agent_ended
  expect "the stop asked without force and was refused" smb_helper_has "cancel Y: force=0 -> 2401"
  smb_helper_has "cancel Y: force=1" && fail "the stop forced Y: while a file was open on it"
  expect "Y: stays after Exit" drive_present Y:
  expect "the refusal traced" trace_has "ERROR_OPEN_FILES"
  expect "Y: stays on the letter list" used_latter_is "Y:"

  # The next start, with the file still open: the clean-up is refused too and
  # keeps Y: listed; the router's list names the same stick, so its slot takes
  # that drive over instead of connecting photos a second time.
  adds=$(provider_count "NPAddConnection3")
  agent_start second
  wait_until "the second start's clean-up" 30 trace_count_at_least "del_latter=Y:" 1
  wait_trace "Drive Y: connects \\\\$ROUTER_IP\\photos already: taken over" 40
  [ "$(provider_count "NPAddConnection3")" = "$adds" ] || fail "photos was connected a second time"
  expect "only Y: beside the system's drives" test "$(drives)" = "C Y Z"
  expect "Y: listed once" used_latter_is "Y:"
  stop_writer_whole photos exit.txt 3000 "Exit"

  # Nothing open any more: Exit lets go of Y:, and the list is empty.
  stop_menu_exit 3
  wait_until "the second agent to end" 30 agent_ended second
  expect "the stop let go of Y: without force" smb_helper_has "cancel Y: force=0 -> 0"
  wait_until "Y: gone after the second Exit" 20 drive_absent Y:
  expect "an empty list" used_latter_is ""
}

scn_stop_removal_of_a_replaced_stick() {
  local password
  smb_begin
  wait_until "used_latter Y:" 20 used_latter_is "Y:"
  wait_until "photos labelled" 20 trace_has "Check Register=photos on"

  # The question about photos is up; meanwhile photos is pulled out and music
  # plugged in: the router lists music in slot 0, and the agent gives it Y:.
  tray_open_menu
  menu_pick 0 3
  wait_until "the removal question" 20 box_shown
  stick_pull photos
  wait_until "the router to unlist photos" 20 router_log_has "stick photos pulled out of slot 0"
  stick_plug music
  wait_until "music connected" 60 smb_helper_has "connect Y: \\\\$ROUTER_IP\\music user=family -> 0"
  wait_until "music on Y:" 20 drive_present Y:
  wait_until "used_latter Y: for music" 20 used_latter_is "Y:"
  stop_writer_start music Y: kept.txt 500
  local cancels
  cancels=$(provider_count "NPCancelConnection name=Y:")

  # OK to the question about photos: nothing of music is touched.
  box_answer Return
  wait_trace "not removed" 20
  stop_writer_whole music kept.txt 500 "OK to the old question"
  [ "$(provider_count "NPCancelConnection name=Y:")" = "$cancels" ] || fail "a cancel of Y: after OK"
  router_log_has "request remove" && fail "the router was told to remove a stick"
  router_log_has "ejected" && fail "the router ejected a stick"
  expect "music still on Y:" drive_present Y:
  [ "$(probe read 'Y:\README.txt')" = "stick music" ] || fail "Y: no longer opens music"
}
