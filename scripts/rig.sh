#!/usr/bin/env bash
# The test rig: a docker engine, offline test images, a local registry with a
# login and a set of test certificates, all kept under ${OSTRID_RIG_DIR}
# (default /var/tmp/ostrid-rig), outside the source tree. The directory is
# root's alone: one that another account owns or can write, or that lies
# below such a directory, is refused.
#
#   scripts/rig.sh start   start what is missing, reuse what runs (idempotent);
#                          an engine it starts carries a stand-in "nvidia" runtime
#   scripts/rig.sh stop    stop what the rig started; an engine it did not
#                          start keeps running
#   scripts/rig.sh env     print "export NAME=value" lines for the tests:
#                          eval "$(scripts/rig.sh env)"
#   scripts/rig.sh status  show what runs; exit 0 only when all of it does
set -euo pipefail
umask 022

RIG_SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/rig"
RIG_DIR=${OSTRID_RIG_DIR:-/var/tmp/ostrid-rig}
case $RIG_DIR in /*) ;; *) RIG_DIR="$PWD/$RIG_DIR" ;; esac
REG_DIR="$RIG_DIR/registry"
TLS_DIR="$RIG_DIR/tls"
REG_USER=ostrid-test
API_FILE="$RIG_DIR/docker-api-version"
RIG_RUNTIME="$RIG_DIR/nvidia-runtime"
RIG_RUNTIME_STATUS="$RIG_DIR/nvidia-runtime.status"

rig_log() { printf 'rig: %s\n' "$*" >&2; }
rig_die() {
  rig_log "error: $*"
  exit 1
}

# shellcheck source=lib/root_dir.sh
source "$RIG_SRC/../lib/root_dir.sh"
# shellcheck source=rig/images.sh
source "$RIG_SRC/images.sh"
# shellcheck source=rig/tls.sh
source "$RIG_SRC/tls.sh"

if [ -s "$API_FILE" ]; then
  DOCKER_API_VERSION=$(cat "$API_FILE")
  export DOCKER_API_VERSION
fi

# --- processes this rig started ---------------------------------------------
# A record holds the pid and the kernel's start time of the process, so a pid
# reused by an unrelated process after a reboot is never signalled.

rig_proc_field() {  # PID N: field N (3 = state, 22 = start time) of /proc/PID/stat
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The command name in parentheses may hold blanks: count after it.
  read -r -a fields <<<"${stat##*) }"
  printf '%s\n' "${fields[$2 - 3]}"
}

rig_record() {  # FILE PID
  local start
  start=$(rig_proc_field "$2" 22) || rig_die "process $2 vanished at once"
  printf '%s %s\n' "$2" "$start" >"$1"
}

rig_recorded() {  # FILE: prints the pid when the recorded process still runs
  local pid start
  [ -f "$1" ] || return 1
  read -r pid start <"$1" || return 1
  [[ $pid =~ ^[0-9]+$ ]] && [ "$pid" -gt 1 ] || return 1
  [ "$(rig_proc_field "$pid" 22 2>/dev/null)" = "$start" ] || return 1
  [ "$(rig_proc_field "$pid" 3)" != Z ] || return 1
  printf '%s\n' "$pid"
}

rig_stop_recorded() {  # FILE WHAT SECONDS
  local pid i
  if pid=$(rig_recorded "$1"); then
    rig_log "$2: stopping pid $pid"
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < $3 * 5; i++)); do
      rig_recorded "$1" >/dev/null || break
      sleep 0.2
    done
    if rig_recorded "$1" >/dev/null; then
      rig_log "$2: pid $pid ignores TERM after $3 s, killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$1"
}

# Starts a program detached from this shell's session with only its log open:
# an inherited lock or pipe would otherwise stay held for as long as the engine
# or registry runs (and a caller reading our output would wait for ever).
rig_spawn() {  # LOG PROGRAM ARGS...
  local log=$1
  shift
  (
    for fd in /proc/"$BASHPID"/fd/*; do
      fd=${fd##*/}
      if [ "$fd" -gt 2 ]; then eval "exec $fd>&-" 2>/dev/null || true; fi
    done
    exec setsid "$@" >>"$log" 2>&1 </dev/null
  ) &
  RIG_SPAWNED=$!
}

# --- engine ------------------------------------------------------------------

# True when the engine answers; learns the API version to use when this client
# is newer than the engine allows.
rig_engine_check() {
  local out
  out=$(timeout 20 docker version --format '{{.Server.APIVersion}}' 2>&1) && return 0
  if [[ $out =~ [Mm]aximum\ supported\ API\ version\ is\ ([0-9]+\.[0-9]+) ]]; then
    export DOCKER_API_VERSION="${BASH_REMATCH[1]}"
    printf '%s\n' "$DOCKER_API_VERSION" >"$API_FILE"
    timeout 20 docker version >/dev/null 2>&1 && return 0
  fi
  return 1
}

rig_engine_wait() {  # SECONDS [PIDFILE]: false when it gave up or the process died
  local i
  for ((i = 0; i < $1; i++)); do
    rig_engine_check && return 0
    if [ $# -gt 1 ] && ! rig_recorded "$2" >/dev/null; then return 1; fi
    sleep 1
  done
  rig_engine_check
}

rig_start_engine() {
  local pid
  command -v docker >/dev/null || rig_die "no docker client: run scripts/install-deps.sh"
  rm -f "$API_FILE"
  unset DOCKER_API_VERSION
  if rig_engine_check; then
    if pid=$(rig_recorded "$RIG_DIR/dockerd.pid"); then
      rig_log "engine: answers (dockerd pid $pid, started by the rig)"
    else
      rm -f "$RIG_DIR/dockerd.pid"
      rig_log "engine: answers (not started by the rig, left alone)"
    fi
    return 0
  fi
  if pgrep -x dockerd >/dev/null; then
    rig_log "engine: a dockerd runs but does not answer yet, waiting"
    rig_engine_wait 60 && return 0
    rig_die "engine: a running dockerd does not answer after 60 s; it was not started by this start, so it is left as it is"
  fi
  command -v dockerd >/dev/null || rig_die "no dockerd: run scripts/install-deps.sh"
  # A stand-in OCI runtime named nvidia, so --runtime=nvidia containers run.
  rig_spawn "$RIG_DIR/dockerd.log" dockerd --add-runtime "nvidia=$RIG_RUNTIME"
  rig_record "$RIG_DIR/dockerd.pid" "$RIG_SPAWNED"
  rig_log "engine: started dockerd pid $RIG_SPAWNED (log $RIG_DIR/dockerd.log)"
  if ! rig_engine_wait 60 "$RIG_DIR/dockerd.pid"; then
    tail -n 20 "$RIG_DIR/dockerd.log" >&2 || true
    rig_stop_recorded "$RIG_DIR/dockerd.pid" engine 30
    rig_die "engine: dockerd did not answer within 60 s"
  fi
  rig_log "engine: answers"
}

# The engine's "nvidia" runtime must be the rig's stand-in; an engine the rig
# did not start may lack it. The verdict goes into the tests' environment:
# OSTRID_NVIDIA_RUNTIME_MISSING holds the reason, and the tests that read the
# runtime's record skip with it.
rig_check_runtime() {
  local path
  path=$(timeout 20 docker info -f '{{json .Runtimes}}' 2>/dev/null |
    python3 -c 'import json, sys; print((json.load(sys.stdin) or {}).get("nvidia", {}).get("path", ""))' 2>/dev/null) ||
    path=""
  if [ "$path" = "$RIG_RUNTIME" ]; then
    : >"$RIG_RUNTIME_STATUS"
    rig_log "engine: runtime nvidia is the rig's stand-in"
  else
    printf '%s\n' "engine has no nvidia runtime at $RIG_RUNTIME (it has ${path:-none}; an engine the rig did not start, or one started before the rig added the runtime): runtime tests skip" >"$RIG_RUNTIME_STATUS"
    rig_log "$(cat "$RIG_RUNTIME_STATUS")"
  fi
}

# Containers of the smoke test that an aborted run left behind. One made in the
# last ten minutes and still running may belong to a run in progress.
rig_clean_strays() {
  local name state now created
  now=$(date +%s)
  while read -r name; do
    [[ $name == ostrid-rig-smoke-* ]] || continue
    state=$(docker inspect -f '{{.State.Running}} {{.Created}}' "$name" 2>/dev/null) || continue
    created=$(date -d "${state#* }" +%s 2>/dev/null || echo 0)
    if [ "${state%% *}" = true ] && [ $((now - created)) -lt 600 ]; then continue; fi
    docker rm -f "$name" >/dev/null 2>&1 && rig_log "removed stray container $name"
  done < <(docker ps -a --format '{{.Names}}')
}

# --- registry ----------------------------------------------------------------

rig_secret() {  # BYTES: hex text from the kernel's random generator
  od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'
}

# Only listeners count: the registry binds with SO_REUSEADDR, so connections
# of its previous run that linger in TIME-WAIT do not keep it from its port.
rig_port_busy() {
  if command -v ss >/dev/null; then
    [ -n "$(ss -Hltn "( sport = :$1 )" 2>/dev/null)" ]
  else
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}

# Below the kernel's ephemeral range, so ports that tests bind with 0 and
# outgoing connections never take the registry's port.
rig_draw_port() {
  local n i
  for ((i = 0; i < 100; i++)); do
    n=$(od -An -tu2 -N2 /dev/urandom | tr -d ' ')
    n=$((20000 + n % 12000))
    rig_port_busy "$n" || { printf '%s\n' "$n"; return 0; }
  done
  rig_die "registry: no free port found"
}

# The registry asks for a login on /v2/: 401 means it is up and guarded.
rig_registry_answers() {
  [ "$(curl -s -o /dev/null -w '%{http_code}' --connect-timeout 2 --max-time 5 \
    "http://127.0.0.1:$1/v2/" 2>/dev/null)" = 401 ]
}

rig_yaml_quote() {  # text for a single-quoted YAML scalar
  local q="''"
  printf '%s' "${1//\'/"$q"}"
}

rig_write_registry_config() {  # PORT
  local t
  t=$(<"$RIG_SRC/registry.yml.in")
  t=${t//@ROOT@/"$(rig_yaml_quote "$REG_DIR/data")"}
  t=${t//@HTPASSWD@/"$(rig_yaml_quote "$REG_DIR/htpasswd")"}
  t=${t//@PORT@/"$1"}
  t=${t//@SECRET@/"$(rig_secret 16)"}
  (umask 077 && printf '%s\n' "$t" >"$REG_DIR/config.yml")
}

# Keeps the password across restarts; sets RIG_LOGIN_CHANGED when the login
# had to be (re)made, which a running registry must then reread.
rig_registry_login() {
  RIG_LOGIN_CHANGED=0
  if [ -s "$REG_DIR/password" ] && [ -s "$REG_DIR/htpasswd" ] &&
    htpasswd -v -i "$REG_DIR/htpasswd" "$REG_USER" <"$REG_DIR/password" >/dev/null 2>&1; then
    return 0
  fi
  (
    umask 077
    if [ ! -s "$REG_DIR/password" ]; then
      # Shell metacharacters in the password prove that no login of the
      # daemon passes it through a shell; all are in the password set that
      # registry logins accept.
      printf '%s%s' "$(rig_secret 16)" '$(id);|&!' >"$REG_DIR/password.new"
      mv "$REG_DIR/password.new" "$REG_DIR/password"
    fi
    # -i reads the password on stdin: it never shows on a command line.
    htpasswd -B -i -c "$REG_DIR/htpasswd.new" "$REG_USER" <"$REG_DIR/password" 2>/dev/null
    mv "$REG_DIR/htpasswd.new" "$REG_DIR/htpasswd"
  )
  RIG_LOGIN_CHANGED=1
  rig_log "registry: login for $REG_USER written"
}

# Smoke-test repositories and the layers only they held; safe only while no
# registry process serves this storage, which is why it runs before a start.
rig_registry_collect() {
  local repos="$REG_DIR/data/docker/registry/v2/repositories"
  [ -d "$repos" ] || return 0
  rm -rf "$repos"/ostrid-rig-smoke-*
  if ! docker-registry garbage-collect "$REG_DIR/config.yml" \
    >>"$REG_DIR/registry.log" 2>&1; then
    rig_log "registry: garbage collection failed (see $REG_DIR/registry.log), going on"
  fi
}

rig_start_registry() {
  local pid port attempt i
  command -v docker-registry >/dev/null || rig_die "no docker-registry: run scripts/install-deps.sh"
  command -v htpasswd >/dev/null || rig_die "no htpasswd: run scripts/install-deps.sh"
  mkdir -p "$REG_DIR/data"
  chmod 0700 "$REG_DIR"
  rig_registry_login
  port=$(cat "$REG_DIR/port" 2>/dev/null || true)
  if pid=$(rig_recorded "$REG_DIR/registry.pid"); then
    if [ "$RIG_LOGIN_CHANGED" = 0 ] && [ -n "$port" ] && rig_registry_answers "$port"; then
      rig_log "registry: answers on 127.0.0.1:$port (pid $pid)"
      return 0
    fi
    rig_stop_recorded "$REG_DIR/registry.pid" registry 10
  fi
  if ! [[ $port =~ ^[0-9]+$ ]] || rig_port_busy "$port"; then port=$(rig_draw_port); fi
  rig_write_registry_config "$port"
  rig_registry_collect
  for ((attempt = 0; attempt < 5; attempt++)); do
    rig_write_registry_config "$port"
    printf '%s\n' "$port" >"$REG_DIR/port"
    rig_spawn "$REG_DIR/registry.log" docker-registry serve "$REG_DIR/config.yml"
    rig_record "$REG_DIR/registry.pid" "$RIG_SPAWNED"
    for ((i = 0; i < 150; i++)); do
      if ! rig_recorded "$REG_DIR/registry.pid" >/dev/null; then break; fi
      if rig_registry_answers "$port"; then
        rig_log "registry: started on 127.0.0.1:$port (pid $RIG_SPAWNED, log $REG_DIR/registry.log)"
        return 0
      fi
      sleep 0.2
    done
    rig_stop_recorded "$REG_DIR/registry.pid" registry 10
    # Another program may have taken the port since it was drawn.
    if tail -n 5 "$REG_DIR/registry.log" | grep -q 'address already in use'; then
      port=$(rig_draw_port)
      continue
    fi
    break
  done
  tail -n 20 "$REG_DIR/registry.log" >&2 || true
  rig_die "registry: did not answer on 127.0.0.1:$port"
}

# --- environment for the tests -------------------------------------------------

rig_shell_quote() {
  local q="'\\''"
  printf "'%s'" "${1//\'/"$q"}"
}

rig_export() { printf 'export %s=%s\n' "$1" "$(rig_shell_quote "$2")"; }

rig_env_lines() {
  local port pass
  port=$(cat "$REG_DIR/port" 2>/dev/null) || return 1
  pass=$(cat "$REG_DIR/password" 2>/dev/null) || return 1
  [ -n "$port" ] && [ -n "$pass" ] || return 1
  rig_export OSTRID_RIG_DIR "$RIG_DIR"
  rig_export OSTRID_TEST_IMAGE "$RIG_IMAGE_BUSYBOX"
  rig_export OSTRID_TEST_IMAGE_BASH "$RIG_IMAGE_BASH"
  rig_export OSTRID_REGISTRY "127.0.0.1:$port"
  rig_export OSTRID_REGISTRY_USER "$REG_USER"
  rig_export OSTRID_REGISTRY_PASS "$pass"
  rig_export OSTRID_CA_CERT "$TLS_DIR/ca.crt"
  rig_export OSTRID_SERVER_CERT "$TLS_DIR/server.crt"
  rig_export OSTRID_SERVER_KEY "$TLS_DIR/server.key"
  rig_export OSTRID_OTHER_CA_CERT "$TLS_DIR/other-ca.crt"
  rig_export OSTRID_OTHER_SERVER_CERT "$TLS_DIR/other-server.crt"
  rig_export OSTRID_OTHER_SERVER_KEY "$TLS_DIR/other-server.key"
  rig_export OSTRID_WRONGIP_SERVER_CERT "$TLS_DIR/wrongip-server.crt"
  rig_export OSTRID_WRONGIP_SERVER_KEY "$TLS_DIR/wrongip-server.key"
  if [ -s "$API_FILE" ]; then rig_export DOCKER_API_VERSION "$(cat "$API_FILE")"; fi
  # A rig started before the runtime check existed: check now.
  [ -f "$RIG_RUNTIME_STATUS" ] || rig_check_runtime 2>/dev/null
  rig_export OSTRID_NVIDIA_RUNTIME_RECORD "$RIG_DIR/nvidia-runtime.log"
  if [ -s "$RIG_RUNTIME_STATUS" ]; then rig_export OSTRID_NVIDIA_RUNTIME_MISSING "$(cat "$RIG_RUNTIME_STATUS")"; fi
}

# --- commands -------------------------------------------------------------------

# Root starts dockerd with a runtime from the rig directory and reads pid
# files and certificates there: it must be root's alone (scripts/lib/root_dir.sh).
# A start makes it; the other commands only check one that is there.
rig_dir() {
  root_dir "$RIG_DIR" || rig_die "the rig directory $RIG_DIR is not root's alone; remove it or set OSTRID_RIG_DIR"
}

rig_lock() {
  root_lock "$RIG_DIR/lock" || rig_die "cannot use $RIG_DIR/lock"
  flock -w 600 "$ROOT_LOCK_FD" || rig_die "another rig.sh start/stop holds $RIG_DIR/lock"
}

cmd_start() {
  rig_dir
  rig_lock
  install -m 0755 "$RIG_SRC/nvidia-runtime" "$RIG_RUNTIME"
  rig_start_engine
  rig_check_runtime
  rig_clean_strays
  rig_build_images "$RIG_DIR/images.work"
  rig_make_tls "$TLS_DIR"
  rig_start_registry
  mkdir -p "$RIG_DIR/scratch"
  (umask 077 && rig_env_lines >"$RIG_DIR/rig.env.new")
  mv "$RIG_DIR/rig.env.new" "$RIG_DIR/rig.env"
  rig_log "ready: eval \"\$($0 env)\""
}

cmd_stop() {
  [ -d "$RIG_DIR" ] || { rig_log "nothing to stop in $RIG_DIR"; return 0; }
  rig_dir
  rig_lock
  rm -f "$RIG_DIR/rig.env"
  rig_stop_recorded "$REG_DIR/registry.pid" registry 10
  if [ -f "$RIG_DIR/dockerd.pid" ]; then
    # dockerd stops its containers first, which takes up to ten seconds each.
    rig_stop_recorded "$RIG_DIR/dockerd.pid" engine 60
  else
    rig_log "engine: not started by the rig, left running"
  fi
}

# Prints nothing after a stop, so tests see no rig rather than a dead one.
cmd_env() {
  [ -d "$RIG_DIR" ] || rig_die "rig not started in $RIG_DIR: run $0 start"
  rig_dir
  [ -f "$RIG_DIR/rig.env" ] || rig_die "rig not started in $RIG_DIR: run $0 start"
  rig_env_lines || rig_die "rig state in $RIG_DIR is incomplete: run $0 start"
}

cmd_status() {
  local rc=0 pid port image
  [ ! -d "$RIG_DIR" ] || rig_dir
  if rig_engine_check; then
    if pid=$(rig_recorded "$RIG_DIR/dockerd.pid"); then
      echo "engine: answers (dockerd pid $pid, started by the rig)"
    else
      echo "engine: answers (not started by the rig)"
    fi
    for image in "$RIG_IMAGE_BUSYBOX" "$RIG_IMAGE_BASH"; do
      if docker image inspect "$image" >/dev/null 2>&1; then
        echo "image: $image present"
      else
        echo "image: $image missing"
        rc=1
      fi
    done
  else
    echo "engine: does not answer"
    rc=1
  fi
  port=$(cat "$REG_DIR/port" 2>/dev/null || true)
  if pid=$(rig_recorded "$REG_DIR/registry.pid") && [ -n "$port" ] && rig_registry_answers "$port"; then
    echo "registry: answers on 127.0.0.1:$port (pid $pid)"
  else
    echo "registry: not running"
    rc=1
  fi
  if rig_tls_ok "$TLS_DIR"; then
    echo "tls: certificates in $TLS_DIR"
  else
    echo "tls: missing or invalid"
    rc=1
  fi
  return "$rc"
}

case ${1:-} in
  start) cmd_start ;;
  stop) cmd_stop ;;
  env) cmd_env ;;
  status) cmd_status ;;
  *)
    echo "usage: $0 start|stop|env|status" >&2
    exit 2
    ;;
esac
