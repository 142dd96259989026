# A rendezvous server for the NAT-type test on 127.0.0.1 ports P and P-1, written
# from the protocol description with its own frame and message codec.
# Usage: nat_standin.py REPLIES, a ";"-separated reply per connection in arrival
# order (the last one repeats): a port number, "peer" (the port the connection came
# from), "kex+R" (a key-exchange offer first), "kex2" (two offers), "list+R" (with a
# server list of serial 7), "other", "garbage", "close".
# Prints "port P", then one line per connection: "conn <our port> <peer port> serial=<n>".
import random, socket, sys, threading

replies = sys.argv[1].split(';')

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

def parse(b):
    out, i = {}, 0
    while i < len(b):
        key, i = read_varint(b, i)
        n, wt = key >> 3, key & 7
        if wt == 0:
            v, i = read_varint(b, i)
        else:
            ln, i = read_varint(b, i)
            v, i = b[i:i + ln], i + ln
        out[n] = v
    return out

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

def response(port, servers=None):
    body = field_int(1, port)
    if servers: body += field_bytes(2, field_int(1, 7) + b''.join(field_bytes(2, s) for s in servers))
    return field_bytes(21, body)

KEX = field_bytes(25, field_bytes(1, b'\x01' * 96))
lock = threading.Lock()
count = 0

def serve(conn, our_port):
    global count
    with lock:
        reply = replies[min(count, len(replies) - 1)]
        count += 1
    peer_port = conn.getpeername()[1]
    try:
        req = parse(recv_frame(conn))
        serial = parse(req.get(20, b'')).get(1, 0)
    except Exception:
        serial = 'bad'
    print('conn', our_port, peer_port, 'serial=%s' % serial, flush=True)
    def answer(r):
        if r == 'peer': send_frame(conn, response(peer_port))
        elif r.isdigit(): send_frame(conn, response(int(r)))
    if reply.startswith('kex+'):
        send_frame(conn, KEX); answer(reply[4:])
    elif reply == 'kex2':
        send_frame(conn, KEX); send_frame(conn, KEX); send_frame(conn, response(40000))
    elif reply.startswith('list+'):
        send_frame(conn, field_bytes(21, field_int(1, int(reply[5:])) +
                                     field_bytes(2, field_int(1, 7) + field_bytes(2, b'10.0.0.1:21116') +
                                                 field_bytes(2, b'10.0.0.2'))))
    elif reply == 'other': send_frame(conn, field_bytes(20, field_int(1, 3)))
    elif reply == 'garbage': send_frame(conn, b'\xff\xff\xff')
    elif reply != 'close': answer(reply)
    if reply == 'close':
        conn.close(); return
    try:
        conn.recv(1)  # the client closes first
    except OSError:
        pass
    conn.close()

def listen_pair():
    while True:
        p = random.randint(20000, 60000)
        socks = []
        try:
            for port in (p, p - 1):
                s = socket.socket()
                socks.append(s)
                s.bind(('127.0.0.1', port))
                s.listen(8)
            return p, socks
        except OSError:
            for s in socks: s.close()

def accept_loop(s, port):
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c, port), daemon=True).start()

p, socks = listen_pair()
print('port', p, flush=True)
threading.Thread(target=accept_loop, args=(socks[1], p - 1), daemon=True).start()
accept_loop(socks[0], p)
