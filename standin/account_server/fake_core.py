"""The stand-in account server's core: the route registry, the shared state, scripted
replies, the request log and the list of rule violations.

Feature modules (mod_*.py beside this file) register handlers with @route and keep
their state in STATE under a key of their own; /__fake/reset empties it and calls every
module's reset hook. Everything here is standard library only, so the server checks the
UI's requests with code that shares nothing with the UI's own.
"""

import base64
import json
import threading

LOCK = threading.RLock()
STATE = {}
ROUTES = {}        # (method, path) -> handler(request) -> Reply
RESET_HOOKS = []   # called under LOCK after STATE is emptied
SCRIPTS = {}       # (method, path) -> [reply dict, ...] served before any handler
REQUESTS = []      # every request but the control ones, in arrival order
VIOLATIONS = []    # texts; a test asserts this stays empty


class Reply:
    """What a handler answers: a status, a body (bytes, text or a JSON value) and headers."""

    def __init__(self, status=200, body=b"", headers=None, json_body=None, gzip=False,
                 corrupt_gzip=False, close_mid_body=False, delay_ms=0):
        if json_body is not None:
            body = json.dumps(json_body, separators=(",", ":"))
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.status = status
        self.body = body
        self.headers = list((headers or {}).items())
        if json_body is not None and not any(k.lower() == "content-type" for k, _ in self.headers):
            self.headers.append(("Content-Type", "application/json"))
        self.gzip = gzip
        self.corrupt_gzip = corrupt_gzip
        self.close_mid_body = close_mid_body
        self.delay_ms = delay_ms

    @staticmethod
    def from_script(d):
        body = d.get("body", "")
        if "json" in d:
            return Reply(d.get("status", 200), headers=d.get("headers"), json_body=d["json"],
                         gzip=d.get("gzip", False), corrupt_gzip=d.get("corrupt_gzip", False),
                         close_mid_body=d.get("close_mid_body", False), delay_ms=d.get("delay_ms", 0))
        if "body_b64" in d:
            body = base64.b64decode(d["body_b64"])
        return Reply(d.get("status", 200), body, d.get("headers"), gzip=d.get("gzip", False),
                     corrupt_gzip=d.get("corrupt_gzip", False),
                     close_mid_body=d.get("close_mid_body", False), delay_ms=d.get("delay_ms", 0))


def error(status, text):
    return Reply(status, json_body={"error": text})


def route(method, path):
    """Registers fn(request) -> Reply for an exact method and path (query not included)."""

    def wrap(fn):
        ROUTES[(method, path)] = fn
        return fn

    return wrap


def prefix_route(method, prefix):
    """Registers fn(request, rest) for every path that starts with prefix."""

    def wrap(fn):
        ROUTES[(method, ("prefix", prefix))] = fn
        return fn

    return wrap


def violation(request, text):
    VIOLATIONS.append(f"{request.method} {request.target}: {text}")


def find_handler(method, path):
    fn = ROUTES.get((method, path))
    if fn is not None:
        return lambda req: fn(req)
    best = None
    for (m, key), fn in ROUTES.items():
        if m == method and isinstance(key, tuple) and path.startswith(key[1]):
            if best is None or len(key[1]) > len(best[0]):
                best = (key[1], fn)
    if best is not None:
        prefix, fn = best
        return lambda req: fn(req, path[len(prefix):])
    return None


class Request:
    """One parsed request as the handlers see it."""

    def __init__(self, method, target, path, query, headers, body):
        self.method = method
        self.target = target            # the raw request target, query included
        self.path = path                # percent-decoded path
        self.query = query              # [(name, value)] in order, blank values kept
        self.headers = headers          # [(name, value)] in order, as sent
        self.body = body                # bytes

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        if len(values) > 1:
            violation(self, f"header {name} sent {len(values)} times")
        return values[0] if values else None

    def json(self):
        """The body as JSON keeping key order, or None (recorded) when it is not."""
        try:
            return json.loads(self.body.decode("utf-8"), object_pairs_hook=lambda p: p)
        except (UnicodeDecodeError, ValueError) as e:
            violation(self, f"body is not JSON: {e}")
            return None

    def bearer(self):
        """The token of "Authorization: Bearer <token>", recording a malformed header."""
        value = self.header("Authorization")
        if value is None:
            violation(self, "no Authorization header")
            return None
        if not value.startswith("Bearer "):
            violation(self, f"Authorization is not a bearer token: {value[:16]!r}")
            return None
        return value[len("Bearer "):]

    def expect_headers(self, auth=True, json_type=True, empty_body=False, accept_gzip=False):
        """The strict header rules of the account server's requests."""
        if auth:
            self.bearer()
        ct = self.header("Content-Type")
        if json_type and ct != "application/json":
            violation(self, f"Content-Type is {ct!r}, not application/json")
        if not json_type and ct is not None:
            violation(self, f"unexpected Content-Type {ct!r}")
        cl = [v for k, v in self.headers if k.lower() == "content-length"]
        if len(cl) > 1:
            violation(self, "Content-Length sent more than once")
        if empty_body and self.body:
            violation(self, f"body should be empty, has {len(self.body)} bytes")
        if accept_gzip and "gzip" not in (self.header("Accept-Encoding") or ""):
            violation(self, "no Accept-Encoding: gzip")

    def expect_query(self, names):
        got = [k for k, _ in self.query]
        if got != list(names):
            violation(self, f"query parameters {got}, expected {list(names)}")

    def log_entry(self):
        entry = {"method": self.method, "target": self.target, "path": self.path,
                 "query": [[k, v] for k, v in self.query],
                 "headers": [[k, v] for k, v in self.headers]}
        try:
            entry["body"] = self.body.decode("utf-8")
        except UnicodeDecodeError:
            entry["body_b64"] = base64.b64encode(self.body).decode("ascii")
        return entry


def reset():
    with LOCK:
        STATE.clear()
        SCRIPTS.clear()
        REQUESTS.clear()
        VIOLATIONS.clear()
        for hook in RESET_HOOKS:
            hook()


def on_reset(fn):
    RESET_HOOKS.append(fn)
    return fn
