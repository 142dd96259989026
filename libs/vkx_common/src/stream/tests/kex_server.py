# Rendezvous-server side of the key exchange, written from the protocol
# description with PyNaCl and python3-protobuf (independent of the C++ code).
# Usage: kex_server.py PROTO_DIR MODE PARAM
# Prints "pk <base64 long-term key>" and "port <n>", serves one connection, then
# prints what it saw.
import base64, hashlib, os, socket, subprocess, sys, tempfile, time
import nacl.bindings, nacl.public, nacl.secret, nacl.signing

proto_dir, mode, param = sys.argv[1], sys.argv[2], int(sys.argv[3])
d = tempfile.mkdtemp()
subprocess.run(['protoc', '--python_out=' + d, '-I', proto_dir, 'rendezvous.proto'], check=True)
sys.path.insert(0, d)
import rendezvous_pb2 as r

KDF_LABEL = b'KRVN-KDF'
PARAMS_LABEL = b'KRVN-KEX-P1'

signer = nacl.signing.SigningKey(bytes(range(32)))
other = nacl.signing.SigningKey(bytes(range(1, 33)))
lsock = socket.socket()
lsock.bind(('127.0.0.1', 0))
lsock.listen(1)
print('pk', base64.b64encode(bytes(signer.verify_key)).decode(), flush=True)
print('port', lsock.getsockname()[1], flush=True)
conn, _ = lsock.accept()

def send_frame(b):
    n = len(b)
    L = 1 if n < 0x40 else 2 if n < 0x4000 else 3 if n < 0x400000 else 4
    conn.sendall((n * 4 + L - 1).to_bytes(L, 'little') + b)

def recv_exact(n):
    out = b''
    while len(out) < n:
        c = conn.recv(n - len(out))
        if not c: raise EOFError
        out += c
    return out

def recv_frame():
    first = recv_exact(1)
    L = (first[0] & 3) + 1
    h = int.from_bytes(first + recv_exact(L - 1), 'little')
    return recv_exact(h >> 2)

def signed_params(pk, p, key=signer):
    msg = b''
    if pk: msg += b'\x0a' + bytes([len(pk)]) + pk
    if p:
        v, enc = p, b''
        while v >= 0x80: enc += bytes([v & 0x7f | 0x80]); v >>= 7
        msg += b'\x10' + enc + bytes([v])
    return key.sign(PARAMS_LABEL + msg)

if mode == 'eof':
    conn.close(); print('done'); sys.exit(0)
if mode == 'silent':
    conn.recv(1); sys.exit(0)  # until the client gives up
if mode == 'garbage':
    send_frame(b'\x1f'); time.sleep(0.5); print('done'); sys.exit(0)
if mode == 'nonkex':
    e = r.RendezvousEnvelope(); e.nat_probe_response.port = 5
    send_frame(e.SerializeToString()); time.sleep(0.5); print('done'); sys.exit(0)

eph = nacl.public.PrivateKey.generate()
eph_pk = bytes(eph.public_key)
# Curve25519 ignores the top bit, so setting it keeps the key usable.
if mode.startswith('topbit'): eph_pk = eph_pk[:31] + bytes([eph_pk[31] | 0x80])
if mode == 'lowkey': eph_pk = bytes(32)

e = r.RendezvousEnvelope()
k = e.kex_message
k.param = param
entry = signer.sign(eph_pk)
if mode == 'badsig': entry = other.sign(eph_pk)
if mode == 'len95': entry = signer.sign(eph_pk[:31])
if mode == 'len97': entry = signer.sign(eph_pk + b'\x00')
if mode == 'keys0': pass
elif mode == 'keys2': k.keys.extend([entry, entry])
elif mode == 'keys3': k.keys.extend([entry, entry, entry])
else: k.keys.append(entry)
if mode in ('params', 'topbit'): k.signed_params = signed_params(eph_pk, param)
if mode == 'params_mismatch': k.signed_params = signed_params(eph_pk, param + 1)
if mode == 'params_badsig': k.signed_params = signed_params(eph_pk, param, other)
if mode == 'params_otherkey': k.signed_params = signed_params(bytes(32), param)
if mode == 'params_nolabel': k.signed_params = signer.sign(b'short')
# A client that gives up early may close (even reset) the connection at any point.
try:
    send_frame(e.SerializeToString())
    reply = r.RendezvousEnvelope.FromString(recv_frame())
except (EOFError, OSError):
    print('closed'); sys.exit(0)
rk = reply.kex_message
print('reply', len(rk.keys), len(rk.keys[0]), len(rk.keys[1]), rk.param, len(rk.signed_params), flush=True)
client_pk, sealed = rk.keys[0], rk.keys[1]
session = nacl.public.Box(eph, nacl.public.PublicKey(client_pk)).decrypt(sealed, bytes(24))
version = rk.param
if version == 0:
    send_key = recv_key = session
else:
    def derive(direction):
        msg = KDF_LABEL + bytes([direction]) + param.to_bytes(4, 'little') + version.to_bytes(4, 'little') + client_pk + eph_pk
        return hashlib.blake2b(msg, key=session, digest_size=32).digest()
    recv_key, send_key = derive(1), derive(2)

def nonce(c): return c.to_bytes(8, 'little') + bytes(16)
# Two requests in, two replies out, counting from 1 in each direction.
for i in (1, 2):
    req = r.RendezvousEnvelope.FromString(nacl.secret.SecretBox(recv_key).decrypt(recv_frame(), nonce(i)))
    q = req.tunneled_http_request
    out = r.RendezvousEnvelope()
    out.tunneled_http_reply.status = 200
    out.tunneled_http_reply.body = q.body[::-1]
    h = out.tunneled_http_reply.headers.add(); h.name = 'x-url'; h.value = q.url
    send_frame(nacl.secret.SecretBox(send_key).encrypt(out.SerializeToString(), nonce(i)).ciphertext)
print('served', version, flush=True)
