#!/usr/bin/env bash
# Installs, builds and runs ostrid in the foreground against the local
# controller stand-in, over verified TLS, and prints every message the
# stand-in receives. Ctrl-C stops the daemon and the stand-in.
#
#   bash scripts/run.sh [KEY=VALUE ...]     extra arguments go to ostrid
#
# The daemon runs with mock_smi (the NVIDIA layer's test mode: two built-in
# GPUs, no GPU command), skip_dmi and skip_updater, in a directory of its own
# (default /var/tmp/ostrid-run):
#   work/    its working (install) directory, with the text-to-JSON stand-in,
#            the GPU report nvidia_smi.json and the value store
#   state/   its state root (OSTRID_STATE_ROOT) with the trust bundle = the
#            rig's test CA, so the stand-in's certificate is verified
#   ostrid.log, ostrid.logX   the daemon's file logs
#   controller/   the stand-in's ports, record (record.jsonl) and log
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${OSTRID_BUILD_DIR:-$ROOT/build}
RUN_DIR=${OSTRID_RUN_DIR:-/var/tmp/ostrid-run}
PY=/usr/bin/python3

say() { printf 'run: %s\n' "$*" >&2; }

. scripts/lib/local-controller.sh
lc_build_and_rig
lc_prepare_daemon_dir "$RUN_DIR"

CTL="$RUN_DIR/controller"
standin_pid=""
daemon_pid=""
printer_pid=""
heartbeat_pid=""

cleanup() {
  trap - EXIT INT TERM
  for pid in $daemon_pid $heartbeat_pid $printer_pid $standin_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $daemon_pid $heartbeat_pid $printer_pid $standin_pid; do
    wait "$pid" 2>/dev/null || true
  done
  if [ "$rig_was_up" -eq 0 ]; then bash scripts/rig.sh stop || true; fi
  say "stopped; logs in $RUN_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

lc_start_standin "$CTL"
say "controller stand-in: TLS on 127.0.0.1:$PORT, cleartext on $((PORT + 1)), control on $CONTROL"

# What the stand-in receives, one line per message.
touch "$CTL/record.jsonl"
tail -n +1 -F "$CTL/record.jsonl" 2>/dev/null | "$PY" -u -c '
import json, sys
for line in sys.stdin:
    try:
        r = json.loads(line)
    except ValueError:
        continue
    text = r.get("line", "")
    print("controller <- [conn %s %s] %s: %s" % (r.get("conn"), r.get("via"), r.get("type") or "?",
          text if len(text) <= 200 else text[:200] + " ..."), flush=True)
' &
printer_pid=$!

lc_start_heartbeat

say "ostrid: working directory $RUN_DIR/work, state root $RUN_DIR/state, logs $RUN_DIR/ostrid.log"
(
  cd "$RUN_DIR/work"
  exec env OSTRID_STATE_ROOT="$RUN_DIR/state" "$BUILD/ostrid" mock_smi skip_dmi skip_updater \
    server.ip=127.0.0.1 "server.port=$((PORT + 1))" machineid_fn=machine_id \
    "rlogfile=$RUN_DIR/ostrid.log" "$@"
) &
daemon_pid=$!
set +e
wait "$daemon_pid"
status=$?
set -e
daemon_pid=""
say "ostrid ended with status $status"
exit "$status"
