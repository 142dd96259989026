# The rendezvous wire for the Python stand-ins of the tests, written from the protocol
# description (independent of the C++ code): protocol-buffer fields (varints and
# length-delimited ones only) and the frames that carry the messages.

def varint(v):
    out = b''
    while v >= 0x80:
        out += bytes([v & 0x7f | 0x80]); v >>= 7
    return out + bytes([v])

def field_bytes(n, b): return varint(n << 3 | 2) + varint(len(b)) + b
def field_int(n, v): return varint(n << 3) + varint(v) if v else b''

def read_varint(b, i):
    v = s = 0
    while True:
        c = b[i]; i += 1
        v |= (c & 0x7f) << s; s += 7
        if c < 0x80: return v, i

# The (field number, value) pairs of a message in order; dict() of them keeps the last of
# each number.
def parse(b):
    out, i = [], 0
    while i < len(b):
        key, i = read_varint(b, i)
        n, wt = key >> 3, key & 7
        if wt == 0:
            v, i = read_varint(b, i)
        elif wt == 2:
            ln, i = read_varint(b, i)
            v, i = b[i:i + ln], i + ln
        else:
            raise ValueError('wire type %d' % wt)
        out.append((n, v))
    return out

# Frames: a 1-4 byte little-endian header, length << 2 | (header bytes - 1).
def send_frame(conn, b):
    n = len(b)
    L = 1 if n < 0x40 else 2 if n < 0x4000 else 3 if n < 0x400000 else 4
    conn.sendall((n * 4 + L - 1).to_bytes(L, 'little') + b)

def recv_exact(conn, n):
    out = b''
    while len(out) < n:
        c = conn.recv(n - len(out))
        if not c: raise EOFError
        out += c
    return out

def recv_frame(conn):
    first = recv_exact(conn, 1)
    L = (first[0] & 3) + 1
    return recv_exact(conn, (int.from_bytes(first + recv_exact(conn, L - 1), 'little')) >> 2)
