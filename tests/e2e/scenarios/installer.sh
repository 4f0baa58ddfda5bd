# The setup program with a live agent: the agent, installed and started as the
# logon starts it, holds a drive from the router; an upgrade and then an
# uninstall stop it with its close message, so its own orderly stop
# disconnects the drive and empties its letter list. Nothing ends it by force.

SCENARIOS+=(installer_stops_agent_with_drive)

installed_dir() { printf '%s/drive_c/users/%s/AppData/Local/Programs/Shelvar' "$WINEPREFIX" "$(whoami)"; }

# The installed agent speaks with this run's key.
installed_settings() {
  python3 - "$(installed_dir)/Shelvar.ini" "$PACKET_KEY" "$ROUTER_IP" <<'EOF'
import sys
path, key, addr = sys.argv[1:]
raw = open(path, 'rb').read()
text = raw[2:].decode('utf-16-le') if raw[:2] == b'\xff\xfe' else raw.decode('utf-8')
text = text.rstrip('\r\n') + '\r\n\r\n[Settings]\r\npacket_key=%s\r\ndefault_router_ipaddr=%s\r\n' % (key, addr)
open(path, 'wb').write(b'\xff\xfe' + text.encode('utf-16-le'))
EOF
}

run_key_command() {
  reg_value 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' Shelvar | sed 's/^"\([^"]*\)".*/\1/'
}

uninstalled() {
  reg_absent 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Shelvar' &&
    [ ! -e "$(installed_dir)/Shelvar.exe" ]
}

agent_key_gone() { reg_absent 'HKCU\Software\Tarnic\Shelvar'; }

scn_installer_stops_agent_with_drive() {
  # The setup as a standard user runs it: under Wine every token is an
  # administrator's, and the real setup never starts the agent from one.
  local setup=$WIN_BIN/setup_elevation_double.exe
  [ -f "$setup" ] || fail "no setup program in $WIN_BIN"
  share_add "$ROUTER_IP" usb1
  router_start --name "Vela Test" --user admin --password 'pa55-Secret' --share 0=usb1

  timeout 120 bash -c '. "$1"; wine_run "$2" /S /NOSTART' _ "$REPO_DIR/scripts/lib/wine_env.sh" "$(winpath "$setup")" \
    </dev/null >/dev/null 2>&1 || fail "silent setup failed"
  installed_settings
  AGENT_EXE=$(run_key_command)
  [ -n "$AGENT_EXE" ] || fail "setup wrote no Run value"
  agent_start
  agent_wait_ready
  wait_until "usb1 connected as Y:" 40 drive_present Y:
  wait_until "used_latter Y:" 20 used_latter_is "Y:"

  # An upgrade over the running agent: its own stop disconnects Y:, the new
  # agent connects it again.
  local closes
  closes=$(trace_count "Close UI")
  timeout 120 bash -c '. "$1"; wine_run "$2" /S' _ "$REPO_DIR/scripts/lib/wine_env.sh" "$(winpath "$setup")" \
    </dev/null >/dev/null 2>&1 || fail "upgrade failed"
  expect "the upgrade stopped the agent with its close message" trace_count_at_least "Close UI" $((closes + 1))
  expect "the agent's own stop disconnected Y:" trace_has "Remove Device Success! Y:"
  expect "the upgrade kept the [Settings] section" \
    grep -q "packet_key=$PACKET_KEY" <(iconv -f utf-16 -t utf-8 "$(installed_dir)/Shelvar.ini")
  wait_until "the upgraded agent connects usb1 again" 40 trace_count_at_least "Add New Device Success!Y:" 2
  wait_until "used_latter Y: again" 20 used_latter_is "Y:"

  # The uninstall: the agent's stop disconnects the drive, then everything goes.
  local removed
  removed=$(trace_count "Remove Device Success! Y:")
  timeout 120 bash -c '. "$1"; wine_run "$2" /S' _ "$REPO_DIR/scripts/lib/wine_env.sh" \
    "$(winpath "$(installed_dir)/Uninstall.exe")" </dev/null >/dev/null 2>&1 || fail "the uninstaller failed"
  wait_until "the uninstaller to finish" 60 uninstalled
  expect "the agent's own stop disconnected Y: again" trace_count_at_least "Remove Device Success! Y:" $((removed + 1))
  wait_until "the agent to end" 20 agent_gone
  expect "Y: gone from the PC" drive_absent Y:
  expect "the agent's key gone" agent_key_gone
  expect "the provider saw a cancel of Y: without force" provider_has "NPCancelConnection name=Y: force=0"
}
