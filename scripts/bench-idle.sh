#!/usr/bin/env bash
# What ostrid costs a host while nothing happens, and how fast it answers:
#   - CPU seconds of the daemon process per second of wall time, and its peak
#     resident memory, over IDLE_SECONDS (default 60) of idle running, once
#     with no instances and once with 50 idle instances (C.<n> containers of
#     the rig's busybox image, made here and removed at the end);
#   - the time from a "Command" leaving the controller to the first output of
#     that command coming back as "docker_output2" (median of 5).
# The daemon runs as in scripts/run.sh (controller stand-in, verified TLS,
# skip_nv). Prints the figures; no test runs this.
#
#   bash scripts/bench-idle.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${OSTRID_BUILD_DIR:-$ROOT/build}
BENCH_DIR=${OSTRID_BENCH_DIR:-/var/tmp/ostrid-bench}
case $BENCH_DIR in /*) ;; *) BENCH_DIR="$ROOT/$BENCH_DIR" ;; esac
IDLE_SECONDS=${IDLE_SECONDS:-60}
INSTANCES=${INSTANCES:-50}
PY=/usr/bin/python3

say() { printf 'bench: %s\n' "$*" >&2; }

umask 022
# Root runs the daemon from here: the directory must be root's alone.
. scripts/lib/root_dir.sh
root_dir "$BENCH_DIR" || { say "the bench directory $BENCH_DIR is not root's alone; remove it or set OSTRID_BENCH_DIR"; exit 1; }
. scripts/lib/local-controller.sh
lc_build_and_rig

standin_pid=""
daemon_pid=""
heartbeat_pid=""
made=()

stop_daemon() {
  if [ -n "$daemon_pid" ]; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
  fi
}
cleanup() {
  trap - EXIT INT TERM
  stop_daemon
  for pid in $heartbeat_pid $standin_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $heartbeat_pid $standin_pid; do wait "$pid" 2>/dev/null || true; done
  if [ "${#made[@]}" -gt 0 ]; then docker rm -f "${made[@]}" >/dev/null 2>&1 || true; fi
  if [ "$rig_was_up" -eq 0 ]; then bash scripts/rig.sh stop || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The daemon's utime+stime (ticks), and its peak resident set (kB).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_rss() { awk '/^VmHWM:/{print $2}' "/proc/$1/status"; }

start_standin() {
  lc_start_standin "$BENCH_DIR/controller"
  lc_start_heartbeat
}

start_daemon() {
  lc_prepare_daemon_dir "$BENCH_DIR"
  (
    cd "$BENCH_DIR/work"
    exec env OSTRID_STATE_ROOT="$BENCH_DIR/state" "$BUILD/ostrid" skip_nv skip_dmi skip_updater image.no_delete \
      server.ip=127.0.0.1 "server.port=$((PORT + 1))" machineid_fn=machine_id "rlogfile=$BENCH_DIR/ostrid.log"
  ) >"$BENCH_DIR/ostrid.out" 2>&1 &
  daemon_pid=$!
  # Idle means after the start-up reports: wait for "echo ready".
  local before
  before=$(lc_control '{"cmd":"wait_lines","count":0,"timeout_ms":0,"type":"echo ready"}' |
    "$PY" -c 'import json,sys; print(len(json.load(sys.stdin)["lines"]))')
  lc_control "{\"cmd\":\"wait_lines\",\"count\":$((before + 1)),\"timeout_ms\":180000,\"type\":\"echo ready\"}" >/dev/null
}

measure_idle() {  # LABEL
  local t0 c0 t1 c1 hz
  hz=$(getconf CLK_TCK)
  sleep 5  # let the first pass of every due entry settle
  t0=$(date +%s.%N)
  c0=$(cpu_ticks "$daemon_pid")
  sleep "$IDLE_SECONDS"
  t1=$(date +%s.%N)
  c1=$(cpu_ticks "$daemon_pid")
  "$PY" -c "
t0, t1, c0, c1, hz = $t0, $t1, $c0, $c1, $hz
print('%-28s cpu %.4f s per wall s   peak RSS %s kB' % ('$1', (c1 - c0) / hz / (t1 - t0), '$(peak_rss "$daemon_pid")'))"
}

measure_command() {
  local name="C.$((870000000000 + $$ % 100000 * 100))"
  "$PY" - "$CONTROL" "$name" <<'EOF'
import json, socket, statistics, sys, time
port, name = int(sys.argv[1]), sys.argv[2]
def control(cmd):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(json.dumps(cmd).encode() + b"\n")
    buf = b""
    while not buf.endswith(b"\n"):
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        buf += chunk
    return json.loads(buf)
times = []
for i in range(5):
    have = len(control({"cmd": "wait_lines", "count": 0, "timeout_ms": 0, "type": "docker_output2"})["lines"])
    t0 = time.monotonic()
    control({"cmd": "send", "type": "Command", "msg": {"command": ["sudo echo %s && echo bench-%d" % (name, i)]}})
    a = control({"cmd": "wait_lines", "count": have + 1, "timeout_ms": 30000, "type": "docker_output2"})
    if not a.get("ok"):
        print("command %d: no output within 30 s" % i)
        continue
    times.append(time.monotonic() - t0)
    time.sleep(1.2)  # the output stream forwards at most once per second
if times:
    print("%-28s median %.3f s (min %.3f, max %.3f, %d runs)" % ("command -> first output", statistics.median(times),
          min(times), max(times), len(times)))
EOF
}

mkdir -p "$BENCH_DIR"
start_standin

say "idle, no instances ($IDLE_SECONDS s)"
start_daemon
measure_idle "idle, 0 instances"
measure_command
stop_daemon

say "starting $INSTANCES idle instances"
base=$((880000000000 + $$ % 100000 * 1000))
for i in $(seq 1 "$INSTANCES"); do
  name="C.$((base + i))"
  docker run -d --name "$name" "$OSTRID_TEST_IMAGE" sleep 86400 >/dev/null
  made+=("$name")
done
say "idle, $INSTANCES instances ($IDLE_SECONDS s)"
start_daemon
measure_idle "idle, $INSTANCES instances"
stop_daemon
