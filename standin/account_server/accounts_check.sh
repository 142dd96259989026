#!/bin/bash
# The sign-in module's own rules, checked with curl: a correct sign-in gets a token that
# the current-user request accepts, and a body with keys out of order, a text "autoLogin"
# or a doubled Content-Type is recorded as a violation.
set -euo pipefail
PY=${1:?python}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'kill $PID 2>/dev/null || true; rm -rf "$WORK"' EXIT
"$PY" "$HERE/server.py" --bind 127.0.0.1 --port 0 > "$WORK/out" 2>&1 &
PID=$!
P=
for _ in $(seq 100); do
  P=$(awk '$1 == "PORT" {print $2}' "$WORK/out")
  [ -n "$P" ] && break
  sleep 0.1
done
[ -n "$P" ] || { echo "server did not start" >&2; cat "$WORK/out" >&2; exit 1; }
B=http://127.0.0.1:$P
fail() { echo "FAIL: $*" >&2; exit 1; }
violations() { curl -sf "$B/__fake/violations"; }
J='Content-Type: application/json'

curl -sf -XPOST "$B/__fake/state" -d '{"accounts":{"users":{"ana":{"password":"pw"}}}}' > /dev/null
GOOD='{"username":"ana","password":"pw","id":"1","uuid":"u","autoLogin":true,"type":"account","deviceInfo":{}}'
TOKEN=$(curl -sf -XPOST -H "$J" "$B/api/login" -d "$GOOD" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
[ -n "$TOKEN" ] || fail "no token"
USER=$(curl -sf -XPOST -H "$J" -H "Authorization: Bearer $TOKEN" "$B/api/currentUser" -d '{"id":"1","uuid":"u"}')
[[ "$USER" == *'"name":"ana"'* ]] || fail "current user: $USER"
[ "$(violations)" == "[]" ] || fail "violations after correct requests: $(violations)"

check() {  # check <label> <curl args...>: the request must be recorded as a violation
  local label=$1; shift
  curl -sf -XPOST "$B/__fake/reset" -d '{}' > /dev/null
  curl -s -o /dev/null "$@"
  [ "$(violations)" != "[]" ] || fail "$label was not recorded"
}
check "keys out of order" -XPOST -H "$J" "$B/api/login" \
  -d '{"password":"pw","username":"ana","id":"1","uuid":"u","autoLogin":true,"type":"account","deviceInfo":{}}'
check "autoLogin as text" -XPOST -H "$J" "$B/api/login" \
  -d '{"id":"1","uuid":"u","autoLogin":"true","type":"account","deviceInfo":{}}'
check "deviceInfo not last" -XPOST -H "$J" "$B/api/login" \
  -d '{"id":"1","uuid":"u","autoLogin":true,"deviceInfo":{},"type":"account"}'
check "two content types" -XPOST -H "$J" -H "$J" "$B/api/login" -d "$GOOD"
check "current user without a token" -XPOST -H "$J" "$B/api/currentUser" -d '{"id":"1","uuid":"u"}'
check "logout body keys" -XPOST -H "$J" -H "Authorization: Bearer x" "$B/api/logout" -d '{"uuid":"u","id":"1"}'
echo OK
