#!/usr/bin/env bash
# Installs, builds and runs every test of ostrid: the unit tests, the tests
# against the real docker engine, registry and stand-ins (started here), and
# the unit tests once more under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${OSTRID_BUILD_DIR:-$ROOT/build}
ASAN_BUILD=${OSTRID_ASAN_BUILD_DIR:-$ROOT/build-asan}
JOBS=$(nproc)

bash scripts/install-deps.sh

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$JOBS"
cmake -S . -B "$ASAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTRID_SANITIZE=ON -DOSTRID_BENCHMARKS=OFF
cmake --build "$ASAN_BUILD" -j "$JOBS"

# The rig (docker engine, registry, test images, test CA) is ours to start and
# to stop; a rig that was already up is left as it was.
if bash scripts/rig.sh status >/dev/null 2>&1; then
  bash scripts/rig.sh start
else
  bash scripts/rig.sh start
  trap 'bash scripts/rig.sh stop || true' EXIT
fi
eval "$(bash scripts/rig.sh env)"
export OSTRID_REQUIRE_RIG=1

status=0
echo "== all tests"
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure || status=1
echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$ASAN_BUILD" -j "$JOBS" --output-on-failure -E 'Rig\.' || status=1
exit $status
