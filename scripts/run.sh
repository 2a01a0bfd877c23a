#!/usr/bin/env bash
# Installs what is missing, builds the Release program and starts it on the
# image files given (none: the empty window, open images from File > Open).
#   ./scripts/run.sh photo.jpg portrait.tif ...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" = 0 ]; then
  "$root/scripts/install-deps.sh"
else
  # Installing needs root: ask sudo only when something is missing.
  mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$root/scripts/packages.txt")
  for p in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      if command -v sudo >/dev/null 2>&1; then
        sudo "$root/scripts/install-deps.sh"
        break
      fi
      echo "velura: package $p is missing; run as root: $root/scripts/install-deps.sh" >&2
      exit 1
    fi
  done
fi

# A window needs a display; say so before spending minutes on a build (the
# packages above include xvfb-run, which the message suggests).
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "velura: no display to open the window on; run it in a desktop session, or on a virtual one: xvfb-run -a $0 $*" >&2
  exit 2
fi

build="$root/build-release"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
# VELURA_JOBS limits the parallel jobs on a machine shared with others, as in
# scripts/test.sh.
cmake --build "$build" -j "${VELURA_JOBS:-$(nproc)}" --target velura
exec "$build/velura" "$@"
