#!/usr/bin/env bash
# Captures the docker inspect output that the record reader tests read.
# Run against the rig's engine:
#   eval "$(bash scripts/rig.sh env)"; bash tests/instances/data/capture.sh
# It makes containers C.7001 to C.7005 and a few images, inspects them into
# this directory and removes everything it made again.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
img=${OSTRID_TEST_IMAGE:?run under the rig environment}
reg=${OSTRID_REGISTRY:?}
cfg=$(mktemp -d)
root=$(mktemp -d)
trap 'rm -rf "$cfg" "$root"' EXIT

names=(C.7001 C.7002 C.7003 C.7004 C.7005)
bare=ostrid-records/bare
ports=ostrid-records/ports:1
pushed=$reg/ostrid-records/pushed:1

cleanup() {
  docker rm -f "${names[@]}" >/dev/null 2>&1 || true
  docker image rm -f "$bare" "$ports" "$pushed" >/dev/null 2>&1 || true
  [ -z "${untagged:-}" ] || docker image rm -f "$untagged" >/dev/null 2>&1 || true
  [ -z "${digest_ref:-}" ] || docker image rm -f "$digest_ref" >/dev/null 2>&1 || true
}
cleanup

# An image without ENV, CMD or labels: docker prints null for them.
docker create --name C.7005 "$img" >/dev/null
docker export C.7005 | docker import - "$bare" >/dev/null
docker rm C.7005 >/dev/null
# An image that exposes ports, and one without a tag.
tmp=$(docker create "$img")
docker export "$tmp" >"$root/fs.tar"
docker rm "$tmp" >/dev/null
docker import -c 'EXPOSE 8080/tcp 22/tcp 53/udp' -c 'LABEL tarn.vm.is_vm=y' "$root/fs.tar" "$ports" >/dev/null
untagged=$(docker import "$root/fs.tar")

# A digest reference through the rig's registry.
printf '%s' "$OSTRID_REGISTRY_PASS" |
  docker --config "$cfg" login -u "$OSTRID_REGISTRY_USER" --password-stdin "$reg" >/dev/null
docker tag "$img" "$pushed"
docker --config "$cfg" push "$pushed" >/dev/null
digest_ref=$(docker image inspect -f '{{index .RepoDigests 0}}' "$pushed")

# running: published tcp and udp ports, env with "=" in a value, VM labels set
docker run -d --name C.7001 -p 127.0.0.1:47811:22/tcp -p 127.0.0.1:47813:53/udp \
  -p 127.0.0.1:47812:8080/tcp -e A=x=y -e EMPTY= \
  --label tarn.vm.is_vm=y --label ostrid.vm.port.47811=22/tcp "$img" sleep 600 >/dev/null
# created, from the bare image: null Env, Labels, Cmd; no port bindings
docker create --name C.7002 "$bare" /bin/sh >/dev/null
# paused
docker run -d --name C.7003 "$img" sleep 600 >/dev/null
docker pause C.7003 >/dev/null
# exited, from the image whose labels claim a VM
docker run --name C.7004 "$ports" /bin/true >/dev/null
# created from a digest reference
docker create --name C.7005 "$digest_ref" /bin/sh >/dev/null

docker inspect C.7001 C.7002 C.7003 C.7004 C.7005 >"$here/containers.json"
docker image inspect "$img" "$bare" "$ports" "$untagged" "$digest_ref" >"$here/images.json"
# A container that vanished: docker prints what it found and fails.
docker inspect C.7001 C.7099 >"$here/vanished.stdout" 2>"$here/vanished.stderr" || true

cleanup
echo "captured into $here"
