# Discovery between the native router emulator and the Windows agent: the
# agent's sealed requests open on the router, the router's replies open in the
# agent, silence is counted, and replies that fail the agent's checks are
# turned away with their reason.

SCENARIOS+=(discovery discovery_router_not_found)

scn_discovery() {
  agent_install
  # Both shares connect once; a failing connect would wait a second on every
  # reconcile and swallow poll ticks, which is not what this scenario measures.
  share_add "$ROUTER_IP" usb1
  share_add "$ROUTER_IP" "Photo Disk"
  router_start --name "Vela Test" --user admin --password 'pa55-Secret' --share 0=usb1 --share 1="Photo Disk"
  agent_start
  agent_wait_ready

  # Replies taken on every poll, five seconds apart.
  wait_until "both shares connected" 40 trace_count_at_least "Add New Device Success!" 2
  local n t1 t3
  n=$(trace_count "router_ipaddr=$ROUTER_IP")
  wait_trace_more "router_ipaddr=$ROUTER_IP" "$n" 20
  t1=$(now_ms)
  local cpu1 cpu3
  cpu1=$(agent_cpu_ticks)
  wait_until "two more replies taken" 30 trace_count_at_least "router_ipaddr=$ROUTER_IP" $((n + 3))
  t3=$(now_ms)
  cpu3=$(agent_cpu_ticks)
  echo "MEASURE two poll periods: $((t3 - t1)) ms"
  echo "MEASURE agent CPU with its drives connected: $(awk -v c=$((cpu3 - cpu1)) -v hz="$(getconf CLK_TCK)" -v ms=$((t3 - t1)) \
    'BEGIN { printf "%.2f%% of one core", 100 * c / hz * 1000 / ms }') over $((t3 - t1)) ms"
  # A period of 4.5 to 6 s: a four-second poll, or a six-and-a-half-second one, fails.
  [ $((t3 - t1)) -ge 9000 ] && [ $((t3 - t1)) -le 12000 ] || fail "three replies in $((t3 - t1)) ms, not about ten seconds"
  expect "the router heard the agent's requests" router_log_has "request discovery from $PC_IP"
  expect "share of slot 0" trace_has "MainForm->usb_device[0]=usb1"
  expect "share of slot 1, inner blank kept" trace_has "MainForm->usb_device[1]=Photo Disk"
  expect "router name" trace_has "router_name=Vela Test"
  expect "user name" trace_has "username=admin"
  expect "the password hidden" trace_has "password=********"
  expect "the password never in the trace" test "$(trace_count "pa55-Secret")" = 0

  # Silence: each poll counts a cycle without a datagram, from 0.
  router_ctl silent
  wait_trace "Sel_Result=0 Socket TimeOut NoPacket=0" 20
  wait_trace "Sel_Result=0 Socket TimeOut NoPacket=1" 20

  # Replies from the wrong place, timed into the agent's listening second.
  # The real router stays silent so that the forged datagram is the one read.
  router_start forger --share 0=usb1
  router_ctl forger silent
  send_on_request forger "send reply-address $ROUTER_IP"
  wait_trace "Reply rejected: sent by $FORGER_IP, not by router address $ROUTER_IP" 20
  send_on_request forger "send reply-address 10.99.0.1"
  wait_trace "Reply rejected: router address 10.99.0.1 is not on a local subnet" 20
  send_on_request router 'send reply-share 0 ..\evil'
  wait_trace 'Reply rejected: share name "..\evil" in slot 0 is not a plain share name' 20
  # None of them replaced the record: the silent polls after them are counted
  # again, and the next honest reply is still taken.
  local replies
  replies=$(trace_count "router_ipaddr=")
  silent_after_forgeries() { trace_after "Reply rejected: share name" | grep -q "Sel_Result=0 Socket TimeOut NoPacket="; }
  wait_until "a silent poll counted after the forged replies" 20 silent_after_forgeries
  expect "no forged record taken before the router resumed" test "$(trace_count "router_ipaddr=")" = "$replies"
  router_ctl resume
  wait_trace_more "router_ipaddr=$ROUTER_IP" "$replies" 20
  [ "$(trace_count "router_ipaddr=10.99.0.1")" = 0 ] || fail "a forged record was taken"
}

# A router that never answers: after a minute of requests one "Router not
# found" line (and its notice), and no second one while the silence lasts.
scn_discovery_router_not_found() {
  agent_install
  router_start --name "Vela Test" --share 0=usb1
  router_ctl silent
  agent_start
  agent_wait_ready
  wait_trace "Router not found" 90
  local polls
  polls=$(trace_count "Sel_Result=0 Socket TimeOut")
  [ "$polls" -ge 12 ] || fail "told after $polls silent polls, not a minute of them"
  wait_until "six more silent polls" 40 trace_count_at_least "Sel_Result=0 Socket TimeOut" $((polls + 6))
  [ "$(trace_count "Router not found")" = 1 ] || fail "told $(trace_count "Router not found") times"
}
