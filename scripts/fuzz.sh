#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) over the product's own libraries, built with the
# same instrumentation by the main project's VELURA_FUZZ option in build-fuzz/,
# and runs them side by side for a fixed time. scripts/test.sh runs it for a
# second a target (each over its seed inputs, then a second of fuzzing).
#   scripts/fuzz.sh [seconds per target, default 600] [target ...]
# An input that takes more than VELURA_FUZZ_TIMEOUT seconds (default 10)
# fails its target's run (libFuzzer writes it as timeout-*).
# Targets: one per fuzz/fuzz_<name>.cpp, named <name> (all of them by
# default). Each keeps its corpus in build-fuzz/corpus/<name> (seeded from
# fuzz/corpus/<name>) and writes crash inputs to build-fuzz/artifacts/<name>/.
# A target that does not build is reported and fails the run; the others
# still build and run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/fuzz_*.cpp; do
    t=$(basename "$f" .cpp)
    targets+=("${t#fuzz_}")
  done
fi
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ not found (scripts/install-deps.sh installs clang and libclang-rt-14-dev)" >&2
  exit 1
fi
jobs=${VELURA_JOBS:-$(nproc)}
# Seconds one input may take before the run fails for it.
timeout=${VELURA_FUZZ_TIMEOUT:-10}
# The compiler cache keys on paths below the checkout and not on the build
# folder, so that another checkout of the same sources (CI's clone) finds the
# objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
out="$root/build-fuzz"
bin="$out/fuzz"
# A build folder of the former stand-alone fuzz project (configured from
# fuzz/) cannot be reconfigured from the top: its cache goes.
if [ -f "$out/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$out/CMakeCache.txt"; then
  rm -rf "$out/CMakeCache.txt" "$out/CMakeFiles"
fi
start=$SECONDS
mkdir -p "$out"
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELURA_FUZZ=ON \
  -DVELURA_TESTS=OFF -DVELURA_BENCH=OFF -DVELURA_CUDA_COMPILER=OFF >"$out/configure.log" 2>&1 \
  || { cat "$out/configure.log" >&2; exit 1; }
# -k 0: every target that can be built is, so one that stops linking does
# not keep the others from running.
cmake --build "$out" -j "$jobs" --target "${targets[@]/#/fuzz_}" -- -k 0 || true
# Built: a second build of the target alone finds nothing left to fail (an
# older binary beside a failed link does not count).
built=() unbuilt=() failed=()
for t in "${targets[@]}"; do
  if cmake --build "$out" --target "fuzz_$t" >"$out/build-$t.log" 2>&1 && [ -x "$bin/fuzz_$t" ]; then
    built+=("$t")
  else
    unbuilt+=("$t")
  fi
done
echo "fuzz.sh: build $((SECONDS - start)) s"

# The sample portrait seeds the image reader (its first byte picks the file
# name's extension).
portrait="$root/tests/data/portrait-512.png"
mkdir -p "$out/corpus/imagefile"
if [ -f "$portrait" ] && [ ! -f "$out/corpus/imagefile/portrait" ]; then
  { printf '\0'; cat "$portrait"; } >"$out/corpus/imagefile/portrait"
fi

start=$SECONDS
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for t in "${built[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  cp -n "$root/fuzz/corpus/$t"/* "$out/corpus/$t/" 2>/dev/null || true
  # -timeout: an input that runs longer than this (a decoder that spins)
  # is a failure of the run, with the input kept, not a slow unit.
  (cd "$out" && "$bin/fuzz_$t" -max_total_time="$seconds" -timeout="$timeout" -print_final_stats=1 -rss_limit_mb=4096 -max_len=65536 \
       -artifact_prefix="$out/artifacts/$t/" "$out/corpus/$t" >"$out/$t.log" 2>&1; echo "exit $?" >>"$out/$t.log") &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done
passed=0
for t in "${built[@]}"; do
  runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$out/$t.log" | grep -Eo '[0-9]+$' || echo "?")
  # libFuzzer also keeps inputs that merely ran long (slow-unit-*): told
  # apart, they are not crashes.
  crashes=$(find "$out/artifacts/$t" -type f ! -name 'slow-unit-*' | wc -l)
  slow=$(find "$out/artifacts/$t" -type f -name 'slow-unit-*' | wc -l)
  last=$(tail -n1 "$out/$t.log")
  echo "$t: executions $runs, crash inputs $crashes, slow inputs $slow ($last)"
  if [ "$crashes" -eq 0 ] && [ "$last" = "exit 0" ]; then
    passed=$((passed + 1))
  else
    failed+=("$t")
    [ "$last" = "exit 0" ] || tail -n 40 "$out/$t.log" | sed "s/^/  $t: /"
  fi
done
echo "fuzz.sh: run $((SECONDS - start)) s"
for t in "${unbuilt[@]}"; do
  echo "$t: did not build:"
  # The errors, or the log's end where none is named so (a compiler killed
  # for memory): either way the summary below still comes.
  { grep -E "error|undefined reference" "$out/build-$t.log" || tail -n 20 "$out/build-$t.log"; } | head -n 20 |
    sed "s/^/  $t: /" || true
  failed+=("$t")
done
echo "fuzz: ${passed} passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
