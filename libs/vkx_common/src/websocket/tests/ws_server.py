# Websocket peers for the carrier's tests, on 127.0.0.1 behind a relay that prints
# "attempt" for every TCP connection it accepts (so tests count connection attempts,
# TLS failures included). First line: "port <relay port>".
#
#   ws_server.py echo [cert key]   python3-websockets echo server, commands below
#   ws_server.py status <code>     answers the upgrade request with <code>
#   ws_server.py silent            accepts TCP and never answers
#   ws_server.py hostile <name> [cert key]
#                                  hand-written server that breaks the protocol; the
#                                  close-* ones print "close <code>" of the client's
#                                  answer, ping-flood never reads what it is sent
import asyncio, base64, hashlib, http, logging, ssl, sys

import websockets

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def pattern(n):
    return bytes(i % 251 for i in range(min(n, 251))) * (n // 251) + bytes(i % 251 for i in range(n % 251))


async def echo(ws, path):
    release = asyncio.Event()
    async for msg in ws:
        if isinstance(msg, str) or not msg.startswith(b"cmd:"):
            print("got", len(msg), flush=True)
            await ws.send(msg)
            continue
        cmd = msg[4:].decode().split(":")
        if cmd[0] == "text":
            await ws.send(":".join(cmd[1:]))
        elif cmd[0] == "ping":
            await ws.pong(b"unasked")
            waiter = await ws.ping(b"p")
            await asyncio.wait_for(waiter, 20)
            await ws.send(b"pong-ok")
        elif cmd[0] == "close":
            await ws.close()
        elif cmd[0] == "big":
            n, frag = int(cmd[1]), int(cmd[2])
            data = pattern(n)
            await ws.send(data[i:i + frag] for i in range(0, n, frag))
        elif cmd[0] == "frame":
            await ws.send(pattern(int(cmd[1])))
        elif cmd[0] == "hold":
            async def halves():
                yield b"first half,"
                await release.wait()
                yield b" second half"
            asyncio.ensure_future(ws.send(halves()))
        elif cmd[0] == "release":
            release.set()


HOSTILE = {
    "masked": b"\x82\x81\x01\x02\x03\x04\x79",
    "rsv": b"\xc2\x01x",
    "long-ping": b"\x89\x7e\x00\x7e" + b"p" * 126,
    "bad-utf8": b"\x81\x02\xff\xfe",
    "opcode3": b"\x83\x01x",
    "opcodeB": b"\x8b\x00",
    "fragmented-ping": b"\x09\x00",
    "stray-continuation": b"\x80\x01x",
    "reset": b"",
    "truncate": b"",
    "stall": b"",
    "close-999": b"\x88\x02\x03\xe7",
    "close-1005": b"\x88\x02\x03\xed",
    "close-2999": b"\x88\x02\x0b\xb7",
    "close-5000": b"\x88\x02\x13\x88",
    "close-bad-utf8": b"\x88\x04\x03\xe8\xff\xfe",
    "close-1000": b"\x88\x04\x03\xe8ok",
    "close-4999": b"\x88\x02\x13\x87",
    "ping-flood": b"",
}
# 100 MB of pings that are never read back, then one binary message.
PING_FLOOD_MB = 100
PING = b"\x89\x7d" + b"p" * 125


async def client_close_code(reader):
    """The code of the client's (masked) close frame, or None."""
    while True:
        head = await reader.readexactly(2)
        n = head[1] & 0x7F
        if n == 126:
            n = int.from_bytes(await reader.readexactly(2), "big")
        elif n == 127:
            n = int.from_bytes(await reader.readexactly(8), "big")
        mask = await reader.readexactly(4) if head[1] & 0x80 else b"\0\0\0\0"
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(await reader.readexactly(n)))
        if head[0] & 0x0F == 0x8:
            return int.from_bytes(body[:2], "big") if len(body) >= 2 else None


async def hostile(name, reader, writer):
    head = await reader.readuntil(b"\r\n\r\n")
    key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    if name == "bad-accept":
        accept = base64.b64encode(hashlib.sha1(key).digest())
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    # A good message first: it must arrive before the fault ends the stream.
    writer.write(b"\x82\x02ok" + HOSTILE.get(name, b""))
    await writer.drain()
    if name == "reset":
        writer.close()
        return
    if name == "truncate":
        writer.transport.abort()  # no close_notify under TLS
        return
    if name.startswith("close-"):
        try:
            print("close", await asyncio.wait_for(client_close_code(reader), 60), flush=True)
        except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError):
            print("close none", flush=True)
    if name == "ping-flood":
        chunk = PING * ((1 << 20) // len(PING))
        for _ in range(PING_FLOOD_MB):
            writer.write(chunk)
            await writer.drain()
        writer.write(b"\x82\x04done")
        await writer.drain()
        print("flooded", flush=True)
    await asyncio.sleep(3600)  # "stall" never reads; the others wait for the client to go


def server_tls(files):
    """A TLS context for [cert, key], or None. Weak test keys load too: refusing them
    is the client's business."""
    if len(files) < 2:
        return None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.load_cert_chain(files[0], files[1])
    return ctx


async def main():
    logging.getLogger("websockets").setLevel(logging.CRITICAL)
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    mode = sys.argv[1]
    inner_port = None
    if mode == "echo":
        ctx = server_tls(sys.argv[2:4])
        server = await websockets.serve(echo, "127.0.0.1", 0, ssl=ctx, max_size=None, compression=None)
        inner_port = server.sockets[0].getsockname()[1]
    elif mode == "status":
        code = int(sys.argv[2])

        async def answer(path, headers):
            return http.HTTPStatus(code), [("Location", "http://127.0.0.1/elsewhere")], b"not here\n"

        server = await websockets.serve(echo, "127.0.0.1", 0, process_request=answer)
        inner_port = server.sockets[0].getsockname()[1]
    elif mode == "hostile":
        name = sys.argv[2]
        server = await asyncio.start_server(lambda r, w: hostile(name, r, w), "127.0.0.1", 0,
                                            ssl=server_tls(sys.argv[3:5]))
        inner_port = server.sockets[0].getsockname()[1]

    async def relay(reader, writer):
        print("attempt", flush=True)
        if inner_port is None:
            await asyncio.sleep(3600)
            return
        r2, w2 = await asyncio.open_connection("127.0.0.1", inner_port)

        async def pipe(src, dst):
            try:
                while data := await src.read(1 << 16):
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                try:
                    dst.close()
                except Exception:
                    pass

        await asyncio.gather(pipe(reader, w2), pipe(r2, writer))

    front = await asyncio.start_server(relay, "127.0.0.1", 0)
    print("port", front.sockets[0].getsockname()[1], flush=True)
    await asyncio.sleep(3600)


asyncio.run(main())
