#!/usr/bin/env bash
# Installs every package that building, running and testing ostrid needs.
# Idempotent: apt-get skips what is already installed.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

PKGS=(
  # toolchain
  build-essential cmake g++ clang libclang-rt-14-dev git pkg-config
  # libraries
  nlohmann-json3-dev libasio-dev libssl-dev libspdlog-dev libfmt-dev libboost-dev
  libvirt-dev librocm-smi-dev libfuse3-dev fuse3
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev fio strace
  # test rig: engine, registry, TLS, tools the daemon runs
  docker.io docker-registry apache2-utils busybox-static openssl ca-certificates
  curl wget rsync openssh-server openssh-client bubblewrap sudo python3 perl-base iproute2
  procps psmisc util-linux coreutils bash dmidecode lshw netcat-openbsd
  # XFS data roots with project quota
  xfsprogs
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
