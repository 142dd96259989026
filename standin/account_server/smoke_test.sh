#!/bin/bash
# The stand-in account server's own HTTP handling, checked with curl so that the model tests
# do not trust it blindly: scripted replies, gzip, broken replies, the request log, TLS.
set -euo pipefail
PY=${1:?python}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'kill $PID ${TLS_PID:-} 2>/dev/null || true; rm -rf "$WORK"' EXIT

start() {  # start <out file> [args...]
  local out=$1; shift
  "$PY" "$HERE/server.py" --bind 127.0.0.1 --port 0 "$@" > "$out" 2>&1 &
  echo $!
}
port_of() {  # port_of <out file> <word>
  for _ in $(seq 100); do
    local p; p=$(awk -v w="$2" '$1 == w {print $2}' "$1")
    [ -n "$p" ] && { echo "$p"; return; }
    sleep 0.1
  done
  echo "server did not start" >&2; cat "$1" >&2; exit 1
}
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { [ "$1" == "$2" ] || fail "$3: got [$1], expected [$2]"; }

PID=$(start "$WORK/out")
P=$(port_of "$WORK/out" PORT)
B=http://127.0.0.1:$P
script() { curl -sf -XPOST "$B/__fake/script" -d "$1" > /dev/null; }

# A scripted gzip reply decodes; the next request falls through to "no route".
script '{"method":"GET","path":"/api/unserved","replies":[{"status":200,"json":{"data":"x"},"gzip":true}]}'
expect "$(curl -s --compressed "$B/api/unserved")" '{"data":"x"}' "gzip reply"
expect "$(curl -s -o /dev/null -w '%{http_code}' "$B/api/unserved")" 404 "unscripted path"

# Status, headers and a raw body as scripted.
script '{"method":"PUT","path":"/p","replies":[{"status":418,"body":"tea","headers":{"X-K":"v"}}]}'
out=$(curl -s -i -XPUT "$B/p" -d 'b')
grep -q '^HTTP/1.1 418' <<<"$out" || fail "status 418: $out"
grep -q '^X-K: v' <<<"$out" || fail "header X-K"
expect "$(printf %s "$out" | tail -c 3)" tea "raw body"

# A corrupt gzip body and a connection closed mid-body are errors to curl.
script '{"method":"GET","path":"/bad","replies":[{"json":{"a":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},"corrupt_gzip":true},{"body":"0123456789","close_mid_body":true}]}'
if curl -sf --compressed "$B/bad" > /dev/null; then fail "corrupt gzip accepted"; fi
rc=0; curl -sf "$B/bad" > /dev/null || rc=$?
expect "$rc" 18 "closed mid-body (curl: partial file)"

# The request log keeps the raw target, the query in order with blank values, the
# headers as sent and the body.
curl -sf -XPOST -o /dev/null -w '' "$B/__fake/reset"
curl -s -o /dev/null -XPOST -H 'Authorization: Bearer t0k' -H 'Content-Type: application/json' \
  "$B/api/x%2Fy?current=1&pageSize=100&accessible=&status=1" -d '{"b":1,"a":2}'
curl -s "$B/__fake/requests" > "$WORK/log.json"
"$PY" - "$WORK/log.json" <<'PYEOF'
import json, sys
log = json.load(open(sys.argv[1]))
assert len(log) == 1, log
e = log[0]
assert e["method"] == "POST", e
assert e["target"] == "/api/x%2Fy?current=1&pageSize=100&accessible=&status=1", e
assert e["path"] == "/api/x/y", e
assert e["query"] == [["current", "1"], ["pageSize", "100"], ["accessible", ""], ["status", "1"]], e
names = [k for k, _ in e["headers"]]
assert names.index("Authorization") < names.index("Content-Type"), names
assert e["body"] == '{"b":1,"a":2}', e
PYEOF

# State set by the control endpoint reads back; reset empties it.
curl -sf -XPOST "$B/__fake/state" -d '{"users":{"u":{"password":"p"}}}' > /dev/null
expect "$(curl -s "$B/__fake/state")" '{"users":{"u":{"password":"p"}}}' "state"
curl -sf -XPOST "$B/__fake/reset" > /dev/null
expect "$(curl -s "$B/__fake/state")" '{}' "state after reset"

# Over TLS the same replies come on the TLS port; control stays plain on its own port.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" \
  -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2> /dev/null
TLS_PID=$(start "$WORK/tls" --cert "$WORK/cert.pem" --key "$WORK/key.pem")
TP=$(port_of "$WORK/tls" PORT)
CP=$(port_of "$WORK/tls" CONTROL)
curl -sf -XPOST "http://127.0.0.1:$CP/__fake/script" -d '{"method":"GET","path":"/s","replies":[{"json":[1]}]}' > /dev/null
expect "$(curl -s --cacert "$WORK/cert.pem" "https://127.0.0.1:$TP/s")" '[1]' "reply over TLS"
echo "account server: ok"
