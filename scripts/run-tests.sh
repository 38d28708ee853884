#!/usr/bin/env bash
# Runs every CTest test inside a private D-Bus session with an unlocked keyring.
set -euo pipefail
build=${1:-build}
shift || true
export KW_CTEST_ARGS="$*"
export QT_QPA_PLATFORM=offscreen
export KW_TEST_BINARY_DIR="$(cd "$build" && pwd)"
export KW_SOURCE_DIR="$(cd "$(dirname "$0")/.." && pwd)"
# Leaks are reported: a test that leaks fails. Suppressions name only what we
# cannot free ourselves (third-party one-time allocations), each with its reason.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
exec dbus-run-session -- bash -c '
  set -e
  # A non-empty password: an empty one makes the daemon ask through a GUI prompt.
  echo -n kestrel-test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  ctest --test-dir "'"$build"'" --output-on-failure -j "$(nproc)" $KW_CTEST_ARGS
'
