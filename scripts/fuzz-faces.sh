#!/usr/bin/env bash
# Builds the model-file fuzz target with clang (libFuzzer + ASan + UBSan) and
# runs it for a while from a small seed corpus of valid zlib streams.
# Usage: scripts/fuzz-faces.sh [seconds per target, default 120]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-120}
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j6 --target fuzz_model_data

corpus="$build/corpus/model_data"
mkdir -p "$corpus"
# Seeds: a split byte, then a zlib stream or two.
python3 - "$corpus" <<'PY'
import os, sys, zlib
out = sys.argv[1]
def put(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
w = zlib.compress(b"7767517\n" + bytes(range(256)) * 4)
d = zlib.compress(b"Input data 0 1 data\n\0")
put("both", bytes([int(255 * len(w) / (len(w) + len(d)))]) + w + d)
put("weights", bytes([255]) + zlib.compress(b"\0" * 5000))
put("zeros", bytes([128]) + zlib.compress(b"\0" * 100000, 9) * 2)
PY
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/fuzz_model_data" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
  -artifact_prefix="$build/" "$corpus"
