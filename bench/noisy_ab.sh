#!/usr/bin/env bash
# The A/B verdicts of qvx_perf on a machine that other work keeps busy.
#
#   bench/noisy_ab.sh [BUILD_DIR]     (default: linux/test/build)
#
# A noisy neighbour burns about half the CPUs this script may use, in random
# bursts (each burner alternates busy spells of 0.2 .. 2 s with idle ones of
# 0 .. 1 s), while qvx_perf runs with its default settings:
#   1. the project's library against itself (a private copy), seeds 1 .. RUNS
#   2. the test double (one thread, QVX_FAKE_BATCH_US=400,40) against itself
#   3. the test double against its build with 3% longer delays, seeds 1 .. 10
# and the verdicts of each are counted. Everything stops by itself: the
# burners end with the script (and after MAX_S seconds in any case).
#
# Environment: RUNS (20), CPUS (the CPUs to use, as taskset takes them;
# default: all), MAX_S (1800), OUT (a directory for the JSON files; default:
# a temporary one, removed at the end).
set -euo pipefail

build=${1:-linux/test/build}
perf=$build/bin/qvx_perf
lib=$build/lib/libquorvix.so
fake=$build/fake/libquorvix.so
slow3=$build/fake_slow3/libquorvix.so
runs=${RUNS:-20}
max_s=${MAX_S:-1800}
for f in "$perf" "$lib" "$fake" "$slow3"; do
  [ -e "$f" ] || { echo "noisy_ab: $f missing: build the project (with QVX_BUILD_BENCH=ON) first" >&2; exit 2; }
done

cpus=${CPUS:-0-$(( $(nproc --all) - 1 ))}
pin=(taskset -c "$cpus")
ncpu=$("${pin[@]}" nproc)
burners=$(( (ncpu + 1) / 2 ))

out=${OUT:-$(mktemp -d)}
mkdir -p "$out"

# One burner: busy and idle spells of random length until the deadline.
burn() {
  local deadline=$1 end
  RANDOM=$2
  while [ "$SECONDS" -lt "$deadline" ]; do
    end=$(( ${EPOCHREALTIME/./} + (200 + RANDOM % 1800) * 1000 ))
    while [ "${EPOCHREALTIME/./}" -lt "$end" ]; do :; done
    sleep "0.$(( RANDOM % 10 ))"
  done
}
pids=()
stop_noise() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap 'stop_noise; [ -n "${OUT:-}" ] || rm -rf "$out"' EXIT
deadline=$(( SECONDS + max_s ))
for i in $(seq 1 "$burners"); do
  "${pin[@]}" bash -c "$(declare -f burn); burn $deadline $i" &
  pids+=($!)
done
echo "noisy_ab: $burners burners on CPUs $cpus ($ncpu CPUs), qvx_perf on the same CPUs"

# Runs qvx_perf for seeds 1..$1 with the remaining arguments; prints the
# count of each verdict.
verdicts() {
  local n=$1 name=$2; shift 2
  local seed
  for seed in $(seq 1 "$n"); do
    "${pin[@]}" "$perf" "$@" --seed "$seed" --json "$out/$name-$seed.json" > /dev/null
    jq -r '.comparison.verdict + "\t" + (.comparison.ratio|tostring) + "\t" + (.comparison.ci_low|tostring) + "\t" + (.comparison.ci_high|tostring)' \
      "$out/$name-$seed.json" >> "$out/$name.tsv"
  done
  printf '%-34s' "$name ($n runs):"
  cut -f1 "$out/$name.tsv" | sort | uniq -c | awk '{c=$1; $1=""; printf "  %s x%s", substr($0,2), c}'
  echo
}

verdicts "$runs" "project-library-vs-itself" --lib "$lib" --lib "$lib"
export QVX_FAKE_BATCH_US=400,40
verdicts "$runs" "double-vs-itself" --lib "$fake" --lib "$fake"
verdicts 10 "double-vs-3%-slower-copy" --lib "$fake" --lib "$slow3"
echo "noisy_ab: each run's verdict, ratio and interval: $out/*.tsv"
