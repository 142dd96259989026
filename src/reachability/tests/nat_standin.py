# A rendezvous server for the NAT-type test on 127.0.0.1 ports P and P-1, written
# from the protocol description with its own frame and message codec.
# Usage: nat_standin.py REPLIES [ADDRESS], a ";"-separated reply per connection in arrival
# order (the last one repeats): a port number, "peer" (the port the connection came
# from), "kex+R" (a key-exchange offer first), "kex2" (two offers), "list+R" (with a
# server list of serial 7), "other", "garbage", "close". ADDRESS is the address to
# listen on, 127.0.0.1 when not given.
# Prints "port P", then one line per connection: "conn <our port> <peer port> serial=<n>".
import os, random, socket, sys, threading
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../../tests/support'))
from rendezvous_wire import field_bytes, field_int, parse, recv_frame, send_frame

replies = sys.argv[1].split(';')
address = sys.argv[2] if len(sys.argv) > 2 else '127.0.0.1'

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
        req = dict(parse(recv_frame(conn)))
        serial = dict(parse(req.get(20, b''))).get(1, 0)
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
                s.bind((address, port))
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
