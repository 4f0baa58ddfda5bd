# Sourced by scripts and tests that run Windows programs under Wine.
#
#   wine_env_start DIR [NETNS]  a Wine prefix in DIR/prefix (made once, reused),
#                               an Xvfb display, and a detached wineserver; with
#                               NETNS the server (and so every Windows program's
#                               sockets and adapter list) lives in that namespace.
#                               Exports WINEPREFIX, WINEDEBUG, DISPLAY, XAUTHORITY,
#                               WINE_NETNS. The display admits only clients that
#                               hold its cookie, generated per session in
#                               DIR/xauthority (mode 600).
#   wine_run PROG.exe ARGS...   runs a Windows program in the session (and netns)
#   wine_env_stop               ends the wineserver and Xvfb of this session
#   wine_env_kill DIR           the same for the session in DIR, from its files
#                               alone (a run interrupted while it started)
#   wine_netns_up NAME          a network namespace with a loopback and one
#                               adapter whose cable ends inside the namespace
#                               (a veth pair, both ends there): Windows programs
#                               see an adapter, and nothing they send leaves
#                               the machine; exports SHELVAR_TEST_ADAPTER
#                               (address/mask) for the tests that look for it
#
# Everything is named per run and removed by wine_env_stop, so a killed run
# cannot break the next one.

wine_env_start() {
  local dir=$1 netns=${2:-}
  mkdir -p "$dir"
  export WINEPREFIX="$dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
  export WINE_NETNS="$netns"
  # Without a cookie any local user could connect to the display of root's
  # Wine session, read its windows and type into them.
  export XAUTHORITY="$dir/xauthority"
  rm -f "$XAUTHORITY"
  (umask 077 && : >"$XAUTHORITY") || return 1
  local disp cookie i
  WINE_ENV_XVFB_PID=
  cookie=$(mcookie)
  # A free display for real: a lock file or socket in /tmp shows only the X
  # servers that share this /tmp, while one in a chroot or another container
  # on the same network namespace still holds its display's abstract socket.
  # Xvfb then cannot listen and exits; it writes the number to -displayfd
  # once it listens, and the next display is tried until one starts.
  for disp in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$disp" ] || [ -e "/tmp/.X$disp-lock" ] && continue
    xauth -q -f "$XAUTHORITY" add ":$disp" . "$cookie" || { echo "cannot write $XAUTHORITY" >&2; return 1; }
    : >"$dir/xvfb.display"
    Xvfb ":$disp" -displayfd 3 -auth "$XAUTHORITY" -screen 0 1024x768x24 -nolisten tcp \
      3>"$dir/xvfb.display" >"$dir/xvfb.log" 2>&1 </dev/null &
    WINE_ENV_XVFB_PID=$!
    echo "$WINE_ENV_XVFB_PID" >"$dir/xvfb.pid"
    for i in $(seq 1 150); do
      [ -s "$dir/xvfb.display" ] && break
      kill -0 "$WINE_ENV_XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
    [ -s "$dir/xvfb.display" ] && [ -e "/tmp/.X11-unix/X$disp" ] && break
    kill "$WINE_ENV_XVFB_PID" 2>/dev/null
    wait "$WINE_ENV_XVFB_PID" 2>/dev/null
    echo "Xvfb :$disp did not start (taken?): $(grep -m1 -i 'error\|already' "$dir/xvfb.log")" >&2
    WINE_ENV_XVFB_PID=
  done
  [ -n "$WINE_ENV_XVFB_PID" ] || { echo "no X display from :90 to :140 could be started (see $dir/xvfb.log)" >&2; return 1; }
  export DISPLAY=":$disp"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    _wine_ns wineboot -i >"$dir/wineboot.log" 2>&1 </dev/null
    _wine_ns wineserver -w
    [ -f "$WINEPREFIX/system.reg" ] || { echo "wineboot made no prefix (see $dir/wineboot.log)" >&2; return 1; }
  fi
  # Wine's helper processes keep the first program's stderr open: start the
  # server detached so that captured output does not hang.
  _wine_ns wineserver -p >/dev/null 2>&1 </dev/null
  _wine_ns wine cmd /c exit >/dev/null 2>&1 </dev/null
}

# A caller that kept only WINEPREFIX and DISPLAY of a session still finds the
# session's cookie beside the prefix.
_wine_ns() {
  local xauthority=${XAUTHORITY:-${WINEPREFIX%/prefix}/xauthority}
  if [ -n "${WINE_NETNS:-}" ]; then
    ip netns exec "$WINE_NETNS" env WINEPREFIX="$WINEPREFIX" WINEDEBUG="$WINEDEBUG" \
      WINEDLLOVERRIDES="$WINEDLLOVERRIDES" DISPLAY="$DISPLAY" XAUTHORITY="$xauthority" "$@"
  else
    XAUTHORITY=$xauthority "$@"
  fi
}

wine_run() { _wine_ns wine "$@"; }

wine_env_stop() {
  [ -n "${WINEPREFIX:-}" ] && _wine_ns wineserver -k >/dev/null 2>&1
  [ -n "${WINE_ENV_XVFB_PID:-}" ] && kill "$WINE_ENV_XVFB_PID" 2>/dev/null
  WINE_ENV_XVFB_PID=
  return 0
}

# The wineserver is found by its prefix (its socket is a file, whatever the
# network namespace), the Xvfb by the pid file written at its start.
wine_env_kill() {
  local dir=$1 pid
  [ -d "$dir/prefix" ] && WINEPREFIX="$dir/prefix" wineserver -k >/dev/null 2>&1
  pid=$(cat "$dir/xvfb.pid" 2>/dev/null)
  [[ $pid =~ ^[0-9]+$ ]] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Xvfb ] && kill "$pid" 2>/dev/null
  rm -f "$dir/xvfb.pid"
  return 0
}

wine_netns_up() {
  local ns=$1
  ip netns add "$ns" || return 1
  ip -n "$ns" link set lo up &&
    ip -n "$ns" link add eth0 type veth peer name eth1 &&
    ip -n "$ns" addr add 10.78.0.2/24 dev eth0 &&
    ip -n "$ns" link set eth1 up &&
    ip -n "$ns" link set eth0 up &&
    ip -n "$ns" route add 224.0.0.0/4 dev eth0 && export SHELVAR_TEST_ADAPTER=10.78.0.2/255.255.255.0 && return 0
  ip netns del "$ns"
  return 1
}
