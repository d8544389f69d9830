#!/usr/bin/env bash
# Instructions per qvx_process call on qvx_bench's images, in all and by
# stage, counted by valgrind's callgrind. Unlike a time, the count does not
# move with the machine's load, so two builds can be told apart on a busy
# machine (a time still decides a goal; this says where it goes).
#
#   bench/instructions.sh [BUILD_DIR] [WIDTH...]   (linux/test/build, 64 128)
#
# Each width runs BM_Process/<width> (a drawn person of width x 2 width,
# 3 channels) under callgrind, counting only inside qvx_process, and divides
# by the number of calls (which Google Benchmark chooses, so one-time costs
# such as OpenCV's first colour conversion, a few hundred thousand
# instructions, move a figure by up to 0.2% between runs). Exit status 2
# when valgrind or the build is missing; 1 when a width is not one of
# BM_Process's.
set -euo pipefail

build=${1:-linux/test/build}
shift || true
widths=("$@")
[ ${#widths[@]} -gt 0 ] || widths=(64 128)
bench=$build/bin/qvx_bench
[ -x "$bench" ] || { echo "instructions: $bench missing: build the project first" >&2; exit 2; }
command -v valgrind > /dev/null || { echo "instructions: valgrind not found" >&2; exit 2; }
command -v callgrind_annotate > /dev/null || { echo "instructions: callgrind_annotate not found" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Stages in the order analyse_image runs them (analysis.cpp).
stages=(make_working_copy find_person leave_out_skin classify_pattern classify_upper_colour describe_appearance)
printf '%-8s %10s' width per_call
for s in "${stages[@]}"; do printf ' %10.10s' "$s"; done
printf '\n'
for w in "${widths[@]}"; do
  out=$tmp/cg.$w
  valgrind --tool=callgrind --toggle-collect=qvx_process --callgrind-out-file="$out" \
    "$bench" --benchmark_filter="BM_Process/$w\$" --benchmark_min_time=0.05 > /dev/null 2> "$tmp/log.$w" ||
    { cat "$tmp/log.$w" >&2; exit 1; }
  # The calls of qvx_process: the calls= line after each cfn= naming it.
  calls=$(awk '/^cfn=/ { if ($0 ~ /qvx_process/) { match($0, /\([0-9]+\)/); id = substr($0, RSTART, RLENGTH) }
                         q = id != "" && index($0, "cfn=" id) == 1; next }
               /^calls=/ { if (q) { split(substr($0, 7), a, " "); n += a[1] }; q = 0 }
               END { print n + 0 }' "$out")
  [ "$calls" -gt 0 ] || { echo "instructions: no qvx_process call counted at width $w" >&2; exit 1; }
  callgrind_annotate --inclusive=yes "$out" 2> /dev/null > "$tmp/ann.$w"
  total=$(awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }' "$tmp/ann.$w")
  printf '%-8s %10d' "$w" $((total / calls))
  for s in "${stages[@]}"; do
    v=$(awk -v s="qvx::$s(" 'index($0, s) { gsub(",", "", $1); print $1; exit }' "$tmp/ann.$w")
    printf ' %10d' $(( ${v:-0} / calls ))
  done
  printf '\n'
done
