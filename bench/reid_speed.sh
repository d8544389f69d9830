#!/bin/bash
# Times qvx_eval accuracy on 10 000 labelled rows with identities (5 000
# people, two images each: 5 000 queries against 5 000 gallery images), with
# the feature double of bench/feature_quorvix.cpp, pinned to one core.
#   bench/reid_speed.sh [BUILD_DIR] [QVX_EVAL]
# BUILD_DIR defaults to linux/test/build; QVX_EVAL to BUILD_DIR/bin/qvx_eval
# (give another build's program to compare its figures with these). The goal
# is under 5 s; it needs a tuned BLAS under OpenCV (tools/setup.sh installs
# libopenblas0-serial): with the reference BLAS it takes about 18 s.
set -euo pipefail
build=${1:-linux/test/build}
eval_bin=${2:-$build/bin/qvx_eval}
lib=$build/feature/libquorvix.so
[ -f "$lib" ] || { echo "reid_speed: no $lib (build the feature_quorvix target)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 16 x 32 BMPs: each person's pattern, plus a little noise per image.
python3 - "$work" <<'PY'
import random, struct, sys, os
root = sys.argv[1]
w, h = 16, 32
row = w * 3
header = b"BM" + struct.pack("<IHHI", 54 + row * h, 0, 0, 54) + \
         struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, row * h, 2835, 2835, 0, 0)
rng = random.Random(7)
with open(os.path.join(root, "labels.csv"), "w") as labels:
    labels.write("file,identity\n")
    for person in range(5000):
        base = bytes(rng.randrange(256) for _ in range(row * h))
        for k in range(2):
            pixels = bytes(max(0, min(255, b + rng.randrange(-40, 41))) for b in base)
            name = "p%05d_%d.bmp" % (person, k)
            with open(os.path.join(root, name), "wb") as f:
                f.write(header + pixels)
            labels.write("%s,p%05d\n" % (name, person))
PY

echo "qvx_eval accuracy, 10000 rows, one core:"
taskset -c 0 /usr/bin/time -f "elapsed %e s (user %U s, system %S s: on a busy machine elapsed is longer), peak memory %M KiB" \
  "$eval_bin" accuracy --lib "$lib" --labels "$work/labels.csv" | grep -A1 "^re-identification"
