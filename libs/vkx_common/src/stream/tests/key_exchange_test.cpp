/*
 * Runs the rendezvous key exchange against a child Python server over real loopback TCP, then
 * checks key installation and signed-parameter parsing on their own. KexServer starts the child
 * and reads its key and port, open() connects a stream to it, and run_key_exchange works on that
 * stream. The child's remaining output, collected by finish(), shows what the server side saw. The
 * stream has to be finished or dropped before finish() is called, because that call blocks until
 * the child closes its output and exits.
 */
#include "stream/key_exchange.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "loopback.hpp"

namespace {

using namespace testing_net;

// The Python rendezvous-server fixture, serving one connection.
class KexServer {
 public:
  // Blocks until the child has printed two tagged lines, first the key and then the port, so a
  // constructed server can be connected to at once. mode and param are passed on as script
  // arguments.
  KexServer(const std::string& mode, std::uint32_t param) {
    std::string cmd = fmt::format("{} {}/kex_server.py {} {} {}", KORVANE_SYSTEM_PYTHON, KORVANE_TEST_DIR,
                                  std::string(KORVANE_SOURCE_DIR) + "/libs/vkx_common/src/rendezvous/tests",
                                  mode, param);
    pipe_ = ::popen(cmd.c_str(), "r");
    if (!pipe_) throw std::runtime_error("popen");
    // The widths in the scans below, 15 and 127, leave room for the terminating zero in these
    // buffers.
    char tag[16], value[128];
    if (std::fscanf(pipe_, "%15s %127s", tag, value) != 2) throw std::runtime_error("no key");
    public_key = value;
    if (std::fscanf(pipe_, "%15s %127s", tag, value) != 2) throw std::runtime_error("no port");
    address = fmt::format("127.0.0.1:{}", value);
  }
  // Everything the fixture printed after the port line.
  std::string finish() {
    // Reads to end of file, so it returns only when the child has closed its output; pclose then
    // waits for its exit.
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe_)) out += buf;
    ::pclose(pipe_);
    // Tells the destructor that the pipe is already closed.
    pipe_ = nullptr;
    // The port scan stops before its line break, so the first line read here is a bare newline. It
    // is dropped to let tests compare whole lines.
    if (!out.empty() && out[0] == '\n') out.erase(0, 1);
    return out;
  }
  // Reaps the child when a failed assertion leaves a test before its finish() call. In the tests
  // the stream is declared after the server, so it is destroyed first.
  ~KexServer() {
    if (pipe_) finish();
  }
  std::string public_key;
  std::string address;

 private:
  FILE* pipe_ = nullptr;
};

// Connects within 2000 ms and throws on failure, so a setup problem is not mistaken for an
// exchange result.
stream::TransportStream open(asio::io_context& io, const KexServer& server) {
  auto s = run(io, stream::FramedTcpStream::connect(server.address, std::nullopt, 2000));
  if (!s.ok()) throw std::runtime_error(s.error().text());
  return stream::TransportStream(std::move(s.value()));
}

// A tunnelled request and its reply, sealed both ways.
std::string round_trip(asio::io_context& io, stream::TransportStream& s, const std::string& body) {
  rendezvous::TunneledHttpRequest req;
  req.set_method("GET");
  req.set_url("https://api.example/v1");
  req.set_body(body);
  auto st = run(io, s.send_envelope(rendezvous::RendezvousEnvelope::with(std::move(req))));
  if (!st) return "send failed: " + st.error().text();
  auto r = run(io, s.recv_timeout(60000));
  if (!r.ok()) return "recv failed: " + r.error().text;
  // An empty result means either a time-out or the end of the stream; recv_timeout does not tell
  // them apart.
  if (!r.value()) return "nothing";
  auto e = rendezvous::RendezvousEnvelope::parse(*r.value());
  if (!e.ok() || !e->tunneled_http_reply()) return "not a reply";
  auto* reply = e->tunneled_http_reply();
  return fmt::format("{} {} {}", reply->status(), reply->body(), reply->header(0).value());
}

// In these rows a param of 0 settles on version 0 and a nonzero one on version 1. Each row checks
// the installed cipher, the traffic through it and the server's own account.
TEST(KeyExchange, SecuresTheStreamInBothVersions) {
  struct Case {
    const char* mode;
    std::uint32_t param;
    std::string reply_line;  // keys, key lengths, version, signed-params length
    std::uint32_t version;
  } cases[] = {
      {"plain", 0, "reply 2 32 48 0 0", 0},
      {"plain", 7, "reply 2 32 48 1 0", 1},
      {"params", 7, "reply 2 32 48 1 0", 1},
      {"topbit", 3, "reply 2 32 48 1 0", 1},
      {"params", 0, "reply 2 32 48 0 0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.mode, c.param));
    asio::io_context io;
    KexServer server(c.mode, c.param);
    auto s = open(io, server);
    auto st = run(io, stream::run_key_exchange(s, server.public_key));
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(s.tcp()->cipher);
    // Version 1 derives one key for each direction; version 0 uses the session key for both.
    EXPECT_EQ(s.tcp()->cipher->has_separate_receive_key(), c.version == 1);
    EXPECT_EQ(round_trip(io, s, "abc"), "200 cba https://api.example/v1");
    // A second exchange of messages shows that both ends advance their frame counters in step: it
    // is sealed with counter 2, the first with 1.
    EXPECT_EQ(round_trip(io, s, "xy"), "200 yx https://api.example/v1");
    // For the row with param 7 in plain mode this is "reply 2 32 48 1 0", then "served 1".
    EXPECT_EQ(server.finish(), c.reply_line + "\nserved " + std::to_string(c.version) + "\n");
  }
}

// Each row breaks one thing and expects its exact error text, no cipher on the stream and, for
// most modes, a server that saw only a close.
TEST(KeyExchange, FailureTexts) {
  struct Case {
    const char* mode;
    std::uint32_t param;
    std::string key;  // empty: the server's real key
    std::string text;
  } cases[] = {
      {"plain", 0, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "Handshake failed: invalid public key from rendezvous server"},
      {"plain", 0, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", "Handshake failed: invalid public key from rendezvous server"},
      {"plain", 0, "not base64!", "Handshake failed: invalid public key from rendezvous server"},
      {"keys0", 0, "", "Handshake failed: invalid key exchange message"},
      {"keys2", 0, "", "Handshake failed: invalid key exchange message"},
      {"keys3", 0, "", "Handshake failed: invalid key exchange message"},
      {"badsig", 0, "", "Signature mismatch in key exchange"},
      {"len95", 0, "", "Wrong their public length in key exchange"},
      {"len97", 0, "", "Wrong their public length in key exchange"},
      {"topbit_nofield3", 0, "", "Missing or invalid signed key exchange parameters"},
      {"params_badsig", 4, "", "Missing or invalid signed key exchange parameters"},
      {"params_nolabel", 4, "", "Missing or invalid signed key exchange parameters"},
      {"params_mismatch", 7, "", "Key exchange version or public key does not match its signature"},
      {"params_otherkey", 7, "", "Key exchange version or public key does not match its signature"},
      {"nonkex", 0, "", "Handshake failed: expected a key exchange message from rendezvous server"},
      {"garbage", 0, "", "Handshake failed: expected a key exchange message from rendezvous server"},
      {"eof", 0, "", "Handshake failed: connection closed before the key exchange"},
      // A low-order key makes sealing fail: the exchange fails, nothing is sent.
      {"lowkey", 0, "", "Handshake failed: the rendezvous server's ephemeral key was refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    asio::io_context io;
    KexServer server(c.mode, c.param);
    // Held in an optional so that the stream can be dropped before the server's output is read.
    std::optional<stream::TransportStream> s(open(io, server));
    auto st = run(io, stream::run_key_exchange(*s, c.key.empty() ? server.public_key : c.key, {2000, 2000}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_FALSE(s->tcp()->cipher);
    // Closes the connection first; a server still waiting for bytes would keep finish() blocked.
    s.reset();
    // The exchange gave up without answering: the server sees the stream close.
    std::string seen = server.finish();
    // These three modes are left out, so their server output is read but not compared.
    if (std::string(c.mode) != "eof" && std::string(c.mode) != "nonkex" && std::string(c.mode) != "garbage") {
      EXPECT_EQ(seen, "closed\n");
    }
  }
}

// Passes no limits, so the default applies and the test itself takes at least 18 seconds. The
// clock starts after connecting, which keeps connection time out of the measurement.
TEST(KeyExchange, SlowSilentServerFailsAfterEighteenSeconds) {
  asio::io_context io;
  KexServer server("silent", 0);
  auto s = open(io, server);
  auto start = std::chrono::steady_clock::now();
  auto st = run(io, stream::run_key_exchange(s, server.public_key));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "deadline has elapsed");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(18000));
}

// Walks one stream through two refused installs and two accepted ones, reusing a single transcript
// that is altered between the steps.
TEST(InstallKey, VersionsAndFailures) {
  asio::io_context io;
  Listener l;
  auto p = connect_pair(io, l);
  tcp::KexTranscript t{Bytes(32, 1), Bytes(32, 2), 7, 2};
  auto st = p->client.install_key(tcp::SecretKey::random(), true, t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unsupported key exchange version 2");
  t.version = 1;
  // Leaves 31 bytes, which version 1 refuses because it hashes exactly 32 from each public key.
  t.first_public_key.pop_back();
  st = p->client.install_key(tcp::SecretKey::random(), true, t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "key exchange transcript has a public key of the wrong length");
  EXPECT_FALSE(p->client.tcp()->cipher);  // unchanged by the failures
  // Restores the 32 bytes, all of value 1.
  t.first_public_key.push_back(1);
  ASSERT_TRUE(p->client.install_key(tcp::SecretKey::random(), true, t));
  EXPECT_TRUE(p->client.tcp()->cipher->has_separate_receive_key());
  t.version = 0;
  // A second install replaces the first cipher outright, so the separate receive key is gone and
  // counting starts again from 0.
  ASSERT_TRUE(p->client.install_key(tcp::SecretKey::random(), true, t));
  EXPECT_FALSE(p->client.tcp()->cipher->has_separate_receive_key());
  EXPECT_EQ(p->client.tcp()->cipher->send_counter(), 0u);
}

TEST(SignedKexParams, ParseRules) {
  // Puts the 11-byte label in front of the given bytes, so that the cases below differ only in
  // what follows it.
  auto with_label = [](Bytes rest) {
    Bytes b(stream::kSignedKexParamsLabel, stream::kSignedKexParamsLabel + 11);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  EXPECT_FALSE(stream::parse_signed_kex_params(std::nullopt));
  // Ten bytes are too few to hold the label; the next case is long enough but does not begin with
  // it.
  EXPECT_FALSE(stream::parse_signed_kex_params(Bytes(10, 'K')));
  EXPECT_FALSE(stream::parse_signed_kex_params(Bytes(20, 'K')));
  // The label alone is valid, and both fields keep their defaults.
  auto empty = stream::parse_signed_kex_params(with_label({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->public_key, "");
  EXPECT_EQ(empty->param, 0u);
  // 0x0A 0x02 introduces the two bytes "ab" as the public key and 0x10 0x07 sets param to 7. The
  // trailing pair 0x18 0x01 is accepted without changing either.
  auto full = stream::parse_signed_kex_params(with_label({0x0A, 0x02, 'a', 'b', 0x10, 0x07, 0x18, 0x01}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->public_key, "ab");
  EXPECT_EQ(full->param, 7u);
  // Malformed input is refused as a whole. The third case announces five bytes but supplies one,
  // and the last ends before its value.
  for (Bytes bad : {Bytes{0x00}, Bytes{0x0E}, Bytes{0x0A, 0x05, 'a'}, Bytes{0x10}})
    EXPECT_FALSE(stream::parse_signed_kex_params(with_label(bad)));
}

}  // namespace
