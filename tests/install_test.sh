#!/usr/bin/env bash
# The installed layout, run from a scratch prefix, and the Debian package.
#   install_test.sh install <build dir> <test double dir>
#       cmake --install into a temporary prefix; the programs there find the
#       private library through RUNPATH, LD_LIBRARY_PATH overrides it, the
#       CMake package and the pkg-config file build a program against it, and
#       every man page renders.
#   install_test.sh deb <build dir>
#       cpack -G DEB into a temporary directory; the package's files and its
#       Debian dependencies.
set -uo pipefail
mode=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/qvx-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# expect <what> <command...>: the command must succeed.
expect() { local what=$1; shift; "$@" > "$work/out" 2> "$work/err" || { fail "$what"; cat "$work/out" "$work/err"; }; }

programs=(qvx_test qvx_report qvx_perf qvx_eval)

if [ "$mode" = install ]; then
    fake_dir=$3 p=$work/prefix
    cmake --install "$build" --prefix "$p" > /dev/null || { echo "FAIL: cmake --install"; exit 1; }
    for f in "${programs[@]/#/bin/}" lib/quorvix-bench/libquorvix.so include/quorvix/quorvix.h include/quorvix/zt_common.h \
             lib/cmake/quorvix-bench/quorvix-bench-config.cmake lib/pkgconfig/quorvix-bench.pc \
             share/quorvix-bench/data/QuorvixImageData/RC_75547.jpg share/quorvix-bench/data/drawn_people/labels.csv \
             "${programs[@]/#/share/man/man1/}"; do
        case $f in share/man/man1/*) f=$f.1 ;; esac
        [ -f "$p/$f" ] || fail "not installed: $f"
    done
    # Never on the loader's own path, where it would shadow a delivered library.
    [ -e "$p/lib/libquorvix.so" ] && fail "libquorvix.so installed in lib/"
    for prog in "${programs[@]}"; do
        readelf -d "$p/bin/$prog" | grep -q 'Library runpath: \[\$ORIGIN/../lib/quorvix-bench\]' ||
            fail "$prog: RUNPATH is not \$ORIGIN/../lib/quorvix-bench: $(readelf -d "$p/bin/$prog" | grep -i path)"
    done

    # The installed programs, with the source tree's paths out of their way.
    expect "installed qvx_perf" env -u LD_LIBRARY_PATH "$p/bin/qvx_perf" --iterations 20 \
        --image "$p/share/quorvix-bench/data/QuorvixImageData/RC_75547.jpg"
    grep -q "$p/lib/quorvix-bench/libquorvix.so" "$work/out" || fail "qvx_perf did not load the installed library"
    expect "LD_LIBRARY_PATH overrides the private library" env LD_LIBRARY_PATH="$fake_dir" "$p/bin/qvx_perf" --iterations 3
    grep -q "$fake_dir/libquorvix.so" "$work/out" || fail "LD_LIBRARY_PATH did not take the place of the private library"
    expect "installed qvx_eval conform" env -u LD_LIBRARY_PATH "$p/bin/qvx_eval" conform \
        --images "$p/share/quorvix-bench/data/QuorvixImageData"
    grep -q ' 0 failed, 0 skipped' "$work/out" || fail "qvx_eval conform: $(tail -n 1 "$work/out")"
    # qvx_test reads ../../data/QuorvixImageData/RC_75547.jpg: lend it the installed images.
    mkdir -p "$work/run/linux/test" "$work/run/data"
    ln -s "$p/share/quorvix-bench/data/QuorvixImageData" "$work/run/data/QuorvixImageData"
    expect "installed qvx_test" bash -c "cd '$work/run/linux/test' && env -u LD_LIBRARY_PATH '$p/bin/qvx_test'"
    head -n 1 "$work/out" | grep -q '^libquorvix ' || fail "installed qvx_test printed: $(head -n 2 "$work/out")"

    for page in "${programs[@]}"; do
        MANWIDTH=80 man -l "$p/share/man/man1/$page.1" > "$work/page" 2> "$work/err" || fail "man -l $page.1"
        [ -s "$work/err" ] && { fail "man -l $page.1 warns"; cat "$work/err"; }
        grep -q "^NAME" "$work/page" && grep -Eq "^ *$page +- " "$work/page" || fail "man -l $page.1: no NAME line"
    done

    # A program built against the installed header and library, both ways.
    mkdir -p "$work/consumer"
    cat > "$work/consumer/main.cpp" <<'CPP'
#include <cstdio>
#include "quorvix.h"
int main() { std::puts(qvx_get_version()); return 0; }
CPP
    cat > "$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(consumer LANGUAGES CXX)
find_package(quorvix-bench 0.1 REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE quorvix::quorvix)
CMAKE
    expect "find_package(quorvix-bench)" cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$p"
    expect "build against quorvix::quorvix" cmake --build "$work/consumer/build"
    expect "run the CMake consumer" env -u LD_LIBRARY_PATH "$work/consumer/build/consumer"
    grep -q '^libquorvix ' "$work/out" || fail "CMake consumer printed: $(cat "$work/out")"
    # shellcheck disable=SC2046
    expect "build with pkg-config" g++ -o "$work/pc" "$work/consumer/main.cpp" \
        $(PKG_CONFIG_PATH="$p/lib/pkgconfig" pkg-config --cflags --libs quorvix-bench)
    expect "run the pkg-config consumer" env -u LD_LIBRARY_PATH "$work/pc"
    grep -q '^libquorvix ' "$work/out" || fail "pkg-config consumer printed: $(cat "$work/out")"
elif [ "$mode" = deb ]; then
    expect "cpack -G DEB" cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work"
    deb=$(ls "$work"/quorvix-bench_*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || { echo "FAIL: no .deb made"; cat "$work/out" "$work/err"; exit 1; }
    dpkg-deb -c "$deb" | awk '{print $NF}' > "$work/files"
    for f in "${programs[@]/#/./usr/bin/}" ./usr/lib/quorvix-bench/libquorvix.so ./usr/include/quorvix/quorvix.h \
             ./usr/lib/cmake/quorvix-bench/quorvix-bench-config.cmake ./usr/lib/pkgconfig/quorvix-bench.pc \
             ./usr/share/quorvix-bench/data/QuorvixImageData/RC_75547.jpg ./usr/share/man/man1/qvx_perf.1; do
        grep -qx -- "$f" "$work/files" || fail "not in the package: $f"
    done
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libc6 libstdc++6 libopencv-core libopencv-imgcodecs; do
        case $depends in *"$lib"*) ;; *) fail "Depends lacks $lib: $depends" ;; esac
    done
    case $depends in *quorvix*) fail "Depends names the package's own library: $depends" ;; esac
    echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes; Depends: $depends"
else
    echo "usage: install_test.sh install|deb <build dir> [<test double dir>]" >&2
    exit 2
fi

[ $failures -eq 0 ] && echo "install_test $mode: all checks passed"
[ $failures -eq 0 ]
