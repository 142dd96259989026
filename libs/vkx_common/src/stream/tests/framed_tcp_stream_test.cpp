/*
 * Tests how a framed stream reads and writes over a real loopback connection: frame boundaries,
 * time limits, sealing and the wiping of keys. The raw peer socket writes and reads wire bytes by
 * hand while the client side runs on the fixture's io_context. The low two bits of a frame's first
 * byte give the header size minus one, and the remaining header bits, little-endian, give the
 * payload length. Tests that move more than the socket buffers may hold put the peer on its own
 * thread, since either side would otherwise block.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <poll.h>

#include <chrono>
#include <thread>

#include "key_residue.hpp"
#include "loopback.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace testing_net;
using stream::RecvResult;

// Folds the three outcomes into one comparable text. An empty frame is "frame " with nothing after
// it, which keeps it distinct from "nothing", the clean end or time-out.
std::string describe(const RecvResult& r) {
  if (!r.ok()) return "error: " + r.error().text;
  if (!r.value()) return "nothing";
  return "frame " + hex(*r.value());
}

// Waits (bounded) until bytes the peer wrote are readable on the client's socket,
// so "immediately readable" does not depend on when loopback delivery runs.
void await_readable(stream::TransportStream& s) {
  // The cast gets from the generic byte stream back to the socket, whose native handle poll needs.
  auto* io = dynamic_cast<net::SocketByteStream<asio::ip::tcp::socket>*>(&s.tcp()->framed().io());
  ASSERT_NE(io, nullptr);
  pollfd p{io->socket().native_handle(), POLLIN, 0};
  // poll returns 1 only when the socket is ready; 0 means that five seconds passed.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
}

class FramedTcpStreamTest : public ::testing::Test {
 protected:
  asio::io_context io;
  Listener listener;
  std::string recv(stream::TransportStream& s) { return describe(run(io, s.recv())); }
  std::string recv_timeout(stream::TransportStream& s, std::uint64_t ms) {
    return describe(run(io, s.recv_timeout(ms)));
  }
};

TEST_F(FramedTcpStreamTest, PeerClosingBetweenAndInsideFrames) {
  struct Case {
    const char* wire;
    std::vector<std::string> results;
  } cases[] = {
      {"0c 61 62 63", {"frame 616263", "nothing", "nothing"}},
      {"0c 61 62 63 00", {"frame 616263", "frame ", "nothing"}},
      {"0c 61 62 63 14 01 02", {"frame 616263", "error: bytes remaining on stream", "nothing", "nothing"}},
      {"02 00", {"error: bytes remaining on stream", "nothing"}},
      // A header whose payload never came is an unfinished frame, not a clean end.
      {"14", {"error: bytes remaining on stream", "nothing"}},
      {"", {"nothing", "nothing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto p = connect_pair(io, listener);
    write_all(p->peer, unhex(c.wire));
    ::shutdown(p->peer, SHUT_WR);
    for (const auto& want : c.results) EXPECT_EQ(recv(p->client), want);
  }
}

// A limit of 0 must still deliver frames that are buffered or waiting in the socket, and must keep
// a partial frame for later. In the first write 04 carries one byte and 08 two, while 0c wants
// three and has only one.
TEST_F(FramedTcpStreamTest, ZeroLimitTakesOnlyWhatIsAlreadyThere) {
  auto p = connect_pair(io, listener);
  EXPECT_EQ(recv_timeout(p->client, 0), "nothing");
  // Two frames and half of a third arrive together.
  write_all(p->peer, unhex("04 01 08 02 03 0c 04"));
  await_readable(p->client);
  EXPECT_EQ(recv_timeout(p->client, 0), "frame 01");
  EXPECT_EQ(recv_timeout(p->client, 0), "frame 0203");
  EXPECT_EQ(recv_timeout(p->client, 0), "nothing");
  // The missing bytes arrive: nothing read before is lost.
  write_all(p->peer, unhex("05 06"));
  await_readable(p->client);
  EXPECT_EQ(recv_timeout(p->client, 0), "frame 040506");
  // Bytes already in the socket, not yet read, count as immediately available.
  write_all(p->peer, unhex("04 07"));
  await_readable(p->client);
  EXPECT_EQ(recv_timeout(p->client, 0), "frame 07");
}

TEST_F(FramedTcpStreamTest, TimeOutMidFrameLosesNothing) {
  auto p = connect_pair(io, listener);
  Bytes big(70000);
  // A varying pattern, so lost or repeated bytes would show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  Bytes wire = unhex("c2 45 04");  // 70000 * 4 + 2, three bytes
  ASSERT_EQ(wire[0] | (wire[1] << 8) | (wire[2] << 16), 70000 * 4 + 2);
  Bytes first(wire);
  // The header and 30000 of 70000 bytes go first, so the 20 ms read must time out in the middle of
  // the payload.
  first.insert(first.end(), big.begin(), big.begin() + 30000);
  write_all(p->peer, first);
  EXPECT_EQ(recv_timeout(p->client, 20), "nothing");
  write_all(p->peer, Bytes(big.begin() + 30000, big.end()));
  // A second read picks up the kept part; if the timed-out one had dropped bytes, payload would be
  // taken for a header.
  auto r = run(io, p->client.recv_timeout(60000));
  ASSERT_TRUE(r.ok() && r.value());
  EXPECT_EQ(*r.value(), big);
}

TEST_F(FramedTcpStreamTest, SealedFramesFromPyNaClAndOneCorrupted) {
  // Frames sealed by PyNaCl with counter nonces; the second is corrupted. Frames
  // of 0 and 1 bytes pass unopened and take no counter value; a 4-byte frame fails
  // to open and takes one. The last frame spans many reads.
  std::string sealed = korvane::testing::run_python(R"(
import nacl.secret
box = nacl.secret.SecretBox(bytes(range(32)))
def frame(c):
    n = len(c)
    h = (n * 4 + 2).to_bytes(3, 'little') if n >= 16384 else (n * 4 + 1).to_bytes(2, 'little') if n >= 64 else bytes([n * 4])
    return (h + c).hex()
def seal(m, i):
    return bytearray(box.encrypt(m, i.to_bytes(8, 'little') + bytes(16)).ciphertext)
two = seal(b'two', 2)
two[-1] ^= 0x40
print(frame(seal(b'one', 1)) + frame(b'') + frame(bytes(two)) + frame(b'\x99') + frame(b'abcd') +
      frame(seal(b'three', 4)) + frame(seal(bytes(i % 251 for i in range(300000)), 5)))
)");
  auto p = connect_pair(io, listener);
  std::array<std::uint8_t, 32> k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  // The Python side uses the bytes 0 to 31 directly as its key, so with an empty transcript the
  // installed key is used unchanged.
  ASSERT_TRUE(p->client.install_key(tcp::SecretKey(std::span<const std::uint8_t, 32>(k)), true, {}));
  Bytes wire = unhex(sealed);
  // The last frame is over 300000 bytes; writing it from this thread could block before the client
  // starts to read.
  std::thread writer([&] { write_all(p->peer, wire); });
  EXPECT_EQ(recv(p->client), "frame " + hex(Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(recv(p->client), "frame ");
  EXPECT_EQ(recv(p->client), "error: decryption error");
  EXPECT_EQ(recv(p->client), "frame 99");
  // This failure uses up counter 3, which is why the next frame was sealed with 4. The empty and
  // one-byte frames took none.
  EXPECT_EQ(recv(p->client), "error: decryption error");
  EXPECT_EQ(recv(p->client), "frame " + hex(Bytes{'t', 'h', 'r', 'e', 'e'}));
  auto big = run(io, p->client.recv());
  writer.join();
  ASSERT_TRUE(big.ok() && big.value());
  ASSERT_EQ(big.value()->size(), 300000u);
  for (std::size_t i = 0; i < 300000; ++i)
    if ((*big.value())[i] != i % 251) FAIL() << "byte " << i;

  // Our sealed envelope opens in PyNaCl with counter 1 and is the envelope's bytes.
  rendezvous::NatProbeRequest req;
  req.set_serial(5);
  // The peer opens this with counter 1 although receiving has already reached 5, so each direction
  // keeps its own count.
  ASSERT_TRUE(run(io, p->client.send_envelope(rendezvous::RendezvousEnvelope::with(std::move(req)))));
  Bytes head = read_exactly(p->peer, 1);
  // Five envelope bytes plus the 16-byte tag make 21, which is below 64, so one header byte is
  // enough.
  Bytes body = read_exactly(p->peer, head[0] >> 2);
  std::string opened = korvane::testing::run_python(R"(
import sys, nacl.secret
box = nacl.secret.SecretBox(bytes(range(32)))
print(box.decrypt(bytes.fromhex(sys.stdin.read()), (1).to_bytes(8, 'little') + bytes(16)).hex())
)", hex(body));
  EXPECT_EQ(opened, "a201020805\n");
}

TEST_F(FramedTcpStreamTest, LargeFramesBothWays) {
  auto p = connect_pair(io, listener);
  Bytes payload(3 << 20, 0x5A);
  // One differing byte breaks the uniform fill, so a shifted payload is noticed.
  payload[12345] = 1;
  // Write from the peer on a helper thread while the client reads.
  Bytes wire = {0x03, 0x00, 0xC0, 0x00};  // (3 MiB) * 4 + 3
  wire.insert(wire.end(), payload.begin(), payload.end());
  std::thread writer([&] { write_all(p->peer, wire); });
  auto r = run(io, p->client.recv());
  writer.join();
  ASSERT_TRUE(r.ok() && r.value());
  EXPECT_EQ(*r.value(), payload);
  // Bounds the read buffer to about twice the payload, so growth by doubling passes but hoarding
  // does not.
  EXPECT_LE(p->client.tcp()->framed().read_buffer().capacity(), 2 * payload.size() + 8192);
}

// A send that cannot finish within 18 seconds fails with the runtime's time-out.
TEST_F(FramedTcpStreamTest, SlowSendWithDeadlineToAPeerThatDoesNotRead) {
  auto p = connect_pair(io, listener);
  rendezvous::TunneledHttpRequest req;
  // 64 MiB is meant to be far more than the socket buffers take, so the write stalls with the
  // frame unfinished. The test therefore runs for the full 18 seconds.
  req.set_body(std::string(64 << 20, 'x'));
  auto start = std::chrono::steady_clock::now();
  auto st = run(io, stream::send_with_deadline(p->client, rendezvous::RendezvousEnvelope::with(std::move(req))));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "deadline has elapsed");
  EXPECT_GE(took, std::chrono::milliseconds(18000));
  EXPECT_LT(took, std::chrono::milliseconds(30000));
}

TEST_F(FramedTcpStreamTest, SendTimeLimitKeepsTheFramingIntact) {
  auto p = connect_pair(io, listener);
  rendezvous::TunneledHttpRequest req;
  req.set_body(std::string(16 << 20, 'y'));
  auto env = rendezvous::RendezvousEnvelope::with(std::move(req));
  // Serialized up front, to compare with what the peer finally reads.
  auto expected = env.serialize().value();
  // After 50 ms part of the frame may already be on the wire. The rest has to stay queued, or the
  // peer would read the next frame's bytes as the end of this one.
  auto st = run(io, stream::send_within(p->client, env, 50));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "deadline has elapsed");
  // The next send flushes the rest first; the peer sees two whole frames.
  rendezvous::NatProbeRequest small;
  small.set_serial(9);
  std::thread reader_done;
  Bytes got;
  // The reader must run during the next send, because flushing the leftover can finish only while
  // the peer drains the socket.
  std::thread reader([&] {
    Bytes head = read_exactly(p->peer, 4);
    // A payload above 16 MiB does not fit the 22 length bits of a three-byte header, so four bytes
    // are read. The last one is widened before the shift to keep it clear of int's sign bit.
    std::size_t n = (head[0] | (head[1] << 8) | (head[2] << 16) | (std::size_t{head[3]} << 24)) >> 2;
    got = read_exactly(p->peer, n);
    Bytes h2 = read_exactly(p->peer, 1);
    Bytes b2 = read_exactly(p->peer, h2[0] >> 2);
    got.insert(got.end(), b2.begin(), b2.end());
  });
  ASSERT_TRUE(run(io, p->client.send_envelope(rendezvous::RendezvousEnvelope::with(std::move(small)))));
  // Joining first makes the reader's writes to got visible here.
  reader.join();
  Bytes want = expected;
  want.insert(want.end(), {0xA2, 0x01, 0x02, 0x08, 0x09});
  EXPECT_EQ(got, want);
}

}  // namespace

namespace {

TEST_F(FramedTcpStreamTest, DroppingAStreamWipesItsKeysWhereTheyLived) {
  auto install = [](stream::TransportStream& s, tcp::SecretKey key, const tcp::KexTranscript& t) {
    return s.install_key(std::move(key), true, t).ok();
  };
  // Runs once with an empty transcript and once with the directional one, so the keys kept in
  // either case are checked.
  for (auto transcript : {tcp::KexTranscript{}, directional_transcript()}) {
    SCOPED_TRACE(transcript.version);
    auto p = connect_pair(io, listener);
    // The stream is moved out of the pair, so the helper decides when it is destroyed while the
    // peer socket stays open.
    expect_keys_wiped_on_drop<stream::TransportStream>([&] { return std::move(p->client); }, install, transcript);
  }
}

}  // namespace
