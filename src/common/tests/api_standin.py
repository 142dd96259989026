# A rendezvous server that carries tunnelled HTTP and an API server, on loopback,
# written from the protocol description with PyNaCl, python3-cryptography and a
# hand-rolled protocol-buffer codec (independent of the C++ code).
# Usage: api_standin.py EVENTS KEX_MODE PARAM REPLY_MODE GRANT_REPLIES DEVICE_PK_HEX CODE
# Prints "pk <base64 server key>", "rs <port>", "api <port>"; appends one line per
# event to EVENTS; runs until killed.
import base64, hashlib, http.server, json, os, signal, socket, sys, threading, time
import nacl.bindings, nacl.public, nacl.secret, nacl.signing
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../../tests/support'))
from rendezvous_wire import field_bytes, field_int, parse, recv_frame, send_frame

events_path, kex_mode, param, reply_mode, grant_replies, device_pk_hex, code = sys.argv[1:8]
param = int(param)
grant_replies = json.loads(grant_replies)
KDF_LABEL = b'KRVN-KDF'
PARAMS_LABEL = b'KRVN-KEX-P1'
VERIFIER_LABEL = b'KRVN-SWITCH-VERIFIER1'
SIGNATURE_LABEL = b'KRVN-GRANT-1'
signer = nacl.signing.SigningKey(bytes(range(32)))
other = nacl.signing.SigningKey(bytes(range(1, 33)))
lock = threading.Lock()

def event(line):
    with lock, open(events_path, 'a') as f:
        f.write(line + '\n')

def signed_params(pk, p, key=signer, label=PARAMS_LABEL):
    return key.sign(label + field_bytes(1, pk) + field_int(2, p))

def kex_offer(eph_pk):
    entry = signer.sign(eph_pk)
    keys = [entry]
    if kex_mode == 'keys2': keys = [entry, entry]
    if kex_mode == 'badsig': keys = [other.sign(eph_pk)]
    if kex_mode == 'len31': keys = [signer.sign(eph_pk[:31])]
    sp = b''
    if kex_mode in ('params', 'topbit'): sp = signed_params(eph_pk, param)
    if kex_mode == 'params_otherkey': sp = signed_params(eph_pk, param, other)
    if kex_mode == 'params_mismatch': sp = signed_params(eph_pk, param + 1)
    if kex_mode == 'params_label': sp = signed_params(eph_pk, param, label=b'KRVN-KEX-P2')
    return b''.join(field_bytes(1, k) for k in keys) + field_int(2, param) + (field_bytes(3, sp) if sp else b'')

def serve(conn):
    with conn:
        if kex_mode == 'silent':
            while conn.recv(64): pass
            event('closed before request'); return
        eph = nacl.public.PrivateKey.generate()
        eph_pk = bytes(eph.public_key)
        # Curve25519 ignores the top bit, so setting it keeps the key usable.
        if kex_mode.startswith('topbit'): eph_pk = eph_pk[:31] + bytes([eph_pk[31] | 0x80])
        try:
            send_frame(conn, field_bytes(25, kex_offer(eph_pk)))
            reply = dict(parse(recv_frame(conn)))
        except (EOFError, OSError):
            event('closed before request'); return
        kex = [v for n, v in parse(reply[25]) if n == 1]
        version = dict(parse(reply[25])).get(2, 0)
        client_pk, sealed = kex
        event('kex %d %d %d' % (len(client_pk), len(sealed), version))
        session = nacl.public.Box(eph, nacl.public.PublicKey(client_pk)).decrypt(sealed, bytes(24))
        if version == 0:
            send_key = recv_key = session
        else:
            def derive(direction):
                msg = KDF_LABEL + bytes([direction]) + param.to_bytes(4, 'little') + version.to_bytes(4, 'little') + client_pk + eph_pk
                return hashlib.blake2b(msg, key=session, digest_size=32).digest()
            recv_key, send_key = derive(1), derive(2)
        nonce = lambda c: c.to_bytes(8, 'little') + bytes(16)
        try:
            frame = recv_frame(conn)
        except (EOFError, OSError):
            event('closed before request'); return
        env = parse(nacl.secret.SecretBox(recv_key).decrypt(frame, nonce(1)))
        req = [v for n, v in env if n == 27][0]
        fields = parse(req)
        get = lambda n: [v for f, v in fields if f == n]
        headers = [[dict(parse(h)).get(1, b'').decode(), dict(parse(h)).get(2, b'').decode()] for h in get(3)]
        body = (get(4) or [b''])[0]
        event('request ' + json.dumps({'method': get(1)[0].decode(), 'url': get(2)[0].decode(),
                                       'headers': headers, 'body': body.decode()}))
        if reply_mode == 'close': return
        if reply_mode == 'silent':
            while conn.recv(64): pass
            return
        if reply_mode == 'kex':
            out = field_bytes(25, kex_offer(eph_pk))
        else:
            status, rbody, err = 200, b'tunnel:' + body, ''
            if reply_mode == 'error': rbody, err = b'ignored', 'upstream down'
            if reply_mode == 'status500': status, rbody = 500, b'tunnel-500'
            if reply_mode == 'badutf8': rbody = b'\xff ok \xe2\x82'
            if reply_mode == 'grant': rbody = grant_reply(body)
            r = field_int(1, status) + field_bytes(2, field_bytes(1, b'x-seen') + field_bytes(2, b'1')) + field_bytes(3, rbody)
            if err: r += field_bytes(4, err.encode())
            out = field_bytes(28, r)
        send_frame(conn, nacl.secret.SecretBox(send_key).encrypt(out, nonce(1)).ciphertext)
        time.sleep(0.2)

grants_seen = 0
def grant_reply(body):
    # Checks the grant as the API server would, then answers from the script.
    global grants_seen
    pairs = json.loads(body, object_pairs_hook=lambda p: p)
    d = dict(pairs)
    inner = VERIFIER_LABEL + b'\0' + base64.b64encode(hashlib.sha256(code.encode()).digest())
    want = base64.b64encode(hashlib.sha256(inner).digest()).decode()
    msg = SIGNATURE_LABEL + b'\0' + d['id'].encode() + b'\0' + d['switch_code_verifier'].encode() + b'\0' + d['timestamp'].encode()
    try:
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(device_pk_hex)).verify(base64.b64decode(d['signature'], validate=True), msg)
        sig = 'good'
    except Exception:
        sig = 'bad'
    event('grant %s %s %s %s %d %s' % ([k for k, _ in pairs] == ['id', 'signature', 'switch_code_verifier', 'timestamp'],
                                     d['switch_code_verifier'] == want, sig, d['timestamp'], len(d['signature']),
                                     code in body))
    reply = grant_replies[min(grants_seen, len(grant_replies) - 1)]
    grants_seen += 1
    return reply.encode()

class Api(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        event('http %s %s %s' % (self.path, self.headers.get('Content-Type'), body.decode()))
        status, out = {'/api/missing': (404, b'nope'), '/api/busy': (503, b'busy'), '/api/ok': (200, b'direct-ok'), '/api/heartbeat': (503, b'beat')}.get(self.path, (200, b''))
        if self.path == '/api/switch-grant': out = grant_reply(body.decode())
        self.send_response(status)
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a): pass

rs = socket.socket()
rs.bind(('127.0.0.1', 0))
rs.listen(8)
api = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Api)
print('pk', base64.b64encode(bytes(signer.verify_key)).decode(), flush=True)
print('rs', rs.getsockname()[1], flush=True)
print('api', api.server_address[1], flush=True)
threading.Thread(target=api.serve_forever, daemon=True).start()
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
while True:
    c, _ = rs.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
