#!/bin/bash
# The Wine measurements of scripts/bench: idle cost against its floors, latency,
# several PCs on one segment. Prints figures; asserts nothing about speed.
#
#   bench/wine/run.sh [--idle-secs N] [--runs N] [--pcs "2 5 10"] [--pcs-secs N] [--only idle|calls|latency|hints|pcs]
#
# Needs root (namespaces) and the builds that scripts/bench makes: the Windows
# build (Shelvar.exe, the provider, probe.exe, floor.exe), the spinning-wait
# agent (SPIN_EXE), the agent that reconciles at its tick only (TICK_EXE, for
# the latency beside it; skipped when missing) and the native router emulator.
#
# Every host lives in a namespace of this run on a bridge of its own (one
# "segment": a router emulator and one or more PCs); each PC is a Wine session
# of its own (prefix, Xvfb, wineserver), so the wineserver's CPU belongs to one
# program. CPU figures are CPU time of processes read from /proc (user +
# system), not wall time: the machine is shared, and the other load shows in
# wall time, not in a process's own CPU time.
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tests/e2e/lib.sh
. "$HERE/../../tests/e2e/lib.sh"
SPIN_EXE=${SPIN_EXE:-$REPO_DIR/build/bench-spin/bin/Shelvar.exe}
# The agent whose drives follow a new list only at the reconcile tick, as before.
TICK_EXE=${TICK_EXE:-$REPO_DIR/build/bench-tick/bin/Shelvar.exe}
# The agent that keeps no socket between polls and hears no change hint.
NOHINTS_EXE=${NOHINTS_EXE:-$REPO_DIR/build/bench-nohints/bin/Shelvar.exe}
FLOOR_EXE=${FLOOR_EXE:-$WIN_BIN/floor.exe}

IDLE_SECS=600 RUNS=20 PCS="2 5 10" PCS_SECS=120 ONLY=
while [ $# -gt 0 ]; do
  case $1 in
    --idle-secs) IDLE_SECS=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --pcs) PCS=$2; shift 2 ;;
    --pcs-secs) PCS_SECS=$2; shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    *) log "unknown option $1"; exit 2 ;;
  esac
done

[ "$(id -u)" = 0 ] || { log "bench/wine/run.sh needs root for network namespaces"; exit 2; }
missing=
for f in "$WIN_BIN/Shelvar.exe" "$WIN_BIN/Shelvar.ini" "$WIN_BIN/TraceViewer.exe" "$E2E_WIN_BIN/shelvar_test_np.dll" \
  "$E2E_WIN_BIN/probe.exe" "$EMULATOR"; do
  [ -e "$f" ] || missing="$missing $f"
done
case ${ONLY:-all} in
  all | idle) for f in "$FLOOR_EXE" "$SPIN_EXE" "$NOHINTS_EXE"; do [ -e "$f" ] || missing="$missing $f"; done ;;
  hints) [ -e "$NOHINTS_EXE" ] || missing="$missing $NOHINTS_EXE" ;;
  calls) [ -e "$FLOOR_EXE" ] || missing="$missing $FLOOR_EXE" ;;
esac
[ -z "$missing" ] || { log "missing build outputs:$missing"; exit 2; }

RUN_ID=sb$(printf '%05d' $(($$ % 100000)))
RUN_DIR=$(mktemp -d "/tmp/shelvar-bench.XXXXXX")
PACKET_KEY=$(tr -dc 'a-z0-9' </dev/urandom | head -c 32)
CLK_TCK=$(getconf CLK_TCK)
SEG_BASE=$(( ($$ % 150) + 30 ))
NETNS_ALL=
PC_DIRS=()
export RUN_DIR
: >"$RUN_DIR/provider.conf"
: >"$RUN_DIR/provider.log"

# A failed step of a measurement ends the whole run with a message; fail() in
# lib.sh writes to the scenario folder, which here is the run folder.
SCN_DIR=$RUN_DIR
die() { log "bench: $*"; exit 1; }

# Whatever ends the run (its end, a failure, Ctrl-C, a closed terminal or
# pipe): every PC's wineserver and Xvfb, the routers and the namespaces go.
# The run folder goes too, unless KEEP=1 or the run failed: a message then
# names a log in it.
cleanup() {
  local rc=$? failed
  trap - EXIT INT TERM HUP
  trap '' PIPE  # a reader gone: the cleanup still runs to its end
  local d
  for d in "${PC_DIRS[@]}"; do pc_stop "$d"; done
  wine_env_kill "$RUN_DIR/wine"
  for f in "$RUN_DIR"/*/router.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  NETNS_MADE=$NETNS_ALL
  net_down
  case $rc in
    0 | 129 | 130 | 143) failed= ;;
    *) failed=1 ;;
  esac
  if [ "${KEEP:-0}" = 1 ] || [ -n "$failed" ]; then log "run folder kept: $RUN_DIR"; else rm -rf "$RUN_DIR"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP PIPE

# ---------------------------------------------------------------- segments

# segment_up K NPCS: bridge, router (10.78.S.1) and NPCS PCs (10.78.S.10+i) in
# namespaces of this run; sets SEG_DIR, SEG_ROUTER_NS, SEG_ROUTER_IP, SEG_PC_NS[].
segment_up() {
  local k=$1 n=$2
  local s=$((SEG_BASE + k))
  local br=${RUN_ID}k${k}b
  SEG_DIR=$RUN_DIR/seg$k
  SEG_ROUTER_NS=${RUN_ID}k${k}r SEG_ROUTER_IP=10.78.$s.1
  SEG_PC_NS=()
  mkdir -p "$SEG_DIR"
  echo "$SEG_ROUTER_IP" >"$SEG_DIR/router_ip"
  ip netns add "$br" || return 1
  NETNS_ALL="$NETNS_ALL $br"
  ip -n "$br" link add br0 type bridge mcast_snooping 0
  ip -n "$br" link set lo up
  ip -n "$br" link set br0 up
  local i ns addr host
  for i in $(seq 0 "$n"); do
    if [ "$i" = 0 ]; then
      ns=$SEG_ROUTER_NS addr=$SEG_ROUTER_IP host=r
    else
      ns=${RUN_ID}k${k}p$i addr=10.78.$s.$((10 + i)) host=p$i
      SEG_PC_NS+=("$ns")
    fi
    ip netns add "$ns" || return 1
    NETNS_ALL="$NETNS_ALL $ns"
    host_on_bridge "$br" "$host" "$ns" "$addr"
  done
  echo "$br" >"$SEG_DIR/bridge"
}

# segment_router SHARES...: the emulator on the segment's router, with these
# shares listed ("SLOT=NAME") and the provider answering 0 for each.
segment_router() {
  local share args=()
  for share in "$@"; do
    args+=(--share "$share")
    seg_share "$SEG_ROUTER_IP" "${share#*=}"
  done
  (
    SCN_DIR=$SEG_DIR NS_ROUTER=$SEG_ROUTER_NS ROUTER_IP=$SEG_ROUTER_IP
    router_start --name "Bench router" --user family --password s3cret-pw "${args[@]}"
  )
}
# seg_share HOST NAME: the test provider backs \\HOST\NAME with a directory.
seg_share() {
  mkdir -p "$RUN_DIR/shares/$1/$2"
  share_set "$1" "$2" 0
}
seg_ctl() {  # seg_ctl SEG_DIR COMMAND: one control line to that segment's router
  timeout 10 bash -c 'printf "%s\n" "$2" >"$1"' _ "$1/router.ctl" "$2" || die "router control '$2' not taken"
}

# Frames that the hosts put onto a segment so far (each enters the bridge once).
segment_frames() {
  ip -n "$(cat "$1/bridge")" -s -j link show 2>/dev/null |
    python3 -c 'import json,sys; print(sum(l["stats64"]["rx"]["packets"] for l in json.load(sys.stdin) if l["ifname"].startswith("to-")))'
}
# UDP datagrams that a namespace's hosts sent / received so far.
ns_udp() {  # ns_udp NS OutDatagrams|InDatagrams
  ip netns exec "$1" cat /proc/net/snmp | awk -v f="$2" '$1 == "Udp:" { if (!n) { for (i = 2; i <= NF; i++) c[$i] = i; n = 1 } else print $(c[f]) }'
}

# ---------------------------------------------------------------- PC sessions

# One Wine prefix with the test provider, made once; each PC gets a copy whose
# files are hard links (Wine replaces its registry files by renaming, so the
# copies do not write through to each other) except the registry files.
master_prefix() {
  NS_PC=${SEG_PC_NS[0]}
  prefix_prepare || die "could not prepare the Wine prefix (see $RUN_DIR/setup.log)"
  MASTER_PREFIX=$WINEPREFIX
  unset WINEPREFIX WINE_NETNS DISPLAY XAUTHORITY
}

# pc_up DIR NS: a Wine session of its own for one PC (prefix, Xvfb, wineserver).
pc_up() {
  local dir=$1 ns=$2
  mkdir -p "$dir/wine"
  cp -al "$MASTER_PREFIX" "$dir/wine/prefix"
  rm -f "$dir/wine/prefix"/*.reg
  cp -a "$MASTER_PREFIX"/*.reg "$dir/wine/prefix/"
  PC_DIRS+=("$dir")
  (
    wine_env_start "$dir/wine" "$ns" >>"$dir/session.log" 2>&1
    printf 'WINEPREFIX=%q DISPLAY=%q XAUTHORITY=%q WINE_NETNS=%q XVFB_PID=%q\n' "$WINEPREFIX" "$DISPLAY" "$XAUTHORITY" \
      "$ns" "$WINE_ENV_XVFB_PID" \
      >"$dir/env"
  )
}
# pc DIR COMMAND...: runs a harness command inside that PC's session.
pc() {
  local dir=$1
  shift
  (
    # shellcheck disable=SC1091
    . "$dir/env"
    export WINEPREFIX DISPLAY XAUTHORITY WINE_NETNS WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
    SCN_DIR=$dir TRACE=$dir/trace.txt AGENT_EXE=$dir/app/Shelvar.exe
    "$@"
  )
}
pc_stop() {
  local dir=$1
  # A session interrupted while it started has no env file yet.
  wine_env_kill "$dir/wine"
  rm -f "$dir/env"
}
# Inside a PC's session (see pc): background starts of the viewer and the floor.
start_viewer() {
  _wine_ns wine "$WIN_BIN/TraceViewer.exe" "$(winpath "$TRACE")" >"$SCN_DIR/viewer.out" 2>&1 </dev/null &
}
start_floor() {
  _wine_ns wine "$FLOOR_EXE" "$@" >"$SCN_DIR/floor.out" 2>&1 </dev/null &
}
install_and_start() {  # install_and_start ROUTER_IP EXE
  ROUTER_IP=$1
  agent_install && cp "$2" "$AGENT_EXE" && agent_start
}

# pc_agent DIR ROUTER_IP [EXE]: installs and starts the agent (or another build
# of it) with the run's key; with VIEWER=1 a trace viewer runs first.
pc_agent() {
  local dir=$1 router=$2 exe=${3:-$WIN_BIN/Shelvar.exe}
  : >"$dir/trace.txt"
  if [ "${VIEWER:-0}" = 1 ]; then
    pc "$dir" start_viewer
    pc "$dir" wait_until "the trace viewer window" 60 probe window TMainFrame "TRACE Window" || die "no trace viewer in $dir"
  fi
  pc "$dir" install_and_start "$router" "$exe"
}
pc_drive_count() { pc "$1" drives | tr ' ' '\n' | grep -cvx '[CZ]'; }
pc_has_drives() { [ "$(pc_drive_count "$1")" -ge "$2" ]; }

# ---------------------------------------------------------------- CPU from /proc

# The Linux processes of a PC's session, one line each: PID KIND, where KIND is
# wineserver, program (the Windows program named) or wine (Wine's own helpers).
session_procs() {
  local prefix=$1 name=$2 p cmd
  for p in /proc/[0-9]*; do
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qx "WINEPREFIX=$prefix" || continue
    cmd=$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)
    # The harness's own shells carry the prefix too; only Wine's processes count.
    case $cmd in
      *wineserver*) echo "${p#/proc/} wineserver" ;;
      *"$name"*) echo "${p#/proc/} program" ;;
      *.exe*) echo "${p#/proc/} wine" ;;
    esac
  done
}
# The process list is taken once per subject (proc_list DIR PREFIX NAME) and
# read back by the snapshots: walking every process's environment is slow on
# a loaded machine and the session's processes do not change while it idles.
proc_list() { session_procs "$2" "$3" >"$1/procs"; }
# cpu_snapshot DIR: "program wineserver wine" CPU ticks so far.
cpu_snapshot() {
  local pid kind stat prog=0 srv=0 other=0
  while read -r pid kind; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    set -- $stat
    case $kind in
      program) prog=$((prog + ${12} + ${13})) ;;
      wineserver) srv=$((srv + ${12} + ${13})) ;;
      *) other=$((other + ${12} + ${13})) ;;
    esac
  done <"$1/procs"
  echo "$prog $srv $other"
}
# Resident memory of the program's processes in KiB.
rss_kib() {
  local pid kind total=0 v
  while read -r pid kind; do
    [ "$kind" = program ] || continue
    v=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
    total=$((total + ${v:-0}))
  done <"$1/procs"
  echo "$total"
}
pc_prefix() { (. "$1/env"; echo "$WINEPREFIX"); }

# ---------------------------------------------------------------- 2. idle cost

bench_idle() {
  echo "== idle cost under Wine: ${IDLE_SECS}s, CPU time from /proc as % of one core"
  # Five subjects, each alone on a segment of its own so that none hears another.
  local subjects=(agent spin protocol idle nohints) k dir
  local all=(0 1 2 3 4) agents=(0 1 4)
  for k in "${all[@]}"; do
    segment_up "$k" 1 || die "could not make segment $k"
    dir=$SEG_DIR/pc1
    [ "$k" = 0 ] && master_prefix
    [ "$k" != 3 ] && segment_router 0=photos 1=music 2=films
    pc_up "$dir" "${SEG_PC_NS[0]}"
    case ${subjects[$k]} in
      agent) pc_agent "$dir" "$SEG_ROUTER_IP" ;;
      nohints) pc_agent "$dir" "$SEG_ROUTER_IP" "$NOHINTS_EXE" ;;
      spin) pc_agent "$dir" "$SEG_ROUTER_IP" "$SPIN_EXE" ;;
      protocol) pc "$dir" start_floor protocol "$PACKET_KEY" ;;
      idle) pc "$dir" start_floor idle ;;
    esac
  done
  for k in "${agents[@]}"; do
    pc "$RUN_DIR/seg$k/pc1" wait_until "three drives connected" 120 pc_has_drives "$RUN_DIR/seg$k/pc1" 3 ||
      die "the ${subjects[$k]} agent did not connect three drives"
  done
  # Let start-up work (wineboot helpers, first connects) settle first.
  sleep 20
  local names=(Shelvar.exe Shelvar.exe floor.exe floor.exe Shelvar.exe) before=() after=() rss=() peak=()
  for k in "${all[@]}"; do
    proc_list "$RUN_DIR/seg$k/pc1" "$(pc_prefix "$RUN_DIR/seg$k/pc1")" "${names[$k]}"
    grep -q program "$RUN_DIR/seg$k/pc1/procs" || die "no ${names[$k]} process found for ${subjects[$k]}"
    before[$k]=$(cpu_snapshot "$RUN_DIR/seg$k/pc1")
    peak[$k]=0
  done
  local reqs0 reqs1 t0 t1
  reqs0=$(grep -c '^request discovery' "$RUN_DIR/seg2/router.log")
  t0=$(now_ms)
  for _ in $(seq 1 $((IDLE_SECS / 10))); do
    sleep 10
    for k in "${all[@]}"; do
      rss[$k]=$(rss_kib "$RUN_DIR/seg$k/pc1")
      [ "${rss[$k]}" -gt "${peak[$k]}" ] && peak[$k]=${rss[$k]}
    done
  done
  t1=$(now_ms)
  reqs1=$(grep -c '^request discovery' "$RUN_DIR/seg2/router.log")
  for k in "${all[@]}"; do after[$k]=$(cpu_snapshot "$RUN_DIR/seg$k/pc1"); done
  for k in "${agents[@]}"; do
    [ "$(pc_drive_count "$RUN_DIR/seg$k/pc1")" -ge 3 ] || die "the ${subjects[$k]} agent lost a drive during the idle run"
  done
  [ $((reqs1 - reqs0)) -gt 0 ] || die "the protocol floor sent no request during the run"
  local secs=$(((t1 - t0) / 1000))
  local labels=("agent, 3 drives, router answering (socket kept for hints)" "agent built with spinning waits, 3 drives" \
    "protocol floor (adapters, sockets, request, 1 s wait; drives every 4 s)" "Wine floor (idle message loop)" \
    "agent polling only (no socket kept, no hints), 3 drives")
  printf '%-72s %9s %11s %9s %9s\n' "subject (${secs}s wall, CPU time from /proc)" "program%" "wineserver%" "helpers%" "RSS MiB"
  local -a p s o b a
  for k in "${all[@]}"; do
    read -r -a b <<<"${before[$k]}"
    read -r -a a <<<"${after[$k]}"
    p[$k]=$(awk -v d=$((a[0] - b[0])) -v t="$CLK_TCK" -v s="$secs" 'BEGIN { printf "%.3f", 100 * d / t / s }')
    s[$k]=$(awk -v d=$((a[1] - b[1])) -v t="$CLK_TCK" -v s="$secs" 'BEGIN { printf "%.3f", 100 * d / t / s }')
    o[$k]=$(awk -v d=$((a[2] - b[2])) -v t="$CLK_TCK" -v s="$secs" 'BEGIN { printf "%.3f", 100 * d / t / s }')
    printf '%-72s %9s %11s %9s %9s\n' "${labels[$k]}" "${p[$k]}" "${s[$k]}" "${o[$k]}" \
      "$(awk -v r="${peak[$k]}" 'BEGIN { printf "%.1f", r / 1024 }')"
  done
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "n/a (floor 0)" }'; }
  echo "extra wineserver CPU over the Wine floor: agent $(awk -v a="${s[0]}" -v b="${s[3]}" 'BEGIN { printf "%.3f", a - b }')%," \
    "protocol floor $(awk -v a="${s[2]}" -v b="${s[3]}" 'BEGIN { printf "%.3f", a - b }')%," \
    "spinning agent $(awk -v a="${s[1]}" -v b="${s[3]}" 'BEGIN { printf "%.3f", a - b }')%"
  local tot=()
  for k in "${all[@]}"; do tot[$k]=$(awk -v a="${p[$k]}" -v b="${s[$k]}" 'BEGIN { printf "%.3f", a + b }'); done
  echo "ratios (program + wineserver): agent / protocol floor $(ratio "${tot[0]}" "${tot[2]}")," \
    "agent / Wine floor $(ratio "${tot[0]}" "${tot[3]}"), spinning agent / agent $(ratio "${tot[1]}" "${tot[0]}")"
  echo "socket kept for hints vs polling only (program + wineserver): ${tot[0]}% vs ${tot[4]}%," \
    "ratio $(ratio "${tot[0]}" "${tot[4]}"); above the protocol floor: agent $(ratio "${tot[0]}" "${tot[2]}")," \
    "polling only $(ratio "${tot[4]}" "${tot[2]}")"
  echo "protocol floor: $((reqs1 - reqs0)) requests in ${secs}s at its router"
}

# ---------------------------------------------------------------- 3. latency

# The first letter that a PC has beyond the given list of letters, if any.
new_letter() { pc "$1" drives | tr ' ' '\n' | grep -vx '[CZ]' | grep -vxF -f <(tr ' ' '\n' <<<"$2") | head -1; }
has_new_letter() { [ -n "$(new_letter "$1" "$2")" ]; }
no_new_letter() { [ -z "$(new_letter "$1" "$2")" ]; }

# ---------------------------------------------------------------- 2b. where the idle cost goes

# The price of each call under Wine (floor.exe calls) times how often the agent
# makes it per receive cycle (the census on the fake, same code): the cost of
# each call per cycle, and what the agent does beyond the protocol's floor.
bench_calls() {
  echo "== where the agent's idle cycle goes: census on the fake x price of each call under Wine"
  local census prices
  census=$("$NATIVE_BIN/shelvar_soak" --census 2>&1 | awk 'NF == 2 && $1 ~ /^[0-9.]+$/ { print $2, $1 }')
  [ -n "$census" ] || die "the call census printed nothing"
  segment_up 9 1 || die "could not make the segment for the call prices"
  local dir=$SEG_DIR/pc1
  [ -n "${MASTER_PREFIX:-}" ] || master_prefix
  pc_up "$dir" "${SEG_PC_NS[0]}"
  prices=$(pc "$dir" _wine_ns wine "$FLOOR_EXE" calls 2>"$dir/calls.err" | tr -d '\r')
  [ -n "$prices" ] || die "floor.exe calls printed nothing (see $dir/calls.err)"
  pc_stop "$dir"
  # census name -> price name; the protocol's floor makes the calls marked 1
  # as often as the agent does (its drive mask every 4 s: 1.25 per cycle).
  awk -v census="$census" -v prices="$prices" '
    BEGIN {
      n = split(census, c, "\n"); for (i = 1; i <= n; i++) { split(c[i], f, " "); count[f[1]] = f[2] }
      n = split(prices, p, "\n")
      for (i = 1; i <= n; i++) { line = p[i]; v = line; sub(/.* /, "", v); sub(/ +[0-9.]+$/, "", line); price[line] = v }
      split("FindWindow GetLogicalDrives FileExists GetTickCount GetAdaptersInfo PeekMessage MsgWaitForMultipleObjects wsa.startup sock.open sock.select", names, " ")
      map["wsa.startup"] = "wsa.startup+cleanup"; map["sock.open"] = "group socket (open..close)"
      map["sock.select"] = "sock.select (no wait)"
      floor["GetLogicalDrives"] = 1.25; floor["GetAdaptersInfo"] = 1; floor["MsgWaitForMultipleObjects"] = 1
      floor["wsa.startup"] = 1; floor["sock.open"] = 2; floor["sock.select"] = 1
      printf "%-28s %10s %12s %12s %12s\n", "call (census name)", "per cycle", "us per call", "us per cycle", "the floor"
      for (i = 1; i in names; i++) {
        k = names[i]; pk = (k in map) ? map[k] : k
        if (!(pk in price)) { printf "no price for %s\n", k; bad = 1; continue }
        per = count[k] + 0; us = per * price[pk]; fus = floor[k] * price[pk]
        total += us; ftotal += fus
        printf "%-28s %10.2f %12.2f %12.1f %12.1f\n", k, per, price[pk], us, fus
      }
      printf "%-28s %10s %12s %12.1f %12.1f\n", "sum per 5 s cycle", "", "", total, ftotal
      printf "as %% of one core: agent %.4f%%, floor %.4f%%; above the floor %.1f us per cycle\n", total / 5e4, ftotal / 5e4, total - ftotal
      exit bad
    }' || die "a call of the census has no price"
}

# latency_runs K EXE: RUNS times a share listed and unlisted on segment K with
# the agent EXE; prints the two lines of figures.
latency_runs() {
  local k=$1 exe=$2
  local dir=$RUN_DIR/seg$k/pc1 seg=$RUN_DIR/seg$k
  segment_up "$k" 1 || die "could not make segment $k"
  [ -n "${MASTER_PREFIX:-}" ] || master_prefix
  segment_router 0=photos 1=music 2=films
  pc_up "$dir" "${SEG_PC_NS[0]}"
  pc_agent "$dir" "$SEG_ROUTER_IP" "$exe"
  pc "$dir" wait_until "three drives connected" 120 pc_has_drives "$dir" 3 || die "the agent did not connect three drives"
  local base i t0 up=() down=()
  base=$(pc "$dir" drives | tr ' ' '\n' | grep -vx '[CZ]' | tr '\n' ' ')
  seg_share "$(cat "$seg/router_ip")" extra
  for i in $(seq 1 "$RUNS"); do
    t0=$(now_ms)
    seg_ctl "$seg" "list 3 extra"
    pc "$dir" wait_until "the new share's letter" 60 has_new_letter "$dir" "$base" || die "run $i: no letter for the listed share"
    up+=($(($(now_ms) - t0)))
    # A random phase against the agent's timers for the next run.
    sleep "$(awk -v r=$RANDOM 'BEGIN { printf "%.1f", (r % 50) / 10 }')"
    t0=$(now_ms)
    seg_ctl "$seg" "unlist 3"
    pc "$dir" wait_until "the unlisted share's letter to go" 60 no_new_letter "$dir" "$base" || die "run $i: the letter stayed"
    down+=($(($(now_ms) - t0)))
    sleep "$(awk -v r=$RANDOM 'BEGIN { printf "%.1f", (r % 50) / 10 }')"
  done
  pc_stop "$dir"
  pct() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END {
    i50 = int((NR + 1) * 0.50); i95 = int(NR * 0.95 + 0.999); if (i95 > NR) i95 = NR
    printf "p50 %.1f s, p95 %.1f s, max %.1f s", a[i50] / 1000, a[i95] / 1000, a[NR] / 1000 }'; }
  echo "  share listed -> letter present:  $(pct "${up[@]}")"
  echo "  share unlisted -> letter gone:   $(pct "${down[@]}")"
}

bench_latency() {
  echo "== latency under Wine: $RUNS runs each; the letter is polled every 0.2 s (plus one probe, about 0.1 s)"
  if [ -e "$TICK_EXE" ]; then
    echo "reconciled at its own tick only (the agent before; the same sources built with SHELVAR_BENCH_TICK_RECONCILE):"
    latency_runs 20 "$TICK_EXE"
    echo "  (timer bound: 5 s poll + 1 s reply window + 4 s reconcile = 10 s; a reconcile tick lost to a discarding wait adds 4 s)"
  fi
  echo "reconciled in the poll that took the reply (the agent):"
  latency_runs 21 "$WIN_BIN/Shelvar.exe"
  echo "  (timer bound: 5 s poll + 1 s reply window + the connect or cancel = about 6 s)"
}

# ---------------------------------------------------------------- 3b. latency with the box's change hint

# shelvar-router on loop-device sticks, the agent that only polls beside the
# agent: an end-to-end scenario of its own (tests/e2e/scenarios/hints.sh),
# run by name, which prints its figures side by side.
bench_hints() {
  echo "== latency from shelvar-router's log line to the letter under Wine: $RUNS runs each (the letter is looked at every 50 ms, plus one probe, about 0.1 s)"
  local out=$RUN_DIR/hints.out
  HINT_RUNS=$RUNS HINT_POLL_EXE=$NOHINTS_EXE bash "$HERE/../../tests/e2e/run.sh" hint_latency >"$out" 2>&1
  local rc=$?
  sed -n 's/^     //p' "$out"
  [ "$rc" = 0 ] || { tail -40 "$out"; die "the latency scenario failed"; }
}

# ---------------------------------------------------------------- 4. several PCs

bench_pcs() {
  local n k=10 dir i
  for n in $PCS; do
    k=$((k + 1))
    echo "== $n PCs on one segment with one router emulator (${PCS_SECS}s window)"
    segment_up "$k" "$n" || die "could not make segment $k"
    [ -n "${MASTER_PREFIX:-}" ] || master_prefix
    segment_router 0=photos 1=music 2=films
    local seg=$SEG_DIR
    for i in $(seq 1 "$n"); do
      pc_up "$seg/pc$i" "${SEG_PC_NS[$((i - 1))]}"
      VIEWER=1 pc_agent "$seg/pc$i" "$SEG_ROUTER_IP"
    done
    for i in $(seq 1 "$n"); do
      pc "$seg/pc$i" wait_until "pc$i: three drives" 300 pc_has_drives "$seg/pc$i" 3 || log "bench: pc$i has not got its three drives"
    done
    local r0 f0 u0=0 c0=() y0=() t0 ns
    r0=$(grep -c '^request discovery' "$seg/router.log")
    f0=$(segment_frames "$seg")
    for ns in "$SEG_ROUTER_NS" "${SEG_PC_NS[@]}"; do u0=$((u0 + $(ns_udp "$ns" OutDatagrams))); done
    for i in $(seq 1 "$n"); do
      c0[$i]=$(grep -c 'Send Packet from address' "$seg/pc$i/trace.txt")
      y0[$i]=$(grep -c 'router_ipaddr=' "$seg/pc$i/trace.txt")
    done
    t0=$(now_ms)
    sleep "$PCS_SECS"
    local secs r1 f1 u1=0 cyc=0 rep=0 lo=101 hi=-1 share
    secs=$(awk -v ms=$(($(now_ms) - t0)) 'BEGIN { printf "%.1f", ms / 1000 }')
    r1=$(grep -c '^request discovery' "$seg/router.log")
    f1=$(segment_frames "$seg")
    for ns in "$SEG_ROUTER_NS" "${SEG_PC_NS[@]}"; do u1=$((u1 + $(ns_udp "$ns" OutDatagrams))); done
    for i in $(seq 1 "$n"); do
      local c y
      c=$(($(grep -c 'Send Packet from address' "$seg/pc$i/trace.txt") - c0[i]))
      y=$(($(grep -c 'router_ipaddr=' "$seg/pc$i/trace.txt") - y0[i]))
      cyc=$((cyc + c)) rep=$((rep + y))
      [ "$c" -gt 0 ] && share=$((100 * y / c)) || share=0
      [ "$share" -lt "$lo" ] && lo=$share
      [ "$share" -gt "$hi" ] && hi=$share
    done
    [ "$cyc" -gt 0 ] || die "no receive cycle seen in the traces of the $n PCs"
    echo "requests at the router: $(awk -v d=$((r1 - r0)) -v s="$secs" 'BEGIN { printf "%.2f/s", d / s }')" \
      "(expected $n x 1 adapter / 5 s = $(awk -v n="$n" 'BEGIN { printf "%.2f/s", n / 5 }'))"
    echo "UDP datagrams sent on the segment: $(awk -v d=$((u1 - u0)) -v s="$secs" 'BEGIN { printf "%.2f/s", d / s }');" \
      "frames on the bridge: $(awk -v d=$((f1 - f0)) -v s="$secs" 'BEGIN { printf "%.2f/s", d / s }')"
    echo "receive cycles that took a reply: $rep of $cyc ($(awk -v a="$rep" -v b="$cyc" 'BEGIN { printf "%.0f", 100 * a / b }')%;" \
      "per PC from $lo% to $hi%)"
    for i in $(seq 1 "$n"); do pc_stop "$seg/pc$i"; done
    kill "$(cat "$seg/router.pid")" 2>/dev/null
  done
}

echo "machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo); load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(wine --version 2>/dev/null)"
case ${ONLY:-all} in
  all) bench_idle && bench_calls && bench_latency && bench_hints && bench_pcs ;;
  idle) bench_idle ;;
  calls) bench_calls ;;
  latency) bench_latency ;;
  hints) bench_hints ;;
  pcs) bench_pcs ;;
  *) die "unknown --only $ONLY" ;;
esac
rc=$?
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $rc
