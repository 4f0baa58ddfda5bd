# Pairing against shelvar-router as packaged (the built-in packet key, no
# legacy_protocol line): the code `pair` prints, typed into the tray's dialog
# as a person types it, pairs the PC and its drives come; a second PC that is
# not paired gets nothing; nothing on the wire opens under the built-in key; a
# recorded reply and a recorded removal played again do nothing; `unpair`
# takes the drives and the old credentials; a used code fails `/pair`.

SCENARIOS+=(box_pairing)

WIRE=$E2E_DIR/tools/wire.py
PAIRED_PROBE=${PAIRED_PROBE:-$NATIVE_BIN/paired_probe}

# As on the box: its configuration names its own address.
box_ctl() { nsenter --net="/var/run/netns/$NS_ROUTER" "$ROUTER_DAEMON" --config "$SCN_DIR/router.conf" "$@"; }
mac_of() { ip -n "$1" -br link show eth0 | awk '{ print $3 }'; }
pair_dialog() { X search --onlyvisible --name '^Pair with a box$' | head -1; }
pair_dialog_shown() { [ -n "$(pair_dialog)" ]; }
pair_dialog_gone() { ! pair_dialog_shown; }
capture_count() { grep -c "$1" "$SCN_DIR/wire.txt" 2>/dev/null; }
capture_more() { [ "$(capture_count "$1")" -gt "$2" ]; }
# The n-th line (0 first) of the capture whose text matches.
capture_index() {
  local n
  n=$(grep -n -- "$1" "$SCN_DIR/wire.txt" | tail -1 | cut -d: -f1)
  [ -n "$n" ] && echo $((n - 1))
}
# What the agent says of a paired reply that does not open for its request.
refusals() { grep -cE "^(Reply of .* rejected|Paired reply from .* does not open)" "$TRACE"; }
refused_more() { [ "$(refusals)" -gt "$1" ]; }
smb_refused() {
  (cd "$SCN_DIR" && nsenter --net="/var/run/netns/$NS_PC" smbclient -s /dev/null "//$ROUTER_IP/$1" \
    -U "$2%$3" -c ls 2>&1) | grep -q NT_STATUS_LOGON_FAILURE
}

# box_pair_start: `shelvar-router pair --name den`, its code in $CODE.
box_pair_start() {
  box_ctl pair --name den >"$SCN_DIR/pair.out" 2>&1 &
  echo $! >"$SCN_DIR/pair.pid"
  wait_until "a code from the box" 20 grep -q '^Code: ' "$SCN_DIR/pair.out"
  CODE=$(sed -n 's/^Code: //p' "$SCN_DIR/pair.out")
  case $CODE in ????-????-????-????-????-????-???) ;; *) fail "no code printed: $CODE" ;; esac
}

# pair_by_dialog CODE TYPED: the tray menu's "Pair with a box…" (item INDEX of
# COUNT), TYPED into the dialog's field and Return; PAIR_MS is the time from
# Return to "Paired with" in the trace.
pair_by_dialog() {
  local typed=$1 index=$2 count=$3 win
  tray_open_menu
  menu_pick "$index" "$count"
  wait_until "the pairing dialog" 20 pair_dialog_shown
  win=$(pair_dialog)
  X windowfocus --sync "$win"
  X type --delay 30 "$typed"
  screenshot pair-dialog
  local before t0
  before=$(trace_count "Paired with ")
  t0=$(now_ms)
  X windowfocus --sync "$win" key Return
  local deadline=$((t0 + 20000)) request_ms= reply_ms=
  # Where the time goes: the pair request and the box's answer on the wire.
  until trace_count_at_least "Paired with " $((before + 1)); do
    [ "$(now_ms)" -lt "$deadline" ] || fail "no 'Paired with' within 20 s of Return"
    [ -z "$request_ms" ] && grep -q " 534856500101" "$SCN_DIR/wire.txt" && request_ms=$(($(now_ms) - t0))
    [ -z "$reply_ms" ] && grep -q " 534856500102" "$SCN_DIR/wire.txt" && reply_ms=$(($(now_ms) - t0))
    sleep 0.02
  done
  PAIR_MS=$(($(now_ms) - t0))
  PAIR_STEPS="pair request on the wire after ${request_ms:-?} ms, the box's answer after ${reply_ms:-?} ms"
}

scn_box_pairing() {
  local PACKET_KEY=  # the box's and the agent's built-in key
  local password box_name="Living-room box" pc_user pc_password before
  password=$(tr -dc 'a-zA-Z0-9' </dev/urandom | head -c 20)
  [ -x "$PAIRED_PROBE" ] || fail "no $PAIRED_PROBE (build the native preset)"
  agent_install
  daemon_world_start "$password"
  expect "the box answers paired PCs only" router_log_has "answering paired PCs only (legacy_protocol = no)"
  # Everything to and from the box, as a host on the LAN sees it.
  ip netns exec "$NS_BR" python3 "$WIRE" capture to-r "$SCN_DIR/wire.txt" >"$SCN_DIR/capture.out" 2>&1 </dev/null &
  echo $! >"$SCN_DIR/capture.pid"
  image_make photos photos mkfs.ext4 -q -L photos
  loop_plug photos
  wait_until "the box to share photos" 30 router_log_has "stick photos plugged into slot 0"

  # Not paired yet: the agent asks, the box keeps quiet, no drive comes.
  agent_start
  agent_wait_ready
  wait_until "the tray icon" 30 tray_icon_drawn
  before=$(capture_count "^$PC_IP:")
  wait_until "the agent's requests" 20 capture_more "^$PC_IP:" "$before"
  expect "no drive before pairing" drive_absent Y:

  # The code, typed as a person might: lower case, blanks around the dashes.
  box_pair_start
  local lower=${CODE,,}
  pair_by_dialog "  ${lower//-/ - } " 0 2
  wait_trace "Paired with $box_name"
  echo "MEASURE pairing: $PAIR_MS ms from Return in the dialog to 'Paired with $box_name' ($PAIR_STEPS)"
  wait_until "the box to say who paired" 10 grep -q '^Paired: ' "$SCN_DIR/pair.out"
  wait_until "photos connected as Y:" 30 drive_present Y:
  pc_user=$(awk '$1 == "pc" { print $4 }' "$SCN_DIR/state/pairings")
  pc_password=$(awk '$1 == "pc" { print $5 }' "$SCN_DIR/state/pairings")
  [ -n "$pc_user" ] && [ -n "$pc_password" ] || fail "no paired PC in the box's state"
  expect "the PC connected with its own account" \
    smb_helper_has "connect Y: \\\\$ROUTER_IP\\photos user=$pc_user -> 0 (NT_STATUS_OK)"

  # A second PC, not paired (a profile of its own on the third host): the
  # box sends it nothing, and it maps nothing.
  local other=$SCN_DIR/other
  mkdir -p "$other"
  cp -a "$WINEPREFIX" "$other/prefix"
  # Its own registry, fresh: nothing of the first PC's profile.
  rm -rf "$other/prefix/dosdevices"
  cp -a "$RUN_DIR/snapshot"/. "$other/prefix/"
  echo "$other/prefix" >"$SCN_DIR/other_prefix"
  before=$(capture_count "^$FORGER_IP:")
  (WINEPREFIX=$other/prefix WINE_NETNS=$NS_FORGER _wine_ns wine "$AGENT_EXE" >"$other/agent.out" 2>&1 </dev/null) &
  wait_until "the second PC's requests" 40 capture_more "^$FORGER_IP:" "$((before + 2))"
  sleep 6  # two more cycles of it
  [ "$(capture_count " $FORGER_IP:")" = 0 ] || fail "the box sent something to the unpaired PC"
  local other_drives
  other_drives=$(WINEPREFIX=$other/prefix WINE_NETNS=$NS_FORGER probe drives) || fail "no drive list of the second PC"
  [[ " $other_drives " == *" C "* && " $other_drives " != *" Y "* ]] || fail "the second PC has drives: $other_drives"
  WINEPREFIX=$other/prefix wineserver -k

  # A recorded reply of the box, played to the PC right after its next
  # request while the box itself is held (its own answer would come first
  # and end the agent's window): it does not open.
  local reply daemon_pid
  reply=$(capture_index "^$ROUTER_IP:14677 $PC_IP:[0-9]* 534856500104") || fail "no paired reply captured"
  daemon_pid=$(cat "$SCN_DIR/router.pid")
  before=$(refusals)
  kill -STOP "$daemon_pid"
  ip netns exec "$NS_BR" python3 "$WIRE" replay to-p "$SCN_DIR/wire.txt" "$reply" \
    "$(mac_of "$NS_ROUTER")" "$(mac_of "$NS_PC")" --after-request-from "$PC_IP" >>"$SCN_DIR/replay.out" 2>&1
  local replayed=$?
  poll_until 3 refused_more "$before"
  local refused=$?
  kill -CONT "$daemon_pid"
  [ "$replayed" = 0 ] || fail "replay: $(tail -1 "$SCN_DIR/replay.out")"
  [ "$refused" = 0 ] || fail "the replayed reply was not refused by the agent"
  expect "Y: still there" drive_present Y:

  # The user's removal goes out once; recorded and played again after the
  # stick is back, it removes nothing.
  remove_drive_by_menu 0 3 Return
  wait_until "the box to remove photos" 20 router_log_has "stick photos in slot 0 removed as asked by $PC_IP"
  wait_until "Y: removed" 20 drive_absent Y:
  local removal
  # A paired request (type 3) of the PC whose kind byte (at 38) is 1.
  removal=$(capture_index "^$PC_IP:[0-9]* 234.2.2.7:14677 534856500103[0-9a-f]\{64\}01") ||
    fail "no removal captured"
  loop_pull photos
  loop_plug photos
  wait_until "photos plugged in again" 30 bash -c "[ \$(grep -c 'stick photos plugged into slot 0' '$SCN_DIR/router.log') -ge 2 ]"
  ip netns exec "$NS_BR" python3 "$WIRE" replay to-r "$SCN_DIR/wire.txt" "$removal" \
    "$(mac_of "$NS_PC")" 01:00:5e:02:02:07 >>"$SCN_DIR/replay.out" 2>&1 || fail "replay: $(tail -1 "$SCN_DIR/replay.out")"
  # The box drops a request whose random it has seen, without a reply or a
  # line: the replay is on the wire (the tool said so), and a few seconds
  # later the stick is still shared and comes back as the drive below.
  sleep 3
  [ "$(grep -c 'removed as asked by' "$SCN_DIR/router.log")" = 1 ] || fail "a replayed removal removed the stick"

  # What crossed the wire: nothing opens under the built-in key, no password in clear.
  local wire
  wire=$("$PAIRED_PROBE" check-capture "$SCN_DIR/wire.txt" "$pc_password" "$password") || fail "check-capture: $wire"
  echo "MEASURE wire: $wire"
  [[ $wire == *" builtin_replies=0 "* ]] || fail "a reply opens under the built-in key: $wire"
  [[ $wire == *" secrets_in_clear=0" ]] || fail "a password crossed the wire in clear: $wire"
  [[ $wire == *" pair_requests=1 pair_replies=1 "* ]] || fail "the pairing did not cost two datagrams: $wire"
  echo "MEASURE pairing: 2 datagrams (1 pair request, 1 pair reply)"

  # Unpaired on the box: within 10 s the drives go, the agent says so, and
  # the old credentials are refused.
  wait_until "photos connected again" 40 drive_present Y:
  box_ctl unpair den | grep -qx "Unpaired: den" || fail "unpair den"
  local t0=$(now_ms)
  wait_until "'Unpaired by $box_name'" 10 trace_has "Unpaired by $box_name"
  wait_until "Y: gone after unpair" 10 drive_absent Y:
  echo "MEASURE unpair: drives gone $(($(now_ms) - t0)) ms after unpair"
  smb_refused photos "$pc_user" "$pc_password" || fail "the old credentials still open photos"

  # The used code through /pair: it fails, and says so by its exit code.
  local rc=0
  _wine_ns wine "$AGENT_EXE" /pair "$CODE" >"$SCN_DIR/pair-again.out" 2>&1 </dev/null || rc=$?
  [ "$rc" != 0 ] || fail "/pair with a used code succeeded"
  wait_trace "Pairing failed: no box answered (wrong, used or expired code)"
  return 0
}
