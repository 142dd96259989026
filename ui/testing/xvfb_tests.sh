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

source "$(dirname "$0")/xvfb_display.sh"
start_xvfb 1600x1000x24 "$tmp"
HOME=$tmp QT_QPA_PLATFORM=xcb KORVANE_XVFB_SMOKE=1 "$program" --gtest_filter="$filter"
