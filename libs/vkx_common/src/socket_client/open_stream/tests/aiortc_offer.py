# An aiortc peer that offers a data channel "bootstrap" on 127.0.0.1 only, for the
# answering side under test. argv: folder, STUN URL.
# Prints "offer <endpoint text>" (its offer as the peer's endpoint text: no candidate
# lines), then waits for <folder>/answer.json ({"answer": endpoint text,
# "candidates": local candidate texts}). Every frame it joins from the fragments it
# receives is printed as "frame <length> <sha-256>" and sent back reversed, cut into
# fragments by this script's own rules ("bad fragment ..." on a rule broken), once the
# channel is open.
# With a third argument "send-frames" it echoes nothing and instead, once the channel is
# open, sends 64 KiB frames for as long as the channel lasts (the data channel's own
# DTLS seals them: a WebRTC stream installs no frame key).
import asyncio, base64, hashlib, json, os, re, sys

import aioice.ice

# aioice leaves loopback out of its host candidates; the tests use nothing else.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

PIECE = 60000


def endpoint_text(sdp, kind):
    lines = [l for l in sdp.replace("\r\n", "\n").split("\n")
             if l and not l.startswith("a=candidate:") and not l.startswith("a=end-of-candidates")]
    d = {"ice_policy": "all", "sdp": "".join(l + "\r\n" for l in lines), "type": kind}
    text = json.dumps(d, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return "webrtc://" + base64.b64encode(text.encode()).decode()


def fragments(frame):
    if not frame:
        return [b"\x00"]
    out = []
    for o in range(0, len(frame), PIECE):
        more = o + PIECE < len(frame)
        out.append((b"\x01" if more else b"\x00") + frame[o:o + PIECE])
    return out


async def main():
    folder, stun = sys.argv[1], sys.argv[2]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[RTCIceServer(urls=stun)]))
    channel = pc.createDataChannel("bootstrap")

    # The peer's states on stderr, for the test's log when a frame goes missing.
    @pc.on("connectionstatechange")
    def on_state():
        print("aiortc: connection", pc.connectionState, file=sys.stderr, flush=True)

    @channel.on("close")
    def on_close():
        print("aiortc: channel closed", file=sys.stderr, flush=True)
    pending = bytearray()

    @channel.on("message")
    def on_message(m):
        nonlocal pending
        if not isinstance(m, bytes) or not m or m[0] > 1 or (m[0] == 1 and len(m) != PIECE + 1):
            print("bad fragment", len(m), m[:1].hex() if m else "-", flush=True)
            return
        if sender:
            return
        pending += m[1:]
        if m[0] == 1:
            return
        frame, pending = bytes(pending), bytearray()
        print("frame", len(frame), hashlib.sha256(frame).hexdigest(), flush=True)
        replies.extend(fragments(frame[::-1]))
        send_replies()
        print("aiortc: sent back" if not replies else "aiortc: holds back until open", len(frame), "bytes",
              file=sys.stderr, flush=True)

    # The answering side's stack can send its first message ahead of its acknowledgement
    # of our open: aiortc hands the message over while the channel is still "connecting"
    # and refuses to send on it, so the reply waits for "open".
    replies = []

    def send_replies():
        if channel.readyState != "open":
            return
        for f in replies:
            channel.send(f)
        replies.clear()

    sender = len(sys.argv) > 3 and sys.argv[3] == "send-frames"

    async def send_frames():
        frame = fragments(bytes([0x5A]) * (64 << 10))
        while channel.readyState == "open":
            if channel.bufferedAmount > (4 << 20):
                await asyncio.sleep(0.001)
                continue
            for f in frame:
                channel.send(f)

    @channel.on("open")
    def on_open():
        print("open", flush=True)
        send_replies()
        if sender:
            asyncio.ensure_future(send_frames())

    await pc.setLocalDescription(await pc.createOffer())
    offer_sdp = pc.localDescription.sdp
    print("offer", endpoint_text(offer_sdp, "offer"), flush=True)
    mid = re.search(r"^a=mid:(\S+)", offer_sdp, re.M).group(1)

    path = os.path.join(folder, "answer.json")
    for _ in range(3600):
        if os.path.exists(path):
            break
        await asyncio.sleep(0.05)
    else:
        print("no answer", flush=True)
        return
    got = json.load(open(path))
    b64 = got["answer"][len("webrtc://"):]
    answer = json.loads(base64.b64decode(b64, validate=True).decode())
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type=answer["type"]))
    for text in got["candidates"]:
        obj = json.loads(text)
        c = candidate_from_sdp(obj["candidate"].split(":", 1)[1])
        if c.ip != "127.0.0.1":
            continue
        c.sdpMid, c.sdpMLineIndex = mid, 0
        await pc.addIceCandidate(c)
    await asyncio.sleep(300)


asyncio.run(main())
