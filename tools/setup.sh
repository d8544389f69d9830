#!/usr/bin/env bash
# Installs what quorvix-bench needs to build and test, from Debian's archive.
# Idempotent: installs only what is missing, and nothing when all is there.
# Needs root to install; otherwise it prints the command to run and stops.
set -euo pipefail

packages=(
  cmake g++ make
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libgtest-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev  # options and JSON of qvx_perf and qvx_eval
  gnuplot-nox                      # their plots
  libsqlite3-dev                   # answers files and results databases
  libssl-dev                       # SHA-256 of the libraries and images they name
  clang-14 libclang-rt-14-dev      # sanitizer builds and libFuzzer targets
  valgrind                         # the memcheck test
  libc-bin  # iconv, for reading the report's GBK text
  help2man                         # man pages from each program's --help, at build time
  man-db                           # man -l, to check that each page renders
  dpkg-dev file                    # cpack -G DEB: dpkg-shlibdeps, and file to find the ELF files
  pkg-config                       # the installed quorvix-bench.pc, tried by a test
  python3                          # tools/examples.py, the docs' sample outputs
  libopenblas0-serial  # the BLAS behind OpenCV's gemm (re-identification); single-threaded, safe across fork
  chromium                         # headless, renders the --html pages in their test
  tidy                             # validates the --html pages' HTML in that test
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

cmd="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: run as root: $cmd" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
