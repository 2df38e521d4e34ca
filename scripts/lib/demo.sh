# Shared by scripts/run.sh and scripts/bench-reconcile.sh: what a local daemon
# needs to create instances from a "ContainerList" of the controller stand-in.
# Source it after scripts/lib/local-controller.sh, once lc_build_and_rig has
# set the rig's variables; PY names the python interpreter.

# demo_start_web DIR: the web stand-in on loopback (cleartext: the daemon takes
# an http:// web address only for a loopback host). Instance secrets answer
# {}, failure posts and everything else are recorded in DIR/requests.jsonl.
# Sets web_pid and WEB_URL.
demo_start_web() {
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir"
  cat >"$dir/routes.json" <<'EOF'
{"GET /api/v0/machines/get_instance_secrets/*": {"status": 200, "body": {}},
 "POST /api/v0/daemon/failure/": {"status": 200, "body": {"success": true}}}
EOF
  "$PY" tests/standins/web_standin.py --port 0 --routes "$dir/routes.json" --record "$dir/requests.jsonl" \
    --port-file "$dir/port" >"$dir/web.log" 2>&1 &
  web_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$dir/port" ] && break
    kill -0 "$web_pid" 2>/dev/null || { cat "$dir/web.log" >&2; exit 1; }
    sleep 0.1
  done
  [ -s "$dir/port" ] || { echo "web stand-in did not come up" >&2; exit 1; }
  WEB_URL="http://127.0.0.1:$(cat "$dir/port")"
}

# demo_login: "-u USER -p PASS REGISTRY", the image login of the rig's registry
# as a "ContainerList" record carries it.
demo_login() { printf -- '-u %s -p %s %s' "$OSTRID_REGISTRY_USER" "$OSTRID_REGISTRY_PASS" "$OSTRID_REGISTRY"; }

# demo_push_images DIR: puts the demo images into the rig's registry (with a
# docker configuration of DIR's own, so no login leaks into the host's):
#   DEMO_ARGS_IMAGE  the rig's busybox image
#   DEMO_SSH_IMAGE   the rig's bash image with the apt-get stand-in of the
#                    setup-layer tests, so the setup layer builds offline
# Both are built from what the rig has; a repeated run reuses the layers.
demo_push_images() {
  local dir=$1 cfg="$1/docker-config" ctx="$1/ssh-base"
  mkdir -p "$cfg"
  DEMO_ARGS_IMAGE="$OSTRID_REGISTRY/ostrid-demo/busybox:1"
  DEMO_SSH_IMAGE="$OSTRID_REGISTRY/ostrid-demo/ssh-base:1"
  printf '%s' "$OSTRID_REGISTRY_PASS" |
    docker --config "$cfg" login --username "$OSTRID_REGISTRY_USER" --password-stdin "$OSTRID_REGISTRY" >/dev/null
  docker tag "$OSTRID_TEST_IMAGE" "$DEMO_ARGS_IMAGE"
  rm -rf "$ctx"
  mkdir -p "$ctx"
  cp tests/instances/data/setup/apt-get "$ctx/apt-get"
  chmod 0755 "$ctx/apt-get"
  printf 'FROM %s\nCOPY apt-get /usr/bin/apt-get\n' "$OSTRID_TEST_IMAGE_BASH" >"$ctx/Dockerfile"
  docker build -q -t "$DEMO_SSH_IMAGE" "$ctx" >/dev/null
  docker --config "$cfg" push -q "$DEMO_ARGS_IMAGE" >/dev/null
  docker --config "$cfg" push -q "$DEMO_SSH_IMAGE" >/dev/null
  docker --config "$cfg" logout "$OSTRID_REGISTRY" >/dev/null 2>&1 || true
}

# demo_docker_view DIR NAMES: DIR/bin/docker runs the real docker, except that
# the instance listing ("docker container ls") keeps only the names listed in
# the file NAMES. The daemon takes every C.<n> container of its engine as its
# own and destroys those its list does not name; the rig's engine is shared
# with tests, whose instances must never be candidates. Put DIR/bin first on
# the daemon's PATH.
demo_docker_view() {
  local bin="$1/bin" real
  real=$(command -v docker)
  mkdir -p "$bin"
  {
    printf '#!/bin/sh\n'
    printf '# Written by scripts/lib/demo.sh: the instance listing shows only the run'"'"'s own instances.\n'
    printf 'real=%q\nnames=%q\n' "$real" "$2"
    cat <<'EOF'
if [ "$1" = container ] && [ "$2" = ls ]; then
  out=$("$real" "$@") || { status=$?; printf '%s\n' "$out"; exit "$status"; }
  keep=" $(tr '\n' ' ' <"$names" 2>/dev/null) "
  printf '%s\n' "$out" | awk -v keep="$keep" 'index(keep, " " $2 " ") > 0'
  exit 0
fi
exec "$real" "$@"
EOF
  } >"$bin/docker.tmp"
  chmod 0755 "$bin/docker.tmp"
  mv "$bin/docker.tmp" "$bin/docker"
}

# demo_remove NAMES: removes the instances the file NAMES lists (those of this
# run, or of an earlier run that was killed before it could).
demo_remove() {
  local n
  [ -s "$1" ] || return 0
  while read -r n; do
    [ -n "$n" ] && docker rm -f "$n" >/dev/null 2>&1 || true
  done <"$1"
}

# demo_record NAME IMAGE RUNTYPE GPU [PUBKEY]: one "ContainerList" record of a
# running instance on GPU index GPU, with the rig registry's login; an "ssh"
# one carries the public key PUBKEY.
demo_record() {
  "$PY" - "$1" "$2" "$3" "$4" "$(demo_login)" "${5:-}" <<'EOF'
import json, sys
name, image, runtype, gpu, login, key = sys.argv[1:7]
r = {"Name": name, "Image": image, "State": {"Status": "running"}, "image_runtype": runtype,
     "image_login": login, "env": [["NVIDIA_VISIBLE_DEVICES", gpu]]}
if runtype == "args":
    r["image_args"] = ["sleep", "1000000"]
elif key:
    r["SSHpubkey"] = key
print(json.dumps(r))
EOF
}

# demo_cpu_env: "OMP_NUM_THREADS=N" when the engine may use fewer CPUs (N)
# than the daemon's nproc counts, else nothing. The daemon sizes an
# instance's --cpus from nproc, and an engine confined to fewer CPUs (a rig
# started under taskset) refuses a value above its own count; nproc honours
# OMP_NUM_THREADS. Use as: env $(demo_cpu_env) ostrid ...
demo_cpu_env() {
  local engine mine
  engine=$(docker info --format '{{.NCPU}}' 2>/dev/null || true)
  mine=$(nproc)
  case $engine in '' | *[!0-9]*) return 0 ;; esac
  [ "$engine" -lt "$mine" ] && printf 'OMP_NUM_THREADS=%s\n' "$engine"
  return 0
}

# demo_start_daemon DIR [KEY=VALUE ...]: ostrid in the background as the
# local runs start it (working directory DIR/work, state root DIR/state,
# DIR/bin first on its PATH, mock_smi, the controller stand-in at PORT, the
# web stand-in at WEB_URL, file logs DIR/ostrid.log), leading a process group
# of its own so that demo_stop_daemon also ends its task children. Sets
# daemon_pid.
demo_start_daemon() {
  local dir=$1
  shift
  (
    cd "$dir/work"
    exec setsid env $(demo_cpu_env) OSTRID_STATE_ROOT="$dir/state" PATH="$dir/bin:$PATH" "$BUILD/ostrid" \
      mock_smi skip_dmi skip_updater server.ip=127.0.0.1 "server.port=$((PORT + 1))" machineid_fn=machine_id \
      "webserver_url=$WEB_URL" "rlogfile=$dir/ostrid.log" "$@"
  ) &
  daemon_pid=$!
}

# demo_stop_daemon: ends the daemon's process group (a creation in flight
# included) and waits until it is gone, so the demo instances can be removed
# after it.
demo_stop_daemon() {
  [ -n "$daemon_pid" ] || return 0
  kill -TERM -- "-$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 -- "-$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$daemon_pid" 2>/dev/null || true
  daemon_pid=""
}
