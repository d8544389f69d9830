#!/usr/bin/env bash
# memcheck.sh <valgrind> <suppressions> <qvx_test> <report program> <report root> <source dir>
#
# Runs the benchmark and the report once each under valgrind's memcheck, on
# the committed images: qvx_test in a scratch tree holding RC_75547.jpg, the
# report (built to read from <report root>) on 0.jpg .. 9.jpg copied there.
# Fails when valgrind finds an error (invalid access, use of uninitialised
# memory, a bad free, or memory definitely lost) or a program does not exit 0.
set -euo pipefail

valgrind=$1 supp=$2 bench=$3 report=$4 report_root=$5 source=$6
images=$source/data/QuorvixImageData

# libjpeg-turbo's SIMD code reads in ways memcheck cannot follow and reports
# falsely; its plain C code decodes the same pixels.
export JSIMD_FORCENONE=1
vg=("$valgrind" --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite
    --show-leak-kinds=definite --suppressions="$supp" --quiet)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qvx_memcheck_XXXXXX")
trap 'rm -rf "$scratch" "$report_root"' EXIT

# run <name> <working dir> <program>: one program under memcheck.
run() {
    local start=$SECONDS status=0
    (cd "$2" && "${vg[@]}" "$3" > "$scratch/$1.out") || status=$?
    echo "memcheck: $1 exited $status after $((SECONDS - start)) s"
    if [ "$status" -eq 99 ]; then
        echo "memcheck: valgrind reported errors in $1 (see above)" >&2
    elif [ "$status" -ne 0 ]; then
        echo "memcheck: $1 failed with status $status; its output:" >&2
        tail -n 5 "$scratch/$1.out" >&2
    fi
    return "$status"
}

mkdir -p "$scratch/linux/test" "$scratch/data/QuorvixImageData"
cp "$images/RC_75547.jpg" "$scratch/data/QuorvixImageData/"

rm -rf "$report_root"
mkdir -p "$report_root/linux/test" "$report_root/data/QuorvixImageData"
cp "$images"/[0-9].jpg "$report_root/data/QuorvixImageData/"

failed=0
run qvx_test "$scratch/linux/test" "$bench" || failed=1
run qvx_report "$report_root/linux/test" "$report" || failed=1
exit "$failed"
