#!/usr/bin/env bash
# Captures the docker inspect output that bench_conlist2 replays: 100
# instances C.81001 to C.81100 in the states a host holds (running with
# published ports, exited, created, paused, VM runners with port labels), and
# the inspect output of their image. Run against the rig's engine:
#   eval "$(bash scripts/rig.sh env)"; bash tests/instances/data/bench/capture.sh
# It removes every container it made again.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
img=${OSTRID_TEST_IMAGE:?run under the rig environment}
names=()
for i in $(seq 81001 81100); do names+=("C.$i"); done
cleanup() { docker rm -f "${names[@]}" >/dev/null 2>&1 || true; }
cleanup
trap cleanup EXIT

for i in $(seq 0 99); do
  n=${names[$i]}
  case $((i % 10)) in
    0|1|2|3|4) docker run -d --name "$n" -p 127.0.0.1::22/tcp -p 127.0.0.1::8080/tcp \
                 -e SSH_PUBLIC_KEY=x -e TARN_TCP_PORT_22=1 "$img" sleep 3600 >/dev/null ;;
    5) docker run --name "$n" "$img" true >/dev/null ;;
    6) docker create --name "$n" "$img" sleep 3600 >/dev/null ;;
    7) docker run -d --name "$n" "$img" sleep 3600 >/dev/null && docker pause "$n" >/dev/null ;;
    8|9) p=$((45000 + i))
         docker run -d --name "$n" --label tarn.vm.is_vm=y --label tarn.vm.wait_ssh=y \
           --label "ostrid.vm.port.$p=22/tcp" -e NVIDIA_VISIBLE_DEVICES=0,1 "$img" sleep 3600 >/dev/null ;;
  esac
done

# Compact, one array in listing order, as the daemon keeps it.
docker inspect "${names[@]}" | python3 -c 'import json,sys; json.dump(json.load(sys.stdin), sys.stdout, separators=(",", ":"))' \
  >"$here/containers_100.json"
docker image inspect "$img" | python3 -c 'import json,sys; json.dump(json.load(sys.stdin), sys.stdout, separators=(",", ":"))' \
  >"$here/images.json"
echo "captured into $here"
