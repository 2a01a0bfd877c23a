#!/usr/bin/env bash
# Installs what is missing, builds Release and runs the tests, then does the
# same under AddressSanitizer + UndefinedBehaviorSanitizer in its own folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
# VELURA_JOBS limits the parallel jobs on a machine shared with others.
jobs=${VELURA_JOBS:-$(nproc)}
build() {
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@"
  cmake --build "$root/$dir" -j "$jobs"
  # Window tests need an X display: without one, a virtual server runs the
  # whole suite. -noreset: a server that resets itself when its last client
  # leaves drops the clients that connect meanwhile (see scripts/tsan.sh).
  if [ -n "${DISPLAY:-}" ]; then
    (cd "$root/$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
  else
    (cd "$root/$dir" && xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
      ctest --output-on-failure -j "$jobs" --timeout 600)
  fi
}
build build-release -DCMAKE_BUILD_TYPE=Release
# The sanitizer build is also the build of a machine without the CUDA
# toolkit (nvcc switched off), as a fresh machine is: it carries the stored
# PTX, and a test that needs the toolkit fails here too, on every machine.
# PoCL's compiler (LLVM) gives a thread that first starts it an alternate
# signal stack of its own; the sanitizer, which made the thread's first one,
# then fails to unmap it when the thread ends (render threads of the windows
# now open the OpenCL platform). The sanitizer keeps off alternate stacks.
# The leak checker's record of the dynamic TLS of libraries opened at run time
# (PoCL's, taken from glibc's __tls_get_addr) now and then holds a range that
# is no memory at all ("DTLS 20 at 0xe35-0x800001f37"), and its thread tracer
# then crashes on it after every test passed; without that record our own
# code's TLS, which is static, is still scanned.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:use_sigaltstack=0:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELURA_SANITIZE=ON -DVELURA_BENCH=OFF \
    -DVELURA_CUDA_COMPILER=OFF

# The fuzz targets over the product's own libraries (clang, libFuzzer and the
# sanitizers), each built and run for a second over its seed inputs: a target
# that stops building, or crashes on a seed or in its second, fails the command.
VELURA_JOBS=$jobs "$root/scripts/fuzz.sh" 1
