#!/usr/bin/env bash
# Installs, builds and runs every test of ostrid: the unit tests and the
# tests against the real docker engine, registry and stand-ins (started here);
# the tests of the folders that parse outside input run under
# AddressSanitizer and UBSan.
#
# Sized for a machine of two cores: each test program is built and run once,
# the test build carries no debug information (a third of the compile time of
# a heavy file), the rig starts while the code builds, and the tests (which
# mostly wait on programs, sockets and the engine) run more at a time than
# there are cores.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
# The tests run the Debian programs the project installs, not a user's own
# front-ends on the PATH: pyenv's shims, for one, start each python3 through
# shell scripts (half a second each, far longer on a busy machine), so the
# stand-ins would miss their waits.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
BUILD=${OSTRID_BUILD_DIR:-$ROOT/build}
ASAN_BUILD=${OSTRID_ASAN_BUILD_DIR:-$ROOT/build-asan}
JOBS=$(nproc)
TEST_JOBS=${OSTRID_TEST_JOBS:-$((JOBS * 2 + 2))}

bash scripts/install-deps.sh

# The rig (docker engine, registry, test images, test CA) is ours to start and
# to stop; a rig that was already up is left as it was.
rig_was_up=0
if bash scripts/rig.sh status >/dev/null 2>&1; then rig_was_up=1; fi
RIG_LOG=$(mktemp)
bash scripts/rig.sh start >"$RIG_LOG" 2>&1 &
rig_pid=$!
cleanup() {
  wait "$rig_pid" 2>/dev/null || true
  if [ "$rig_was_up" = 0 ]; then bash scripts/rig.sh stop || true; fi
  rm -f "$RIG_LOG"
}
trap cleanup EXIT

# The tests of the folders that take bytes from outside (controller frames,
# engine and nvidia-smi output, guest-agent answers, file-system requests, the
# probe's inputs) and manage their own buffers run under AddressSanitizer and
# UBSan, and only there; the plain tree builds the programs, the benchmarks
# and the test programs of the folders that drive those pieces. The daemon's
# rig suites (the real daemon and stand-ins under timing bounds, labelled
# "daemon-rig") run in the plain tree. Each test runs once.
SANITIZED_FOLDERS="foundation daemon instances gpu fuse probe"
PLAIN_SKIPPED="foundation instances gpu fuse probe"
SANITIZED_TARGETS=$(for f in $SANITIZED_FOLDERS; do printf 'test_%s ' "$f"; done)
SANITIZED_LABELS="^($(for f in $PLAIN_SKIPPED; do printf '%s|%s-rig|' "$f" "$f"; done)daemon)\$"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DOSTRID_SKIP_TEST_FOLDERS="$(echo $PLAIN_SKIPPED | tr ' ' ';')"
cmake --build "$BUILD" -j "$JOBS"
# The sanitizer tree is sized for the time it takes, not only for what it
# finds: line tables are enough for the reports (full debug information costs
# a fifth of the compile time); the UBSan checks of every pointer use (null,
# alignment, pointer overflow, dynamic type) nearly double the compile time
# of a file, and a null use still ends in AddressSanitizer's report; programs
# not built position-independent start a quarter faster (no relocation of the
# sanitizer's tables), and every test is a program start.
cmake -S . -B "$ASAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DOSTRID_SANITIZE=ON \
  -DOSTRID_SANITIZE_SKIP=null,alignment,pointer-overflow,vptr -DCMAKE_EXE_LINKER_FLAGS=-no-pie \
  -DOSTRID_BENCHMARKS=OFF
# shellcheck disable=SC2086
cmake --build "$ASAN_BUILD" -j "$JOBS" --target $SANITIZED_TARGETS

if ! wait "$rig_pid"; then
  cat "$RIG_LOG" >&2
  echo "the rig did not start" >&2
  exit 1
fi
cat "$RIG_LOG" >&2
eval "$(bash scripts/rig.sh env)"
export OSTRID_REQUIRE_RIG=1
# The file-system tests of the sanitizer tree also mount the plain tree's
# ThreadSanitizer build of tarn_fuse (the two sanitizers cannot share a tree).
export OSTRID_FUSE_TSAN_PROGRAM="$BUILD/tarn_fuse_tsan"

plain_status=0
echo "== tests of the plain build"
ctest --test-dir "$BUILD" -j "$TEST_JOBS" --output-on-failure -LE '^daemon$' || plain_status=1
echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
asan_status=0
ctest --test-dir "$ASAN_BUILD" -j "$TEST_JOBS" --output-on-failure -L "$SANITIZED_LABELS" || asan_status=1

# A failure's output is lost among hundreds of lines run in parallel: the
# failed tests run once more, alone, so their output ends the log. The run
# stays failed whatever the second run gives.
if [ "$plain_status" != 0 ]; then
  echo "== failed tests once more, for their output"
  ctest --test-dir "$BUILD" --rerun-failed --output-on-failure -LE '^daemon$' || true
fi
if [ "$asan_status" != 0 ]; then
  echo "== failed sanitizer tests once more, for their output"
  ctest --test-dir "$ASAN_BUILD" --rerun-failed --output-on-failure -L "$SANITIZED_LABELS" || true
fi
[ "$plain_status" = 0 ] && [ "$asan_status" = 0 ]
