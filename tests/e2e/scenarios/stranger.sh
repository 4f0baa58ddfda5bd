# What a stranger on the LAN can do to the real agent: a record without
# credentials connects anonymously, never with the logged-on user's own; a
# router name holding a line feed and an escape byte cannot forge trace lines
# or reach the viewer's terminal; junk on the group every 80 ms does not hide a
# router that answers 400 ms after each request.

SCENARIOS+=(stranger)

scn_stranger() {
  agent_install
  share_add "$ROUTER_IP" open
  router_start --user "" --password "" --share 0=open
  local name
  name=$(printf 'Evil\nReply rejected: forged\033[2J' | od -An -tx1 | tr -d ' \n')
  router_ctl "name-hex $name"
  agent_start
  agent_wait_ready

  wait_until "the open share connected" 40 trace_has "Add New Device Success!"
  expect "explicit empty user name and password reached the provider" \
    provider_has "remote=\\\\$ROUTER_IP\\open user= password=empty"
  expect "never the default credentials" test "$(provider_count "user=(null)")$(provider_count "password=null")" = 00

  expect "the router name shown with its control bytes replaced" \
    trace_has "router_name=Evil?Reply rejected: forged?[2J"
  expect "no forged trace line" test "$(grep -c '^Reply rejected: forged' "$TRACE")" = 0
  expect "no escape byte in the trace" test "$(grep -c $'\033' "$TRACE")" = 0
  expect "no carriage return or other control byte in the trace" \
    test "$(LC_ALL=C grep -c '[[:cntrl:]]' "$TRACE")" = 0
  expect "the drive's name with its control bytes replaced" \
    test "$(reg_value "$(mountpoints_key "$ROUTER_IP" open)" _LabelFromReg)" = "open on Evil?Reply rejected: forged?[2J"

  # Junk from a third host every 80 ms; the router answers 400 ms late, so
  # every window opens with several junk datagrams before the reply.
  router_start forger --share 0=junk
  router_ctl forger silent
  router_ctl "delay 400"
  router_ctl forger "junk 80"
  wait_until "the third host's junk reaching the router" 20 router_log_has "ignored datagram from $FORGER_IP"
  local n timeouts
  n=$(trace_count "router_ipaddr=$ROUTER_IP")
  timeouts=$(trace_count "Sel_Result=0")
  wait_until "two records taken through the junk" 30 trace_count_at_least "router_ipaddr=$ROUTER_IP" $((n + 2))
  expect "no window ran out while junk and the reply came" test "$(trace_count "Sel_Result=0")" = "$timeouts"
  expect "the router answered late" router_log_has "ok delay 400"
  router_ctl forger "junk 0"
}
