// TCP streams directly and through real proxies (tinyproxy, stunnel in front of
// tinyproxy as an HTTPS proxy, microsocks), and the attempt order of HTTPS proxies
// counted at a relay in front of the proxy.
#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "../../proxy/tests/fixtures.hpp"
#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/log.hpp"
#include "socket_client/open_tcp.hpp"
#include "support/temp_home.hpp"
#include "tls/cache.hpp"

namespace {

using namespace proxy_tests;
using tls::TlsType;

// Gives each test its own home folder, certificates and echo target. The remembered TLS backends
// are shared by the process and decide how many attempts an HTTPS proxy gets, so they are cleared
// on both sides of a test together with the options.
class OpenTcp : public ::testing::Test {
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

  // Writes all three options every time, so a call without credentials also clears those of an
  // earlier call.
  static void set_proxy(const std::string& url, const std::string& user = "", const std::string& pass = "") {
    config::OVERRIDE_OPTIONS.insert("proxy-url", url);
    config::OVERRIDE_OPTIONS.insert("proxy-username", user);
    config::OVERRIDE_OPTIONS.insert("proxy-password", pass);
  }
  static void set_insecure_fallback(const std::string& value) {
    config::OVERRIDE_OPTIONS.insert("allow-insecure-tls-fallback", value);
  }

  // Opens a stream to `target` and sends one frame through it, which the echo
  // target sends back: "ok", or the error text.
  std::string round_trip(const std::string& target, std::uint64_t limit_ms = 60000,
                         std::optional<stream::Endpoint> local = std::nullopt,
                         stream::Endpoint* local_seen = nullptr) {
    // The context lives for this one call, so opening, sending and receiving all happen in the
    // single coroutine below.
    asio::io_context io;
    // Capturing by reference works because run() doesn't return before the coroutine has ended,
    // and the lambda object lives until the end of this statement.
    return run(io, [&]() -> net::Task<std::string> {
      auto s = co_await socket_client::open_tcp_from_local(target, local, limit_ms);
      if (!s) co_return s.error().text();
      // Through a proxy this is the local end of the connection to the proxy.
      if (local_seen) *local_seen = s->local_addr();
      auto sent = co_await s->tcp()->send_bytes(as_bytes("frame through the tunnel"));
      if (!sent) co_return "send: " + sent.error().text();
      // The wait for the echo has its own 60 seconds; `limit_ms` bounds just the opening, so a
      // test can make it short.
      auto r = co_await s->recv_timeout(60000);
      if (!r.ok() || !r.value()) co_return "no echo";
      co_return as_text(*r.value()) == "frame through the tunnel" ? "ok" : "wrong echo";
    }());
  }

  std::unique_ptr<Daemon> tinyproxy(const std::string& auth = "") {
    auto d = start_tinyproxy(dir, auth);
    // A helper that returns a value can't use ASSERT, so a daemon that isn't ready is recorded as
    // a failure and the test goes on.
    EXPECT_TRUE(d->ready());
    return d;
  }
  std::unique_ptr<Daemon> stunnel(std::uint16_t upstream, const std::string& cert, const std::string& key,
                                  const std::string& extra = "") {
    auto d = start_stunnel(dir, upstream, cert, key, extra);
    EXPECT_TRUE(d->ready());
    return d;
  }

  // The order of these members matters: `dir` reads HOME after the temporary home is built, and
  // `pki` writes its files under `dir`. They are destroyed in reverse, so the home goes last.
  korvane::testing::TempHome home;
  std::filesystem::path dir{std::getenv("HOME")};
  Pki pki{dir};
  EchoServer echo;
};

TEST_F(OpenTcp, WithoutProxyConnectsDirectlyAndLogsNothingOfTheProxyModule) {
  klog::ScopedCapture capture;
  EXPECT_EQ(round_trip(echo.address()), "ok");
  // Nothing listens on this port, so the direct connect fails and its error names the target.
  auto port = free_port();
  EXPECT_EQ(round_trip("127.0.0.1:" + std::to_string(port), 60000),
            "Failed to connect to 127.0.0.1:" + std::to_string(port));
  // Covers both the successful and the failed connect, since the capture was opened before them.
  for (const auto& line : capture.lines()) EXPECT_NE(line.target, "vkx_common::proxy") << line.message;
}

TEST_F(OpenTcp, ThroughTinyproxyWithBasicAuth) {
  auto proxy = tinyproxy("BasicAuth korvane s3cret\n");
  auto url = "http://127.0.0.1:" + std::to_string(proxy->port());
  set_proxy(url);
  // Without credentials tinyproxy answers 407, and that status reaches the caller in the error
  // text.
  EXPECT_EQ(round_trip(echo.address()), "The HTTP code is not equal 200: 407");
  set_proxy(url, "korvane", "s3cret");
  klog::ScopedCapture capture;
  stream::Endpoint local_seen;
  // Port 0 in the local endpoint lets the system choose one, so below the address must match while
  // the port just has to be non-zero.
  EXPECT_EQ(round_trip(echo.address(), 60000, stream::Endpoint(asio::ip::make_address("127.0.0.1"), 0), &local_seen),
            "ok");
  EXPECT_EQ(local_seen.address().to_string(), "127.0.0.1");
  EXPECT_NE(local_seen.port(), 0);
  // The capture starts after the refused attempt, so exactly one line stands for exactly one
  // connect.
  EXPECT_EQ(capture.matching("Connect to remote http proxy server: 127.0.0.1:" + std::to_string(proxy->port())).size(), 1u);
  // Proxy credentials never show up in the log.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.message.find("s3cret"), std::string::npos);
}

// Points each route at a server that counts connections, except the row whose setting has no
// scheme. The count of 0 at the end shows that both the proxy setting and the target are judged
// before a socket is connected.
TEST_F(OpenTcp, RouteAndTargetFailuresComeBeforeAnyConnection) {
  ScriptedServer server([](int) {});
  struct Row {
    std::string proxy;
    std::string target;
    std::string error;
  };
  // The first two rows fail on the proxy setting, the others on the target: no port, a port that
  // doesn't fit 16 bits, and a host name of 256 characters, one more than a SOCKS5 length byte can
  // hold. In the row without a scheme the error shows the user and password as ***.
  const std::vector<Row> rows = {
      {"socks5h://127.0.0.1:" + std::to_string(server.port()), echo.address(), "The url is error: socks5h"},
      {"user:pw@proxy.example:1080", echo.address(), "The url is error: ***@proxy.example:1080"},
      {"http://127.0.0.1:" + std::to_string(server.port()), "no-port",
       "Target parse error: Target address is invalid: invalid address format"},
      {"socks5://127.0.0.1:" + std::to_string(server.port()), "h:70000",
       "Target parse error: Target address is invalid: invalid address format"},
      {"socks5://127.0.0.1:" + std::to_string(server.port()), std::string(256, 'n') + ":1",
       "Target parse error: Target address is invalid: overlong domain"},
  };
  for (const auto& r : rows) {
    set_proxy(r.proxy);
    EXPECT_EQ(round_trip(r.target), r.error) << r.proxy;
  }
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(OpenTcp, SocksCredentialsAreCheckedBeforeAnythingIsSent) {
  std::string got = "unset";
  // Blocks until the client sends a byte or closes. A byte gives "something", a close without data
  // gives the empty text, and "unset" would mean that the handler never ran.
  ScriptedServer server([&](int fd) {
    char c;
    got = ::recv(fd, &c, 1, 0) > 0 ? "something" : "";
  });
  // The user name is empty and the password isn't, which the length check refuses.
  set_proxy("socks5://:pw@127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(round_trip(echo.address()), "Invalid auth values: username length should between 1 to 255");
  // Has to come before `got` is read, so that the handler has finished writing it. The connection
  // itself is made; what must not happen is that a byte goes over it.
  EXPECT_TRUE(server.wait_served(1));
  EXPECT_EQ(got, "");
}

TEST_F(OpenTcp, ThroughMicrosocks) {
  // Chosen beforehand because microsocks is told its port on the command line.
  auto port = free_port();
  Daemon ms({find_program({"microsocks"}), "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "korvane", "-P",
             "s3cret"},
            port);
  ASSERT_TRUE(ms.ready());
  set_proxy("socks5://127.0.0.1:" + std::to_string(port), "korvane", "s3cret");
  klog::ScopedCapture capture;
  stream::Endpoint local_seen;
  // Binding to a local address works through a SOCKS proxy too: the address applies to the
  // connection to the proxy.
  EXPECT_EQ(round_trip(echo.address(), 60000, stream::Endpoint(asio::ip::make_address("127.0.0.1"), 0), &local_seen),
            "ok");
  EXPECT_EQ(local_seen.address().to_string(), "127.0.0.1");
  EXPECT_EQ(capture.matching("Connect to remote socket5 proxy server: 127.0.0.1:" + std::to_string(port)).size(), 1u);
}

TEST_F(OpenTcp, ThroughStunnelAndTinyproxyAsHttpsProxy) {
  // OpenSSL takes its default trusted certificates from this variable, so the test's own CA is
  // accepted and the server certificate passes the check.
  ScopedEnv env("SSL_CERT_FILE", pki.ca);
  auto http = tinyproxy();
  auto tls_front = stunnel(http->port(), pki.server_cert, pki.server_key);
  // The way is relay, stunnel, tinyproxy, echo target. The relay stands in front so that each
  // connection attempt can be counted, failed handshakes included.
  CountingRelay relay(tls_front->port());
  auto url = "https://localhost:" + std::to_string(relay.port());
  set_proxy(url);
  stream::Endpoint local_seen;
  EXPECT_EQ(round_trip(echo.address(), 60000, std::nullopt, &local_seen), "ok");
  // The standalone backend succeeds at the first attempt, and is then remembered for this proxy
  // URL with certificate checks left on.
  EXPECT_EQ(relay.attempts(), 1);
  EXPECT_EQ(tls::cached_backend_for(url), TlsType::StandaloneTls);
  EXPECT_EQ(tls::cached_accept_invalid_for(url, "Y"), false);
  EXPECT_TRUE(local_seen.address().is_loopback());
  // Sets the count back so that the second connect is counted by itself; with the backend
  // remembered it again takes one attempt.
  relay.reset();
  EXPECT_EQ(round_trip(echo.address()), "ok");
  EXPECT_EQ(relay.attempts(), 1);
}

// Every row of the attempt order, shown by the attempts that reach the relay.
TEST_F(OpenTcp, HttpsProxyAttemptOrder) {
  ScopedEnv env("SSL_CERT_FILE", pki.ca);
  auto http = tinyproxy();
  // One certificate no trusted CA has signed, so verification fails, and one good certificate on a
  // server limited to TLS 1.0, which the system backend can reach and the standalone one can't.
  auto self_signed = stunnel(http->port(), pki.self_cert, pki.self_key);
  // Current OpenSSL refuses TLS 1.0 at its default security level, so the server has to be lowered
  // to level 0 to offer it.
  auto tls10 = stunnel(http->port(), pki.server_cert, pki.server_key,
                       "sslVersionMin = TLSv1\nsslVersionMax = TLSv1\nsecurityLevel = 0\nciphers = DEFAULT:@SECLEVEL=0\n");
  struct Row {
    const char* name;
    Daemon* upstream;
    // Empty means that nothing is remembered and the full order of attempts applies.
    std::optional<TlsType> cached;  // set before the connect
    bool cached_flag;
    const char* option;
    int attempts;
    bool ok;
    // The cache is written on success. In each row that fails it is left as it was before the
    // connect.
    std::optional<TlsType> remembered;  // after the connect
    bool remembered_flag;
  };
  // With nothing cached the counts fit this order: standalone with checks, standalone accepting
  // any certificate if the option is "Y", then system TLS. TLS 1.0 thus takes 2 attempts without
  // the option and 3 with it. A cached backend gets a single attempt and no fallback, and its
  // remembered acceptance of invalid certificates counts just while the option is "Y".
  const Row rows[] = {
      {"self-signed, nothing cached, option unset", self_signed.get(), {}, false, "", 2, false, {}, false},
      {"self-signed, nothing cached, option Y", self_signed.get(), {}, false, "Y", 2, true, TlsType::StandaloneTls, true},
      {"TLS 1.0 only, nothing cached, option unset", tls10.get(), {}, false, "", 2, true, TlsType::SystemTls, false},
      {"TLS 1.0 only, nothing cached, option Y", tls10.get(), {}, false, "Y", 3, true, TlsType::SystemTls, false},
      {"standalone/true cached, option Y", self_signed.get(), TlsType::StandaloneTls, true, "Y", 1, true,
       TlsType::StandaloneTls, true},
      {"standalone/true cached, option unset", self_signed.get(), TlsType::StandaloneTls, true, "", 1, false,
       TlsType::StandaloneTls, true},
      {"standalone/false cached, option Y", self_signed.get(), TlsType::StandaloneTls, false, "Y", 1, false,
       TlsType::StandaloneTls, false},
      {"system/true cached, option Y", self_signed.get(), TlsType::SystemTls, true, "Y", 1, true, TlsType::SystemTls, true},
      {"system/true cached, option unset", self_signed.get(), TlsType::SystemTls, true, "", 1, false, TlsType::SystemTls,
       true},
      {"system/false cached, option Y", self_signed.get(), TlsType::SystemTls, false, "Y", 1, false, TlsType::SystemTls,
       false},
      {"system cached, TLS 1.0 only", tls10.get(), TlsType::SystemTls, false, "", 1, true, TlsType::SystemTls, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share the process, so the cache and options of the row before are cleared first;
    // setting the proxy and filling the cache have to follow.
    tls::clear_backend_cache();
    config::test_support::reset_process_state();
    // A relay per row starts the count at 0. Its port is part of the URL under which the backend
    // is remembered.
    CountingRelay relay(r.upstream->port());
    auto url = "https://localhost:" + std::to_string(relay.port());
    set_proxy(url);
    set_insecure_fallback(r.option);
    if (r.cached) tls::remember_backend(url, *r.cached, r.cached_flag);
    klog::ScopedCapture capture;
    auto result = round_trip(echo.address());
    if (r.ok) {
      EXPECT_EQ(result, "ok");
    } else {
      EXPECT_NE(result, "ok");
      // Makes sure the row failed on the certificate and not on something unrelated, such as a
      // proxy that wasn't running.
      EXPECT_TRUE(result.find("certificate verify failed") != std::string::npos) << result;
    }
    EXPECT_EQ(relay.attempts(), r.attempts);
    EXPECT_EQ(tls::cached_backend_for(url), r.remembered);
    if (r.remembered) {
      EXPECT_EQ(tls::cached_accept_invalid_for(url, "Y"), r.remembered_flag);
    }
    // An empty optional is unequal to any backend, so the failing row with nothing cached is left
    // out here.
    if (r.cached == TlsType::StandaloneTls && !r.ok) {
      EXPECT_EQ(capture.matching("Failed to connect to HTTPS proxy server with standalone-tls: ").size(), 1u);
    }
  }
}

TEST_F(OpenTcp, HttpsProxyThatNeverSpeaksTlsTimesOutWithoutFallback) {
  // Accepts the connection and holds it open without a reply, so the TLS handshake can't finish.
  ScriptedServer silent([](int fd) { wait_closed(fd); });
  CountingRelay relay(silent.port());
  set_proxy("https://127.0.0.1:" + std::to_string(relay.port()));
  set_insecure_fallback("");
  // The 400 ms go to the opening as a whole, and running out of them is final: a count of 1 below
  // shows that no second backend was tried after the timeout.
  EXPECT_EQ(round_trip(echo.address(), 400), "deadline has elapsed");
  EXPECT_EQ(relay.attempts_reaching(1), 1);
  // A timeout says nothing about which backend works, and none is remembered.
  EXPECT_EQ(tls::cached_backend_for("https://127.0.0.1:" + std::to_string(relay.port())), std::nullopt);
}

TEST_F(OpenTcp, PlainRememberedForAnHttpsProxyFailsAtOnce) {
  ScopedEnv env("SSL_CERT_FILE", pki.ca);
  auto http = tinyproxy();
  auto tls_front = stunnel(http->port(), pki.server_cert, pki.server_key);
  CountingRelay relay(tls_front->port());
  auto url = "https://localhost:" + std::to_string(relay.port());
  set_proxy(url);
  // The proxy behind the relay works, so the failure comes from the remembered entry alone. The
  // relay sees no attempt, which shows that the refusal comes before connecting.
  tls::remember_backend(url, TlsType::Plain, false);
  EXPECT_EQ(round_trip(echo.address()), "Unreachable, TlsType::Plain in HTTPS proxy");
  EXPECT_EQ(relay.attempts(), 0);
}

}  // namespace
