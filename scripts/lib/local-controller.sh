# Shared by scripts/run.sh and scripts/bench-idle.sh: builds the daemon and the
# controller stand-in, starts the rig, lays out a daemon directory whose trust
# bundle is the rig's test CA, and starts the stand-in with a heartbeat.
# Source it from the top of the tree with BUILD set; it sets rig_was_up,
# standin_pid, heartbeat_pid, PORT and CONTROL.

lc_build_and_rig() {
  bash scripts/install-deps.sh
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" --target ostrid controller_standin
  rig_was_up=0
  bash scripts/rig.sh status >/dev/null 2>&1 && rig_was_up=1
  bash scripts/rig.sh start
  eval "$(bash scripts/rig.sh env)"
}

# lc_prepare_daemon_dir DIR: DIR/work (working directory with the text-to-JSON
# stand-in) and DIR/state (state root). The rig's CA is the whole trust bundle;
# a fresh time stamp means the daemon has no reason to fetch another one.
lc_prepare_daemon_dir() {
  rm -rf "$1/work"
  mkdir -p "$1/work" "$1/state/tls"
  cp "$OSTRID_CA_CERT" "$1/state/tls/tarn-trust-bundle.pem"
  date +%s >"$1/state/tls/tarn-trust-bundle.ts"
  rm -f "$1/state/controller_connection"
  cp tests/standins/otxt_tojson.py "$1/work/otxt_tojson.py"
  chmod +x "$1/work/otxt_tojson.py"
}

# lc_start_standin CTL: the stand-in's ports, record (record.jsonl) and log in CTL.
lc_start_standin() {
  local ctl=$1
  rm -rf "$ctl"
  mkdir -p "$ctl"
  "$BUILD/tests/standins/controller_standin" --port 0 --port-file "$ctl/port" \
    --control-port-file "$ctl/control_port" --cert "$OSTRID_SERVER_CERT" --key "$OSTRID_SERVER_KEY" \
    --record "$ctl/record.jsonl" --parent-pid $$ >"$ctl/standin.log" 2>&1 &
  standin_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$ctl/port" ] && [ -s "$ctl/control_port" ] && break
    kill -0 "$standin_pid" 2>/dev/null || { cat "$ctl/standin.log" >&2; exit 1; }
    sleep 0.1
  done
  PORT=$(cat "$ctl/port")
  CONTROL=$(cat "$ctl/control_port")
}

# A silent controller makes the daemon reset the link after 55 s; the real one
# talks, so the stand-in sends a heartbeat now and then.
lc_start_heartbeat() {
  (
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    while :; do
      sleep 20 &
      nap=$!
      wait "$nap"
      printf '%s\n' '{"cmd":"send","type":"Heartbeat","msg":{}}' >"/dev/tcp/127.0.0.1/$CONTROL" 2>/dev/null || true
    done
  ) &
  heartbeat_pid=$!
}

# lc_control JSON: one command to the stand-in's control port; prints its
# one-line answer.
lc_control() {
  "$PY" - "$CONTROL" "$1" <<'EOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(sys.argv[2].encode() + b"\n")
buf = b""
while not buf.endswith(b"\n"):
    chunk = s.recv(65536)
    if not chunk:
        break
    buf += chunk
print(buf.decode().strip())
EOF
}
