#!/usr/bin/env bash
# Installs, builds and runs ostrid in the foreground against the local
# controller stand-in, over verified TLS, and prints every message the
# stand-in receives. Once the daemon is ready the stand-in sends one demo
# "ContainerList": an "args" instance of an image in the rig's registry, then
# an "ssh" one (the setup layer built on the rig's bash image); each line
# "demo: C.<n> (...) running" says the daemon's "ContainerList2" reported it
# running. Ctrl-C stops the daemon and the stand-ins and removes the demo
# instances.
#
#   bash scripts/run.sh [KEY=VALUE ...]     extra arguments go to ostrid
#   OSTRID_RUN_SECONDS=N bash scripts/run.sh
#       non-interactive: ends once both demo instances were reported running
#       (status 0) or after N seconds (status 1)
#
# The daemon runs with mock_smi (the NVIDIA layer's test mode: two built-in
# GPUs, no GPU command), skip_dmi and skip_updater, in a directory of its own
# (default /var/tmp/ostrid-run; made by root, and refused when another account
# owns it or any directory on the way, or can write one):
#   work/    its working (install) directory, with the text-to-JSON stand-in,
#            the GPU report nvidia_smi.json and the value store
#   state/   its state root (OSTRID_STATE_ROOT) with the trust bundle = the
#            rig's test CA, so the stand-in's certificate is verified
#   ostrid.log, ostrid.logX   the daemon's file logs
#   controller/   the stand-in's ports, record (record.jsonl) and log
#   web/     the web stand-in (webserver_url): instance secrets answer {},
#            every request (failure posts too) recorded in requests.jsonl
#   demo_names    the demo instances of the run (removed at the end, or by
#            the next run when this one was killed)
# The rig's engine may hold other C.<n> containers (tests); the daemon's
# instance listing goes through a docker wrapper (bin/docker) that shows it
# only the demo instances, so its list never makes it destroy those.
set -euo pipefail
umask 022
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${OSTRID_BUILD_DIR:-$ROOT/build}
RUN_DIR=${OSTRID_RUN_DIR:-/var/tmp/ostrid-run}
case $RUN_DIR in /*) ;; *) RUN_DIR="$ROOT/$RUN_DIR" ;; esac
RUN_SECONDS=${OSTRID_RUN_SECONDS:-}
PY=/usr/bin/python3

say() { printf 'run: %s\n' "$*" >&2; }

case $RUN_SECONDS in '' | *[!0-9]*) [ -z "$RUN_SECONDS" ] || { say "OSTRID_RUN_SECONDS must be a number"; exit 2; } ;; esac

# Root runs the daemon from work/ there, with state/ as its state root and
# bin/ first on its PATH: the directory must be root's alone.
. scripts/lib/root_dir.sh
root_dir "$RUN_DIR" || { say "the run directory $RUN_DIR is not root's alone; remove it or set OSTRID_RUN_DIR"; exit 1; }

. scripts/lib/local-controller.sh
. scripts/lib/demo.sh
lc_build_and_rig
lc_prepare_daemon_dir "$RUN_DIR"

CTL="$RUN_DIR/controller"
NAMES="$RUN_DIR/demo_names"
standin_pid=""
daemon_pid=""
printer_pid=""
heartbeat_pid=""
web_pid=""
web_printer_pid=""
sender_pid=""

cleanup() {
  # A second Ctrl-C (or the signal a timeout sends to the whole group) must
  # not cut the clean-up short.
  trap - EXIT
  trap "" INT TERM
  [ -z "$sender_pid" ] || kill -TERM "$sender_pid" 2>/dev/null || true
  demo_stop_daemon
  for pid in $sender_pid $heartbeat_pid $printer_pid $web_printer_pid $standin_pid $web_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $sender_pid $heartbeat_pid $printer_pid $web_printer_pid $standin_pid $web_pid; do
    wait "$pid" 2>/dev/null || true
  done
  demo_remove "$NAMES"
  rm -f "$NAMES"
  if [ "$rig_was_up" -eq 0 ]; then bash scripts/rig.sh stop || true; fi
  say "stopped; logs in $RUN_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Instances a killed run left behind go first; then this run's names.
demo_remove "$NAMES"
base=$(((RANDOM * 32768 + RANDOM) * 2))
ARGS_NAME="C.$((6100000000 + base))"
SSH_NAME="C.$((6100000001 + base))"
printf '%s\n%s\n' "$ARGS_NAME" "$SSH_NAME" >"$NAMES"
demo_docker_view "$RUN_DIR" "$NAMES"

say "demo images: pushing into the rig's registry $OSTRID_REGISTRY"
demo_push_images "$RUN_DIR"
rm -f "$RUN_DIR/demo_key" "$RUN_DIR/demo_key.pub"
ssh-keygen -q -t ed25519 -N '' -C "ostrid-demo" -f "$RUN_DIR/demo_key"

lc_start_standin "$CTL"
say "controller stand-in: TLS on 127.0.0.1:$PORT, cleartext on $((PORT + 1)), control on $CONTROL"
demo_start_web "$RUN_DIR/web"
say "web stand-in: $WEB_URL (instance secrets {}, requests in $RUN_DIR/web/requests.jsonl)"

# What the stand-in receives, one line per message; the demo instances'
# states from each "ContainerList2". Once every demo instance was reported
# running, the file demo_running appears.
rm -f "$CTL/demo_running"
touch "$CTL/record.jsonl"
tail --pid=$$ -n +1 -F "$CTL/record.jsonl" 2>/dev/null | "$PY" -u -c '
import json, os, sys
done_file = sys.argv[1]
demo = dict(zip(sys.argv[2::2], sys.argv[3::2]))
seen = {}
for line in sys.stdin:
    try:
        r = json.loads(line)
    except ValueError:
        continue
    text = r.get("line", "")
    print("controller <- [conn %s %s] %s: %s" % (r.get("conn"), r.get("via"), r.get("type") or "?",
          text if len(text) <= 200 else text[:200] + " ..."), flush=True)
    if r.get("type") != "ContainerList2":
        continue
    try:
        items = json.loads(text).get("msg") or []
    except (ValueError, AttributeError):
        continue
    for item in items if isinstance(items, list) else []:
        name = item.get("Name") if isinstance(item, dict) else None
        name = name.lstrip("/") if isinstance(name, str) else None  # docker names begin with "/"
        if name not in demo:
            continue
        state = item.get("new_statuses")
        if seen.get(name) != state:
            seen[name] = state
            print("demo: %s (%s) %s" % (name, demo[name], state), flush=True)
    if all(seen.get(n) == "running" for n in demo) and not os.path.exists(done_file):
        open(done_file, "w").close()
' "$CTL/demo_running" "$ARGS_NAME" args "$SSH_NAME" ssh &
printer_pid=$!

# What the web stand-in receives (the machine key left out).
tail --pid=$$ -n +1 -F "$RUN_DIR/web/requests.jsonl" 2>/dev/null | "$PY" -u -c '
import json, sys
for line in sys.stdin:
    try:
        r = json.loads(line)
        body = json.loads(r.get("body") or "null")
    except ValueError:
        body = None
    if isinstance(body, dict):
        body.pop("machine_api_key", None)
    shown = "" if body in (None, {}) else " " + json.dumps(body)
    print("web <- %s %s%s" % (r.get("method"), r.get("path"), shown if len(shown) <= 300 else shown[:300] + " ..."),
          flush=True)
' &
web_printer_pid=$!

lc_start_heartbeat

# The demo list, once the daemon said it is ready.
(
  trap 'exit 0' TERM
  lc_control '{"cmd":"wait_lines","count":1,"timeout_ms":600000,"type":"echo ready"}' >/dev/null
  list="[$(demo_record "$ARGS_NAME" "$DEMO_ARGS_IMAGE" args 0),$(demo_record "$SSH_NAME" "$DEMO_SSH_IMAGE" ssh 1 "$(cat "$RUN_DIR/demo_key.pub")")]"
  answer=$(lc_control "{\"cmd\":\"send\",\"type\":\"ContainerList\",\"msg\":$list}")
  case $answer in
    *'"ok":true'*) say "sent the demo ContainerList: $ARGS_NAME (args, $DEMO_ARGS_IMAGE), $SSH_NAME (ssh, $DEMO_SSH_IMAGE)" ;;
    *) say "the demo ContainerList was not sent: $answer" ;;
  esac
) &
sender_pid=$!

say "ostrid: working directory $RUN_DIR/work, state root $RUN_DIR/state, logs $RUN_DIR/ostrid.log"
demo_start_daemon "$RUN_DIR" "$@"

if [ -z "$RUN_SECONDS" ]; then
  set +e
  wait "$daemon_pid"
  status=$?
  set -e
  daemon_pid=""
  say "ostrid ended with status $status"
  exit "$status"
fi

deadline=$((SECONDS + RUN_SECONDS))
while [ "$SECONDS" -lt "$deadline" ]; do
  if [ -e "$CTL/demo_running" ]; then
    say "both demo instances were reported running"
    exit 0
  fi
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    set +e
    wait "$daemon_pid"
    status=$?
    set -e
    daemon_pid=""
    say "ostrid ended with status $status before the demo instances ran"
    exit 1
  fi
  sleep 0.5
done
say "not every demo instance was reported running within $RUN_SECONDS s"
exit 1
