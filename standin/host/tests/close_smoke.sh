#!/usr/bin/env bash
# scripts/run on an X display of its own with no window manager: the window manager's
# close request to the App's main window ends the App, and with it the daemon.
#   close_smoke.sh SOURCE_DIR BUILD_DIR SEND_CLOSE_REQUEST
set -euo pipefail
top=$1 build=$2 sender=$3
tmp=$(mktemp -d)
xvfb="" run=""
cleanup() {
  [ -n "$run" ] && kill "$run" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "close_smoke: $*" >&2
  [ -f "$tmp/run.out" ] && sed 's/^/  run: /' "$tmp/run.out" >&2
  exit 1
}

source "$top/ui/testing/xvfb_display.sh"
start_xvfb 1280x1024x24 "$tmp" || fail "no X display"

KORVANE_BUILD_DIR=$build KORVANE_RUN_PREBUILT=1 KORVANE_SANDBOX=$tmp/sandbox QT_QPA_PLATFORM=xcb \
  "$top/scripts/run" >"$tmp/run.out" 2>&1 &
run=$!
# Bounds on a hang only: the window shows within seconds even on a loaded machine.
"$sender" Korvane 120 "$run" || fail "the main window did not appear"

# One request is enough, even when it reaches the window while the App still starts.
for _ in $(seq 600); do
  kill -0 "$run" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$run" 2>/dev/null && fail "scripts/run still runs 60 s after the close request"
rc=0
wait "$run" || rc=$?
run=""
[ "$rc" = 0 ] || fail "scripts/run ended with $rc"

daemon=$(sed -n 's/.*daemon started (pid \([0-9]*\)).*/\1/p' "$tmp/run.out")
[ -n "$daemon" ] || fail "no daemon was started"
for _ in $(seq 100); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
kill -0 "$daemon" 2>/dev/null && fail "the daemon (pid $daemon) still runs"

log=$tmp/sandbox/home/Library/Logs/Korvane/app/korvane_rCURRENT.log
grep -q "Start closing Korvane..." "$log" || fail "the App's log has no close: $(cat "$log" 2>/dev/null)"
grep -q "host: terminate" "$tmp/run.out" || fail "the host was not told to terminate"
echo "close_smoke: the close request ended the App and the daemon"
