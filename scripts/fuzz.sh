#!/usr/bin/env bash
# Builds the libFuzzer targets of the text parsers (parameter-set file,
# preset file, settings text) with clang and runs each for a fixed time.
# Not part of scripts/test.sh.
#   scripts/fuzz.sh [seconds per target, default 600] [target ...]
# Targets run in parallel; each keeps its corpus in build-fuzz/corpus/<name>
# and writes crash inputs to build-fuzz/artifacts/<name>/. The last lines of
# each log (build-fuzz/<name>.log) give the execution count.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(parameter_file preset_file settings_text)
fi
CXX=${CXX_FUZZ:-clang++}
if ! command -v "$CXX" >/dev/null; then
  echo "fuzz.sh: $CXX not found (install clang and libclang-rt-14-dev)" >&2
  exit 1
fi
out="$root/build-fuzz"
mkdir -p "$out"
sources=(host/Parameters.cpp host/NumberText.cpp host/FormatString.cpp host/Utilities.cpp host/CrashReport.cpp
         skin/Presets.cpp skin/SkinParameters.cpp)
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root")
for t in "${targets[@]}"; do
  src=("${sources[@]/#/$root/}")
  "$CXX" "${flags[@]}" -o "$out/fuzz_$t" "$root/fuzz/fuzz_$t.cpp" "${src[@]}" -ldl -lpthread
done
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  cp -n "$root/fuzz/corpus/$t"/* "$out/corpus/$t/" 2>/dev/null || true
  (cd "$out" && "./fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
       -artifact_prefix="$out/artifacts/$t/" "$out/corpus/$t" >"$out/$t.log" 2>&1; echo "exit $?" >>"$out/$t.log") &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for t in "${targets[@]}"; do
  runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$out/$t.log" | grep -Eo '[0-9]+$' || echo "?")
  crashes=$(find "$out/artifacts/$t" -type f | wc -l)
  echo "$t: executions $runs, crash inputs $crashes ($(tail -n1 "$out/$t.log"))"
  [ "$crashes" -eq 0 ] || status=1
done
exit $status
