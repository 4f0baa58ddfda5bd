# A laptop's trip, end to end: the PC leaves home for a copycat café (the same
# subnet, a stranger on the router's address who runs a router of the same
# kind, with a share of the same name), where nothing reaches the stranger and
# the family's drive, a file open on it, is only let go once the file is
# closed; comes home and gets its drive back; the router moves to another
# address and is mapped once the user trusts it from the menu; a resume
# message makes the agent ask for the router at once.

SCENARIOS+=(laptop)

# pc_moves_to BRIDGE: the PC's cable into another switch of the bridge's
# namespace, with the carrier lost on the way as a Wi-Fi change loses it (the
# neighbour table starts afresh).
pc_moves_to() {
  ip -n "$NS_PC" link set eth0 down
  ip -n "$NS_BR" link set to-p master "$1"
  ip -n "$NS_PC" link set eth0 up
  ip -n "$NS_PC" route replace 224.0.0.0/4 dev eth0
}

# The trace's last tip line.
tip_now() { grep '^Tray tip: ' "$TRACE" | tail -1; }
tip_is() { [ "$(tip_now)" = "Tray tip: $1" ]; }

home_is() { local v; v=$(reg_value 'HKCU\Software\Tarnic\Shelvar' home_network) && [ "$v" = "$1" ]; }

# Trace lines since a mark (the count of lines then).
trace_since() { tail -n +"$(($1 + 1))" "$TRACE"; }

# The world as the next scenario expects it, whether this one passed or not:
# the PC on the home switch, the router at its own address, no café.
laptop_world_back() {
  ip -n "$NS_BR" link set to-p master br0 2>/dev/null
  ip -n "$NS_PC" link set eth0 up 2>/dev/null
  ip -n "$NS_PC" route replace 224.0.0.0/4 dev eth0 2>/dev/null
  ip -n "$NS_ROUTER" addr del "$SUBNET.4/24" dev eth0 2>/dev/null
  ip -n "$NS_ROUTER" addr replace "$ROUTER_IP/24" dev eth0 2>/dev/null
  ip -n "$NS_ROUTER" route replace 224.0.0.0/4 dev eth0 2>/dev/null
  ip -n "$NS_BR" link del to-c 2>/dev/null
  ip -n "$NS_BR" link del br1 2>/dev/null
  # The café's namespace is made in the scenario's own shell, which the
  # runner's list of namespaces never hears of: it goes here, its router first.
  if [ -n "${NS_CAFE:-}" ]; then
    if [ -f "$SCN_DIR/cafe.pid" ]; then
      stop_and_wait "$(cat "$SCN_DIR/cafe.pid")"
      rm -f "$SCN_DIR/cafe.pid"
    fi
    ip netns del "$NS_CAFE" 2>/dev/null
  fi
  return 0
}

scn_laptop() {
  trap laptop_world_back EXIT
  agent_install
  share_add "$ROUTER_IP" photos
  router_start --name "Vela Test" --user family --password pw --share 0=photos
  agent_start
  agent_wait_ready
  wait_until "photos connected as Y:" 40 drive_present Y:
  wait_until "the tip naming router and drive" 20 tip_is "Tarnic Shelvar|Vela Test: Y: photos"
  local mac
  mac=$(ip -n "$NS_ROUTER" -br link show eth0 | awk '{print $3}' | tr : -)
  wait_until "the home network remembered with the router's MAC" 30 home_is "$ROUTER_IP $SUBNET.0/24 $mac"

  # The copycat café: a switch of its own, and on it a stranger at the router's
  # address who answers with a reply of its own: other credentials, another
  # share in slot 0 and "photos" in slot 1.
  local stranger=${RUN_ID}c
  ip netns add "$stranger" || fail "no namespace for the stranger"
  NETNS_MADE="$NETNS_MADE $stranger"
  NS_CAFE=$stranger
  ip -n "$NS_BR" link add br1 type bridge mcast_snooping 0
  ip -n "$NS_BR" link set br1 up
  ip -n "$NS_BR" link add to-c type veth peer name eth0 netns "$stranger"
  ip -n "$NS_BR" link set to-c master br1 up
  ip -n "$stranger" link set lo up
  ip -n "$stranger" addr add "$ROUTER_IP/24" dev eth0
  ip -n "$stranger" link set eth0 up
  ip -n "$stranger" route add 224.0.0.0/4 dev eth0
  local cafe_mac
  cafe_mac=$(ip -n "$stranger" -br link show eth0 | awk '{print $3}' | tr : -)
  # What the stranger serves, as the provider would reach it: a connect there
  # would succeed, so only the agent can keep it from happening.
  share_add "$ROUTER_IP" music
  router_start cafe --name "Cafe" --user guest --password guest --share 0=music --share 1=photos
  # The family's drive has a file open: only a forced cancel takes it away.
  files_open Y:

  local mark adds forced
  mark=$(wc -l <"$TRACE")
  adds=$(provider_count "NPAddConnection3")
  forced=$(provider_count "NPCancelConnection name=Y: force=1")
  pc_moves_to br1
  wait_until "the café's router answering" 60 router_log_has "request " cafe
  wait_until "the café's router told apart by its MAC" 60 \
    trace_has "Another router answers: Cafe, $ROUTER_IP $SUBNET.0/24 $cafe_mac"
  wait_until "the tip naming the other router" 20 tip_is "Tarnic Shelvar|Another router answers here: Cafe"
  # A few more of its replies, each a chance to connect or to force.
  local cafe_polls
  cafe_polls=$(router_requests cafe)
  wait_until "three more café polls" 30 more_requests cafe $((cafe_polls + 2))
  expect "no connect reaches the stranger" test "$(provider_count "NPAddConnection3")" = "$adds"
  expect "no forced cancel of the family's drive" \
    test "$(provider_count "NPCancelConnection name=Y: force=1")" = "$forced"
  expect "the drive kept while its file is open" drive_present Y:
  expect "the home network kept" home_is "$ROUTER_IP $SUBNET.0/24 $mac"
  expect "no router-not-found notice in the café" test "$(trace_since "$mark" | grep -c '^Router not found')" = 0

  # The file closed: the drive goes quietly, as away.
  files_closed Y:
  wait_until "photos let go in the café" 30 drive_absent Y:
  expect "let go without force" trace_has "Away: drive Y: let go"
  expect "still no forced cancel" test "$(provider_count "NPCancelConnection name=Y: force=1")" = "$forced"
  expect "the drive's letter gone from the list" used_latter_is ""
  expect "still no connect to the stranger" test "$(provider_count "NPAddConnection3")" = "$adds"
  stop_and_wait "$(cat "$SCN_DIR/cafe.pid")"
  rm -f "$SCN_DIR/cafe.pid"

  # Home again: the first reply maps photos on Y: again.
  mark=$(wc -l <"$TRACE")
  pc_moves_to br0
  wait_until "photos back on Y:" 40 drive_present Y:
  expect "back home traced" trace_has "Back on the home network"
  wait_until "the tip naming the drive again" 20 tip_is "Tarnic Shelvar|Vela Test: Y: photos"

  # The router moves to another address of the subnet: another router until
  # the user trusts it from the tray menu, then its share on Y: again.
  local moved=$SUBNET.4
  share_add "$moved" photos
  stop_and_wait "$(cat "$SCN_DIR/router.pid")"
  ip -n "$NS_ROUTER" addr del "$ROUTER_IP/24" dev eth0
  ip -n "$NS_ROUTER" addr add "$moved/24" dev eth0
  ROUTER_IP=$moved router_start --name "Vela Test" --user family --password pw --share 0=photos
  wait_until "the moved router told apart" 60 trace_has "Another router answers: Vela Test, $moved $SUBNET.0/24"
  wait_until "photos let go for the router not trusted" 30 drive_absent Y:
  expect "no connect before the user trusts it" \
    test "$(provider_count "remote=\\\\$moved\\photos")" = 0
  # The menu: "Trust Vela Test", the pairing command and the exit command.
  tray_open_menu
  screenshot trust-menu
  menu_pick 0 3
  wait_trace "Trusted by the user: Vela Test" 20
  wait_until "the drive on the moved router" 40 provider_has "NPAddConnection3 local=Y: remote=\\\\$moved\\photos"
  wait_until "Y: present on the new path" 20 drive_present Y:
  [ "$(probe read 'Y:\README.txt')" = "share photos of $moved" ] || fail "Y: does not open the moved router's share"
  expect "both routers trusted" test "$(reg_value 'HKCU\Software\Tarnic\Shelvar' trusted_routers | tr '|' '\n' | wc -l)" = 2

  # A resume from sleep: a request within a second of the message. Sent just
  # after a poll, when the agent is between its work and the next regular poll
  # is four seconds off (a message that comes during a connect's waits is
  # answered once they are over).
  wait_until "the moved drive's label written" 20 trace_has "Write Check Register=photos on Vela Test,try_count=1"
  local polls
  polls=$(trace_count "router_ipaddr=$moved")
  wait_until "a poll after the move" 20 trace_count_at_least "router_ipaddr=$moved" $((polls + 1))
  local before sent_at took=
  before=$(router_requests)
  probe send 0x218 0x12 >/dev/null || fail "the resume message did not reach the agent"
  sent_at=$(now_ms)
  while [ $(($(now_ms) - sent_at)) -lt 5000 ]; do
    if more_requests router "$before"; then took=$(($(now_ms) - sent_at)); break; fi
    sleep 0.05
  done
  [ -n "$took" ] || fail "no request within 5 s of the resume message"
  expect "a request within a second of the resume (took ${took} ms)" test "$took" -lt 1000
  expect "the resume traced" trace_has "Resumed: polling now"

  # At home with the router silent: "router not found", with the cause that
  # Windows gives. Wine reads every network as Public (and its
  # GetBestInterface does not follow a host route through another device, so
  # the VPN cause is held by the native tests alone): the notice names the
  # Public network, read for the home adapter itself.
  router_ctl silent
  wait_trace "Router not found" 100
  expect "the Public network named as the cause" \
    trace_has "Router not found: no reply to 12 requests in a row; the home network is Public"
  expect "the drive kept at home while the router is silent" drive_present Y:
  expect "the tip looking for the router" tip_is "Tarnic Shelvar|Looking for the router"
}
