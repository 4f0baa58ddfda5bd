#!/bin/bash
# End-to-end tests: the Windows agent under Wine in a namespace of its own,
# the router emulator in another, the test network provider making the drives.
#
#   tests/e2e/run.sh                 every scenario
#   tests/e2e/run.sh NAME...         only these (run.sh --list names them)
#
# Needs root (namespaces), the Windows build (WIN_BIN, default build/windows/bin:
# Shelvar.exe, its language files, TraceViewer.exe, shelvar_test_np.dll,
# post_close.exe, probe.exe) and the native router_emulator (NATIVE_BIN, default
# build/native/bin). Prints one line per scenario, then "N passed, M failed".
# KEEP=1 keeps the run folder (traces, logs, screenshots) after a green run.
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
SCENARIOS=()
for f in "$HERE"/scenarios/*.sh; do . "$f"; done

if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${SCENARIOS[@]}"
  exit 0
fi
SELECTED=("$@")
[ ${#SELECTED[@]} -eq 0 ] && SELECTED=("${SCENARIOS[@]}")
for name in "${SELECTED[@]}"; do
  declare -F "scn_$name" >/dev/null || { log "unknown scenario: $name (see --list)"; exit 2; }
done

[ "$(id -u)" = 0 ] || { log "run.sh needs root for network namespaces"; exit 2; }
missing=
for f in "$WIN_BIN/Shelvar.exe" "$WIN_BIN/Shelvar.ini" "$WIN_BIN/TraceViewer.exe" "$E2E_WIN_BIN/shelvar_test_np.dll" \
  "$E2E_WIN_BIN/post_close.exe" "$E2E_WIN_BIN/probe.exe" "$EMULATOR"; do
  [ -e "$f" ] || missing="$missing $f"
done
[ -z "$missing" ] || { log "missing build outputs:$missing"; exit 2; }

RUN_ID=sv$(printf '%05d' $(($$ % 100000)))
RUN_DIR=$(mktemp -d "/tmp/shelvar-e2e.XXXXXX")
PACKET_KEY=$(tr -dc 'a-z0-9' </dev/urandom | head -c 32)
export RUN_DIR

cleanup() {
  trap - EXIT INT TERM
  [ -n "${SCN_PID:-}" ] && kill "$SCN_PID" 2>/dev/null
  [ -n "${SCN_DIR:-}" ] && session_stop
  [ -n "${WINEPREFIX:-}" ] && wine_env_stop
  net_down
  # Only a run that reached its end with every scenario passed leaves nothing:
  # an interrupt, a broken set-up or a failure keeps the evidence.
  if [ "${KEEP:-0}" = 1 ] || [ "${RUN_GREEN:-0}" != 1 ]; then
    log "run folder kept: $RUN_DIR"
  else
    rm -rf "$RUN_DIR"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

START_MS=$(now_ms)
echo "Shelvar.exe: $(stat -c %s "$WIN_BIN/Shelvar.exe") bytes; imports: $(x86_64-w64-mingw32-objdump -p "$WIN_BIN/Shelvar.exe" |
  sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')"

# A set-up that fails fails every selected scenario, and says so in the summary.
setup_failed() {
  log "$1"
  echo "0 passed, ${#SELECTED[@]} failed"
  exit 1
}
net_up || setup_failed "could not make the network namespaces"
prefix_prepare || setup_failed "could not prepare the Wine prefix (see $RUN_DIR/setup.log)"
log "run $RUN_ID in $RUN_DIR: router $ROUTER_IP, pc $PC_IP, third host $FORGER_IP; prefix ready in $((($(now_ms) - START_MS) / 1000))s"

show_evidence() {
  local f
  for f in "$SCN_DIR/failure" "$TRACE" "$SCN_DIR"/router.log "$SCN_DIR"/forger.log "$SCN_DIR/provider.log" \
    "$SCN_DIR/provider.conf" "$SCN_DIR"/*.out; do
    [ -s "$f" ] || continue
    echo "    ---- ${f#"$RUN_DIR"/}"
    tail -n 80 "$f" | sed 's/^/    | /'
  done
}

PASSED=0 FAILED=0
for name in "${SELECTED[@]}"; do
  SCN_DIR=$RUN_DIR/$name
  mkdir -p "$SCN_DIR"
  t0=$(now_ms)
  if FAIL_SOFT=1 session_start >>"$SCN_DIR/session.log" 2>&1; then
    # In the background so that an interrupt reaches the trap at once.
    ("scn_$name") >"$SCN_DIR/steps.log" 2>&1 &
    SCN_PID=$!
    wait "$SCN_PID"
    rc=$?
    SCN_PID=
  else
    echo "FAIL: the Wine session did not start" >>"$SCN_DIR/failure"
    rc=1
  fi
  session_stop
  secs=$(awk -v ms=$(($(now_ms) - t0)) 'BEGIN { printf "%.1f", ms / 1000 }')
  if [ $rc -eq 0 ]; then
    PASSED=$((PASSED + 1))
    echo "ok   $name (${secs}s)"
    grep '^MEASURE' "$SCN_DIR/steps.log" | sed 's/^MEASURE /     /'
  else
    FAILED=$((FAILED + 1))
    echo "FAIL $name (${secs}s)"
    show_evidence
  fi
done
SCN_DIR=

if [ -s "$RUN_DIR/connect_times" ]; then
  sort -n "$RUN_DIR/connect_times" | awk '{ a[NR] = $1 } END {
    m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
    printf "share listed to drive letter: %d runs, median %d ms, min %d ms, max %d ms\n", NR, m, a[1], a[NR] }'
fi
echo "whole run: $((($(now_ms) - START_MS) / 1000))s"
echo "$PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ] && RUN_GREEN=1
[ "$FAILED" -eq 0 ]
