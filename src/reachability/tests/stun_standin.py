# A STUN server on [::1] that answers Binding requests as MODE says, written from
# RFC 5389 with Python's zlib for FINGERPRINT (independent of the C++ code).
# Usage: stun_standin.py MODE. Prints "port <n>", then serves until killed.
import socket, struct, sys, zlib

mode = sys.argv[1]
COOKIE = 0x2112A442

def attr(t, v):
    return struct.pack('!HH', t, len(v)) + v + b'\0' * (-len(v) % 4)

def message(t, tid, attrs, fingerprint=True, length_delta=0):
    body = b''.join(attrs)
    if fingerprint: body += b'\0' * 8
    head = struct.pack('!HHI', t, len(body) + length_delta, COOKIE) + tid
    m = head + body
    if fingerprint:
        crc = zlib.crc32(m[:-8]) ^ 0x5354554E
        m = m[:-8] + attr(0x8028, struct.pack('!I', crc))
    return m

def xor_addr(tid, ip, port):
    raw = socket.inet_pton(socket.AF_INET6 if ':' in ip else socket.AF_INET, ip)
    key = struct.pack('!I', COOKIE) + tid
    fam = 2 if len(raw) == 16 else 1
    return attr(0x0020, struct.pack('!BBH', 0, fam, port ^ (COOKIE >> 16)) + bytes(a ^ b for a, b in zip(raw, key)))

def replies(tid, peer):
    ip, port = peer[0], peer[1]
    ok = message(0x0101, tid, [attr(0x8022, b'standin'), xor_addr(tid, ip, port)])
    other = bytes(12 - len(b'x')) + b'x'
    if mode == 'ok': return [ok]
    if mode == 'noise_then_ok':
        return [b'\x00\x01junk', ok[:-3], message(0x0101, other, [xor_addr(other, ip, port)]), ok]
    if mode == 'wrong_id': return [message(0x0101, other, [xor_addr(other, ip, port)])]
    if mode == 'truncated': return [ok[:-6]]
    if mode == 'bad_fingerprint': return [ok[:-1] + bytes([ok[-1] ^ 1])]
    if mode == 'ipv4': return [message(0x0101, tid, [xor_addr(tid, '192.0.2.7', 4242)])]
    if mode == 'v4mapped': return [message(0x0101, tid, [xor_addr(tid, '::ffff:192.0.2.7', 4242)])]
    if mode == 'error': return [message(0x0111, tid, [attr(0x0009, struct.pack('!HBB', 0, 4, 20) + b'Unauthorized')])]
    return []

s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind(('::1', 0))
print('port', s.getsockname()[1], flush=True)
while True:
    data, peer = s.recvfrom(2048)
    if len(data) < 20 or struct.unpack('!HHI', data[:8])[0] != 1: continue
    # The request as a server reads it: header, then each attribute in its padding.
    t, ln, cookie = struct.unpack('!HHI', data[:8])
    i, attrs = 20, []
    while i + 4 <= len(data):
        at, al = struct.unpack('!HH', data[i:i + 4])
        attrs.append('%04x=%s' % (at, data[i + 4:i + 4 + al].decode('latin-1')))
        i += 4 + al + (-al % 4)
    print('request cookie=%x length_ok=%s %s' % (cookie, ln == len(data) - 20 and i == len(data), ' '.join(attrs)),
          flush=True)
    for r in replies(data[8:20], peer):
        s.sendto(r, peer)
