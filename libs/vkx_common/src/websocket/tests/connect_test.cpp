// The opening of the websocket carrier through every sequence of TLS choices and
// certificate policies, with the connection attempts counted at the server.
#include <gtest/gtest.h>

#include "../../proxy/tests/fixtures.hpp"
#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "support/temp_home.hpp"
#include "tls/cache.hpp"
#include "websocket/connect.hpp"
#include "ws_peer.hpp"

namespace {

using namespace proxy_tests;
using tls::TlsType;
using websocket_tests::WsPeer;

// Gives each test its own temporary home, certificates and io_context, while the configuration and
// the TLS choices remembered per URL are process-wide and have to be reset.
class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears both before and after a test, so that neither what an earlier suite left nor what
    // this one stores can change the number of attempts.
    config::test_support::reset_process_state();
    tls::clear_backend_cache();
    ASSERT_TRUE(pki.ok);
  }
  void TearDown() override {
    tls::clear_backend_cache();
    config::test_support::reset_process_state();
  }
  static void allow_insecure() { config::OVERRIDE_OPTIONS.insert("allow-insecure-tls-fallback", "Y"); }
  static std::string url(const char* scheme, std::uint16_t port) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/ws/relay";
  }
  // "ok" or the error text.
  std::string connect(const std::string& u, std::uint64_t limit_ms = 20000) {
    auto s = run(io, websocket::connect(u, limit_ms));
    return s ? "ok" : s.error().text();
  }
  // Warn and error lines of the websocket target, as "W: ..." and "E: ...".
  static std::vector<std::string> logged(const klog::ScopedCapture& c) {
    std::vector<std::string> out;
    // A lower level is more severe, so the filter keeps Error and Warn only; the fallback steps
    // and the final failure can then be counted exactly.
    for (const auto& l : c.lines())
      if (l.target == "vkx_common::websocket" && l.level <= klog::Level::Warn)
        out.push_back((l.level == klog::Level::Error ? "E: " : "W: ") + l.message);
    return out;
  }

  // Declaration order matters: pki is made inside home, and roots points SSL_CERT_FILE at pki.ca,
  // so they must be built in this sequence and destroyed in reverse.
  korvane::testing::TempHome home;
  Pki pki{home.path()};
  ScopedEnv roots{"SSL_CERT_FILE", pki.ca};
  asio::io_context io;
};

TEST_F(Connect, UnreachableWsIsOneAttemptNamingPlain) {
  klog::ScopedCapture capture;
  const auto u = url("ws", free_port());
  EXPECT_EQ(connect(u), "WebSocket error: IO error: Connection refused (os error 111)");
  auto lines = logged(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "E: WebSocket connection failed with tls_type Plain: " + u +
                          ", Io(\"IO error: Connection refused (os error 111)\")");
}

TEST_F(Connect, TrustedWssIsRememberedAsStandalone) {
  WsPeer peer({"echo", pki.server_cert, pki.server_key});
  const auto u = url("wss", peer.port());
  EXPECT_EQ(connect(u), "ok");
  // attempts(1) waits for the first report and then adds those already available, so the equality
  // also catches a surplus attempt that has been reported.
  EXPECT_EQ(peer.attempts(1), 1u);
  EXPECT_EQ(tls::cached_backend_for(u), TlsType::StandaloneTls);
  // An empty optional does not equal false, so this also proves that an entry was stored.
  EXPECT_EQ(tls::cached_accept_invalid_for(u), false);
}

TEST_F(Connect, SelfSignedWithoutTheOptionTriesBothProfilesAndRemembersNothing) {
  WsPeer peer({"echo", pki.self_cert, pki.self_key});
  const auto u = url("wss", peer.port());
  klog::ScopedCapture capture;
  auto r = connect(u);
  EXPECT_EQ(r.rfind("WebSocket error: TLS error: certificate verify failed", 0), 0u) << r;
  EXPECT_EQ(peer.attempts(2), 2u);
  EXPECT_EQ(tls::cached_backend_for(u), std::nullopt);
  auto lines = logged(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("W: WebSocket connection with standalone-tls failed, try system-tls: " + u + ", Tls(", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("E: WebSocket connection failed with tls_type SystemTls: " + u + ", Tls(", 0), 0u)
      << lines[1];
}

TEST_F(Connect, SelfSignedWithTheOptionWinsOnTheSecondAttemptAndIsRemembered) {
  allow_insecure();
  WsPeer peer({"echo", pki.self_cert, pki.self_key});
  const auto u = url("wss", peer.port());
  klog::ScopedCapture capture;
  EXPECT_EQ(connect(u), "ok");
  EXPECT_EQ(peer.attempts(2), 2u);
  auto lines = logged(capture);
  ASSERT_EQ(lines.size(), 1u);
  // With the option set, the second attempt keeps the standalone profile and drops the certificate
  // check, instead of moving to the system profile.
  EXPECT_EQ(lines[0].rfind("W: WebSocket connection with standalone-tls failed, try accept invalid certs: " + u, 0), 0u);
  EXPECT_EQ(tls::cached_backend_for(u), TlsType::StandaloneTls);
  EXPECT_EQ(tls::cached_accept_invalid_for(u), true);
  // The next connect to that host makes one attempt, checks off.
  EXPECT_EQ(connect(u), "ok");
  // The count runs over the peer's life: 2 from the first connect plus 1 now. Starting again with
  // a checked attempt would make it 4.
  EXPECT_EQ(peer.attempts(3), 3u);
}

TEST_F(Connect, AServerThatNeverSpeaksTlsGetsFourAttempts) {
  allow_insecure();
  WsPeer peer({"status", "200"});  // plain HTTP where TLS is expected
  const auto u = url("wss", peer.port());
  klog::ScopedCapture capture;
  auto r = connect(u);
  EXPECT_EQ(r.rfind("WebSocket error: TLS error: ", 0), 0u) << r;
  EXPECT_EQ(peer.attempts(4), 4u);
  auto lines = logged(capture);
  // Each line follows one attempt: standalone checked, standalone unchecked, system checked,
  // system unchecked. Only the last has nothing left to try and is an error.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("W: WebSocket connection with standalone-tls failed, try accept invalid certs: ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("W: WebSocket connection with standalone-tls failed, try system-tls: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("W: WebSocket connection with system-tls failed, try accept invalid certs: ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("E: WebSocket connection failed with tls_type SystemTls: ", 0), 0u);
  EXPECT_EQ(tls::cached_backend_for(u), std::nullopt);
}

TEST_F(Connect, RememberedSystemChoiceIsOneAttemptAndStays) {
  WsPeer peer({"echo", pki.self_cert, pki.self_key});
  const auto u = url("wss", peer.port());
  // Seeding the cache replaces the search: the system profile is tried at once, and its failure
  // neither starts a fallback nor removes the entry.
  tls::remember_backend(u, TlsType::SystemTls, false);
  auto r = connect(u);
  EXPECT_EQ(r.rfind("WebSocket error: TLS error: certificate verify failed", 0), 0u) << r;
  EXPECT_EQ(peer.attempts(1), 1u);
  EXPECT_EQ(tls::cached_backend_for(u), TlsType::SystemTls);
}

TEST_F(Connect, ExpiredNotYetValidAndWeakCertificatesAreRefusedByBothProfiles) {
  const std::string script = std::string(KORVANE_TEST_DIR) + "/certs.py";
  // The script gets the CA certificate, its key and the output directory, from which the loop
  // reads pairs such as expired.crt and expired.key. A nonzero status ends the test here.
  ASSERT_EQ(std::system(("'" KORVANE_SYSTEM_PYTHON "' '" + script + "' '" + pki.ca + "' '" + (pki.dir / "ca.key").string() +
                         "' '" + pki.dir.string() + "'").c_str()),
            0);
  struct Case {
    const char* cert;
    const char* check;
  } cases[] = {
      {"expired", "certificate has expired"},
      {"future", "certificate is not yet valid"},
      {"weak", "EE certificate key too weak"},
  };
  for (const auto& c : cases) {
    for (TlsType profile : {TlsType::StandaloneTls, TlsType::SystemTls}) {
      SCOPED_TRACE(std::string(c.cert) + " " + std::string(tls::type_name(profile)));
      WsPeer peer({"echo", (pki.dir / (std::string(c.cert) + ".crt")).string(),
                   (pki.dir / (std::string(c.cert) + ".key")).string()});
      const auto u = url("wss", peer.port());
      // Fixes the profile for this round, so one attempt shows its own verdict; unseeded, the
      // system profile would be reached only after a standalone failure.
      tls::remember_backend(u, profile, false);
      EXPECT_EQ(connect(u), std::string("WebSocket error: TLS error: certificate verify failed: ") + c.check);
      EXPECT_EQ(peer.attempts(1), 1u);
    }
  }
}

TEST_F(Connect, UpgradeAnswersOtherThanSwitchingProtocols) {
  struct Case {
    const char* code;
    std::string error;
  } cases[] = {
      {"301", "WebSocket connection failed (HTTP error: 301 Moved Permanently). The server may not support WebSocket."},
      {"308", "WebSocket connection failed (HTTP error: 308 Permanent Redirect). The server may not support WebSocket."},
      {"404", "WebSocket error: HTTP error: 404 Not Found"},
      {"500", "WebSocket error: HTTP error: 500 Internal Server Error"},
      {"200", "WebSocket error: HTTP error: 200 OK"},
  };
  // Plain ws keeps TLS out of it; 301 and 308 get the hint about missing WebSocket support, the
  // other codes the bare status, and none is retried.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    WsPeer peer({"status", c.code});
    EXPECT_EQ(connect(url("ws", peer.port())), c.error);
    EXPECT_EQ(peer.attempts(1), 1u);
  }
}

TEST_F(Connect, SilentServerEndsAtTheDeadlineWithoutFallback) {
  allow_insecure();
  WsPeer peer({"silent"});
  klog::ScopedCapture capture;
  // Every fallback is allowed here, yet running out of the 300 ms ends the call after one attempt,
  // with neither the usual error prefix nor a log line.
  EXPECT_EQ(connect(url("wss", peer.port()), 300), "deadline has elapsed");
  EXPECT_EQ(peer.attempts(1), 1u);
  EXPECT_TRUE(logged(capture).empty());
}

TEST_F(Connect, BadHandshakeAnswerAndUrlsThatFormNoRequest) {
  WsPeer peer({"hostile", "bad-accept"});
  EXPECT_EQ(connect(url("ws", peer.port())), "WebSocket error: Key mismatched in Sec-WebSocket-Accept header");
  EXPECT_EQ(peer.attempts(1), 1u);

  // Started after the bad handshake, so that anything logged for it does not count against the
  // malformed URLs.
  klog::ScopedCapture capture;
  for (const char* u : {"not a url", "ws://", "wss://:443/", "ws://[::1/"}) {
    auto r = connect(u);
    EXPECT_EQ(r.rfind("URL error: ", 0), 0u) << u << ": " << r;
  }
  EXPECT_TRUE(logged(capture).empty());
  // A scheme of another kind fails as a connection, through the final log line.
  WsPeer echo({"echo"});
  // This URL parses, so its error carries the outer WebSocket prefix that the malformed ones above
  // lack.
  EXPECT_EQ(connect("http://127.0.0.1:" + std::to_string(echo.port()) + "/"),
            "WebSocket error: URL error: URL scheme not supported");
}

}  // namespace
