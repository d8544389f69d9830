#!/bin/sh
# Reproduces the figures of qvx_perf --watch reported in docs/qvx_perf.md:
#   1. a double leaking 64 KiB a call at about 1000 calls a second is
#      reported as growing within a 30 s run;
#   2. the same double leaking nothing is never reported as growing in 20
#      runs of 30 s (4 at a time);
#   3. the project's library over 10 minutes (skipped unless FULL=1).
# Usage: bench/watch_goals.sh [BUILD_DIR]   (default linux/test/build)
set -eu
build=${1:-linux/test/build}
perf=$build/bin/qvx_perf
double=$build/unhealthy/libquorvix.so
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

verdict() { jq -r ".health.$2.verdict" "$1"; }

echo "1. leak of 64 KiB a call, 30 s:"
QVX_HEALTH_US=1000 QVX_HEALTH_LEAK_BYTES=65536 "$perf" --lib "$double" --batch 1 --duration 30 --watch \
    --json "$out/leak.json" >/dev/null
echo "   memory: $(jq -r '.health.memory.text' "$out/leak.json")," \
     "interval $(jq -r '.health.memory.growth_mb_per_hour | "[\(.low), \(.high)]"' "$out/leak.json") MB/hour"

echo "2. no leak, 20 runs of 30 s:"
for batch in 1 2 3 4 5; do
    for k in 1 2 3 4; do
        QVX_HEALTH_US=1000 "$perf" --lib "$double" --batch 1 --duration 30 --watch \
            --json "$out/none-$batch-$k.json" >/dev/null &
    done
    wait
done
grows=0
for f in "$out"/none-*.json; do
    v=$(verdict "$f" memory)
    [ "$v" = grows ] && grows=$((grows + 1))
    printf '%s ' "$v"
done
echo
echo "   reported as growing: $grows of 20"

if [ "${FULL:-0}" = 1 ]; then
    echo "3. the project's library, 10 minutes:"
    "$perf" --duration 600 --json "$out/ten.json" | sed -n '/^Health/,$p'
fi
