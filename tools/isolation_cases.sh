#!/usr/bin/env bash
# Every tool that calls a library against each way a library can misbehave
# (tests/misbehaving_quorvix.cpp), then the output rules and bad inputs:
# prints one Markdown table row per case with the exit status, what was kept
# and the one line the tool gave (paths shortened to L for the library, D
# for the scratch folder).
#   tools/isolation_cases.sh [BUILD]    (default linux/test/build)
# Needs jq. Takes about a minute; the scratch folder is removed at the end.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-linux/test/build}" && pwd)
bin=$build/bin
lib=$build/misbehaving/libquorvix.so
[ -x "$bin/qvx_perf" ] && [ -f "$lib" ] || { echo "isolation_cases.sh: build $build first (qvx_perf, misbehaving_quorvix)" >&2; exit 2; }

D=$(mktemp -d "${TMPDIR:-/tmp}/qvx-cases-XXXXXX")
trap 'rm -rf "$D"' EXIT
mkdir -p "$D/img"
# Five images, one call each with --process: call k is image k.
k=0
for f in a b c d e; do cp "$root/data/QuorvixImageData/$k.jpg" "$D/img/$f.jpg"; k=$((k + 1)); done
printf 'file,hair\n' >"$D/img/labels.csv"
for f in a b c d e; do printf '%s.jpg,0\n' $f >>"$D/img/labels.csv"; done

short() { sed -e "s|$lib|L|g" -e "s|$D|D|g" -e "s|$root/||g"; }

# The line a run ends with: the tool's last line on stderr (not its
# progress notes, nor the usage hint after a usage error's line); else the
# harness's last line of output; else "-".
last_line() {
    local l
    l=$(grep -a -E '^qvx_(perf|eval): ' "$D/err" | grep -a -v -E '^qvx_eval: recording ' | tail -1)
    [ -n "$l" ] || l=$(grep -a -v -E '^\s*$|^Usage: |^qvx_eval: recording ' "$D/err" | tail -1)
    # qvx_report prints GBK.
    if [ -z "$l" ] && [ "$HARNESS" = 1 ]; then l=$(iconv -f GBK -t UTF-8 -c "$D/out" | grep -v '^\s*$' | tail -1); fi
    printf '%s' "${l:--}" | short | tr '|' '/'
}
HARNESS=0

# kept_* print what a run kept, from its outputs.
kept_none() { echo "-"; }
kept_json_calls() { [ -f "$D/r.json" ] && jq '[.libraries[].calls] | add' "$D/r.json" || echo "no JSON"; }
kept_scored() { [ -f "$D/r.json" ] && jq '.scored' "$D/r.json" || echo "no JSON"; }
kept_in_both() { [ -f "$D/r.json" ] && jq '.in_both' "$D/r.json" || echo "no JSON"; }
kept_recorded() { grep -a -o '^recorded [0-9]*' "$D/out" | grep -o '[0-9]*' || echo "-"; }
kept_passed() { grep -a -o '[0-9]* passed' "$D/out" | tail -1; }
kept_costs() { echo "$(grep -a -c '^qvx_batch cost= ' "$D/out") cost lines"; }
kept_blocks() { echo "$(grep -a -c "^/" "$D/out") blocks"; }

# row TOOL CASE KEPT_FUNCTION [ENV=VALUE ...] -- COMMAND ...
row() {
    local tool=$1 case=$2 kept=$3
    shift 3
    local env=()
    while [ "$1" != "--" ]; do env+=("$1"); shift; done
    shift
    rm -f "$D/r.json" "$D/r.db" "$D/r.csv"
    (cd "$D" && exec env "${env[@]}" timeout 300 "$@" >"$D/out" 2>"$D/err" </dev/null) 2>/dev/null
    local status=$?
    printf '| %s | %s | %s | %s | %s |\n' "$tool" "$case" "$status" "$($kept 2>/dev/null)" "$(last_line)"
}

echo "| tool | case | exit | kept | line |"
echo "|---|---|---|---|---|"
for m in crash:50 hang:50 exit:0 overrun:50 leak:1 lockthread; do
    row qvx_perf "$m" kept_json_calls "QVX_MISBEHAVE=$m" -- "$bin/qvx_perf" --lib "$lib" --iterations 100 --call-timeout 1 --json r.json --csv r.csv
done
for m in crash:50 exit:7 lockthread; do
    row "qvx_perf A/B" "$m" kept_json_calls "QVX_MISBEHAVE=$m" -- "$bin/qvx_perf" --lib "$lib" --lib "$lib" --iterations 100 --call-timeout 1 --json r.json
done
for m in crash:3 hang:3 exit:0 exit:3 overrun:3 leak:8 lockthread; do
    row accuracy "$m" kept_scored "QVX_MISBEHAVE=$m" -- "$bin/qvx_eval" accuracy --lib "$lib" --labels img/labels.csv --call-timeout 1 --json r.json
done
for m in crash:3 hang:3 exit:0 overrun:3 leak:8 lockthread; do
    row record "$m" kept_recorded "QVX_MISBEHAVE=$m" -- "$bin/qvx_eval" record --lib "$lib" --images img --process --call-timeout 1 --out r.db
done
for m in crash:3 hang:3 exit:0 overrun:3 lockthread; do
    row compare "$m" kept_in_both "QVX_MISBEHAVE=$m" -- "$bin/qvx_eval" compare --lib "$lib" --lib "$lib" --images img --process --call-timeout 1 --json r.json
done
for m in crash:1 hang:1 exit:0 overrun:1 leak:1 lockthread; do
    row conform "$m" kept_passed "QVX_MISBEHAVE=$m" -- "$bin/qvx_eval" conform --lib "$lib" --timeout 3 --json r.json
done
HARNESS=1
for m in crash:50 exit:0 overrun:3 lockthread; do
    row qvx_test "$m" kept_costs "QVX_MISBEHAVE=$m" "LD_LIBRARY_PATH=$build/misbehaving" -- \
        sh -c "cd '$root/linux/test' && exec '$bin/qvx_test'"
done
for m in crash:3 exit:0 overrun:3 lockthread; do
    row qvx_report "$m" kept_blocks "QVX_MISBEHAVE=$m" "LD_LIBRARY_PATH=$build/misbehaving" -- "$bin/qvx_report"
done

HARNESS=0

# Outputs: each refused before the run (exit 2) or written whole.
cp "$lib" "$D/l.so"
cp "$D/img/a.jpg" "$D/in.jpg"
mkfifo "$D/fifo"
: >"$D/X.png.data.csv"
ok="QVX_MISBEHAVE="
row qvx_perf "--json names the library" kept_none "$ok" -- "$bin/qvx_perf" --lib l.so --iterations 5 --json l.so
row qvx_perf "--json names the image" kept_none "$ok" -- "$bin/qvx_perf" --lib l.so --image in.jpg --iterations 5 --json in.jpg
row accuracy "--json names the labels" kept_none "$ok" -- "$bin/qvx_eval" accuracy --lib l.so --labels img/labels.csv --json img/labels.csv
row qvx_perf "--json F --csv F" kept_none "$ok" -- "$bin/qvx_perf" --lib l.so --iterations 5 --json F --csv F
row record "--out names an image" kept_none "$ok" -- "$bin/qvx_eval" record --lib l.so --images img --out img/a.jpg
row qvx_perf "--json FIFO (no reader)" kept_none "$ok" -- "$bin/qvx_perf" --lib l.so --iterations 5 --json fifo
row qvx_perf "--json /dev/full" kept_none "$ok" -- "$bin/qvx_perf" --lib l.so --iterations 5 --json /dev/full
row qvx_perf "--plot /dev/full" kept_none "$ok" -- "$bin/qvx_perf" --lib l.so --iterations 5 --plot /dev/full
mkdir -p "$D/fakebin"
printf '#!/bin/sh\ncat >/dev/null\nexit 0\n' >"$D/fakebin/gnuplot"
chmod +x "$D/fakebin/gnuplot"
row qvx_perf "--plot that gnuplot does not draw" kept_none "$ok" "PATH=$D/fakebin:$PATH" -- "$bin/qvx_perf" --lib l.so --iterations 5 --plot p.png
row qvx_perf "--json in a missing folder" kept_none "$ok" -- "$bin/qvx_perf" --lib l.so --iterations 5 --json no/such/r.json
row qvx_perf "--plot X.png beside X.png.data.csv" kept_none "$ok" -- sh -c "'$bin/qvx_perf' --lib l.so --iterations 5 --plot X.png >/dev/null && echo \"X.png.data.csv kept (\$(stat -c %s X.png.data.csv) bytes), X.png drawn (\$(stat -c %s X.png) bytes)\" >&2"
row qvx_perf "SIGTERM after 1 s" kept_json_calls "$ok" -- timeout --preserve-status -s TERM 1 "$bin/qvx_perf" --lib l.so --duration 30 --json r.json

row accuracy "SIGINT while call 3 hangs" kept_scored "QVX_MISBEHAVE=hang:3" -- timeout --preserve-status -s INT 2 "$bin/qvx_eval" accuracy --lib "$lib" --labels img/labels.csv --call-timeout 0 --json r.json
row record "SIGTERM while call 3 hangs" kept_recorded "QVX_MISBEHAVE=hang:3" -- timeout --preserve-status -s TERM 2 "$bin/qvx_eval" record --lib "$lib" --images img --process --call-timeout 0 --out r.db

# Bad inputs: refused before any decoding or measurement.
printf '\xff\xd8\xff\xc0\x00\x11\x08\x75\x30\x75\x30\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xff\xd9' >"$D/huge.jpg"
row qvx_perf "JPEG header claiming 30000 x 30000" kept_none "$ok" -- "$bin/qvx_perf" --lib l.so --image huge.jpg
row qvx_eval "conform --images with the huge JPEG" kept_none "$ok" -- sh -c "mkdir -p h && cp huge.jpg h/ && '$bin/qvx_eval' conform --lib l.so --images h"
mkdir -p "$D/sub"
printf 'file,hair\n../in.jpg,0\n' >"$D/sub/L.csv"
row accuracy "labels row ../in.jpg" kept_none "$ok" -- "$bin/qvx_eval" accuracy --lib l.so --labels sub/L.csv
printf 'file,hair\n/etc/passwd,0\n' >"$D/sub/A.csv"
row accuracy "labels row with an absolute path" kept_none "$ok" -- "$bin/qvx_eval" accuracy --lib l.so --labels sub/A.csv
