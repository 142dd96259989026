# An aiortc peer that answers an offer on 127.0.0.1 only and echoes every message on
# the data channels it gets. argv: offer file ({"sdp", "candidates": the local
# candidate texts of the offering side}), STUN URL, and "tamper" to corrupt the
# fingerprint of its answer, "record" to print each message as "fragment <length>
# <first byte>", "channels" to open channels of its own once "bootstrap" arrives, or
# "hostile" to send the messages of HOSTILE on it, then "done".
# Prints "answer <json sdp>" (or "bad candidate text <text>"), then "channel <label>"
# and "echoed <n>" (or the fragment lines) as things happen.
import asyncio, json, re, sys

import aioice.ice

# aioice leaves loopback out of its host candidates; the tests use nothing else.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


# Fragments no sender of ours writes: bad headers, a FRAG_MORE without a piece, an
# empty message and a frame of 120,001 bytes, around well-formed ones.
HOSTILE = [b"\x01a", b"\x00b", b"\x02x", b"\xff", b"\x01", b"\x00c", b"",
           b"\x01" + b"p" * 60000, b"\x01" + b"q" * 60000, b"\x00r"]


async def main():
    offer = json.load(open(sys.argv[1]))
    mode = sys.argv[3] if len(sys.argv) > 3 else ""
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[RTCIceServer(urls=sys.argv[2])]))

    @pc.on("datachannel")
    def on_channel(channel):
        print("channel", channel.label, flush=True)
        if mode == "hostile":
            for m in HOSTILE:
                channel.send(m)
            channel.send(b"done")
        if mode == "channels":
            # Refused ones first: the offering side takes the first acceptable one.
            pc.createDataChannel("unordered", ordered=False)
            pc.createDataChannel("retransmits", maxRetransmits=0)
            pc.createDataChannel("lifetime", maxPacketLifeTime=500)
            pc.createDataChannel("reliable-1")
            pc.createDataChannel("reliable-2")

        @channel.on("message")
        def on_message(message):
            channel.send(message)
            if mode == "record":
                print("fragment", len(message), message[0] if message else "-", flush=True)
            else:
                print("echoed", len(message), flush=True)

    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
    mid = re.search(r"^a=mid:(\S+)", offer["sdp"], re.M).group(1)
    for text in offer["candidates"]:
        obj = json.loads(text)
        if (list(obj) != ["candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"]
                or json.dumps(obj, separators=(",", ":"), ensure_ascii=False) != text
                or not obj["candidate"].startswith("candidate:") or obj["sdpMid"] != ""
                or obj["sdpMLineIndex"] != 0 or obj["usernameFragment"] is not None):
            print("bad candidate text", text, flush=True)
            return
        c = candidate_from_sdp(obj["candidate"].split(":", 1)[1])
        if c.ip != "127.0.0.1":
            continue
        c.sdpMid, c.sdpMLineIndex = mid, 0
        await pc.addIceCandidate(c)
    await pc.setLocalDescription(await pc.createAnswer())
    sdp = pc.localDescription.sdp
    if mode == "tamper":
        sdp = re.sub(r"(a=fingerprint:sha-256 )(.)", lambda m: m.group(1) + ("0" if m.group(2) != "0" else "1"), sdp)
    print("answer", json.dumps(sdp), flush=True)
    await asyncio.sleep(120)


asyncio.run(main())
