#!/usr/bin/env bash
# Times G'MIC's whole skin-smoothing command and Velura's OK on the same
# photograph, one after the other under the same machine load.
#
#   bench/gmic_compare.sh [photo] [build folder]
#
# Without a photograph it makes a 6000 x 4000 TIFF of the sample portrait
# (stretched, with a little noise) with G'MIC itself. The build folder
# (default build-release, else build) must hold bench/velura_bench. G'MIC
# (Debian's gmic) is not among the packages the project installs: without it
# the script says so and stops without failing.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${2:-}"
if [ -z "$build" ]; then
    if [ -x "$root/build-release/bench/velura_bench" ]; then build="$root/build-release"; else build="$root/build"; fi
fi
bench="$build/bench/velura_bench"

if ! command -v gmic >/dev/null 2>&1; then
    echo "gmic is not installed (apt-get install gmic): no comparison."
    exit 0
fi
if [ ! -x "$bench" ]; then
    echo "no benchmark program at $bench: build the project first." >&2
    exit 1
fi

work="$(mktemp -d /tmp/velura-gmic-XXXXXX)"
trap 'rm -rf "$work"' EXIT

photo="${1:-}"
if [ -z "$photo" ]; then
    photo="$work/photo.tif"
    gmic -v -1 "$root/tests/data/portrait-512.png" -resize 6000,4000,1,3,5 -noise 2 -cut 0,255 \
        -o "$photo,uchar"
fi
echo "photograph: $photo ($(gmic -v -1 "$photo" -echo_stdout "{w}x{h}" 2>/dev/null | tail -1))"
echo "machine load: $(uptime | sed 's/.*load average: //') on $(nproc) cores"

# The command and settings of G'MIC's own skin smoothing, as its filter
# offers them by default; once with its file input and output, and once
# timed inside G'MIC around the processing alone.
args="2,0.5,1,1,1,50,50,5,2,0.2,3,1,0.05"
start=$(date +%s.%N)
gmic -v -1 "$photo" fx_smooth_skin "$args" -o "$work/gmic-out.tif,uchar"
end=$(date +%s.%N)
gmic_wall=$(echo "$end - $start" | bc -l)
gmic_processing=$(gmic -v -1 "$photo" tic fx_smooth_skin "$args" toc 2>&1 | sed -n 's/.*Elapsed time: \([0-9.]*\) s.*/\1/p' | tail -1)
printf "G'MIC fx_smooth_skin: %.2f s with its file input and output, %.2f s processing\n" "$gmic_wall" "$gmic_processing"

# Velura: OK on a copy of the same file, the render in memory and a plain
# FreeImage load and save, each the median of three runs.
VELURA_BENCH_PHOTO="$photo" "$bench" --benchmark_filter='BM_BatchOkOverRenderAndPlainIO' \
    --benchmark_format=console 2>/dev/null | tee "$work/velura.txt" | grep BM_ || true
ok=$(sed -n 's/.*ok_ms=\([0-9.k]*\).*/\1/p' "$work/velura.txt")
render=$(sed -n 's/.* render_ms=\([0-9.k]*\).*/\1/p' "$work/velura.txt")
ms() { case "$1" in *k) echo "${1%k} * 1000" | bc -l ;; *) echo "$1" ;; esac; }
if [ -n "$ok" ] && [ -n "$render" ]; then
    ok_ms=$(ms "$ok")
    render_ms=$(ms "$render")
    printf "Velura: OK %.2f s, render in memory %.3f s\n" "$(echo "$ok_ms / 1000" | bc -l)" \
        "$(echo "$render_ms / 1000" | bc -l)"
    printf "G'MIC wall over Velura's OK: %.1fx; G'MIC processing over Velura's render: %.1fx\n" \
        "$(echo "$gmic_wall * 1000 / $ok_ms" | bc -l)" "$(echo "$gmic_processing * 1000 / $render_ms" | bc -l)"
fi
