#!/usr/bin/env bash
# Creation against the same docker work typed at a shell, on the rig's engine
# and registry (tests/bench/bench_create.cpp): the median of 10 of each, and
# the goals: an up-to-date "args" Create at most 1.5x and at most 1 s more
# than "docker pull" + "docker create"; an "ssh" Create (setup layer) at most
# 1.2x "docker build" + "docker create" of the same Dockerfile.
#   bash scripts/bench-create.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
[ -x "$BUILD/tests/bench_create" ] || { echo "$BUILD/tests/bench_create not built" >&2; exit 1; }
eval "$(bash scripts/rig.sh env)"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$BUILD/tests/bench_create" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
med = {r["run_name"].split("/")[0]: r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
errs = [r["name"] for r in runs if r.get("error_occurred")]
if errs or len(med) < 4:
    sys.exit("bench-create: runs failed: %s" % (errs or sorted(med)))
def line(a, b, factor, extra):
    x, y = med[a], med[b]
    ok = x <= factor * y and (extra is None or x - y <= extra)
    goal = "<= %.1fx" % factor + ("" if extra is None else " and <= +%d ms" % extra)
    print("%-14s %8.0f ms   %-20s %8.0f ms   ratio %.2f  diff %+6.0f ms   goal %s: %s"
          % (a, x, b, y, x / y, x - y, goal, "met" if ok else "NOT met"))
line("BM_CreateArgs", "BM_ShellPullCreate", 1.5, 1000)
line("BM_CreateSsh", "BM_ShellBuildCreate", 1.2, None)
PY
