#!/bin/sh
# Reproduces the open loop's figures reported in docs/qvx_perf.md, with the
# test double whose calls take a fixed 1 ms (busy-waited, whatever the batch):
#   1. Poisson arrivals, --batch 1 --threads 1, at 500 and 800 images/s: the
#      mean latency per image against the M/D/1 queue's 1 + rho / (2 (1 - rho)) ms;
#   2. at 1200 images/s the run says the library could not keep up;
#   3. the same double stalling 50 ms once every 500 calls, offered half its
#      capacity (500 calls in 550 ms: 909 a second; offered 455), open loop
#      against the closed loop's per-call figures;
#   4. the dispatcher's cost per image at 10 000 images/s on the instant
#      double (qvx_perf's own figure), with the machine's load beside it.
# Usage: bench/openloop_goals.sh [BUILD_DIR] [SECONDS]   (defaults linux/test/build, 30)
# As root the runs get nice -19, so that other work on a shared machine
# (builds, tests) preempts them less: the figures are then the double's and
# the dispatcher's rather than the neighbours'. RUN_AS= runs them plainly.
set -eu
build=${1:-linux/test/build}
seconds=${2:-30}
perf=$build/bin/qvx_perf
double=$build/fake/libquorvix.so
instant=$build/instant/libquorvix.so
if [ "$(id -u)" = 0 ]; then run=${RUN_AS-nice -n -19}; else run=${RUN_AS-}; fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"

echo "1. M/D/1, calls of 1 ms, Poisson arrivals, ${seconds} s each:"
for rate in 500 800; do
    QVX_FAKE_BATCH_US=1000 $run "$perf" --lib "$double" --batch 1 --threads 1 --rate "$rate" --duration "$seconds" \
        --json "$out/md1-$rate.json" >/dev/null
    jq -r --argjson rate "$rate" '
        ($rate / 1000) as $rho | (1 + $rho / (2 * (1 - $rho))) as $theory | .open_loop |
        "   \($rate) images/s: mean \(.latency_ms.mean * 1000 | round / 1000) ms, M/D/1 \($theory * 1000 | round / 1000) ms: " +
        "\((.latency_ms.mean / $theory - 1) * 1000 | round / 10)%; p99 \(.latency_ms.p99 * 1000 | round / 1000) ms; " +
        "dispatcher \(.dispatcher_us_per_image * 100 | round / 100) µs/image (p50 \(.dispatcher_us_p50 * 100 | round / 100))"' \
        "$out/md1-$rate.json"
done

echo "2. 1200 images/s, ${seconds} s:"
QVX_FAKE_BATCH_US=1000 $run "$perf" --lib "$double" --batch 1 --rate 1200 --duration "$seconds" | grep 'queue:' | sed 's/^ */   /'

echo "3. a 50 ms stall every 500 calls:"
QVX_FAKE_BATCH_US=1000 QVX_FAKE_STALL=500,50000 $run "$perf" --lib "$double" --batch 1 --duration "$seconds" \
    --json "$out/closed.json" >/dev/null
jq -r '.libraries[0] | "   closed loop: \(.calls) calls, per call p50 \(.per_call_ms.p50 * 1000 | round / 1000) p99 \(.per_call_ms.p99 * 1000 | round / 1000) max \(.per_call_ms.max * 1000 | round / 1000) ms"' \
    "$out/closed.json"
QVX_FAKE_BATCH_US=1000 QVX_FAKE_STALL=500,50000 $run "$perf" --lib "$double" --batch 1 --rate 455 --duration "$seconds" \
    --json "$out/stall.json" >/dev/null
jq -r '.open_loop | "   open loop at 455 images/s: \(.answered) images, per image p50 \(.latency_ms.p50 * 1000 | round / 1000) p99 \(.latency_ms.p99 * 1000 | round / 1000) max \(.latency_ms.max * 1000 | round / 1000) ms"' \
    "$out/stall.json"

echo "4. the dispatcher at 10 000 images/s on the instant double, 10 s, 3 runs:"
for k in 1 2 3; do
    $run "$perf" --lib "$instant" --batch 1 --rate 10000 --duration 10 --json "$out/instant.json" >/dev/null
    jq -r '.open_loop | "   mean \(.dispatcher_us_per_image * 100 | round / 100) µs/image, p50 \(.dispatcher_us_p50 * 100 | round / 100), p99 \(.dispatcher_us_p99 * 10 | round / 10), max \(.dispatcher_us_max | round) µs"' \
        "$out/instant.json"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
