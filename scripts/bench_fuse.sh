#!/usr/bin/env bash
# fio benchmark of tarn_fuse: the same three jobs on a plain directory, on a
# tarn_fuse mount and on the unbuffered variant's mount, all over the same
# file system. Every job ends with fsync (end_fsync=1), so buffered data
# counts once it reached the backing file system.
#   sequential 1 MiB writes of 2 GiB; random 4 KiB overwrites in a 256 MiB
#   file; sequential 4 KiB appends.
# Prints bandwidth and IOPS per job and target, the CPU time and peak RSS of
# each tarn_fuse run, and the write request sizes the kernel sent.
# Usage (as root): scripts/bench_fuse.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
WORK=${2:-/var/tmp/tarn-fuse-bench}
RUNTIME=${BENCH_RUNTIME:-30}  # cap per job, seconds
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
command -v fio >/dev/null || { echo "fio missing: bash scripts/install-deps.sh" >&2; exit 1; }
for p in tarn_fuse tarn_fuse_unbuffered; do
  [ -x "$BUILD/$p" ] || { echo "$BUILD/$p not built" >&2; exit 1; }
done

# Root runs fio job files and programs from it: root's alone, like every
# directory on the way.
. scripts/lib/root_dir.sh
case $WORK in /*) ;; *) WORK="$PWD/$WORK" ;; esac
root_dir "$WORK" || { echo "the work directory $WORK is not root's alone; remove it or name another" >&2; exit 1; }
mkdir -p "$WORK"
RESULTS="$WORK/results"
rm -rf "$RESULTS"; mkdir -p "$RESULTS"
PID=""

cleanup() {
  if [ -n "$PID" ]; then
    fusermount3 -u "$WORK/mnt" 2>/dev/null || umount -l "$WORK/mnt" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
}
trap cleanup EXIT

jobs_file() {
  cat <<EOF
[global]
ioengine=psync
end_fsync=1
runtime=$RUNTIME
group_reporting=1

[seq1m]
rw=write
bs=1M
size=2G
filename=seq1m

[rand4k]
stonewall
rw=randwrite
bs=4k
size=256M
overwrite=1
filename=rand4k

[append4k]
stonewall
rw=write
bs=4k
size=256M
file_append=1
filename=append4k
EOF
}

mount_program() {  # program debug
  rm -rf "$WORK/backing" "$WORK/mnt"
  mkdir -p "$WORK/backing" "$WORK/mnt"
  local extra=()
  [ "$2" = debug ] && extra=(-d)
  "$BUILD/$1" --mountpoint_root="$WORK/backing" --quota=100 -- "$WORK/mnt" -f "${extra[@]}" \
    >"$RESULTS/$1.$2.out" 2>&1 &
  PID=$!
  for _ in $(seq 500); do
    grep -q " $WORK/mnt fuse.$1 " /proc/self/mounts && return 0
    sleep 0.01
  done
  echo "mount of $1 failed" >&2; cat "$RESULTS/$1.$2.out" >&2; exit 1
}

unmount_program() {
  fusermount3 -u "$WORK/mnt"
  wait "$PID" || true
  PID=""
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

run_target() {  # name directory
  jobs_file >"$RESULTS/jobs.fio"
  (cd "$2" && fio --output-format=json "$RESULTS/jobs.fio" >"$RESULTS/$1.json")
}

# Native directory.
rm -rf "$WORK/native"; mkdir -p "$WORK/native"
run_target native "$WORK/native"
rm -rf "$WORK/native"

for program in tarn_fuse tarn_fuse_unbuffered; do
  mount_program "$program" plain
  start=$(cpu_ticks "$PID")
  run_target "$program" "$WORK/mnt"
  end=$(cpu_ticks "$PID")
  echo "$(( (end - start) * 1000 / $(getconf CLK_TCK) )) $(awk '/VmHWM/ {print $2}' "/proc/$PID/status")" \
    >"$RESULTS/$program.cost"
  unmount_program
done

# The request sizes the kernel sends: a short run with libfuse's debug output.
mount_program tarn_fuse debug
(cd "$WORK/mnt" && fio --name=sizes --ioengine=psync --rw=write --bs=1M --size=64M --filename=s1m >/dev/null &&
  fio --name=sizes4k --ioengine=psync --rw=write --bs=4k --size=4M --filename=s4k >/dev/null)
unmount_program

python3 - "$RESULTS" <<'EOF'
import json, re, sys, collections
res = sys.argv[1]
def jobs(name):
    data = json.load(open(f"{res}/{name}.json"))
    return {j["jobname"]: j["write"] for j in data["jobs"]}
targets = ["native", "tarn_fuse", "tarn_fuse_unbuffered"]
table = {t: jobs(t) for t in targets}
print(f"{'job':10} " + " ".join(f"{t:>28}" for t in targets))
for job in ["seq1m", "rand4k", "append4k"]:
    cells = []
    for t in targets:
        w = table[t][job]
        cells.append(f"{w['bw'] / 1024:9.1f} MiB/s {w['iops']:9.0f} IOPS")
    print(f"{job:10} " + " ".join(f"{c:>28}" for c in cells))
n, b, u = (table[t] for t in targets)
print()
print(f"seq1m   tarn_fuse / native     = {b['seq1m']['bw'] / n['seq1m']['bw']:.2f}")
for job in ["rand4k", "append4k"]:
    print(f"{job:8} tarn_fuse / unbuffered = {b[job]['bw'] / u[job]['bw']:.2f}")
for t in targets[1:]:
    ms, hwm = open(f"{res}/{t}.cost").read().split()
    print(f"{t}: CPU {int(ms) / 1000:.1f} s over the three jobs, peak RSS {int(hwm) / 1024:.1f} MiB")
sizes = collections.Counter()
for line in open(f"{res}/tarn_fuse.debug.out", errors="replace"):
    m = re.search(r"write\[\d+\] (\d+) bytes", line)
    if m:
        sizes[int(m.group(1))] += 1
print("write request sizes the kernel sent (bytes: count):",
      ", ".join(f"{s}: {c}" for s, c in sizes.most_common(5)))
EOF
