#!/bin/sh
# Runs a window test on a virtual X server of its own, ended with the test.
# Toolkits starting at the same moment on one shared server now and then fail
# to start at all; a server per test keeps the window tests apart without
# making them take turns. Listing the tests needs no display.
for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/velura-x.XXXXXX") || exit 1
# A test that needs another screen size names it in VELURA_TEST_SCREEN
# (WIDTHxHEIGHTxDEPTH).
screen=${VELURA_TEST_SCREEN:-1920x1080x24}
# -displayfd: the server takes the first free display number and writes it
# once it accepts clients, so parallel tests never race for one.
Xvfb -displayfd 5 -screen 0 "$screen" -nolisten tcp -noreset 5>"$dir/display" 2>"$dir/log" &
server=$!
tries=0
while [ ! -s "$dir/display" ]; do
  if ! kill -0 "$server" 2>/dev/null || [ "$tries" -ge 600 ]; then
    echo "own-display: the virtual X server did not start:" >&2
    cat "$dir/log" >&2
    kill "$server" 2>/dev/null
    rm -rf "$dir"
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done
DISPLAY=:$(head -n 1 "$dir/display")
export DISPLAY
"$@"
status=$?
# The server ends at its next wake-up, and with no client left that may never
# come (seen once in some thousand runs): it gets two seconds, then is killed.
running() {
  # A server that ended but is not yet waited for shows as a zombie.
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}
kill "$server" 2>/dev/null
tries=0
while running "$server" && [ "$tries" -lt 40 ]; do
  tries=$((tries + 1))
  sleep 0.05
done
kill -9 "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -rf "$dir"
exit "$status"
