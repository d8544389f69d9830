#!/usr/bin/env bash
# The wall time of a sweep of 3 batch sizes by 2 thread counts on the
# project's library with default durations (1000 calls per thread and point,
# one warm-up call): the goal is under 30 s.
#
#   bench/sweep_time.sh [BUILD_DIR] [RUNS]   (linux/test/build, 3)
#
# Prints each run's wall time and the table of the last one. Exit status 1
# when a run took 30 s or more.
set -euo pipefail

build=${1:-linux/test/build}
runs=${2:-3}
perf=$build/bin/qvx_perf
[ -x "$perf" ] || { echo "sweep_time: $perf missing: build the project first" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

worst=0
for run in $(seq "$runs"); do
  start=$(date +%s.%N)
  "$perf" --lib "$build/lib/libquorvix.so" --batch 1,8,32 --threads 1,2 > "$tmp/table.txt"
  end=$(date +%s.%N)
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  printf 'run %d: %.2f s\n' "$run" "$wall"
  worst=$(awk -v w="$wall" -v m="$worst" 'BEGIN { print (w > m ? w : m) }')
done
tail -n 7 "$tmp/table.txt"
printf 'slowest: %.2f s (goal: under 30 s)\n' "$worst"
awk -v w="$worst" 'BEGIN { exit !(w < 30) }'
