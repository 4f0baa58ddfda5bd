# Two boxes on one LAN (a Pi in the living room, one in the study), each with
# a stick, both paired with the PC: both drives stay for a minute with no
# reconnect, whichever box answers first; the study's box is switched off and
# only its drive goes.

SCENARIOS+=(box_two_boxes)

box2_ctl() { nsenter --net="/var/run/netns/$NS_FORGER" "$ROUTER_DAEMON" --config "$SCN_DIR/box2/router.conf" "$@"; }
box1_ctl() { nsenter --net="/var/run/netns/$NS_ROUTER" "$ROUTER_DAEMON" --config "$SCN_DIR/router.conf" "$@"; }

# pair_by_command CTL NAME: the box's code handed to the running agent by
# `Shelvar.exe /pair`, which ends with 0 once the agent has paired.
pair_by_command() {
  local ctl=$1 name=$2 out=$SCN_DIR/pair-$2.out code rc=0
  "$ctl" pair --name "$name" >"$out" 2>&1 &
  wait_until "a code from $name" 20 grep -q '^Code: ' "$out"
  code=$(sed -n 's/^Code: //p' "$out")
  _wine_ns wine "$AGENT_EXE" /pair "$code" >"$SCN_DIR/pair-$name.cmd" 2>&1 </dev/null || rc=$?
  [ "$rc" = 0 ] || fail "/pair for $name ended with $rc"
}

# letter_of IP SHARE: the letter the PC connected \\IP\SHARE on last, as the SMB helper's
# lines ("t=... connect Y: \\IP\SHARE user=... -> 0 (...)") say.
letter_of() {
  grep -F "\\\\$1\\$2 user=" "$SMB_HELPER_LOG" | grep -F -- "-> 0 (" | tail -1 | awk '{ print $3 }'
}
both_connected() { [ -n "$(letter_of "$ROUTER_IP" photos)" ] && [ -n "$(letter_of "$FORGER_IP" music)" ]; }

scn_box_two_boxes() {
  local password before_adds before_switches photos music
  password=$(tr -dc 'a-zA-Z0-9' </dev/urandom | head -c 20)
  agent_install
  daemon_world_start "$password"
  second_box_start "Study box"
  image_make photos photos mkfs.ext4 -q -L photos
  BOX_IP=$FORGER_IP IMAGES=$SCN_DIR/box2/images image_make music music mkfs.ext4 -q -L music
  loop_plug photos
  IMAGES=$SCN_DIR/box2/images loop_plug music
  wait_until "the living-room box to share photos" 30 router_log_has "stick photos plugged into slot 0"
  wait_until "the study's box to share music" 30 router_log_has "stick music plugged into slot 0" box2

  agent_start
  agent_wait_ready
  pair_by_command box1_ctl den
  pair_by_command box2_ctl study
  wait_until "photos and music connected" 40 both_connected
  photos=$(letter_of "$ROUTER_IP" photos) music=$(letter_of "$FORGER_IP" music)
  wait_until "both drives present" 20 drive_present "$photos"
  wait_until "both drives present" 20 drive_present "$music"

  # A minute with both: no drive comes again, no home switch.
  before_adds=$(trace_count "Add New Device Success!")
  before_switches=$(trace_count " answers instead of ")
  sleep 60
  local adds=$(($(trace_count "Add New Device Success!") - before_adds))
  local switches=$(($(trace_count " answers instead of ") - before_switches))
  echo "MEASURE two boxes, 60 s: $switches home switches, $adds reconnects, drives present: $(drives)"
  expect "photos still there" drive_present "$photos"
  expect "music still there" drive_present "$music"
  [ "$adds" = 0 ] || fail "$adds reconnects in the minute"
  [ "$switches" = 0 ] || fail "$switches home switches in the minute"

  # The study's box is switched off: its drive goes, the living room's stays.
  local t0
  kill -9 "$(cat "$SCN_DIR/box2.pid")" "$(cat "$SCN_DIR/smbd2.pid")"
  t0=$(now_ms)
  wait_trace "silent for a minute while another answers" 90
  wait_until "the study's drive gone" 20 drive_absent "$music"
  echo "MEASURE two boxes, one switched off: its drive gone $(($(now_ms) - t0)) ms later"
  expect "photos stays" drive_present "$photos"
  return 0
}
