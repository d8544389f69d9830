#!/usr/bin/env bash
# qvx_perf's own resident memory over a long run: it must stay flat.
#
#   bench/memory_flat.sh [BUILD_DIR] [SECONDS]   (linux/test/build, 600)
#
# Runs qvx_perf --duration SECONDS --batch 1 on the project's library with a
# streamed --csv, reads its VmRSS from /proc every 5 s, and prints the
# resident size at the end of the first minute and at the last reading, and
# the growth between them. Exit status 1 when it grew by 5 MB or more.
set -euo pipefail

build=${1:-linux/test/build}
seconds=${2:-600}
perf=$build/bin/qvx_perf
[ -x "$perf" ] || { echo "memory_flat: $perf missing: build the project first" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$perf" --lib "$build/lib/libquorvix.so" --duration "$seconds" --batch 1 --csv "$tmp/calls.csv" \
  --json "$tmp/run.json" > "$tmp/summary.txt" &
pid=$!
first=""
last=""
start=$SECONDS
while kill -0 "$pid" 2>/dev/null; do
  sleep 5
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
  [ -n "$rss" ] || continue
  t=$(( SECONDS - start ))
  echo "t=${t}s rss=${rss} kB"
  if [ -z "$first" ] && [ "$t" -ge 60 ]; then first=$rss; fi
  last=$rss
done
wait "$pid"
calls=$(jq '.libraries[0].calls' "$tmp/run.json")
echo "memory_flat: $calls calls; RSS after the first minute ${first:-?} kB, at the last reading ${last:-?} kB"
[ -n "$first" ] && [ -n "$last" ] || exit 1
growth=$(( last - first ))
echo "memory_flat: growth ${growth} kB"
[ "$growth" -lt 5120 ]
