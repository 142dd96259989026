#!/usr/bin/env bash
# Runs some of the UI tests on an X display of their own (no window manager), so that
# windows are moved and resized by a real window system.
#   xvfb_tests.sh TEST_PROGRAM GTEST_FILTER
set -euo pipefail
program=$1 filter=$2
tmp=$(mktemp -d)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Servers started at the same moment elsewhere may race for a display number: retry.
for _ in 1 2 3; do
  : >"$tmp/display"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.err" &
  xvfb=$!
  for _ in $(seq 100); do
    [ -s "$tmp/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$tmp/display" ] && break
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  xvfb=""
done
[ -s "$tmp/display" ] || { echo "Xvfb did not start: $(cat "$tmp/xvfb.err")" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"
HOME=$tmp QT_QPA_PLATFORM=xcb KORVANE_XVFB_SMOKE=1 "$program" --gtest_filter="$filter"
