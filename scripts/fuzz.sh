#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs them side by side for a
# fixed time. Not part of scripts/test.sh.
#   scripts/fuzz.sh [seconds per target, default 600] [target ...]
# Targets: parameter_file preset_file settings_text model_data imagefile
# settingsfile device_config program_cache jpegencoding jpegsegments pngchunks bmpheader release_list
# parameter_handle descriptor_reader filter_record cutshort; gl_annotations by name only. Each keeps
# its corpus in build-fuzz/corpus/<name> (seeded from fuzz/corpus/<name>) and writes crash inputs to build-fuzz/artifacts/<name>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(parameter_file preset_file settings_text model_data imagefile settingsfile device_config program_cache jpegencoding jpegsegments pngchunks bmpheader
           release_list parameter_handle descriptor_reader filter_record cutshort)
fi
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ not found (scripts/install-deps.sh installs clang and libclang-rt-14-dev)" >&2
  exit 1
fi
out="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

# The sample portrait seeds the image reader (its first byte picks the file
# name's extension).
portrait="$root/tests/data/portrait-512.png"
mkdir -p "$out/corpus/imagefile"
if [ -f "$portrait" ] && [ ! -f "$out/corpus/imagefile/portrait" ]; then
  { printf '\0'; cat "$portrait"; } >"$out/corpus/imagefile/portrait"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  cp -n "$root/fuzz/corpus/$t"/* "$out/corpus/$t/" 2>/dev/null || true
  (cd "$out" && "./fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=4096 -max_len=65536 \
       -artifact_prefix="$out/artifacts/$t/" "$out/corpus/$t" >"$out/$t.log" 2>&1; echo "exit $?" >>"$out/$t.log") &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for t in "${targets[@]}"; do
  runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$out/$t.log" | grep -Eo '[0-9]+$' || echo "?")
  # libFuzzer also keeps inputs that merely ran long (slow-unit-*): told
  # apart, they are not crashes.
  crashes=$(find "$out/artifacts/$t" -type f ! -name 'slow-unit-*' | wc -l)
  slow=$(find "$out/artifacts/$t" -type f -name 'slow-unit-*' | wc -l)
  echo "$t: executions $runs, crash inputs $crashes, slow inputs $slow ($(tail -n1 "$out/$t.log"))"
  [ "$crashes" -eq 0 ] || status=1
done
exit $status
