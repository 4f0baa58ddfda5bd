# The end-to-end harness: network namespaces, one Wine session per scenario,
# the router emulator, the trace viewer, the agent, and the checks that
# scenarios make. Sourced by run.sh.
#
# Layout of one run (names carry the run id, so a killed run cannot break the
# next one; the trap in run.sh removes everything):
#   namespace <id>b  a bridge (multicast snooping off) joining the three hosts
#   namespace <id>r  the router: 10.77.<n>.1, runs router_emulator
#   namespace <id>p  the PC: 10.77.<n>.2, runs Xvfb's clients, the wineserver, the agent
#   namespace <id>f  a third host: 10.77.<n>.3, sends forged replies
#
# Every wait polls for a condition with a deadline; nothing sleeps blindly
# where a condition can be observed.

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$E2E_DIR/../.." && pwd)
# shellcheck source=../../scripts/lib/wine_env.sh
. "$REPO_DIR/scripts/lib/wine_env.sh"
# shellcheck source=../../scripts/lib/private_samba.sh
. "$REPO_DIR/scripts/lib/private_samba.sh"

WIN_BIN=${WIN_BIN:-$REPO_DIR/build/windows/bin}
NATIVE_BIN=${NATIVE_BIN:-$REPO_DIR/build/native/bin}
# The provider and the probes come from the same Windows build unless told otherwise.
E2E_WIN_BIN=${E2E_WIN_BIN:-$WIN_BIN}
EMULATOR=${EMULATOR:-$NATIVE_BIN/router_emulator}
ROUTER_DAEMON=${ROUTER_DAEMON:-$NATIVE_BIN/shelvar-router}

# ---------------------------------------------------------------- small helpers

log() { printf '%s\n' "$*" >&2; }

# A Linux path as the agent sees it through drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

now_ms() { date +%s%3N; }

# poll_until SECONDS COMMAND...: polls the command every 0.2 s; status 1 when
# the time ran out.
poll_until() {
  local secs=$1
  shift
  local deadline=$(($(now_ms) + secs * 1000))
  until "$@" >/dev/null 2>&1; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# wait_until DESCRIPTION SECONDS COMMAND...: poll_until, a failure when the time ran out.
wait_until() {
  local desc=$1 secs=$2
  shift 2
  poll_until "$secs" "$@" || fail "timed out after ${secs}s waiting for: $desc"
}

# fail MESSAGE: ends the running scenario (each runs in a subshell of its own).
# With FAIL_SOFT=1 (the runner's own steps around a scenario) it only records
# the failure and returns 1: exiting there would end the whole run.
fail() {
  printf 'FAIL: %s\n' "$*" >>"$SCN_DIR/failure"
  log "    FAIL: $*"
  [ "${FAIL_SOFT:-0}" = 1 ] && return 1
  exit 1
}

expect() {  # expect DESCRIPTION COMMAND...
  local desc=$1
  shift
  "$@" >/dev/null 2>&1 || fail "$desc"
}

# ---------------------------------------------------------------- namespaces

net_up() {
  NET_N=$(( ($$ % 200) + 20 ))
  SUBNET=10.77.$NET_N
  ROUTER_IP=$SUBNET.1 PC_IP=$SUBNET.2 FORGER_IP=$SUBNET.3
  NS_BR=${RUN_ID}b NS_ROUTER=${RUN_ID}r NS_PC=${RUN_ID}p NS_FORGER=${RUN_ID}f
  ip netns add "$NS_BR" || return 1
  NETNS_MADE="$NS_BR"
  ip -n "$NS_BR" link add br0 type bridge mcast_snooping 0
  ip -n "$NS_BR" link set lo up
  ip -n "$NS_BR" link set br0 up
  local host ns addr
  for host in r p f; do
    case $host in
      r) ns=$NS_ROUTER addr=$ROUTER_IP ;;
      p) ns=$NS_PC addr=$PC_IP ;;
      f) ns=$NS_FORGER addr=$FORGER_IP ;;
    esac
    ip netns add "$ns" || return 1
    NETNS_MADE="$NETNS_MADE $ns"
    host_on_bridge "$NS_BR" "$host" "$ns" "$addr"
  done
}

# host_on_bridge BRIDGE_NS NAME NS ADDR: NS's eth0 (ADDR/24) on the bridge br0
# of BRIDGE_NS, by a veth pair whose bridge end is "to-NAME".
host_on_bridge() {
  local br=$1 host=$2 ns=$3 addr=$4
  # The pair is made inside the namespaces: nothing of the run touches the host's links.
  ip -n "$br" link add "to-$host" type veth peer name eth0 netns "$ns"
  ip -n "$br" link set "to-$host" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
  # Joining a group on INADDR_ANY needs a route for the multicast range.
  ip -n "$ns" route add 224.0.0.0/4 dev eth0
}

net_down() {
  local ns
  for ns in ${NETNS_MADE:-}; do ip netns del "$ns" 2>/dev/null; done
  NETNS_MADE=
}

# ---------------------------------------------------------------- the Wine prefix

PROVIDER_KEY='HKLM\System\CurrentControlSet\Services\ShelvarTestNP\NetworkProvider'

# Makes the prefix once per run, registers the test provider, and keeps a copy
# of its registry and drive links so that each scenario starts from the same
# fresh state without a new wineboot.
prefix_prepare() {
  WINE_DIR=$RUN_DIR/wine
  mkdir -p "$WINE_DIR"
  wine_env_start "$WINE_DIR" "$NS_PC" || return 1
  cp "$E2E_WIN_BIN/shelvar_test_np.dll" "$WINEPREFIX/drive_c/windows/system32/"
  wine_run reg add 'HKLM\System\CurrentControlSet\Control\NetworkProvider\Order' /v ProviderOrder /d ShelvarTestNP /f
  wine_run reg add "$PROVIDER_KEY" /v ProviderPath /t REG_EXPAND_SZ /d '%SystemRoot%\system32\shelvar_test_np.dll' /f
  wine_run reg add "$PROVIDER_KEY" /v Name /d 'Shelvar Test Network' /f
  wine_run reg add "$PROVIDER_KEY" /v ConfigFile /d "$(winpath "$RUN_DIR/provider.conf")" /f
  wine_run reg add "$PROVIDER_KEY" /v LogFile /d "$(winpath "$RUN_DIR/provider.log")" /f
  wine_env_stop
  _wine_ns wineserver -w
  mkdir -p "$RUN_DIR/snapshot"
  cp -a "$WINEPREFIX"/*.reg "$WINEPREFIX/dosdevices" "$RUN_DIR/snapshot/"
} >>"$RUN_DIR/setup.log" 2>&1

prefix_restore() {
  rm -rf "$WINEPREFIX/dosdevices"
  cp -a "$RUN_DIR/snapshot"/. "$WINEPREFIX/"
}

# ---------------------------------------------------------------- one scenario's session

# Started by the runner before each scenario body: a fresh registry, a Wine
# session in the PC namespace, the shares' directories and the trace viewer.
session_start() {
  prefix_restore
  : >"$RUN_DIR/provider.log"
  : >"$RUN_DIR/provider.conf"
  TRACE=$SCN_DIR/trace.txt ROUTER_LOG=$SCN_DIR/router.log AGENT_OUT=$SCN_DIR/agent.out
  : >"$TRACE"
  # Every Wine process starts in a mount namespace of its own (ip netns exec)
  # whose mounts no longer follow the host's: the SMB helper's mounts reach
  # them only under a shared mount point made before the first of them starts.
  mkdir -p "$SCN_DIR/smb"
  mount --bind "$SCN_DIR/smb" "$SCN_DIR/smb" && mount --make-shared "$SCN_DIR/smb" || return 1
  # The same for the box's sticks, the other way round: a Wine process started
  # after a stick was mounted would keep a private copy of that mount, and the
  # box rightly refuses to call a stick free while any namespace still has it
  # mounted. Under a shared mount point the copies follow the box's unmount.
  mkdir -p "$SCN_DIR/mnt"
  mount --bind "$SCN_DIR/mnt" "$SCN_DIR/mnt" && mount --make-shared "$SCN_DIR/mnt" || return 1
  wine_env_start "$WINE_DIR" "$NS_PC" >>"$SCN_DIR/session.log" 2>&1 || return 1
  echo "$WINE_ENV_XVFB_PID" >"$SCN_DIR/xvfb.pid"
  _wine_ns wine "$WIN_BIN/TraceViewer.exe" "$(winpath "$TRACE")" >"$SCN_DIR/viewer.out" 2>&1 </dev/null &
  echo $! >"$SCN_DIR/viewer.pid"
  wait_until "the trace viewer window" 30 probe window TMainFrame "TRACE Window"
}

# Ended by the runner after each scenario body, whatever happened in it.
session_stop() {
  local pidfile
  for pidfile in "$SCN_DIR/router.pid" "$SCN_DIR/forger.pid" "$SCN_DIR/cafe.pid" "$SCN_DIR/smb_helper.pid" "$SCN_DIR/smbd.pid" \
    "$SCN_DIR/capture.pid" "$SCN_DIR/box2.pid" "$SCN_DIR/smbd2.pid" "$SCN_DIR/vm.pid"; do
    [ -f "$pidfile" ] || continue
    # A router with --samba stops its smbd, the SMB helper unmounts its
    # shares: both are waited for before the namespaces go.
    stop_and_wait "$(cat "$pidfile")"
    rm -f "$pidfile"
  done
  _wine_ns wineserver -k >/dev/null 2>&1
  _wine_ns wineserver -w >/dev/null 2>&1
  # A second PC's session of a scenario (a prefix of its own).
  if [ -f "$SCN_DIR/other_prefix" ]; then
    WINEPREFIX=$(cat "$SCN_DIR/other_prefix") wineserver -k >/dev/null 2>&1
    WINEPREFIX=$(cat "$SCN_DIR/other_prefix") wineserver -w >/dev/null 2>&1
  fi
  mountpoint -q "$SCN_DIR/smb" && umount -l "$SCN_DIR/smb"
  daemon_world_clean
  mountpoint -q "$SCN_DIR/mnt" && umount -l "$SCN_DIR/mnt"
  cp "$RUN_DIR/provider.log" "$RUN_DIR/provider.conf" "$SCN_DIR/" 2>/dev/null
  [ -f "$SCN_DIR/xvfb.pid" ] && kill "$(cat "$SCN_DIR/xvfb.pid")" 2>/dev/null
  rm -f "$SCN_DIR/xvfb.pid"
  return 0
}

# stop_and_wait PID: SIGTERM, up to 15 s for the process to end, then SIGKILL.
stop_and_wait() {
  local pid=$1 i
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
}

probe() { _wine_ns wine "$E2E_WIN_BIN/probe.exe" "$@" </dev/null 2>/dev/null | tr -d '\r'; return "${PIPESTATUS[0]}"; }

# ---------------------------------------------------------------- the router

# router_start [NAME] [emulator options...]: the emulator on the router's address,
# with its own control FIFO and log; NAME "forger" runs it on the third host,
# "cafe" on the router's address in the namespace NS_CAFE that a scenario made.
router_start() {
  local who=router ns=$NS_ROUTER addr=$ROUTER_IP
  case ${1:-} in
    forger) who=forger ns=$NS_FORGER addr=$FORGER_IP; shift ;;
    cafe) who=cafe ns=$NS_CAFE addr=$ROUTER_IP; shift ;;
  esac
  local fifo=$SCN_DIR/$who.ctl
  rm -f "$fifo"
  mkfifo "$fifo"
  ip netns exec "$ns" "$EMULATOR" --key "$PACKET_KEY" --iface "$addr" --control "$fifo" \
    --log "$SCN_DIR/$who.log" "$@" >"$SCN_DIR/$who.out" 2>&1 </dev/null &
  echo $! >"$SCN_DIR/$who.pid"
  # The emulator opens its FIFO when it is ready; a writer waits for that.
}

# router_ctl [router|forger|cafe] COMMAND: one control line, bounded in time.
router_ctl() {
  local who=router
  case $1 in router | forger | cafe) who=$1; shift ;; esac
  timeout 10 bash -c 'printf "%s\n" "$2" >"$1"' _ "$SCN_DIR/$who.ctl" "$*" ||
    fail "router control '$*' not taken"
}

# ---------------------------------------------------------------- the shares

# share_add HOST NAME [CODE]: the provider answers CODE for \\HOST\NAME (0: the
# drive appears, backed by a directory of its own), and Explorer's MountPoints2
# key for it exists, as it would after the user's first visit.
share_add() {
  local host=$1 name=$2 code=${3:-0}
  local dir=$RUN_DIR/shares/$host/$name
  mkdir -p "$dir"
  echo "share $name of $host" >"$dir/README.txt"
  share_set "$host" "$name" "$code"
  wine_run reg add "$(mountpoints_key "$host" "$name")" /f \
    >/dev/null 2>&1 </dev/null
}

# share_set HOST NAME CODE: changes the provider's answer for one remote path.
share_set() {
  local host=$1 name=$2 code=$3
  local remote="\\\\$host\\$name" dir=$RUN_DIR/shares/$host/$name
  local conf=$RUN_DIR/provider.conf
  grep -v -F "$remote	" "$conf" >"$conf.new" || true
  printf '%s\t%s\t%s\n' "$remote" "$code" "$dir" >>"$conf.new"
  mv "$conf.new" "$conf"
}

# files_open X: / files_closed X:: a file held open on the drive, so that only
# a forced cancel takes it away (the provider answers ERROR_OPEN_FILES otherwise).
files_open() {
  local conf=$RUN_DIR/provider.conf
  grep -v -F "cancel	$1	" "$conf" >"$conf.new" || true
  printf 'cancel\t%s\t2401\tunforced\n' "$1" >>"$conf.new"
  mv "$conf.new" "$conf"
}
files_closed() {
  local conf=$RUN_DIR/provider.conf
  grep -v -F "cancel	$1	" "$conf" >"$conf.new" || true
  mv "$conf.new" "$conf"
}

# ---------------------------------------------------------------- the agent

# agent_install: a copy of the agent and its language files in the scenario's
# folder, with the run's key (none when PACKET_KEY is empty: the built-in
# one) and router address in the settings.
agent_install() {
  APP_DIR=$SCN_DIR/app
  mkdir -p "$APP_DIR"
  cp "$WIN_BIN/Shelvar.exe" "$WIN_BIN/Shelvar_Korean.ini" "$APP_DIR/"
  python3 - "$WIN_BIN/Shelvar.ini" "$APP_DIR/Shelvar.ini" "$PACKET_KEY" "$ROUTER_IP" <<'EOF'
import sys
src, dst, key, addr = sys.argv[1:]
raw = open(src, 'rb').read()
text = raw[2:].decode('utf-16-le') if raw[:2] == b'\xff\xfe' else raw.decode('utf-8')
text = text.rstrip('\r\n') + '\r\n\r\n[Settings]\r\n' + ('packet_key=%s\r\n' % key if key else '')
text += 'default_router_ipaddr=%s\r\n' % addr
open(dst, 'wb').write(b'\xff\xfe' + text.encode('utf-16-le'))
EOF
  AGENT_EXE=$APP_DIR/Shelvar.exe
}

# agent_start [NAME]: starts Shelvar.exe in the session; its exit code lands in
# $SCN_DIR/NAME.rc when it ends.
agent_start() {
  local name=${1:-agent}
  rm -f "$SCN_DIR/$name.rc"
  (
    _wine_ns wine "$AGENT_EXE" >"$SCN_DIR/$name.out" 2>&1 </dev/null
    echo $? >"$SCN_DIR/$name.rc"
  ) &
  echo $! >"$SCN_DIR/$name.pid"
  AGENT_STARTED_MS=$(now_ms)
}

# The agent's Linux processes, told apart from other sessions by the prefix.
agent_pids() {
  local p
  for p in $(pgrep -f 'Shelvar\.exe$'); do
    tr '\0' '\n' 2>/dev/null </proc/$p/environ | grep -qx "WINEPREFIX=$WINEPREFIX" && echo "$p"
  done
  return 0
}
agent_running() { [ -n "$(agent_pids)" ]; }
# User and system CPU time of the agent's processes, in clock ticks.
agent_cpu_ticks() {
  local pid total=0 stat
  for pid in $(agent_pids); do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    set -- $stat
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
agent_gone() { ! agent_running; }
agent_ended() { [ -f "$SCN_DIR/${1:-agent}.rc" ]; }

# Start-up is over once the clean-up has read the letter list, or has given up
# on a key that a fresh profile does not have yet.
agent_started_up() { trace_has "Open Register used_latter=" || trace_has "try_regopen=3"; }
agent_wait_ready() { wait_until "the agent's start-up" 30 agent_started_up; }

# A crash: the process is killed outright, nothing of the orderly stop runs.
agent_kill() {
  local pid
  for pid in $(agent_pids); do kill -9 "$pid"; done
  wait_until "the agent to die" 10 agent_gone
}

agent_close() { _wine_ns wine "$E2E_WIN_BIN/post_close.exe" </dev/null >/dev/null 2>&1; }

# ---------------------------------------------------------------- what the agent shows

trace_has() { grep -qF -- "$1" "$TRACE"; }
trace_count() { grep -cF -- "$1" "$TRACE"; }
trace_count_at_least() { [ "$(trace_count "$1")" -ge "$2" ]; }
wait_trace() { wait_until "trace line '$1'" "${2:-30}" trace_has "$1"; }
# wait_trace_more PATTERN BEFORE [SECONDS]: a new line beyond the BEFORE count.
wait_trace_more() { wait_until "another trace line '$1'" "${3:-30}" trace_count_at_least "$1" $(($2 + 1)); }
# Lines after the first line matching a mark.
trace_after() { awk -v m="$1" 'f; index($0, m) { f = 1 }' "$TRACE"; }

router_log_has() { grep -qF -- "$1" "$SCN_DIR/${2:-router}.log"; }
provider_has() { grep -qF -- "$1" "$RUN_DIR/provider.log"; }
provider_count() { grep -cF -- "$1" "$RUN_DIR/provider.log"; }
provider_count_at_least() { [ "$(provider_count "$1")" -ge "$2" ]; }

reg_value() {  # reg_value KEY NAME: the text of a value, exit 1 when missing
  local out
  out=$(wine_run reg query "$1" /v "$2" </dev/null 2>/dev/null | tr -d '\r'; exit "${PIPESTATUS[0]}") || return 1
  printf '%s\n' "$out" | sed -n "s/^ *$2 *REG_[A-Z_]*\( *\)\{0,1\}//p" | head -1 | sed 's/^ *//'
}
used_latter() { reg_value 'HKCU\Software\Tarnic\Shelvar' used_latter; }
# A value that could not be read is never equal to anything, "" included.
used_latter_is() { local v; v=$(used_latter) && [ "$v" = "$1" ]; }

# The drive letters as "C Y Z"; status 1 unless the probe read a list, which
# always holds the system drive C:.
drives() {
  local list
  list=$(probe drives) || return 1
  [[ " $list " == *" C "* ]] || return 1
  printf '%s\n' "$list"
}
# Both need a list that was read: a probe that failed proves nothing either way.
drive_present() { local list; list=$(drives) && [[ " $list " == *" ${1%:} "* ]]; }
drive_absent() { local list; list=$(drives) && [[ " $list " != *" ${1%:} "* ]]; }

screenshot() {  # screenshot NAME: the whole Xvfb screen into the scenario folder
  DISPLAY=$DISPLAY import -window root "$SCN_DIR/$1.png" 2>/dev/null
}
tray_window() { DISPLAY=$DISPLAY xdotool search --onlyvisible --name '^Wine System Tray$' 2>/dev/null | head -1; }
tray_visible() { [ -n "$(tray_window)" ]; }
# A balloon notice: a window of the tray's process, taller than the icon tip.
balloon_visible() {
  local id HEIGHT WIDTH X Y WINDOW SCREEN
  for id in $(X search --onlyvisible --classname '^explorer\.exe$'); do
    [ "$(X getwindowname "$id")" = "Wine System Tray" ] && continue
    eval "$(X getwindowgeometry --shell "$id")"
    [ "${HEIGHT:-0}" -gt 30 ] && return 0
  done
  return 1
}
# The first cell of the tray strip holds more than a plain background.
tray_icon_drawn() {
  local win X Y WIDTH HEIGHT
  win=$(tray_window)
  [ -n "$win" ] || return 1
  eval "$(DISPLAY=$DISPLAY xdotool getwindowgeometry --shell "$win")"
  local colours
  colours=$(DISPLAY=$DISPLAY import -window root -crop "${HEIGHT}x${HEIGHT}+${X}+${Y}" -format %k info: 2>/dev/null)
  [ "${colours:-0}" -gt 4 ]
}

# ---------------------------------------------------------------- driving the tray as a user

X() { timeout 10 xdotool "$@" 2>/dev/null; }

# tray_open_menu: right-clicks the first tray icon until the agent's menu shows
# (a click that falls into one of the agent's discarding waits is lost), and
# leaves the menu's window and geometry in MENU, MX, MY, MWIDTH, MHEIGHT.
tray_open_menu() {
  local win X Y WIDTH HEIGHT try k id
  win=$(tray_window)
  [ -n "$win" ] || fail "no tray window"
  eval "$(X getwindowgeometry --shell "$win")"
  MENU=
  for try in 1 2 3 4 5; do
    X mousemove $((X + HEIGHT / 2)) $((Y + HEIGHT / 2))
    sleep 0.1
    X click 3
    for k in $(seq 1 20); do
      for id in $(X search --onlyvisible --classname '^shelvar\.exe$'); do
        # The agent's own windows have names; its popup menu has none.
        if [ -z "$(X getwindowname "$id")" ]; then MENU=$id; break 3; fi
      done
      sleep 0.1
    done
  done
  [ -n "$MENU" ] || fail "the tray menu did not open"
  # The menu window may still be placed and sized after it first shows: a
  # click computed from an early geometry can land on the wrong row (the exit
  # command, say). Take the geometry once two reads agree.
  local WINDOW SCREEN geometry previous=
  for k in $(seq 1 30); do
    geometry=$(X getwindowgeometry --shell "$MENU")
    [ -n "$geometry" ] && [ "$geometry" = "$previous" ] && break
    previous=$geometry
    sleep 0.15
  done
  [ -n "$geometry" ] && [ "$geometry" = "$previous" ] || fail "the tray menu's geometry did not settle"
  eval "$(sed 's/^\(X\|Y\|WIDTH\|HEIGHT\)=/M\1=/' <<<"$geometry")"
}

# menu_pick INDEX COUNT: left-clicks item INDEX of the COUNT items shown. Keys
# typed into the menu are not seen by the agent's menu loop under Wine here,
# so the item is clicked; the confirmation box below takes keys as a user types.
menu_pick() {
  local index=$1 count=$2
  local inner=$((MHEIGHT - 6))
  X mousemove $((MX + MWIDTH / 2)) $((MY + 3 + (2 * index + 1) * inner / (2 * count)))
  sleep 0.1
  X click 1
}

box_window() { X search --onlyvisible --name '^Tarnic Shelvar$' | head -1; }
box_shown() { [ -n "$(box_window)" ]; }
box_gone() { ! box_shown; }

# box_answer KEY: Return (OK) or Escape (Cancel) in the confirmation box.
box_answer() {
  wait_until "the confirmation box" 20 box_shown
  screenshot confirm-box
  local win
  win=$(box_window)
  # A key typed while the box is still being mapped is lost: type it again
  # while this very window stays. A box left open would let the next
  # right-click open a nested menu; the answer may open the next box at once,
  # under the same title, so it is this window that must go.
  local try
  for try in 1 2 3 4 5; do
    X windowfocus --sync "$win" key "$1"
    poll_until 4 box_window_gone "$win" && return 0
  done
  fail "timed out after 20s waiting for: the confirmation box to close"
}
box_window_gone() { ! X search --onlyvisible --name '^Tarnic Shelvar$' | grep -qx "$1"; }

# remove_drive_by_menu INDEX COUNT KEY: the whole user removal, one round.
remove_drive_by_menu() {
  tray_open_menu
  menu_pick "$1" "$2"
  box_answer "$3"
}

# ---------------------------------------------------------------- timing against the agent's cycle

router_requests() { grep -c "^request " "$SCN_DIR/${1:-router}.log" 2>/dev/null; }
more_requests() { [ "$(router_requests "$1")" -gt "$2" ]; }

# send_on_request WHO COMMAND: an unsolicited datagram only lands while the
# agent's receive socket is open, about a second after each request: wait
# for the next request that WHO hears, then send at once.
send_on_request() {
  local who=$1
  shift
  local before
  before=$(router_requests "$who")
  local deadline=$(($(now_ms) + 20000))
  until more_requests "$who" "$before"; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "no request from the agent reached the $who"
    sleep 0.05
  done
  router_ctl "$who" "$*"
}

# list_timed SLOT NAME LETTER: lists a share and records how long its letter
# took to appear.
list_timed() {
  local t0
  t0=$(now_ms)
  router_ctl "list $1 $2"
  wait_until "$2 connected as $3" 30 drive_present "$3"
  local ms=$(($(now_ms) - t0))
  echo "$ms" >>"$RUN_DIR/connect_times"
  echo "MEASURE share $2 listed, letter $3 there after $ms ms"
}

# provider_tick PATTERN: the tick count of the last provider line matching.
provider_tick() {
  grep -F -- "$1" "$RUN_DIR/provider.log" | tail -1 | sed 's/^t=\([0-9]*\) .*/\1/'
}

# reg_state KEY [NAME]: "present" or "absent" as the probe read the key or its
# value; nothing and status 1 when it could not read the registry.
reg_state() { local s; s=$(probe key "$@") && case $s in present | absent) echo "$s" ;; *) return 1 ;; esac; }
reg_absent() { [ "$(reg_state "$@")" = absent ]; }

mountpoints_key() { printf 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\##%s#%s' "$1" "$2"; }

# ---------------------------------------------------------------- the SMB world
#
# The router's shares served for real: router_emulator --samba runs smbd in the
# router's namespace over one folder of "USB sticks" ($STICKS, one subfolder a
# stick); on the PC the provider hands each connect to the SMB helper, which
# asks that server and mounts the share with smbnetfs for the drive letter.

# smb_world_start USER PASSWORD [emulator options...]: the helper in the PC's
# network namespace, then the router with its Samba. The password goes to the
# emulator in a mode-600 file in a private folder, never on a command line.
smb_world_start() {
  local user=$1 password=$2
  shift 2
  STICKS=$SCN_DIR/sticks SMB_PRIVATE=$SCN_DIR/private SMB_HELPER_LOG=$SCN_DIR/smb_helper.log
  mkdir -p "$STICKS"
  mkdir -m 700 -p "$SMB_PRIVATE"
  (umask 077 && printf '%s\n' "$password" >"$SMB_PRIVATE/router.password")
  # Only the network namespace is entered: the mounts must be the ones Wine sees.
  smb_helper_start
  router_start --user "$user" --password-file "$SMB_PRIVATE/router.password" --samba "$STICKS" "$@"
  wait_until "the router's smbd" 20 router_log_ready
}
router_log_ready() { grep -q "serving" "$SCN_DIR/router.out"; }

# smb_helper_start: the SMB helper in the PC's network namespace, its port
# handed to the provider.
smb_helper_start() {
  nsenter --net="/var/run/netns/$NS_PC" python3 "$E2E_DIR/smb_helper/smb_helper.py" \
    --port-file "$SMB_PRIVATE/helper.port" --log "$SMB_HELPER_LOG" --work "$SCN_DIR/smb/private" \
    >"$SCN_DIR/smb_helper.out" 2>&1 </dev/null &
  echo $! >"$SCN_DIR/smb_helper.pid"
  wait_until "the SMB helper" 10 test -s "$SMB_PRIVATE/helper.port"
  printf 'helper\t%s\n' "$(cat "$SMB_PRIVATE/helper.port")" >>"$RUN_DIR/provider.conf"
}

# stick_plug NAME: a stick in the router (a folder with a file on it); the
# provider asks the real server for \\router\NAME.
stick_plug() {
  mkdir -p "$STICKS/$1"
  echo "stick $1" >"$STICKS/$1/README.txt"
  share_set "$ROUTER_IP" "$1" smb
  wine_run reg add "$(mountpoints_key "$ROUTER_IP" "$1")" /f >/dev/null 2>&1 </dev/null
}
stick_pull() { rm -rf "${STICKS:?}/$1"; }

smb_helper_has() { grep -qF -- "$1" "$SMB_HELPER_LOG"; }

# smb_helper_code LETTER REMOTE USER: the helper's code for a connect with the
# router's password, asked over loopback as the provider asks it.
smb_helper_code() {
  nsenter --net="/var/run/netns/$NS_PC" python3 -c '
import socket, sys
port = int(open(sys.argv[1]).read())
password = open(sys.argv[2]).read().rstrip("\n")
fields = ["connect"] + sys.argv[3:6] + [password]
with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
    s.sendall(("\t".join(f.encode().hex() for f in fields) + "\n").encode())
    print(s.makefile().readline().split("\t")[0])
' "$SMB_PRIVATE/helper.port" "$SMB_PRIVATE/router.password" "$@"
}

# ---------------------------------------------------------------- the router daemon
#
# shelvar-router in the router's namespace, as on a real box: loop devices are
# its USB sticks (images under $IMAGES; attach = plug in, detach = pull out),
# it mounts them under $SCN_DIR/mnt and shares them through its include in the
# configuration of a private smbd. Both run with only the network namespace
# entered (nsenter --net), so that the daemon's mounts are the ones smbd sees.

# daemon_world_start PASSWORD [LINE...]: the SMB helper on the PC, smbd and
# the daemon on the router, its configuration the box's defaults, the run's
# packet key (unless PACKET_KEY is empty) and the LINEs; the share user (made
# for the run) in $SHARE_USER.
daemon_world_start() {
  local password=$1 line
  shift
  [ -x "$ROUTER_DAEMON" ] || fail "no $ROUTER_DAEMON (build the native preset)"
  SHARE_USER=shv${RUN_ID#sv} IMAGES=$SCN_DIR/images SMB_PRIVATE=$SCN_DIR/private SMB_HELPER_LOG=$SCN_DIR/smb_helper.log
  mkdir -p "$IMAGES" "$SCN_DIR/state"
  mkdir -m 700 -p "$SMB_PRIVATE"
  useradd -M -r -s /usr/sbin/nologin "$SHARE_USER" || fail "useradd $SHARE_USER"
  echo "$SHARE_USER" >"$SCN_DIR/share_user"
  (umask 077 && printf '%s\n' "$password" >"$SMB_PRIVATE/router.password" &&
    printf 'username = %s\npassword = %s\n' "$SHARE_USER" "$password" >"$SMB_PRIVATE/auth")
  smb_helper_start

  local s=$SCN_DIR/samba
  private_smbd_conf "$s" "$ROUTER_IP/24" "$SCN_DIR/state/smb-shares.conf"
  cat >"$SCN_DIR/router.conf" <<EOF
interface = $ROUTER_IP
router_name = Living-room box
${PACKET_KEY:+packet_key = $PACKET_KEY}
share_user = $SHARE_USER
share_password_file = $SMB_PRIVATE/router.password
mount_root = $SCN_DIR/mnt
state_dir = $SCN_DIR/state
samba_config = $s/smb.conf
watch_usb = no
watch_loop_dir = $IMAGES
fsck_timeout = 60
EOF
  for line in "$@"; do printf '%s\n' "$line"; done >>"$SCN_DIR/router.conf"
  nsenter --net="/var/run/netns/$NS_ROUTER" smbd --foreground -s "$s/smb.conf" \
    >"$s/log/smbd.out" 2>&1 </dev/null &
  echo $! >"$SCN_DIR/smbd.pid"
  nsenter --net="/var/run/netns/$NS_ROUTER" "$ROUTER_DAEMON" --config "$SCN_DIR/router.conf" \
    >"$SCN_DIR/router.out" 2>"$SCN_DIR/router.log" </dev/null &
  echo $! >"$SCN_DIR/router.pid"
  wait_until "the router daemon" 20 router_log_has "serving as"
  wait_until "smbd on the router" 20 smbd_listening
}
smbd_listening() { nsenter --net="/var/run/netns/${1:-$NS_ROUTER}" ss -Hltn 'sport = :445' | grep -q .; }

# second_box_start NAME [LINE...]: a second box on the LAN, on the third host
# ($FORGER_IP), after daemon_world_start: its own smbd, state, mounts and
# sticks (images under $SCN_DIR/box2/images), the same share user; its log in
# $SCN_DIR/box2.log.
second_box_start() {
  local name=$1 b=$SCN_DIR/box2 line
  shift
  mkdir -p "$b/images" "$b/state" "$SCN_DIR/mnt/box2"
  private_smbd_conf "$b/samba" "$FORGER_IP/24" "$b/state/smb-shares.conf"
  {
    printf '%s\n' "interface = $FORGER_IP" "router_name = $name" "share_user = $SHARE_USER" \
      "share_password_file = $SMB_PRIVATE/router.password" "mount_root = $SCN_DIR/mnt/box2" "state_dir = $b/state" \
      "samba_config = $b/samba/smb.conf" "watch_usb = no" "watch_loop_dir = $b/images" "fsck_timeout = 60"
    [ -n "$PACKET_KEY" ] && printf 'packet_key = %s\n' "$PACKET_KEY"
    for line in "$@"; do printf '%s\n' "$line"; done
  } >"$b/router.conf"
  nsenter --net="/var/run/netns/$NS_FORGER" smbd --foreground -s "$b/samba/smb.conf" \
    >"$b/samba/log/smbd.out" 2>&1 </dev/null &
  echo $! >"$SCN_DIR/smbd2.pid"
  nsenter --net="/var/run/netns/$NS_FORGER" "$ROUTER_DAEMON" --config "$b/router.conf" \
    >"$b/router.out" 2>"$SCN_DIR/box2.log" </dev/null &
  echo $! >"$SCN_DIR/box2.pid"
  wait_until "the second box's daemon" 20 router_log_has "serving as" box2
  wait_until "smbd on the second box" 20 smbd_listening "$NS_FORGER"
}

# image_make NAME LABEL MKFS...: a 24 MiB stick image with a filesystem made by
# the command (the image path goes last); the provider asks the real server
# for \\router\LABEL.
# With BOX_IP and IMAGES set, the stick is for the box at that address.
image_make() {
  local name=$1 label=$2 box=${BOX_IP:-$ROUTER_IP}
  shift 2
  truncate -s 24M "$IMAGES/$name.img"
  "$@" "$IMAGES/$name.img" >/dev/null 2>&1 || fail "$* $IMAGES/$name.img failed"
  share_set "$box" "$label" smb
  wine_run reg add "$(mountpoints_key "$box" "$label")" /f >/dev/null 2>&1 </dev/null
}
# loop_plug NAME: the stick into the box; its loop device in $SCN_DIR/NAME.loop.
loop_plug() {
  local dev
  dev=$(losetup -f --show "$IMAGES/$1.img") || fail "losetup $1"
  echo "$dev" >"$SCN_DIR/$1.loop"
  echo "$dev" >>"$SCN_DIR/loops"
}
loop_dev() { cat "$SCN_DIR/$1.loop"; }
# loop_pull NAME: pulled out as a USB stick is, mounted or not: the kernel's
# remove event, which a mounted loop device does not give by itself.
loop_pull() {
  local dev
  dev=$(loop_dev "$1")
  losetup -d "$dev" || fail "losetup -d $dev"
  echo remove >"/sys/block/${dev#/dev/}/uevent"
}
# The folder the daemon mounts a plugged stick on.
stick_folder() { printf '%s/mnt/%s' "$SCN_DIR" "$(basename "$(loop_dev "$1")")"; }

# After the daemon has stopped (it unmounts what it shared): any mount it
# could not let go, the loops, the share user.
daemon_world_clean() {
  local m dev
  for m in $(findmnt -rn -o TARGET 2>/dev/null | grep "^$SCN_DIR/mnt/"); do umount "$m" 2>/dev/null; done
  if [ -f "$SCN_DIR/loops" ]; then
    while read -r dev; do losetup -d "$dev" 2>/dev/null; done <"$SCN_DIR/loops"
    rm -f "$SCN_DIR/loops"
  fi
  # The accounts the daemons made for the PCs they paired.
  for dev in "$SCN_DIR/state" "$SCN_DIR/box2/state"; do
    [ -f "$dev/samba-accounts" ] || continue
    for m in $(grep '^shv-[0-9a-f]*$' "$dev/samba-accounts"); do userdel "$m" 2>/dev/null; done
  done
  if [ -f "$SCN_DIR/share_user" ]; then
    userdel "$(cat "$SCN_DIR/share_user")" 2>/dev/null
    rm -f "$SCN_DIR/share_user"
  fi
  return 0
}

# other_pc_open SHARE FILE: a second PC (the third host) opens FILE on the
# share and keeps it open until other_pc_close.
other_pc_open() {
  local fifo=$SCN_DIR/other_pc.in
  rm -f "$fifo"
  mkfifo "$fifo"
  (cd "$SCN_DIR" && exec nsenter --net="/var/run/netns/$NS_FORGER" smbclient -s /dev/null "//$ROUTER_IP/$1" \
    -A "$SMB_PRIVATE/auth" <"$fifo" >"$SCN_DIR/other_pc.out" 2>&1) &
  echo $! >"$SCN_DIR/other_pc.pid"
  exec 7>"$fifo"
  printf 'open %s\n' "$2" >&7
}
other_pc_close() {
  printf 'quit\n' >&7
  exec 7>&-
  local pid
  pid=$(cat "$SCN_DIR/other_pc.pid")
  wait_until "the other PC's client to end" 20 bash -c "! kill -0 $pid 2>/dev/null"
}
