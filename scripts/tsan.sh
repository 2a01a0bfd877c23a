#!/usr/bin/env bash
# Builds the tests under ThreadSanitizer in build-tsan and runs them. Not
# part of scripts/test.sh: a TSan run is slow and its build cannot share
# objects with the others. Extra arguments go to ctest (e.g. -R Cache).
# Reports from third-party code are suppressed by scripts/tsan.supp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${VELURA_JOBS:-6}
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELURA_TSAN=ON \
  -DVELURA_BENCH=OFF
cmake --build "$root/build-tsan" -j "$jobs"
# allocator_may_return_null: some tests ask for more memory than exists and
# expect the allocator to say no, as it does without the sanitizer.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 allocator_may_return_null=1 suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}"
cd "$root/build-tsan"
# --timeout is only the default of tests without a time of their own: each
# GoogleTest case carries its own, longer in this build (tests/CMakeLists.txt).
# Window tests need an X display: without one, a virtual server runs them.
# -noreset: by default the server resets itself whenever its last client
# leaves and drops every client that connects meanwhile, so a test process
# that opens the display just as another one (an OpenGL test, the window
# test before it) closes it fails with "The toolkit could not start"; the
# slower a run, the more such moments.
if [ -n "${DISPLAY:-}" ]; then
  ctest --output-on-failure -j "$jobs" --timeout 1800 "$@"
else
  xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" ctest --output-on-failure -j "$jobs" --timeout 1800 "$@"
fi
