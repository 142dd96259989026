// The websocket carrier against python3-websockets on 127.0.0.1, plain and over TLS
// with test certificates, and against a hand-written server that breaks the protocol.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "../../proxy/tests/fixtures.hpp"
#include "../../stream/tests/key_residue.hpp"
#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "support/temp_home.hpp"
#include "tls/cache.hpp"
#include "websocket/connect.hpp"
#include "ws_peer.hpp"

namespace {

using namespace proxy_tests;
using websocket::WebSocketStream;
using websocket_tests::WsPeer;

// Folds the three outcomes of a receive into one string for a single comparison. An empty frame
// gives "", which stays distinct from "nothing", the end of the stream or a passed limit.
std::string frame_text(const bytes_codec::RecvResult& r) {
  if (!r.ok()) return "error: " + r.error().text;
  if (!r.value()) return "nothing";
  return as_text(*r.value());
}

class WsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config::test_support::reset_process_state();
    tls::clear_backend_cache();
    ASSERT_TRUE(pki.ok);
  }
  void TearDown() override {
    tls::clear_backend_cache();
    config::test_support::reset_process_state();
  }
  virtual bool secure() const { return false; }

  std::unique_ptr<WsPeer> echo() {
    if (secure()) return std::make_unique<WsPeer>(std::vector<std::string>{"echo", pki.server_cert, pki.server_key});
    return std::make_unique<WsPeer>(std::vector<std::string>{"echo"});
  }
  WebSocketStream open(WsPeer& peer) {
    auto url = std::string(secure() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(peer.port()) + "/ws/id";
    auto s = run(io, websocket::connect(url, 20000));
    // Fatal gtest assertions cannot be used in a function that returns a value; the exception
    // fails the test instead.
    if (!s) throw std::runtime_error(s.error().text());
    return std::move(s.value());
  }
  std::string recv(WebSocketStream& s) { return frame_text(run(io, s.recv())); }
  std::string send(WebSocketStream& s, std::string_view text) {
    auto r = run(io, s.send_bytes(as_bytes(text)));
    return r ? "sent" : r.error().text();
  }

  // The order of these members matters: pki is made in home's directory and roots takes its path
  // from pki. Destruction runs the other way round, so the variable's guard goes before the files
  // it names.
  korvane::testing::TempHome home;
  Pki pki{home.path()};
  ScopedEnv roots{"SSL_CERT_FILE", pki.ca};
  asio::io_context io;
};

class Carrier : public WsFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool secure() const override { return GetParam(); }
};

// Payloads starting with "cmd:" steer the peer, and others come back as they were sent. The test
// follows one stream from plain frames over a key installed midway to keys that do not match.
TEST_P(Carrier, FramesTextPingsAndKeys) {
  auto peer = echo();
  WebSocketStream s = open(*peer);
  EXPECT_EQ(s.peer_addr().port(), peer->port());
  EXPECT_EQ(s.send_timeout_ms, 20000u);

  EXPECT_EQ(send(s, "hello"), "sent");
  EXPECT_EQ(recv(s), "hello");
  // An empty payload must arrive as an empty frame and not be taken for the end of the stream.
  EXPECT_EQ(send(s, ""), "sent");
  EXPECT_EQ(recv(s), "");
  EXPECT_EQ(peer->received(2), (std::vector<std::size_t>{5, 0}));
  // A text message before a key is a frame; pings and pongs never surface.
  EXPECT_EQ(send(s, "cmd:text:plain text"), "sent");
  EXPECT_EQ(recv(s), "plain text");
  // The ping is met and answered inside read() while recv() waits, so only the peer's report
  // reaches the test.
  EXPECT_EQ(send(s, "cmd:ping"), "sent");
  EXPECT_EQ(recv(s), "pong-ok");

  // Asked for before the key, received after it.
  EXPECT_EQ(send(s, "cmd:text:late"), "sent");
  EXPECT_EQ(send(s, "cmd:frame:1"), "sent");
  EXPECT_EQ(send(s, "cmd:frame:0"), "sent");
  // The three commands had to go out before this line, since a send from here on is sealed. One
  // key serves both directions here, which is why the stream can open its own frames when they are
  // echoed.
  s.cipher.emplace(tcp::SecretKey::random());
  EXPECT_EQ(recv(s), "error: WebSocket text frame received after encryption was enabled");
  EXPECT_EQ(recv(s), std::string(1, '\0'));  // 0 and 1 bytes pass unopened
  EXPECT_EQ(recv(s), "");
  // Neither the refused text nor the two short frames moved the receive counter, so the first
  // sealed frame still meets it at 0.
  EXPECT_EQ(s.cipher->recv_counter(), 0u);
  // Sealed frames are 16 bytes longer on the wire; the echo opens with the one key.
  EXPECT_EQ(send(s, "sealed frame"), "sent");
  EXPECT_EQ(peer->received(1), (std::vector<std::size_t>{12 + 16}));
  EXPECT_EQ(recv(s), "sealed frame");
  EXPECT_EQ(s.cipher->send_counter(), 1u);
  EXPECT_EQ(s.cipher->recv_counter(), 1u);

  // A frame that fails to open is an error; the stream stays usable.
  s.cipher.emplace(tcp::SecretKey::random(), tcp::SecretKey::random());
  EXPECT_EQ(send(s, "other keys"), "sent");
  EXPECT_EQ(recv(s), "error: decryption error");
  // The counter advances for a frame that fails to open as well.
  EXPECT_EQ(s.cipher->recv_counter(), 1u);
}

// The three receives end in three ways: the first on the close message, the second on the Closed
// error that sets the end mark, the third on that mark alone, without waiting out its 10 seconds.
TEST_P(Carrier, CloseEndsTheStreamForGood) {
  auto peer = echo();
  WebSocketStream s = open(*peer);
  EXPECT_EQ(send(s, "cmd:close"), "sent");
  EXPECT_EQ(recv(s), "nothing");
  EXPECT_EQ(recv(s), "nothing");
  EXPECT_EQ(frame_text(run(io, s.recv_timeout(10000))), "nothing");
}

TEST_P(Carrier, TimedOutReceiveLosesNothing) {
  auto peer = echo();
  WebSocketStream s = open(*peer);
  // The first fragment is on its way; the second waits for the release.
  EXPECT_EQ(send(s, "cmd:hold"), "sent");
  // Here "nothing" means that the 200 ms passed. The fragment already read stays in the
  // connection, so the later receive returns both halves as one message.
  EXPECT_EQ(frame_text(run(io, s.recv_timeout(200))), "nothing");
  EXPECT_EQ(send(s, "cmd:release"), "sent");
  EXPECT_EQ(recv(s), "first half, second half");
}

// The peer behind the proxy speaks plain ws in both variants; for wss the TLS session ends at
// nginx.
TEST_P(Carrier, ThroughNginxAsAReverseProxy) {
  auto peer = std::make_unique<WsPeer>(std::vector<std::string>{"echo"});
  auto program = find_program({"nginx"});
  ASSERT_FALSE(program.empty()) << "nginx is not installed (scripts/deps)";
  const auto dir = home.path();
  auto p = [&](const char* name) { return (dir / name).string(); };
  const auto port = free_port();
  std::string tls;
  // Spliced in right after the listen port. It opens with " ssl;" and leaves its last directive
  // without a semicolon, because the template adds one.
  if (secure()) tls = " ssl;\n    ssl_certificate " + pki.server_cert + ";\n    ssl_certificate_key " + pki.server_key;
  // Upgrade and Connection are hop-by-hop headers that nginx does not forward by itself, so they
  // are set by hand, together with HTTP/1.1 towards the peer. The temp paths point into the test's
  // directory, so the run does not depend on write access to system ones.
  const auto conf = write_file(
      dir / "nginx.conf",
      "master_process off;\npid " + p("nginx.pid") + ";\nerror_log " + p("nginx.log") + " info;\n"
      "events { worker_connections 64; }\nhttp {\n"
      "  client_body_temp_path " + p("t1") + "; proxy_temp_path " + p("t2") + "; fastcgi_temp_path " + p("t3") +
      "; uwsgi_temp_path " + p("t4") + "; scgi_temp_path " + p("t5") + ";\n  access_log off;\n"
      "  server {\n    listen 127.0.0.1:" + std::to_string(port) + tls + ";\n"
      "    location /ws/ {\n      proxy_pass http://127.0.0.1:" + std::to_string(peer->port()) + ";\n"
      "      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
      "      proxy_set_header Connection upgrade;\n      proxy_read_timeout 120s;\n    }\n  }\n}\n");
  // With "daemon off" here and master_process off in the file, nginx stays a single foreground
  // process, the very one that was started.
  Daemon nginx({program, "-p", dir.string(), "-c", conf, "-e", p("nginx.log"), "-g", "daemon off;"}, port);
  ASSERT_TRUE(nginx.ready()) << read_file_text(p("nginx.log"));

  auto url = std::string(secure() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) + "/ws/id";
  auto opened = run(io, websocket::connect(url, 20000));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  WebSocketStream s = std::move(opened.value());
  // Sizes 0 and 5 fit the short length field of a websocket frame, while 70000 and 3 MiB are above
  // 65535 and need the 64-bit one.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{70000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    Bytes frame(size);
    // A period of 239 divides no power of two, so data shifted by a buffer size shows up: 4096 %
    // 239 is 33, not 0.
    for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i % 239);
    ASSERT_TRUE(run(io, s.send_bytes(frame)).ok());
    auto back = run(io, s.recv_timeout(60000));
    ASSERT_TRUE(back.ok() && back.value());
    EXPECT_TRUE(*back.value() == frame);
  }
  EXPECT_EQ(send(s, "cmd:ping"), "sent");
  EXPECT_EQ(recv(s), "pong-ok");
  EXPECT_EQ(send(s, "cmd:close"), "sent");
  EXPECT_EQ(recv(s), "nothing");
}

// Bool() runs each test with false and true, and the name generator turns these into the suffixes
// ws and wss.
INSTANTIATE_TEST_SUITE_P(WsAndWss, Carrier, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "wss" : "ws"; });

using CarrierLimits = WsFixture;

// Sizes exactly at the limits must pass, and one byte more must fail with the text that names both
// numbers.
TEST_F(CarrierLimits, MessageAndFrameSizes) {
  auto peer = std::make_unique<WsPeer>(std::vector<std::string>{"echo"});
  const std::string kMessageTooLong = "error: WebSocket protocol error: Space limit exceeded: Message too long: ";
  const std::string kFrameTooLong = "error: WebSocket protocol error: Space limit exceeded: Frame too long: ";
  {
    WebSocketStream s = run(io, websocket::connect("ws://127.0.0.1:" + std::to_string(peer->port()), 20000)).value();
    // 67108864 bytes are 64 MiB, in frames of 16777216 bytes (16 MiB): four full frames, with
    // message and frame size both at their limits.
    EXPECT_EQ(send(s, "cmd:big:67108864:16777216"), "sent");
    auto r = run(io, s.recv());
    ASSERT_TRUE(r.ok() && r.value());
    ASSERT_EQ(r.value()->size(), 67108864u);
    // The peer's pattern is the index modulo 251, so the last byte must be 248; a lost or doubled
    // piece on the way would change it.
    EXPECT_EQ((*r.value())[67108863], 67108863 % 251);
    EXPECT_EQ(send(s, "cmd:frame:16777216"), "sent");
    r = run(io, s.recv());
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ(r.value()->size(), 16777216u);
    // The buffers that grew for the large message shrink back, the ones we sent too.
    EXPECT_LT(s.held_bytes(), 1u << 20);
    // The 8 MiB go out and come back as an echo, so the write buffer and the read buffer both have
    // to grow and shrink again.
    EXPECT_EQ(run(io, s.send_bytes(Bytes(8u << 20, 1))).ok(), true);
    ASSERT_EQ(peer->received(1), (std::vector<std::size_t>{8u << 20}));
    r = run(io, s.recv());
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ(r.value()->size(), 8u << 20);
    EXPECT_LT(s.held_bytes(), 1u << 20);
  }
  struct Case {
    std::string command, error;
  } cases[] = {
      {"cmd:big:67108865:16777216", kMessageTooLong + "67108865 > 67108864"},
      {"cmd:frame:16777217", kFrameTooLong + "16777217 > 16777216"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    klog::ScopedCapture capture;
    // Each case needs a fresh connection, as the error before it closed the old one for good.
    WebSocketStream s = run(io, websocket::connect("ws://127.0.0.1:" + std::to_string(peer->port()), 20000)).value();
    EXPECT_EQ(send(s, c.command), "sent");
    EXPECT_EQ(recv(s), c.error);
    EXPECT_EQ(recv(s), "nothing");
    auto logged = capture.matching("too long");
    // Exactly one entry although recv() ran twice: the second call stops at the end mark before it
    // can log.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, klog::Level::Error);
    EXPECT_EQ(logged[0].target, "vkx_common::websocket");
  }
}

// The case name tells the peer which rule to break. The "ok" frame before it shows that the
// handshake and an ordinary frame worked, so the error belongs to the breach alone. "reset" ends
// the transport without a close frame, which must be an error and not a quiet end.
TEST_F(CarrierLimits, HostileServers) {
  const std::string kProtocol = "error: WebSocket protocol error: ";
  struct Case {
    std::string name, error;
  } cases[] = {
      {"masked", kProtocol + "Received a masked frame from server"},
      {"rsv", kProtocol + "Reserved bits are non-zero"},
      {"long-ping", kProtocol + "Control frame too big (payload must be 125 bytes or less)"},
      {"bad-utf8", kProtocol + "UTF-8 encoding error"},
      {"opcode3", kProtocol + "Unknown data frame type 3"},
      {"opcodeB", kProtocol + "Unknown control frame type 11"},
      {"fragmented-ping", kProtocol + "Fragmented control frame"},
      {"stray-continuation", kProtocol + "Continue frame but nothing to continue"},
      {"reset", kProtocol + "Connection reset without closing handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeer peer({"hostile", c.name});
    auto s = run(io, websocket::connect("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", 20000));
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(recv(*s), "ok");
    EXPECT_EQ(recv(*s), c.error);
    EXPECT_EQ(recv(*s), "nothing");
  }
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
  // The first field is the total size and the second the resident set, both counted in pages. If
  // the file cannot be read, both stay 0 and so does the result.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(CarrierLimits, PingFloodFromAPeerThatNeverReadsStaysBounded) {
  // 100 MB of pings; the peer reads none of our pongs, so at most one waits in memory.
  WsPeer peer({"hostile", "ping-flood"});
  auto s = run(io, websocket::connect("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", 20000));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(recv(*s), "ok");
  // Measured after the first frame, so that the cost of connecting is not counted as growth.
  const std::size_t before = resident_bytes();
  // The pings are handled inside this one receive, which returns only when a data message follows
  // them. Keeping an answer for each ping would go well past the 32 MiB of growth allowed below.
  auto done = run(io, s->recv_timeout(120000));
  EXPECT_EQ(frame_text(done), "done");
  EXPECT_LT(s->held_bytes(), 1u << 20);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine, so resident size says nothing there.
  EXPECT_LT(resident_bytes(), before + (32u << 20));
#else
  (void)before;
#endif
  // The stream still works the other way round.
  EXPECT_EQ(send(*s, "after the flood"), "sent");
}

// Codes outside the permitted ranges (999, 2999, 5000) and 1005, which may not appear in a frame,
// are answered with 1002, and a reason that is not UTF-8 with 1007. A valid close ends the stream
// quietly and gets its own code back: 4999 for 4999.
TEST_F(CarrierLimits, CloseCodesOfThePeerAreChecked) {
  const std::string kProtocol = "error: WebSocket protocol error: ";
  struct Case {
    std::string name, result, answer;  // answer: the close code the peer got back
  } cases[] = {
      {"close-999", kProtocol + "Invalid close code 999", "1002"},
      {"close-1005", kProtocol + "Invalid close code 1005", "1002"},
      {"close-2999", kProtocol + "Invalid close code 2999", "1002"},
      {"close-5000", kProtocol + "Invalid close code 5000", "1002"},
      {"close-bad-utf8", kProtocol + "Invalid UTF-8 in the close reason", "1007"},
      {"close-1000", "nothing", "1000"},
      {"close-4999", "nothing", "4999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeer peer({"hostile", c.name});
    auto s = run(io, websocket::connect("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", 20000));
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(recv(*s), "ok");
    EXPECT_EQ(recv(*s), c.result);
    EXPECT_EQ(recv(*s), "nothing");
    // Read from the peer's output, because the code of our answer cannot be seen through the
    // stream.
    EXPECT_EQ(peer.line_after("close "), c.answer);
  }
}

// Both cases lack a websocket close and must be errors. They differ in the layer that notices:
// with close_notify TLS ends properly and the websocket reader complains, without it the TLS
// stream itself reports the cut.
TEST_F(CarrierLimits, ATlsStreamCutShortIsNotACleanEnd) {
  struct Case {
    std::string name, error;
  } cases[] = {
      // close_notify, then the end of the transport: the websocket was not closed.
      {"reset", "error: WebSocket protocol error: Connection reset without closing handshake"},
      {"truncate", "error: WebSocket protocol error: IO error: peer closed connection without sending TLS close_notify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeer peer({"hostile", c.name, pki.server_cert, pki.server_key});
    auto s = run(io, websocket::connect("wss://127.0.0.1:" + std::to_string(peer.port()) + "/", 20000));
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(recv(*s), "ok");
    EXPECT_EQ(recv(*s), c.error);
    EXPECT_EQ(recv(*s), "nothing");
  }
}

TEST_F(CarrierLimits, SendPastItsTimeLimitEndsTheCarrier) {
  WsPeer peer({"hostile", "stall"});
  // The 300 ms bound the opening and then, passed on by connect(), each send.
  auto s = run(io, websocket::connect("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", 300));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(recv(*s), "ok");
  s->cipher.emplace(tcp::SecretKey::random());
  // The peer reads nothing: 64 MiB cannot all fit into the socket buffers.
  auto big = run(io, s->send_bytes(Bytes(64u << 20, 0x5a)));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "deadline has elapsed");
  // The frame was sealed before the write began, so it counts although it never fully left.
  EXPECT_EQ(s->cipher->send_counter(), 1u);
  // Only the failure is checked, not its text. The write is refused because a new frame after half
  // of the old one would be misread by the peer.
  EXPECT_NE(send(*s, "next"), "sent");
  EXPECT_EQ(recv(*s), "nothing");
}

}  // namespace

namespace {

// The optional holds the cipher inside the stream object itself, so dropping the stream must
// destroy the keys where they lie. The helper gets a way to open a stream and a way to install a
// key, and does the dropping itself.
TEST_F(WsFixture, DroppingAStreamWipesItsKeysWhereTheyLived) {
  auto peer = echo();
  auto install = [](WebSocketStream& s, tcp::SecretKey key, const tcp::KexTranscript& t) {
    auto cipher = stream::cipher_for(std::move(key), true, t);
    // A cipher that cannot be made is reported to the helper as false, leaving the stream without
    // keys.
    if (!cipher) return false;
    s.cipher.emplace(std::move(cipher.value()));
    return true;
  };
  // Runs once with a default-made transcript and once with the directional one, as cipher_for()
  // takes the transcript into account along with the key.
  for (auto transcript : {tcp::KexTranscript{}, testing_net::directional_transcript()}) {
    SCOPED_TRACE(transcript.version);
    testing_net::expect_keys_wiped_on_drop<WebSocketStream>([&] { return open(*peer); }, install, transcript);
  }
}

}  // namespace
