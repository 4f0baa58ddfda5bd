# The agent shell: start-up, the one-instance rule, the close message, the
# start-up clean-up of a stale letter list, and the end without language texts.

SCENARIOS+=(shell_life_cycle shell_no_language)

scn_shell_life_cycle() {
  agent_install
  # A letter list left by a run that did not stop in order.
  wine_run reg add 'HKCU\Software\Tarnic\Shelvar' /v used_latter /d 'X:' /f </dev/null >/dev/null 2>&1
  agent_start
  agent_wait_ready
  wait_trace "IDs="
  wait_trace "$(winpath "$APP_DIR")\\Shelvar.ini"
  wait_trace "del_latter=X:"
  wait_until "used_latter emptied by the clean-up" 20 used_latter_is ""
  # The stale letter was cancelled with the profile update and without force:
  # a program may still hold a file open on it.
  expect "the clean-up's cancel of X: reached the provider, not forced" provider_has "NPCancelConnection name=X: force=0"

  wait_until "the tray icon" 30 tray_visible
  wait_until "the icon drawn in the tray" 10 tray_icon_drawn
  screenshot tray

  local ids
  ids=$(trace_count "IDs=")
  agent_start second
  wait_until "the second instance to end" 20 agent_ended second
  [ "$(cat "$SCN_DIR/second.rc")" = 0 ] || fail "the second instance ended with code $(cat "$SCN_DIR/second.rc")"
  expect "the first agent still running" agent_running
  [ "$(trace_count "IDs=")" = "$ids" ] || fail "the second instance loaded the language texts"
  expect "the tray icon still shown" tray_visible

  agent_close || fail "post_close found no agent window"
  wait_trace "Close UI" 15
  wait_until "the agent to end after the close message" 20 agent_ended
  [ "$(cat "$SCN_DIR/agent.rc")" = 0 ] || fail "the agent ended with code $(cat "$SCN_DIR/agent.rc")"
}

scn_shell_no_language() {
  agent_install
  rm -f "$APP_DIR"/*.ini
  local path
  path="$(winpath "$APP_DIR")\\Shelvar.ini"
  agent_start
  wait_trace "$path"
  local first=$(now_ms)
  wait_until "the agent to end without its language texts" 30 agent_ended
  local took=$(($(now_ms) - first))
  echo "MEASURE no language file: the agent ended ${took} ms after its first attempt"
  # Three attempts one second apart: two waits, so about two seconds in all.
  [ "$took" -ge 1500 ] || fail "the agent ended ${took} ms after its first attempt, too soon for two waits"
  [ "$(trace_count "$path")" = 3 ] || fail "not three attempts at the language file"
  expect "no start-up clean-up without language texts" test "$(trace_count "Open Register used_latter=")" = 0
}
