#!/usr/bin/env bash
# Plants the one-line faults of tools/mutants.txt one at a time in a scratch
# copy of the tree, rebuilds, runs the tests that should catch each, and
# prints which faults no test noticed. A tool to run after changing a module,
# not a CI gate.
#
#   tools/mutants.sh [options] [NAME|FILE ...]
#
# NAME selects a fault by name, FILE every fault in that source file; none:
# all of them. Options:
#   -j N            build and ctest jobs (default 4)
#   --full          run the whole suite for each fault, not only its tests
#   --list          print the faults and whether each still applies; no build
#   --keep          leave the scratch copy (its path is printed)
#   --no-baseline   skip the first clean build and test run
#   --mutants FILE  the list (default: tools/mutants.txt beside this script)
#
# The scratch copy is the working tree as it is (tracked and untracked files,
# less what git ignores), so uncommitted changes are tried too. It is built
# once, then each fault costs an incremental rebuild and a test run.
#
# Results, one line each: killed (a test failed), SURVIVED (every test
# passed), did not build, did not apply (the old text no longer occurs once in
# the file: rewrite its block). Exit status: 0 when nothing survived, 1 when a
# fault survived or the clean tree fails its tests, 2 bad usage.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
list="$here/mutants.txt"
jobs=4 full=0 only_list=0 keep=0 baseline=1
selectors=()

usage() { echo "usage: tools/mutants.sh [-j N] [--full] [--list] [--keep] [--no-baseline] [--mutants FILE] [NAME|FILE ...]" >&2; exit 2; }

while [ $# -gt 0 ]; do
    case $1 in
        -j) [ $# -ge 2 ] && [[ $2 =~ ^[1-9][0-9]*$ ]] || { echo "mutants: -j needs a positive number" >&2; usage; }; jobs=$2; shift ;;
        -j[1-9]*) [[ ${1#-j} =~ ^[0-9]+$ ]] || usage; jobs=${1#-j} ;;
        --full) full=1 ;;
        --list) only_list=1 ;;
        --keep) keep=1 ;;
        --no-baseline) baseline=0 ;;
        --mutants) [ $# -ge 2 ] || usage; list=$2; shift ;;
        -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        -*) echo "mutants: unknown option $1" >&2; usage ;;
        *) selectors+=("$1") ;;
    esac
    shift
done
[ -f "$list" ] || { echo "mutants: no list at $list" >&2; exit 2; }

# ---- Reading the list --------------------------------------------------------
names=() files=() olds=() news=() tests=() whats=()
add_block() {
    [ -n "${b_name:-}" ] || return 0
    names+=("$b_name") files+=("$b_file") olds+=("$b_old") news+=("${b_new:-}") tests+=("${b_tests:-.}") whats+=("${b_what:-}")
}
b_name=
while IFS= read -r line || [ -n "$line" ]; do
    case $line in
        '#'*) continue ;;
        '') add_block; b_name= b_file= b_old= b_new= b_tests= b_what=; continue ;;
    esac
    read -r key value <<<"$line"
    case $key in
        name|file|old|new|tests|what) printf -v "b_$key" '%s' "$value" ;;
        *) echo "mutants: $list: unknown field '$key' in: $line" >&2; exit 2 ;;
    esac
done <"$list"
add_block

for i in "${!names[@]}"; do
    [ -n "${files[$i]}" ] && [ -n "${olds[$i]}" ] || { echo "mutants: ${names[$i]}: needs a file and an old text" >&2; exit 2; }
done

# The faults to try: those named, or in a named file; all when none is given.
chosen=()
if [ ${#selectors[@]} -eq 0 ]; then
    chosen=("${!names[@]}")
else
    for s in "${selectors[@]}"; do
        matched=0
        for i in "${!names[@]}"; do
            if [ "${names[$i]}" = "$s" ] || [ "${files[$i]}" = "$s" ]; then chosen+=("$i"); matched=1; fi
        done
        [ $matched -eq 1 ] || { echo "mutants: no fault named $s nor in a file $s" >&2; exit 2; }
    done
fi

# ---- Applying one fault --------------------------------------------------------
# occurrences <text> <needle>: how many times needle occurs in text (0, 1 or 2
# for "more than one").
occurrences() {
    local text=$1 needle=$2
    [[ $text == *"$needle"* ]] || { echo 0; return; }
    local rest=${text#*"$needle"}
    [[ $rest == *"$needle"* ]] && echo 2 || echo 1
}

read_whole() { IFS= read -r -d '' "$1" <"$2" || true; }

# applies <tree> <i>: whether fault i's old text occurs exactly once.
applies() {
    local content
    [ -f "$1/${files[$2]}" ] || { echo "no such file"; return 1; }
    read_whole content "$1/${files[$2]}"
    case $(occurrences "$content" "${olds[$2]}") in
        0) echo "text not found"; return 1 ;;
        2) echo "text occurs more than once"; return 1 ;;
    esac
}

if [ $only_list -eq 1 ]; then
    for i in "${chosen[@]}"; do
        why=$(applies "$root" "$i") && state=applies || state="does not apply: $why"
        printf '%-24s %-28s %s (%s)\n' "${names[$i]}" "${files[$i]}" "${whats[$i]}" "$state"
    done
    exit 0
fi

# ---- The scratch copy ------------------------------------------------------------
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qvx-mutants-XXXXXX")
if [ $keep -eq 1 ]; then
    echo "mutants: scratch copy in $scratch"
else
    trap 'rm -rf "$scratch"' EXIT
fi
tree=$scratch/tree build=$scratch/build log=$scratch/log
mkdir -p "$tree"
# Files git knows or would add, less those deleted from the working tree.
existing() { while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done; }
(cd "$root" && git ls-files -z --cached --others --exclude-standard | existing | tar --null -T - -cf -) |
    tar -xf - -C "$tree" || { echo "mutants: cannot copy the tree" >&2; exit 1; }

build() { cmake --build "$build" -j"$jobs" >"$log" 2>&1; }
# run_tests <regex>: 0 when every selected test passed.
run_tests() {
    local filter=()
    [ $full -eq 1 ] || filter=(-R "$1")
    ctest --test-dir "$build" -j"$jobs" --timeout 300 --stop-on-failure "${filter[@]}" >"$log" 2>&1 &&
        ! grep -q "No tests were found" "$log"
}

echo "mutants: building the scratch copy (-j$jobs)"
if ! cmake -S "$tree" -B "$build" -DQVX_BUILD_BENCH=OFF >"$log" 2>&1 || ! build; then
    tail -n 30 "$log"
    echo "mutants: the unchanged tree does not build" >&2
    exit 1
fi
if [ $baseline -eq 1 ]; then
    echo "mutants: running the tests of the unchanged tree"
    if ! ctest --test-dir "$build" -j"$jobs" --timeout 300 >"$log" 2>&1; then
        grep -E "\(Failed\)|\(Timeout\)|\*\*\*" "$log" | head -n 20
        echo "mutants: the unchanged tree fails its tests: every fault would look caught" >&2
        exit 1
    fi
fi

# ---- Each fault --------------------------------------------------------------------
survived=0 killed=0 skipped=0
results=()
for i in "${chosen[@]}"; do
    name=${names[$i]} file=$tree/${files[$i]}
    start=$SECONDS detail=
    if ! detail=$(applies "$tree" "$i"); then
        outcome="did not apply"
        skipped=$((skipped + 1))
    else
        read_whole original "$file"
        printf '%s' "${original/"${olds[$i]}"/"${news[$i]}"}" >"$file"
        if ! build; then
            outcome="did not build"
            skipped=$((skipped + 1))
        elif run_tests "${tests[$i]}"; then
            outcome=SURVIVED
            survived=$((survived + 1))
        else
            outcome=killed
            detail=$(grep -E "\((Failed|Timeout|SEGFAULT|Subprocess aborted)\)" "$log" | head -n 1 | sed -E 's/^.* - //; s/ \(.*//')
            killed=$((killed + 1))
        fi
        printf '%s' "$original" >"$file"
    fi
    line=$(printf '%-24s %-13s %4ds  %s%s' "$name" "$outcome" $((SECONDS - start)) "${whats[$i]}" "${detail:+  [$detail]}")
    echo "$line"
    results+=("$line")
done

echo
echo "mutants: ${#chosen[@]} tried: $killed killed, $survived survived, $skipped did not apply or build"
[ $survived -eq 0 ] || { printf '%s\n' "${results[@]}" | grep " SURVIVED " || true; exit 1; }
exit 0
