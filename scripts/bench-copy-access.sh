#!/usr/bin/env bash
# Copy-access figures (root; sshd, rsync, bubblewrap and sudo installed):
#   - rsync into an instance through the sandbox against the same rsync over
#     the same sshd without it, 1 GiB in one file and 10,000 small files,
#     same run: the sandboxed throughput as a share of the plain one (goal:
#     at least 0.9);
#   - update_rsync with 100 and 1,000 instances of two key lines each against
#     writing the same files by write and rename (goal: at most 2x);
#   - at 1,000 instances of 20 key lines each, a rewrite and a pass that finds
#     nothing changed; the bytes of one key's files on 100 and 1,000
#     instances; the CPU time a second of a steady session, its key on 10 and
#     on 1,000 instances.
# Builds and runs tests/bench_copy_access (tests/bench/bench_copy_access.cpp).
# Prints the figures; no test runs this.
#
#   bash scripts/bench-copy-access.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${OSTRID_BUILD_DIR:-$(pwd)/build}
cmake --build "$BUILD" --target bench_copy_access >&2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$BUILD/tests/bench_copy_access" --benchmark_out="$out" --benchmark_out_format=json >&2
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type", "iteration") == "iteration"}
def t(name):
    return runs[name]["real_time"] if name in runs and not runs[name].get("error_occurred") else None
for what, small in (("1 GiB file", 1 - 1), ("10,000 small files", 1)):
    plain = t(f"BM_CopyIn/sandbox:0/small:{small}/iterations:3/real_time")
    boxed = t(f"BM_CopyIn/sandbox:1/small:{small}/iterations:3/real_time")
    if plain and boxed:
        print(f"copy in, {what}: sandboxed {boxed:.0f} ms, plain {plain:.0f} ms, throughput share {plain / boxed:.2f}")
for n in (100, 1000):
    new = t(f"BM_UpdateRsyncNewFiles/{n}/real_time")
    same = t(f"BM_UpdateRsyncUnchanged/{n}/real_time")
    wr = t(f"BM_WriteRename/instances:{n}/fsync:0/real_time")
    wfr = t(f"BM_WriteRename/instances:{n}/fsync:1/real_time")
    if new and wr and wfr:
        print(f"update_rsync, {n} instances: new files {new:.1f} ms ({new / wr:.2f}x write+rename {wr:.1f} ms, "
              f"{new / wfr:.2f}x write+fsync+rename {wfr:.1f} ms); unchanged {same:.1f} ms ({same / wr:.2f}x)")
for name, what in (("BM_RewriteTwentyKeysEach/real_time", "rewrite, 1,000 instances of 20 keys"),
                   ("BM_PassUnchangedTwentyKeysEach/real_time", "pass with nothing changed, same")):
    if t(name) is not None:
        print(f"{what}: {t(name):.2f} ms")
for n in (100, 1000):
    r = runs.get(f"BM_OneKeyOnMany/{n}/real_time")
    if r and not r.get("error_occurred"):
        print(f"one key on {n} instances: {r['bytes'] / 1024:.0f} KiB of files, first rewrite {r['real_time']:.1f} ms")
for n in (10, 1000):
    r = runs.get(f"BM_SessionSteadyCost/{n}/iterations:3/manual_time")
    if r and not r.get("error_occurred"):
        print(f"steady session, key on {n} instances: {r['cpu_ms_per_s']:.2f} ms CPU a second")
PY
