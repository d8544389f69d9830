#!/usr/bin/env bash
# The size of qvx_perf's --html page: a default run's must stay under 500 KB.
#
#   bench/page_size.sh [BUILD_DIR] [SECONDS]   (linux/test/build, 20)
#
# Writes the page of a default run (1000 calls) and of a --duration SECONDS
# run on the project's library, and prints each page's size and how many
# plot points it holds. Exit status 1 when the default run's page is 500 KB
# (512 000 bytes) or more.
set -euo pipefail

build=${1:-linux/test/build}
seconds=${2:-20}
perf=$build/bin/qvx_perf
[ -x "$perf" ] || { echo "page_size: $perf missing: build the project first" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$perf" --lib "$build/lib/libquorvix.so" --html "$tmp/default.html" --json "$tmp/default.json" > /dev/null
"$perf" --lib "$build/lib/libquorvix.so" --duration "$seconds" --html "$tmp/long.html" --json "$tmp/long.json" > /dev/null
for run in default long; do
  bytes=$(stat -c %s "$tmp/$run.html")
  calls=$(grep -o '"calls": [0-9]*' "$tmp/$run.json" | head -n 1 | grep -o '[0-9]*$')
  points=$(grep -o "gpPt6' transform" "$tmp/$run.html" | wc -l)
  echo "$run: $calls timed calls, $points points drawn, $bytes bytes"
done
default=$(stat -c %s "$tmp/default.html")
if [ "$default" -ge 512000 ]; then
  echo "page_size: the default run's page is $default bytes, not under 500 KB" >&2
  exit 1
fi
