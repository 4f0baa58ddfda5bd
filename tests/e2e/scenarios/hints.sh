# Instant drives: shelvar-router multicasts a change hint when a stick is
# shared or pulled out, and the agent, listening between its polls, polls at
# once. The stick becomes a drive, and the pulled one's drive goes, before the
# agent's next five-second poll would have run: shown from the time each
# trace line reached the trace file and from the box's log.

SCENARIOS+=(box_hint)

# hint_stamp_start: every trace line, as it comes, with the time it came (ms).
hint_stamp_start() {
  mkfifo "$SCN_DIR/trace.fifo"
  python3 -u -c 'import sys, time
for line in sys.stdin: sys.stdout.write("%d %s" % (time.time() * 1000, line))' \
    <"$SCN_DIR/trace.fifo" >"$SCN_DIR/trace.stamped" &
  HINT_STAMP_PIDS=$!
  # Bounded: a scenario that fails leaves nothing running for long.
  timeout 900 tail -n +1 -F "$TRACE" >"$SCN_DIR/trace.fifo" 2>/dev/null &
  HINT_STAMP_PIDS="$HINT_STAMP_PIDS $!"
}
hint_stamp_stop() {
  local pid
  for pid in ${HINT_STAMP_PIDS:-}; do kill "$pid" 2>/dev/null; done
  HINT_STAMP_PIDS=
}

# The time (ms) of the last stamped trace line holding TEXT at or before MS; empty if none.
stamped_before() { awk -v t="$2" -v m="$1" '$1 <= t && index($0, m) { last = $1 } END { print last }' "$SCN_DIR/trace.stamped"; }
# The time (ms) of the first stamped trace line holding TEXT after MS; empty if none.
stamped_after() { awk -v t="$2" -v m="$1" '$1 > t && index($0, m) { print $1; exit }' "$SCN_DIR/trace.stamped"; }
stamped_after_has() { [ -n "$(stamped_after "$1" "$2")" ]; }

# box_line_count_time TEXT N: waits for the box's log to hold TEXT more than N
# times (polling every 20 ms); prints the time it was seen.
box_line_count_time() {
  local deadline=$(($(now_ms) + 60000))
  until [ "$(grep -cF -- "$1" "$SCN_DIR/router.log")" -gt "$2" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "timed out waiting for the box's line '$1'"
    sleep 0.02
  done
  now_ms
}

# just_after_poll: returns just after the agent's next poll went out, so that
# the poll after it is almost five seconds away.
just_after_poll() {
  local requests
  requests=$(trace_count "Send Packet from address")
  wait_trace_more "Send Packet from address" "$requests" 15
  sleep 0.3
}

# hint_in_time WHAT T_BOX T_DRIVE LINE: the drive line came before the poll
# that was next due when the box logged its change, after a hint.
hint_in_time() {
  local what=$1 t_box=$2 t_drive=$3 line=$4 t_poll due t_line t_hint
  t_poll=$(stamped_before "Send Packet from address" "$t_box")
  [ -n "$t_poll" ] || fail "$what: no poll stamped before the box's line"
  due=$((t_poll + 5000))
  t_hint=$(stamped_after "Change hint from $ROUTER_IP" "$t_box")
  [ -n "$t_hint" ] || fail "$what: no change hint traced after the box's line"
  wait_until "$what: the trace line '$line' stamped" 10 stamped_after_has "$line" "$t_box"
  t_line=$(stamped_after "$line" "$t_box")
  echo "MEASURE $what: box's line -> hint traced $((t_hint - t_box)) ms, -> '$line' $((t_line - t_box)) ms," \
    "-> letter seen $((t_drive - t_box)) ms; the next poll was due $((due - t_box)) ms after the box's line"
  [ "$t_line" -lt "$due" ] || fail "$what: '$line' came $((t_line - due)) ms after the next poll was due"
}

scn_box_hint() {
  local password t_box t_drive
  password=$(tr -dc 'a-zA-Z0-9' </dev/urandom | head -c 20)
  agent_install
  # The agent is not paired: the box answers it on the original protocol.
  daemon_world_start "$password" "legacy_protocol = yes"
  image_make photos photos mkfs.ext4 -q -L photos
  trap hint_stamp_stop EXIT
  hint_stamp_start
  agent_start
  agent_wait_ready
  # Trusted (its MAC known) once a reply is taken; an empty list is a reply too.
  wait_trace "router_ipaddr=$ROUTER_IP" 40

  # Plugged in just after a poll.
  just_after_poll
  loop_plug photos
  t_box=$(box_line_count_time "stick photos plugged into slot 0" 0)
  wait_until "photos connected as Y:" 10 drive_present Y:
  t_drive=$(now_ms)
  hint_in_time "plugged" "$t_box" "$t_drive" "Add New Device Success!Y:"

  # Pulled out just after a poll: its drive goes before the next one.
  just_after_poll
  loop_pull photos
  t_box=$(box_line_count_time "stick photos pulled out of slot 0 without removal" 0)
  wait_until "Y: gone with its stick" 10 drive_absent Y:
  t_drive=$(now_ms)
  hint_in_time "pulled" "$t_box" "$t_drive" "Remove Device Success! Y:"
  hint_stamp_stop
  return 0
}

# ---------------------------------------------------------------- the benchmark's latency
#
# Not one of the scenarios: bench/wine/run.sh runs it by name. HINT_RUNS times
# a stick plugged into the box and pulled out again, first with the agent that
# only polls (HINT_POLL_EXE, the same sources built with SHELVAR_BENCH_NO_HINTS),
# then with the agent: the time from the box's log line (stick shared in a
# slot, stick pulled out) to the letter present or gone, as the PC sees it. The
# letter is looked at every 50 ms (plus one probe, about 0.1 s).

# letter_time WANT: waits (up to 30 s) until Y: is present or absent; prints the time.
letter_time() {
  local deadline=$(($(now_ms) + 30000)) check=drive_present
  [ "$1" = absent ] && check=drive_absent
  until "$check" Y:; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "timed out waiting for Y: $1"
    sleep 0.05
  done
  now_ms
}

# latency_agent LABEL: plugs and pulls HINT_RUNS times with the running agent.
latency_agent() {
  local label=$1 i t_box up=() down=() plugs pulls
  for i in $(seq 1 "${HINT_RUNS:-20}"); do
    # A random phase against the agent's five-second poll.
    sleep "$(awk -v r=$RANDOM 'BEGIN { printf "%.2f", (r % 500) / 100 }')"
    plugs=$(grep -c "stick photos plugged into slot 0" "$SCN_DIR/router.log")
    loop_plug photos
    t_box=$(box_line_count_time "stick photos plugged into slot 0" "$plugs")
    up+=($(($(letter_time present) - t_box)))
    sleep "$(awk -v r=$RANDOM 'BEGIN { printf "%.2f", (r % 500) / 100 }')"
    pulls=$(grep -c "stick photos pulled out of slot 0" "$SCN_DIR/router.log")
    loop_pull photos
    t_box=$(box_line_count_time "stick photos pulled out of slot 0" "$pulls")
    down+=($(($(letter_time absent) - t_box)))
    # The pulled stick's mount must be gone before it is plugged in again.
    wait_until "run $i: the box to let go of the stick" 20 bash -c "! findmnt -rn '$SCN_DIR/mnt/$(basename "$(loop_dev photos)")' >/dev/null"
  done
  printf '%s\n' "${up[@]}" >"$SCN_DIR/$label.up"
  printf '%s\n' "${down[@]}" >"$SCN_DIR/$label.down"
}

latency_figures() {  # latency_figures FILE: p50, p95, max of the ms in FILE
  sort -n "$1" | awk '{ a[NR] = $1 } END {
    i50 = int((NR + 1) * 0.50); i95 = int(NR * 0.95 + 0.999); if (i95 > NR) i95 = NR
    printf "p50 %.2f s, p95 %.2f s, max %.2f s (%d runs)", a[i50] / 1000, a[i95] / 1000, a[NR] / 1000, NR }'
}

scn_hint_latency() {
  local password label
  [ -e "${HINT_POLL_EXE:-}" ] || fail "HINT_POLL_EXE names no agent build that only polls"
  password=$(tr -dc 'a-zA-Z0-9' </dev/urandom | head -c 20)
  daemon_world_start "$password" "legacy_protocol = yes"
  image_make photos photos mkfs.ext4 -q -L photos
  for label in polling hint; do
    : >"$TRACE"
    agent_install
    [ "$label" = polling ] && cp "$HINT_POLL_EXE" "$AGENT_EXE"
    agent_start "$label"
    agent_wait_ready
    wait_trace "router_ipaddr=$ROUTER_IP" 40
    latency_agent "$label"
    agent_close
    wait_until "the $label agent to stop" 30 agent_gone
    wine_run reg delete 'HKCU\Software\Tarnic\Shelvar' /f >/dev/null 2>&1 </dev/null
  done
  echo "MEASURE box's line -> letter, $(awk 'END { print NR }' "$SCN_DIR/hint.up") runs each:"
  printf 'MEASURE %-34s %-44s %s\n' "" "polling only (SHELVAR_BENCH_NO_HINTS)" "with the box's hint"
  printf 'MEASURE %-34s %-44s %s\n' "stick shared -> letter present" "$(latency_figures "$SCN_DIR/polling.up")" \
    "$(latency_figures "$SCN_DIR/hint.up")"
  printf 'MEASURE %-34s %-44s %s\n' "stick pulled out -> letter gone" "$(latency_figures "$SCN_DIR/polling.down")" \
    "$(latency_figures "$SCN_DIR/hint.down")"
}
