#!/usr/bin/env bash
# A new instance through the whole daemon against the same work typed at a
# shell, on the rig's engine and registry. Each round:
#   - daemon: the controller stand-in sends a "ContainerList" naming one new
#     "args" instance of an image that is in the rig's registry and already
#     on the engine; timed from the send to docker's start time of the
#     instance (State.StartedAt). The daemon runs as in scripts/run.sh (web
#     stand-in for the secrets, mock_smi), so this is the diff pass, the
#     creation (secrets, login, pull, create) and the start step of a later
#     pass;
#   - shell: "docker create" + "docker start" of the same image, timed from
#     before the create to docker's start time.
# Between rounds an empty list makes the daemon destroy its instance, and the
# shell's is removed. Prints the medians of ROUNDS (default 7) and the goal:
# the daemon at most 1.5 s more than the shell.
#
#   bash scripts/bench-reconcile.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${OSTRID_BUILD_DIR:-$ROOT/build}
BENCH_DIR=${OSTRID_BENCH_DIR:-/var/tmp/ostrid-bench-reconcile}
case $BENCH_DIR in /*) ;; *) BENCH_DIR="$ROOT/$BENCH_DIR" ;; esac
ROUNDS=${ROUNDS:-7}
PY=/usr/bin/python3

say() { printf 'bench: %s\n' "$*" >&2; }

umask 022
# Root runs the daemon from here: the directory must be root's alone.
. scripts/lib/root_dir.sh
root_dir "$BENCH_DIR" || { say "the bench directory $BENCH_DIR is not root's alone; remove it or set OSTRID_BENCH_DIR"; exit 1; }
. scripts/lib/local-controller.sh
. scripts/lib/demo.sh
lc_build_and_rig
lc_prepare_daemon_dir "$BENCH_DIR"

NAMES="$BENCH_DIR/instances"
standin_pid=""
heartbeat_pid=""
web_pid=""
daemon_pid=""
shell_made=""

cleanup() {
  # A second Ctrl-C (or the signal a timeout sends to the whole group) must
  # not cut the clean-up short.
  trap - EXIT
  trap "" INT TERM
  demo_stop_daemon
  for pid in $heartbeat_pid $standin_pid $web_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $heartbeat_pid $standin_pid $web_pid; do wait "$pid" 2>/dev/null || true; done
  demo_remove "$NAMES"
  rm -f "$NAMES"
  [ -z "$shell_made" ] || docker rm -f "$shell_made" >/dev/null 2>&1 || true
  if [ "$rig_was_up" -eq 0 ]; then bash scripts/rig.sh stop || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

demo_remove "$NAMES"
: >"$NAMES"
demo_docker_view "$BENCH_DIR" "$NAMES"
demo_push_images "$BENCH_DIR"
# The image is on the engine already: the creation's pull finds it up to date.
docker pull -q "$DEMO_ARGS_IMAGE" >/dev/null 2>&1 || docker tag "$OSTRID_TEST_IMAGE" "$DEMO_ARGS_IMAGE"

lc_start_standin "$BENCH_DIR/controller"
demo_start_web "$BENCH_DIR/web"
lc_start_heartbeat
demo_start_daemon "$BENCH_DIR" >"$BENCH_DIR/ostrid.out" 2>&1
lc_control '{"cmd":"wait_lines","count":1,"timeout_ms":300000,"type":"echo ready"}' >/dev/null
say "daemon ready; $ROUNDS rounds"

# started_since NAME T0 LIMIT: seconds from T0 (epoch seconds) to docker's
# start time of NAME, once docker reports it running; fails after LIMIT s.
started_since() {
  "$PY" - "$@" <<'EOF'
import subprocess, sys, time
from datetime import datetime
name, t0, limit = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
end = time.time() + limit
while time.time() < end:
    r = subprocess.run(["docker", "inspect", "-f", "{{.State.Status}} {{.State.StartedAt}}", name],
                       capture_output=True, text=True)
    if r.returncode == 0 and r.stdout.split()[0] == "running":
        # RFC 3339 with nanoseconds: keep microseconds for datetime.
        day, frac = r.stdout.split()[1].rstrip("Z").split(".")
        print("%.3f" % (datetime.fromisoformat(day + "." + frac[:6] + "+00:00").timestamp() - t0))
        sys.exit(0)
    time.sleep(0.05)
sys.exit("%s did not start within %d s" % (name, limit))
EOF
}

base=$(((RANDOM * 32768 + RANDOM) * 100))
for i in $(seq 1 "$ROUNDS"); do
  name="C.$((6300000000 + base + i))"
  printf '%s\n' "$name" >>"$NAMES"
  record=$(demo_record "$name" "$DEMO_ARGS_IMAGE" args 0)
  shell_made="C.$((6400000000 + base + i))"

  t0=$(date +%s.%N)
  answer=$(lc_control "{\"cmd\":\"send\",\"type\":\"ContainerList\",\"msg\":[$record]}")
  case $answer in *'"ok":true'*) ;; *) say "the stand-in did not send the list: $answer"; exit 1 ;; esac
  daemon=$(started_since "$name" "$t0" 120)

  t0=$(date +%s.%N)
  docker create --name "$shell_made" "$DEMO_ARGS_IMAGE" sleep 1000000 >/dev/null
  docker start "$shell_made" >/dev/null
  shell=$(started_since "$shell_made" "$t0" 60)
  printf '%s %s\n' "$daemon" "$shell"
  docker rm -f "$shell_made" >/dev/null 2>&1 || true
  shell_made=""

  # An empty list: the daemon destroys its instance before the next round.
  lc_control '{"cmd":"send","type":"ContainerList","msg":[]}' >/dev/null
  for _ in $(seq 1 1200); do
    docker inspect "$name" >/dev/null 2>&1 || break
    sleep 0.1
  done
done >"$BENCH_DIR/rounds.txt"

"$PY" - "$BENCH_DIR/rounds.txt" <<'EOF'
import statistics, sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
d = statistics.median(r[0] for r in rows)
s = statistics.median(r[1] for r in rows)
print("rounds: " + "  ".join("%.2f/%.2f" % r for r in rows) + "   (daemon/shell s)")
print("ContainerList -> running %6.3f s   docker create + start %6.3f s   diff %+6.3f s   goal <= +1.5 s: %s"
      % (d, s, d - s, "met" if d - s <= 1.5 else "NOT met"))
EOF
