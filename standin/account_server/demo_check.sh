#!/bin/bash
# The seeded demo account as scripts/run serves it, checked with curl: the password comes
# from its file, a wrong one gets the server's error text, the books and accessible lists
# hold the seed, the control endpoints are off, and a taken port gives way to a free one.
set -euo pipefail
PY=${1:?python}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
port_of() {  # port_of <out file>
  for _ in $(seq 100); do
    local p; p=$(awk '$1 == "PORT" {print $2}' "$1")
    [ -n "$p" ] && { echo "$p"; return; }
    sleep 0.1
  done
  echo "server did not start" >&2; cat "$1" >&2; exit 1
}
printf 'pw-%s\n' "$RANDOM$RANDOM" > "$WORK/password"
PW=$(tr -d '\n' < "$WORK/password")

"$PY" "$HERE/server.py" --bind 127.0.0.1 --port 0 --seed "$HERE/demo_seed.json" \
  --password-file "$WORK/password" > "$WORK/a.out" 2>&1 &
PIDS+=($!)
P=$(port_of "$WORK/a.out")
B=http://127.0.0.1:$P
J='Content-Type: application/json'
login() {
  curl -s -o "$WORK/login" -w '%{http_code}' -XPOST -H "$J" "$B/api/login" \
    -d '{"username":"demo","password":"'"$1"'","id":"123","uuid":"dQ==","autoLogin":true,"type":"account","deviceInfo":{"os":"linux","type":"client","name":"x"}}'
}
[ "$(login wrong)" = 401 ] || fail "a wrong password was not refused: $(cat "$WORK/login")"
grep -q '"error":"Wrong credentials"' "$WORK/login" || fail "no error text: $(cat "$WORK/login")"
[ "$(login "$PW")" = 200 ] || fail "the demo password was refused: $(cat "$WORK/login")"
TOKEN=$("$PY" -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["user"]["is_admin"]; print(d["access_token"])' "$WORK/login")
A="Authorization: Bearer $TOKEN"
GUID=$(curl -sf -XPOST -H "$J" -H "$A" -H 'Content-Length: 0' "$B/api/ab/personal" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["guid"])')
curl -sf -XPOST -H "$J" -H "$A" -H 'Content-Length: 0' "$B/api/ab/peers?current=1&pageSize=100&ab=$GUID" > "$WORK/peers"
"$PY" - "$WORK/peers" <<'PYEOF'
import json, sys
page = json.load(open(sys.argv[1]))
ids = [p["id"] for p in page["data"]]
assert "123456789" in ids and len(ids) >= 3, ids
PYEOF
PROFILES=$(curl -sf -XPOST -H "$J" -H "$A" -H 'Content-Length: 0' "$B/api/ab/shared/profiles?current=1&pageSize=100")
[[ "$PROFILES" == *'"name":"Team"'* ]] || fail "no shared book: $PROFILES"
for path in "device-group/accessible?current=1&pageSize=100" "users?current=1&pageSize=100&accessible=&status=1" \
            "peers?current=1&pageSize=100&accessible=&status=1"; do
  N=$(curl -sf -H "$A" "$B/api/$path" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["total"])')
  [ "$N" -ge 2 ] || fail "/api/$path lists $N"
done
CODE=$(curl -s -o /dev/null -w '%{http_code}' "$B/__fake/state")
[ "$CODE" = 404 ] || fail "the control endpoints answer a seeded server ($CODE)"
grep -q "broken request rule" "$WORK/a.out" && fail "rules broken: $(cat "$WORK/a.out")"

# A second server asked for the same port takes a free one and says so.
"$PY" "$HERE/server.py" --bind 127.0.0.1 --port "$P" --or-free-port --seed "$HERE/demo_seed.json" \
  --password-file "$WORK/password" > "$WORK/b.out" 2>&1 &
PIDS+=($!)
Q=$(port_of "$WORK/b.out")
[ "$Q" != "$P" ] || fail "the taken port $P was reported again"
grep -q "port $P is taken" "$WORK/b.out" || fail "no word of the taken port: $(cat "$WORK/b.out")"
B=http://127.0.0.1:$Q
[ "$(login "$PW")" = 200 ] || fail "the second server refused the demo password"
# Without a password for a seeded user the server does not start.
if "$PY" "$HERE/server.py" --bind 127.0.0.1 --port 0 --seed "$HERE/demo_seed.json" > "$WORK/c.out" 2>&1; then
  fail "a seed without the password started"
fi
grep -q "no password for demo" "$WORK/c.out" || fail "$(cat "$WORK/c.out")"
echo "account server demo: ok"
