"""The stand-in account server, on loopback only: the UI's tests drive it through its
control endpoints, and scripts/run serves a seeded demo account with it.

    server.py --bind 127.0.0.1 --port 0 [--cert FILE --key FILE]
    server.py --bind 127.0.0.1 --port P --or-free-port --seed FILE [--password-file FILE]

prints "PORT n" once it listens (over TLS with --cert, after "CONTROL m": a plain-HTTP
port for the control endpoints). With --or-free-port a port already taken is replaced by
a free one. With --seed the state is loaded from FILE (the JSON of /__fake/state; a user
whose "password" is null gets the text of --password-file), the control endpoints are
off, no request is kept and every broken request rule is printed to stderr.
Control endpoints (never logged as requests):
    POST /__fake/reset                        empty every state, script, log and violation
    POST /__fake/state    {key: value}        set top-level state keys of the modules
    GET  /__fake/state                        the state as JSON
    POST /__fake/script   {"method", "path", "replies": [reply]}
                          queue replies served, one per request, before any handler;
                          a reply: {"status", "body" | "json" | "body_b64", "headers",
                          "delay_ms", "gzip", "corrupt_gzip", "close_mid_body"}
    GET  /__fake/requests                     the request log
    GET  /__fake/violations                   texts of broken request rules
"""

import argparse
import errno
import gzip
import importlib
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_core  # noqa: E402
from fake_core import LOCK, REQUESTS, SCRIPTS, STATE, VIOLATIONS, Reply, Request  # noqa: E402

MAX_BODY = 32 * 1024 * 1024


def load_modules():
    here = os.path.dirname(os.path.abspath(__file__))
    for name in sorted(os.listdir(here)):
        if name.startswith("mod_") and name.endswith(".py"):
            importlib.import_module(name[:-3])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-account/1"

    def log_message(self, fmt, *args):  # quiet: the request log is the record
        pass

    def _read_body(self):
        lengths = self.headers.get_all("Content-Length") or []
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        if not lengths:
            return b""
        n = int(lengths[0])
        if n > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(n)

    def _send(self, reply):
        if reply.delay_ms:
            time.sleep(reply.delay_ms / 1000.0)
        body = reply.body
        headers = list(reply.headers)
        if reply.gzip or reply.corrupt_gzip:
            body = gzip.compress(body)
            if reply.corrupt_gzip:
                # A valid gzip header, then a deflate block of the reserved type 3.
                body = body[:10] + b"\xff" * 16
            headers.append(("Content-Encoding", "gzip"))
        self.send_response(reply.status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        if reply.close_mid_body:
            self.send_header("Connection", "close")
        self.end_headers()
        if reply.close_mid_body:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)

    def _control(self, method, path, body):
        if method == "POST" and path == "/__fake/reset":
            fake_core.reset()
            return Reply(200, json_body={"ok": True})
        if method == "POST" and path == "/__fake/state":
            with LOCK:
                STATE.update(json.loads(body or b"{}"))
            return Reply(200, json_body={"ok": True})
        if method == "GET" and path == "/__fake/state":
            with LOCK:
                return Reply(200, json_body=STATE)
        if method == "POST" and path == "/__fake/script":
            d = json.loads(body)
            with LOCK:
                SCRIPTS.setdefault((d["method"], d["path"]), []).extend(d["replies"])
            return Reply(200, json_body={"ok": True})
        if method == "GET" and path == "/__fake/requests":
            with LOCK:
                return Reply(200, json_body=list(REQUESTS))
        if method == "GET" and path == "/__fake/violations":
            with LOCK:
                return Reply(200, json_body=list(VIOLATIONS))
        return Reply(404, json_body={"error": "fake: no such control endpoint"})

    def _handle(self):
        method = self.command
        target = self.path
        parts = urllib.parse.urlsplit(target)
        path = urllib.parse.unquote(parts.path)
        try:
            body = self._read_body()
        except ValueError as e:
            self._send(Reply(413, json_body={"error": f"fake: {e}"}))
            return
        if path.startswith("/__fake/"):
            if self.server.seeded:
                self._send(Reply(404, json_body={"error": "no such endpoint"}))
            else:
                self._send(self._control(method, path, body))
            return
        query = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
        request = Request(method, target, path, query, list(self.headers.items()), body)
        with LOCK:
            if not self.server.seeded:
                REQUESTS.append(request.log_entry())
            queue = SCRIPTS.get((method, path))
            scripted = queue.pop(0) if queue else None
        try:
            self._dispatch(method, target, path, request, scripted)
        finally:
            if self.server.seeded:
                with LOCK:
                    for text in VIOLATIONS:
                        print(f"account server: broken request rule: {text}", file=sys.stderr, flush=True)
                    del VIOLATIONS[:]

    def _dispatch(self, method, target, path, request, scripted):
        if scripted is not None:
            self._send(Reply.from_script(scripted))
            return
        handler = fake_core.find_handler(method, path)
        if handler is None:
            self._send(Reply(404, json_body={"error": f"fake: no route for {method} {path}"}))
            return
        try:
            with LOCK:
                reply = handler(request)
        except Exception as e:  # a handler fault is a test failure, not a hung client
            with LOCK:
                VIOLATIONS.append(f"{method} {target}: handler raised {type(e).__name__}: {e}")
            reply = Reply(500, json_body={"error": f"fake: {type(e).__name__}"})
        self._send(reply)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle


class Server(ThreadingHTTPServer):
    daemon_threads = True
    seeded = False

    def handle_error(self, request, client_address):
        # A client that hangs up (a cancelled or timed-out request) is not a fault here.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def seed(path, password_file):
    with open(path, encoding="utf-8") as f:
        state = json.load(f)
    password = None
    if password_file:
        with open(password_file, encoding="utf-8") as f:
            password = f.read().strip()
    for name, user in state.get("accounts", {}).get("users", {}).items():
        if user.get("password") is None:
            if not password:
                sys.exit(f"account server: no password for {name} (--password-file)")
            user["password"] = password
    with LOCK:
        STATE.update(state)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--or-free-port", action="store_true")
    parser.add_argument("--seed")
    parser.add_argument("--password-file")
    args = parser.parse_args()
    if args.bind not in ("127.0.0.1", "::1", "localhost"):
        sys.exit("the account server listens on loopback only")
    load_modules()
    fake_core.reset()
    if args.seed:
        seed(args.seed, args.password_file)
    try:
        server = Server((args.bind, args.port), Handler)
    except OSError as e:
        if not args.or_free_port or e.errno != errno.EADDRINUSE:
            raise
        print(f"account server: port {args.port} is taken, using a free one", file=sys.stderr, flush=True)
        server = Server((args.bind, 0), Handler)
    server.seeded = bool(args.seed)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        # The tests' control client speaks plain HTTP: over TLS it gets a port of its own.
        control = Server((args.bind, 0), Handler)
        threading.Thread(target=control.serve_forever, daemon=True).start()
        print(f"CONTROL {control.server_address[1]}", flush=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
