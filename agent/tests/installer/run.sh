#!/bin/bash
# The setup under Wine, as a user meets it: a silent per-user install into a
# fresh prefix, upgrades over the running agent, the interactive setup, an
# agent that does not stop and one that stops slowly, a silent uninstall; then
# the per-machine mode with its elevation, its firewall rule, the move from a
# per-user installation, a folder of one's own, and its uninstall.
#
# Under Wine every process holds an administrator's token. The sections that
# play a standard user run setup_elevation_double.exe, the same setup whose
# token check and elevation step the test steers (SHELVAR_SETUP_TOKEN,
# SHELVAR_SETUP_ELEVATION) and which logs each run's command line, the
# elevated copy's included. The real setup runs where the token is an
# administrator's, as under Wine it is.
#
#   agent/tests/installer/run.sh [BIN_DIR]     (default build/windows/bin)
#
# BIN_DIR holds Shelvar-Setup-*.exe, setup_elevation_double.exe, TraceViewer.exe, winmsg.exe,
# agent_double.exe, netsh_double.exe and the end-to-end tests' network provider and probe.exe,
# all from the Windows build. The Wine session runs in a network
# namespace of its own with only a loopback: the agent's discovery requests
# reach no adapter. One line per check, then "N passed, M failed".
set -u

root=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "${1:-$root/build/windows/bin}" && pwd) || exit 2
setup=$(ls "$bin"/Shelvar-Setup-*.exe 2>/dev/null | head -n 1)
for f in "$setup" "$bin/setup_elevation_double.exe" "$bin/TraceViewer.exe" "$bin/winmsg.exe" "$bin/agent_double.exe" "$bin/netsh_double.exe" \
         "$bin/shelvar_test_np.dll" "$bin/probe.exe"; do
  [ -f "$f" ] || { echo "missing ${f:-Shelvar-Setup-*.exe} in $bin"; exit 2; }
done
version=$(basename "$setup" .exe); version=${version#Shelvar-Setup-}

. "$root/scripts/lib/wine_env.sh"

work=$(mktemp -d /tmp/shelvar-installer.XXXXXX)
netns=shelvar-inst-$$
cleanup() {
  wine_env_stop
  ip netns del "$netns" 2>/dev/null
  # A run that failed (or never got to its end) keeps its evidence.
  if [ "${failed:-1}" = 0 ] && [ "${KEEP:-0}" != 1 ]; then rm -rf "$work"; else echo "work folder kept: $work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$netns" && ip -n "$netns" link set lo up || { echo "cannot make a network namespace"; exit 2; }
wine_env_start "$work" "$netns"

passed=0 failed=0
check() {  # check WHAT SHELL-CODE
  if eval "$2"; then
    echo "ok   $1"; passed=$((passed + 1))
  else
    echo "FAIL $1"; failed=$((failed + 1))
  fi
}

check "the session's display admits the holder of its cookie, and no other client" \
  'xdpyinfo >/dev/null 2>&1 && ! XAUTHORITY=/dev/null xdpyinfo >/dev/null 2>&1 &&
   [ "$(stat -c %a "$XAUTHORITY")" = 600 ]'

# Polls COMMAND every 0.2 s for at most SECONDS.
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

# True when COMMAND holds at every poll for SECONDS.
holds() {  # holds SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $deadline ]; do
    "$@" || return 1
    sleep 0.2
  done
}

# --- the Windows side -----------------------------------------------------

# Data of one registry value, or exit code 1 when it is missing.
reg_get() {  # reg_get KEY NAME
  local out
  out=$(wine_run reg query "$1" /v "$2" 2>/dev/null </dev/null | tr -d '\r'; exit "${PIPESTATUS[0]}") || return 1
  awk -v name="$2" '$1 == name { sub(/^[ \t]*[^ \t]+[ \t]+REG_[A-Z_]+[ \t]*/, ""); print; found = 1 }
                    END { exit !found }' <<<"$out"
}
reg_add() { wine_run reg add "$@" /f >/dev/null 2>&1 </dev/null; }
probe() { wine_run "$bin/probe.exe" "$@" </dev/null 2>/dev/null | tr -d '\r'; }
# "present" or "absent" as the probe read a key or a value; a failed read is neither.
reg_state() { probe key "$@"; }
reg_key_exists() { [ "$(reg_state "$1")" = present ]; }
reg_key_absent() { [ "$(reg_state "$1")" = absent ]; }
reg_value_absent() { [ "$(reg_state "$1" "$2")" = absent ]; }
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Shelvar'
agent_key='HKCU\Software\Tarnic\Shelvar'

agent_window() { [ "$(probe window TMainForm Shelvar)" = present ]; }
no_agent_window() { [ "$(probe window TMainForm Shelvar)" = absent ]; }

# settle WHAT SECONDS COMMAND...: the state the next section starts from; a
# section that leaves something behind is a failure, not a leak into the next.
settle() {
  local what=$1; shift
  wait_for "$@" || { echo "FAIL $what"; failed=$((failed + 1)); }
}

# Programs started here keep running in the session; their output goes to
# files, never to a pipe that Wine's helpers would hold open.
run_program() {  # run_program LOG PROGRAM ARGS...: the program's exit code
  local log=$1; shift
  timeout 120 bash -c '. "$1"; shift; wine_run "$@"' _ "$root/scripts/lib/wine_env.sh" \
    "$@" >"$work/$log" 2>&1 </dev/null
}
# The setup as a standard user runs it (no administrator's token); each run's
# command line, and that of the elevated copy it starts, goes to setup_runs.
setup_double="$bin/setup_elevation_double.exe"
export SHELVAR_SETUP_LOG="Z:${work//\//\\}\\setup_runs.txt"
setup_runs="$work/setup_runs.txt"
run_setup() {  # run_setup LOG ARGS...: the setup's exit code
  local log=$1; shift
  : >"$setup_runs"
  run_program "$log" "$setup_double" "$@"
}
# The command lines that the setup's last run logged, one a line, without
# the program's own path.
setup_command_lines() { tr -d '\r' <"$setup_runs" | sed -E 's/^"?[^"]*\.exe"? *//'; }

trace="$work/trace.log"
: >"$trace"
wine_run "$bin/TraceViewer.exe" "$(wine_run winepath -w "$trace" 2>/dev/null </dev/null | tr -d '\r')" \
  >"$work/viewer.log" 2>&1 </dev/null &
wait_for 20 wine_run "$bin/winmsg.exe" TMainFrame "TRACE Window" 0 >/dev/null 2>&1 </dev/null ||
  { echo "the trace viewer did not start"; exit 2; }

mark=0
mark_trace() { mark=$(wc -l <"$trace"); }
# Trace lines since the last mark.
since_mark() { tail -n +$((mark + 1)) "$trace"; }
# True when the lines since the mark hold the patterns in this order.
trace_has() {  # trace_has PATTERN...
  local lines; lines=$(since_mark)
  local p
  for p in "$@"; do
    # The pattern through the environment: awk -v would read "\r" in a path as a CR.
    lines=$(p=$p awk 'BEGIN { p = ENVIRON["p"] } found { print; next } index($0, p) == 1 { found = 1 }
                      END { exit !found }' <<<"$lines") || return 1
  done
}

users=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Local 2>/dev/null | grep -v '/Public/' | head -n 1)
user_dir=${users%/AppData/Local}
inst="$user_dir/AppData/Local/Programs/Shelvar"
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Shelvar.lnk"
files=(Shelvar.exe Shelvar.ini Shelvar_Korean.ini TraceViewer.exe Uninstall.exe)
files_present() { local f; for f in "${files[@]}"; do [ -f "$inst/$f" ] || return 1; done; }

# Reads the installed Shelvar.ini (UTF-16LE with a BOM) as UTF-8 text.
ini_text() { python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); assert d[:2] == b"\xff\xfe"; sys.stdout.write(d[2:].decode("utf-16-le"))' "$inst/Shelvar.ini"; }
# Rewrites the installed Shelvar.ini through python: stdin is the code.
ini_edit() {
  python3 -c '
import sys
p = sys.argv[1]; d = open(p, "rb").read()
text = d[2:].decode("utf-16-le")
exec(sys.stdin.read())
open(p, "wb").write(b"\xff\xfe" + text.encode("utf-16-le"))' "$inst/Shelvar.ini"
}
ini_value() {  # ini_value SECTION KEY
  ini_text | python3 -c '
import configparser, sys
p = configparser.ConfigParser(interpolation=None); p.optionxform = str
p.read_string(sys.stdin.read()); print(p.get(sys.argv[1], sys.argv[2]))' "$1" "$2" 2>/dev/null
}

show_logs() {
  echo "--- trace"; cat "$trace"
  local f; for f in "$work"/*.log; do
    [ "$f" = "$trace" ] || [ ! -s "$f" ] || { echo "--- $(basename "$f")"; cat "$f"; }
  done
}

# --- a fresh install --------------------------------------------------------

# A letter list that a crashed earlier run left behind: the new agent's start
# must take the letters off it.
reg_add "$agent_key" /v used_latter /t REG_SZ /d 'X:W:'

mark_trace
run_setup install.log /S; rc=$?
check "silent setup exits with 0" '[ $rc -eq 0 ]'
check "installs ${files[*]} into LocalAppData\\Programs\\Shelvar" 'files_present'
check "Start-menu shortcut" '[ -f "$shortcut" ]'
win_inst='C:\users\'"$(basename "$user_dir")"'\AppData\Local\Programs\Shelvar'
check "Run value starts the installed agent at logon" \
  '[ "$(reg_get "$run_key" Shelvar)" = "\"$win_inst\\Shelvar.exe\"" ]'
check "uninstall entry: name, version $version, publisher, icon, size, both uninstall commands" '
  [ "$(reg_get "$uninst_key" DisplayName)" = Shelvar ] &&
  [ "$(reg_get "$uninst_key" DisplayVersion)" = "$version" ] &&
  [ "$(reg_get "$uninst_key" Publisher)" = Tarnic ] &&
  [ "$(reg_get "$uninst_key" DisplayIcon)" = "$win_inst\\Shelvar.exe,0" ] &&
  [ "$(reg_get "$uninst_key" UninstallString)" = "\"$win_inst\\Uninstall.exe\"" ] &&
  [ "$(reg_get "$uninst_key" QuietUninstallString)" = "\"$win_inst\\Uninstall.exe\" /S" ] &&
  [ $(( $(reg_get "$uninst_key" EstimatedSize) )) -gt 0 ]'
check "installed Shelvar.ini is UTF-16LE with the English texts and no [Settings]" \
  '[ -n "$(ini_value English Shelvar_1)" ] && ! ini_text | grep -qF "[Settings]"'
check "the silent setup started the agent (its trace, its window)" \
  'wait_for 30 trace_has "IDs=" && wait_for 10 agent_window'
check "the new agent took the left-over letters off its list" \
  'wait_for 20 trace_has "del_latter=X:" "del_latter=W:" && letters=$(reg_get "$agent_key" used_latter) && [ -z "$letters" ]'

# --- an upgrade over the running agent -------------------------------------

settings_key=abcdefghijklmnopqrstuvwxyz012345
ini_edit <<PY
text = text.replace("Shelvar_1=The router's USB drive is ready", "Shelvar_1=an older text")
text += "[Settings]\r\npacket_key=$settings_key\r\ndefault_router_ipaddr=10.11.12.13\r\n"
PY

mark_trace
run_setup upgrade.log /S; rc=$?
check "upgrade: setup exits with 0" '[ $rc -eq 0 ]'
check "upgrade: the running agent was stopped by its close message, then the new one started" \
  'wait_for 30 trace_has "Close UI" "IDs=" && wait_for 10 agent_window'
check "upgrade: [Settings] kept with its values, the file still UTF-16LE" \
  '[ "$(ini_value Settings packet_key)" = "$settings_key" ] &&
   [ "$(ini_value Settings default_router_ipaddr)" = 10.11.12.13 ]'
check "upgrade: the language texts are the new ones" \
  '[ "$(ini_value English Shelvar_1)" = "The router'"'"'s USB drive is ready" ]'

mark_trace
run_setup nostart.log /S /NOSTART; rc=$?
check "upgrade with /NOSTART stops the agent and starts none" \
  '[ $rc -eq 0 ] && trace_has "Close UI" && ! wait_for 5 trace_has "IDs=" && no_agent_window'

# --- the same setup as a user clicks through it -----------------------------

# Return on the folder page installs; on the finish page it closes with the
# "Run Shelvar" box ticked, as it is by default. While the files go in, the
# buttons are disabled and Return does nothing.
press_return() {
  local w; w=$(xdotool search --onlyvisible --name '^Shelvar Setup' 2>/dev/null | head -n 1)
  [ -n "$w" ] && xdotool windowfocus "$w" key Return 2>/dev/null
  # The next page comes in about a second; an earlier press would be lost.
  wait_for 1 trace_has "IDs="
}
mark_trace
wine_run "$setup_double" /CURRENTUSER >"$work/interactive.log" 2>&1 </dev/null &
check "interactive setup (/CURRENTUSER): Install, then Finish with its run option starts the agent" \
  'wait_for 60 press_return && wait_for 10 agent_window'
wine_run "$bin/winmsg.exe" TMainForm Shelvar 0xCF55 >/dev/null 2>&1 </dev/null
settle "interactive setup: its agent stops before the next section" 20 no_agent_window

# --- a hung agent: the setup asks, waits, gives up, and kills nothing -------

wine_run "$bin/agent_double.exe" hung >"$work/hung_agent.log" 2>&1 </dev/null &
settle "hung agent: the stand-in runs" 20 agent_window
ini_before=$(md5sum <"$inst/Shelvar.ini")
start=$SECONDS
run_setup hung.log /S; rc=$?
took=$((SECONDS - start))
check "hung agent: the silent setup fails after a bounded wait (${took} s)" \
  '[ $rc -ne 0 ] && [ $took -ge 10 ] && [ $took -le 60 ]'
check "hung agent: still running, installed files untouched" \
  'agent_window && [ "$(md5sum <"$inst/Shelvar.ini")" = "$ini_before" ]'
wine_run "$bin/winmsg.exe" TMainForm Shelvar 0x10 >/dev/null 2>&1 </dev/null
settle "hung agent: the stand-in ends before the next section" 20 no_agent_window

# --- an agent whose window goes before its process ends ---------------------

# Started while the old process still held the instance mutex, the new agent
# would take itself for a second instance and quit at once.
wine_run "$bin/agent_double.exe" slow-exit >"$work/slow_agent.log" 2>&1 </dev/null &
check "slow exit: the stand-in runs" 'wait_for 20 agent_window'
mark_trace
run_setup slow.log /S; rc=$?
check "slow exit: the setup waits for the old process to end, and the new agent runs" \
  '[ $rc -eq 0 ] && wait_for 30 trace_has "IDs=" && holds 5 agent_window'
wine_run "$bin/winmsg.exe" TMainForm Shelvar 0xCF55 >/dev/null 2>&1 </dev/null
settle "slow exit: the agent stops before the next section" 20 no_agent_window

# --- the agent as the logon starts it, then a silent uninstall ---------------

logon_cmd=$(reg_get "$run_key" Shelvar)
mark_trace
wine_run "${logon_cmd//\"/}" >"$work/agent.log" 2>&1 </dev/null &
check "the Run value's command starts the agent" \
  'wait_for 30 trace_has "IDs=" && wait_for 10 agent_window'

# A drive that a crashed earlier run left connected and on the list: made
# here through the test network provider, as the agent would have made it.
# (A drive held by the running agent and disconnected by its own stop during an
# upgrade and an uninstall needs the router: the end-to-end scenario
# installer_stops_agent_with_drive covers it.)
provider_key='HKLM\System\CurrentControlSet\Services\ShelvarTestNP\NetworkProvider'
cp "$bin/shelvar_test_np.dll" "$WINEPREFIX/drive_c/windows/system32/"
mkdir -p "$work/share"
mkdir -p "$work/share2"
printf '%s\t0\t%s\n' '\\router\usb1' "$work/share" '\\router\usb2' "$work/share2" >"$work/provider.conf"
: >"$work/provider.log"
win_work="Z:${work//\//\\}"
reg_add 'HKLM\System\CurrentControlSet\Control\NetworkProvider\Order' /v ProviderOrder /d ShelvarTestNP
reg_add "$provider_key" /v ProviderPath /t REG_EXPAND_SZ /d '%SystemRoot%\system32\shelvar_test_np.dll'
reg_add "$provider_key" /v Name /d ShelvarTestNP
reg_add "$provider_key" /v ConfigFile /d "$win_work\\provider.conf"
reg_add "$provider_key" /v LogFile /d "$win_work\\provider.log"
probe connect V: '\\router\usb1' >/dev/null
# U: is on the list too, but the user has mapped it to another share since the
# agent connected it: not the agent's to cancel. The agent's record of its
# paths names both letters at its end, past what one NSIS string holds.
probe connect U: '\\router\usb2' >/dev/null
reg_add "$agent_key" /v used_latter /t REG_SZ /d 'V:U:'
paths=$(for l in A B D E F G H I J K L M N O P Q R S T W; do printf '%s:\\\\192.168.100.1\\%s|' $l "$(printf 'x%.0s' {1..32})"; done)
paths+='V:\\router\usb1|U:\\router\old'
reg_add "$agent_key" /v used_latter_path /t REG_SZ /d "$paths"
check "the agent's record of its paths is longer than an NSIS string (${#paths} characters)" \
  '[ ${#paths} -gt 1024 ] && [ "$(reg_get "$agent_key" used_latter_path)" = "$paths" ]'
drive_v() { [[ " $(probe drives) " == *" V "* ]]; }
# The list read, with C: in it, and no V:.
drive_v_absent() { local d; d=" $(probe drives) "; [[ $d == *" C "* && $d != *" V "* ]]; }
check "a drive left connected by an earlier run is there before the uninstall" \
  'drive_v && reg_key_exists "HKCU\Network\V"'

mark_trace
timeout 60 bash -c '. "$1"; wine_run "$2" /S' _ "$root/scripts/lib/wine_env.sh" "$inst/Uninstall.exe" \
  >"$work/uninstall.log" 2>&1 </dev/null; rc=$?
check "uninstall: the uninstaller exits with 0" '[ $rc -eq 0 ]'
check "uninstall: the uninstaller stops the agent by its close message" \
  'wait_for 30 trace_has "Close UI" && wait_for 20 no_agent_window'
# The uninstaller runs on from a copy of itself in TEMP: wait for its last step.
# The agent's key is the very last thing it deletes.
uninstalled() { reg_key_absent "$uninst_key" && [ ! -e "$inst" ] && reg_key_absent "$agent_key"; }
settle "uninstall: the uninstaller's last step" 30 uninstalled
check "uninstall: program folder and shortcut gone" '[ ! -e "$inst" ] && [ ! -e "$shortcut" ]'
check "uninstall: Run value, uninstall entry and the agent's key gone" \
  'reg_value_absent "$run_key" Shelvar && reg_key_absent "$uninst_key" && reg_key_absent "$agent_key"'
check "uninstall: the drive on the agent's list is disconnected and no longer remembered" \
  'grep -q "NPCancelConnection name=V:" "$work/provider.log" && drive_v_absent && reg_key_absent "HKCU\Network\V"'
check "uninstall: the letter the user has mapped to another share since is left connected" \
  '! grep -q "NPCancelConnection name=U:" "$work/provider.log" && [[ " $(probe drives) " == *" U "* ]] &&
   [ "$(reg_get "HKCU\Network\U" RemotePath)" = "\\\\router\\usb2" ]'
probe cancel U: >/dev/null

# --- for all users: Program Files, HKLM and the firewall rule ----------------

# Wine has no firewall: netsh is replaced by a stand-in that records its calls.
sys32="$WINEPREFIX/drive_c/windows/system32"
cp "$bin/netsh_double.exe" "$sys32/netsh.exe"
reg_add 'HKCU\Software\Wine\DllOverrides' /v netsh.exe /d native
netsh_log="$sys32/netsh_calls.log"
: >"$netsh_log"
machine_run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
machine_uninst_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Shelvar'
pf="$WINEPREFIX/drive_c/Program Files/Shelvar"
win_pf='C:\Program Files\Shelvar'
common_shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Shelvar.lnk"
pf_files_present() { local f; for f in "${files[@]}"; do [ -f "$pf/$f" ] || return 1; done; }
rule_args="dir=in action=allow program=\"$win_pf\\Shelvar.exe\" protocol=UDP localport=14677 profile=private,domain enable=yes"
netsh_calls() { tr -d '\r' <"$netsh_log"; }
# The trace line with the language file's path says which installation runs.
agent_runs_from() { trace_has "$1\\Shelvar.ini" && agent_window; }
stop_agent() {
  wine_run "$bin/winmsg.exe" TMainForm Shelvar 0xCF55 >/dev/null 2>&1 </dev/null
  settle "$1: the agent stops before the next section" 20 no_agent_window
}

run_setup conflict.log /S /ALLUSERS /CURRENTUSER; rc=$?
check "/ALLUSERS with /CURRENTUSER: refused with exit code 2, nothing installed" \
  '[ $rc -eq 2 ] && [ ! -e "$pf" ] && ! reg_key_exists "$machine_uninst_key" && [ ! -s "$netsh_log" ]'

# A standard user who cancels the elevation prompt: nothing changes.
SHELVAR_SETUP_ELEVATION=refuse run_setup refused.log /S /ALLUSERS; rc=$?
# Wine hands the exit code's low byte to Linux: 1223 arrives as 199.
check "all users, elevation refused: exit code 1223, nothing installed" \
  '[ $rc -eq $((1223 % 256)) ] && [ ! -e "$pf" ] && ! reg_key_exists "$machine_uninst_key"'

# The user had installed just for themselves, and now installs for all users.
mark_trace
run_setup peruser_again.log /S; rc=$?
check "a per-user installation runs before the move to all users" \
  '[ $rc -eq 0 ] && files_present && wait_for 30 agent_runs_from "$win_inst"'

mark_trace
run_setup allusers.log /S /ALLUSERS; rc=$?
check "all users: a standard user's silent setup exits with 0 (got $rc) and installs ${files[*]} into Program Files\\Shelvar" \
  '[ $rc -eq 0 ] && pf_files_present'
check "all users: the elevated copy got the user's choices, /ELEVATED, and no folder" \
  '[ "$(setup_command_lines | sed -n 2p)" = "/S /ALLUSERS /ELEVATED" ]'
check "all users: Run value and uninstall entry under HKLM" '
  [ "$(reg_get "$machine_run_key" Shelvar)" = "\"$win_pf\\Shelvar.exe\"" ] &&
  [ "$(reg_get "$machine_uninst_key" InstallLocation)" = "$win_pf" ] &&
  [ "$(reg_get "$machine_uninst_key" QuietUninstallString)" = "\"$win_pf\\Uninstall.exe\" /S" ]'
check "all users: the per-user installation is gone, with its Run value and its entry" \
  '[ ! -e "$inst" ] && [ ! -e "$shortcut" ] && ! reg_get "$run_key" Shelvar >/dev/null && reg_key_absent "$uninst_key"'
check "all users: Start-menu shortcut for every user" '[ -f "$common_shortcut" ]'
check "all users: one inbound allow rule for Shelvar.exe, UDP 14677, private and domain profiles" \
  '[ "$(netsh_calls | grep -c " add rule ")" -eq 1 ] &&
   netsh_calls | grep -qF "advfirewall firewall add rule name=\"Shelvar\" $rule_args"'
check "all users: the per-user agent stopped in order, and the setup (not its elevated copy) started the new one" \
  'trace_has "Close UI" && wait_for 30 agent_runs_from "$win_pf"'

: >"$netsh_log"
mark_trace
run_setup allusers_upgrade.log /S /ALLUSERS; rc=$?
check "all users, upgrade: the rule is replaced, not doubled (delete, then add)" \
  '[ $rc -eq 0 ] && [ "$(netsh_calls | grep -c " add rule ")" -eq 1 ] &&
   netsh_calls | awk "/ delete rule name=\"Shelvar\"/ { d = NR } / add rule / { a = NR } END { exit !(d && a > d) }"'

# The elevated copy's own exit code is the setup's.
: >"$sys32/netsh_fails"
mark_trace
run_setup allusers_nofirewall.log /S /ALLUSERS; rc=$?
rm -f "$sys32/netsh_fails"
check "all users, no firewall rule: the elevated copy's exit code 4 passes through; the agent still starts" \
  '[ $rc -eq 4 ] && wait_for 30 agent_runs_from "$win_pf"'

# The real setup, whose token under Wine is an administrator's as after "Run
# as administrator": it installs, and leaves the agent to the next logon.
stop_agent "upgrade without a firewall rule"
mark_trace
run_program real_setup.log "$setup" /S /ALLUSERS; rc=$?
check "all users, an elevated setup: exit code 0, installed, and no agent started from its token" \
  '[ $rc -eq 0 ] && pf_files_present && [ "$(reg_get "$machine_uninst_key" DisplayVersion)" = "$version" ] &&
   holds 8 no_agent_window && ! trace_has "IDs="'

: >"$netsh_log"
timeout 60 bash -c '. "$1"; wine_run "$2" /S' _ "$root/scripts/lib/wine_env.sh" "$pf/Uninstall.exe" \
  >"$work/uninstall_allusers.log" 2>&1 </dev/null
machine_uninstalled() { ! reg_key_exists "$machine_uninst_key" && [ ! -e "$pf" ]; }
wait_for 30 machine_uninstalled
# The rule goes after the files and keys: the folder gone does not mean the
# uninstaller has got that far.
rule_deleted() { netsh_calls | grep -qF "advfirewall firewall delete rule name=\"Shelvar\""; }
check "all users, uninstall: no agent left, the firewall rule removed" \
  'wait_for 20 no_agent_window && wait_for 20 rule_deleted'
check "all users, uninstall: Program Files folder, shortcut, HKLM Run value and uninstall entry gone" \
  '[ ! -e "$pf" ] && [ ! -e "$common_shortcut" ] && ! reg_get "$machine_run_key" Shelvar >/dev/null &&
   ! reg_key_exists "$machine_uninst_key"'

# --- for all users, into a folder of one's own -------------------------------

# A folder that others have put files in is not one for every user's logon.
mkdir -p "$WINEPREFIX/drive_c/Shared"
echo planted >"$WINEPREFIX/drive_c/Shared/version.dll"
run_setup shared.log /S /ALLUSERS '/D=C:\Shared'; rc=$?
check "all users into a folder that holds others' files: refused with exit code 6, nothing installed" \
  '[ $rc -eq 6 ] && [ ! -e "$WINEPREFIX/drive_c/Shared/Shelvar.exe" ] && ! reg_key_exists "$machine_uninst_key"'

apps="$WINEPREFIX/drive_c/Apps/Shelvar"
win_apps='C:\Apps\Shelvar'
mark_trace
run_setup apps.log /S /ALLUSERS "/D=$win_apps"; rc=$?
check "all users with /D=: exit code 0, installed into that folder (not \"... ELEVATED\")" \
  '[ $rc -eq 0 ] && [ -f "$apps/Shelvar.exe" ] && [ ! -e "$apps ELEVATED" ] &&
   [ "$(reg_get "$machine_uninst_key" InstallLocation)" = "$win_apps" ] &&
   [ "$(reg_get "$machine_run_key" Shelvar)" = "\"$win_apps\\Shelvar.exe\"" ]'
check "all users with /D=: the elevated copy's command line ends with /D=" \
  '[ "$(setup_command_lines | sed -n 2p)" = "/S /ALLUSERS /ELEVATED /D=$win_apps" ]'
check "all users with /D=: the setup started the agent from that folder" 'wait_for 30 agent_runs_from "$win_apps"'

[ $failed -eq 0 ] || show_logs
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
