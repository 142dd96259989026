#!/usr/bin/env bash
# A newcomer's first run, through scripts/run on an X display of its own: the guest window,
# a refused and then an accepted sign-in with the demo account, the signed-in layout in
# light and dark, the seeded address book and accessible devices, and a session window for
# the stand-in core's peer; then the close request ends everything. The pictures go to
# ui-shots/first-run/; the logs hold no ERROR but for unreachable outside servers, and no
# hook the build leaves unprovided. A second scripts/run meanwhile refuses to start.
#   first_run.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
top=$1 build=$2
tmp=$(mktemp -d)
shots=$build/ui-shots/first-run
xvfb="" run="" blocker=""
cleanup() {
  [ -n "$run" ] && kill "$run" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  [ -n "$blocker" ] && kill "$blocker" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "first_run: $*" >&2
  [ -f "$tmp/run.out" ] && sed 's/^/  run: /' "$tmp/run.out" >&2
  exit 1
}

source "$top/ui/testing/xvfb_display.sh"
start_xvfb 1920x1080x24 "$tmp" || fail "no X display"

# The account server's usual port is taken: the run takes a free one.
"$KORVANE_PYTHON" -c 'import socket,sys,time
s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(1); print(s.getsockname()[1], flush=True); time.sleep(3600)' \
  >"$tmp/blocker" &
blocker=$!
for _ in $(seq 100); do [ -s "$tmp/blocker" ] && break; sleep 0.05; done
taken=$(cat "$tmp/blocker")

sandbox=$tmp/sandbox
password=$sandbox/account-server/demo-password
cat >"$tmp/steps.json" <<STEPS
[
 {"step": "wait_widget", "name": "AccountLink"},
 {"step": "grab", "file": "guest.png"},
 {"step": "click", "name": "AccountLink"},
 {"step": "wait_widget", "name": "LoginButton"},
 {"step": "grab", "file": "sign-in-dialog.png"},
 {"step": "type", "name": "UserName", "text": "demo", "replace": true},
 {"step": "type", "name": "Password", "text": "not-the-password"},
 {"step": "click", "name": "LoginButton"},
 {"step": "wait_text", "text": "Wrong credentials"},
 {"step": "grab", "file": "sign-in-wrong-password.png"},
 {"step": "type", "name": "Password", "text_file": "$password", "replace": true},
 {"step": "click", "name": "LoginButton"},
 {"step": "wait_size", "width": 1000, "height": 640},
 {"step": "wait_widget", "name": "PeerTabRow"},
 {"step": "wait_widget", "name": "RemoteIdField"},
 {"step": "grab", "file": "signed-in-light.png"},
 {"step": "palette", "dark": true},
 {"step": "grab", "file": "signed-in-dark.png"},
 {"step": "palette", "dark": false},
 {"step": "click", "name": "PeerTabRow", "at": [98, -1]},
 {"step": "wait_text", "text": "Synthetic peer"},
 {"step": "grab", "file": "address-book.png"},
 {"step": "click", "name": "PeerTabRow", "at": [126, -1]},
 {"step": "wait_text", "text": "234 567 891"},
 {"step": "grab", "file": "accessible-devices.png"},
 {"step": "type", "name": "RemoteIdField", "text": "123456789"},
 {"step": "key", "name": "RemoteIdField", "key": "Return"},
 {"step": "wait_windows", "count": 2},
 {"step": "grab", "file": "session-window.png", "window": "last"},
 {"step": "close", "window": "last"},
 {"step": "wait_closed", "count": 1},
 {"step": "close"}
]
STEPS
rm -rf "$shots"
KORVANE_BUILD_DIR=$build KORVANE_RUN_PREBUILT=1 KORVANE_SANDBOX=$sandbox KORVANE_ACCOUNT_PORT=$taken \
  QT_QPA_PLATFORM=xcb KORVANE_HOST_DRIVE=$tmp/steps.json KORVANE_HOST_GRAB_DIR=$shots \
  "$top/scripts/run" >"$tmp/run.out" 2>&1 &
run=$!

# A second run of the same sandbox says so and ends at once.
for _ in $(seq 600); do grep -q "daemon started" "$tmp/run.out" && break; sleep 0.1; done
rc=0
KORVANE_BUILD_DIR=$build KORVANE_RUN_PREBUILT=1 KORVANE_SANDBOX=$sandbox "$top/scripts/run" >"$tmp/second.out" 2>&1 || rc=$?
[ "$rc" != 0 ] || fail "a second scripts/run started"
grep -q "already runs" "$tmp/second.out" || fail "the second run did not say why: $(cat "$tmp/second.out")"

for _ in $(seq 3000); do kill -0 "$run" 2>/dev/null || break; sleep 0.2; done
kill -0 "$run" 2>/dev/null && fail "scripts/run did not end within 600 s"
rc=0
wait "$run" || rc=$?
run=""
[ "$rc" = 0 ] || fail "scripts/run ended with $rc"

grep -q "port $taken is taken, using a free one" "$tmp/run.out" || fail "the taken port was not replaced"
grep -q 'sign in with the name "demo" and the password' "$tmp/run.out" || fail "no sign-in was printed"
for shot in guest sign-in-dialog sign-in-wrong-password signed-in-light signed-in-dark address-book \
            accessible-devices session-window; do
  [ -s "$shots/$shot.png" ] || fail "no picture $shot.png"
done

logs=$sandbox/home/Library/Logs/Korvane
errors=$(cat "$logs"/service/*.log 2>/dev/null | grep ' ERROR ' | grep -v -i 'resolve\|unreachable\|connect to rendezvous\|network is unreachable' || true)
[ -z "$errors" ] || fail "the daemon logged errors:
$errors"
unprovided=$(cat "$logs"/app/*.log 2>/dev/null | grep 'not provided in this build' || true)
[ -z "$unprovided" ] || fail "the App used hooks this build leaves out:
$unprovided"
grep -q "Start closing Korvane..." "$logs"/app/*.log || fail "the App did not close"
echo "first_run: signed in, books and devices shown, session opened; pictures in $shots"
