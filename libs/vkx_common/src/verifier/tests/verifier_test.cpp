// The standalone trust profile (built-in anchors, then the system's roots, or no
// checks) and the system profile, in real handshakes with openssl s_server.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "log/capture.hpp"
#include "../../proxy/tests/fixtures.hpp"
#include "log/log.hpp"
#include "proxy/connect.hpp"
#include "support/temp_home.hpp"
#include "tls/stream.hpp"
#include "verifier/anchors.hpp"
#include "verifier/verifier.hpp"

namespace {

using namespace proxy_tests;

std::string handshake(const net::Result<verifier::ClientConfig, std::string>& config, std::uint16_t port,
                      const std::string& name) {
  if (!config.ok()) return "config: " + config.error();
  asio::io_context io;
  // The coroutine uses its captures through the closure object, a temporary that lives until this
  // return expression ends, so run has to finish the task before it returns.
  return run(io, [&]() -> net::Task<std::string> {
    auto sock = co_await proxy::timed_tcp_connect({asio::ip::make_address("127.0.0.1"), 0},
                                                  {asio::ip::make_address("127.0.0.1"), port}, 5000);
    if (!sock) co_return "connect: " + sock.error().text();
    auto s = tls::TlsStream::client(config.value(),
                                    std::make_unique<net::SocketByteStream<proxy::TcpSocket>>(std::move(sock.value())),
                                    name);
    if (!s) co_return "client: " + s.error();
    auto done = co_await net::time_limited(net::deadline_after(5000), s.value()->handshake());
    // The outer value is empty on a timeout; the inner one holds the handshake's own result, whose
    // error text the tests compare.
    if (!done) co_return "timed out";
    if (!done->ok()) co_return done->error();
    // A request and its answer through the session.
    std::string get = "GET / HTTP/1.0\r\n\r\n";
    if (!co_await proxy::write_all(*s.value(), as_bytes(get))) co_return "write failed";
    std::uint8_t buf[64];
    auto n = co_await proxy::read_some(*s.value(), buf);
    // Eight bytes are the length of "HTTP/1.0", the part of the status line that is returned.
    if (!n || *n < 8) co_return "read failed";
    s.value()->close();
    co_return std::string(reinterpret_cast<char*>(buf), 8);
  }());
}

class TrustProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    openssl = find_program({"openssl"});
  }
  // The anchor override outlives a single test object, so it is cleared here even when a test
  // stops early at a failed assertion.
  void TearDown() override { verifier::set_builtin_anchors(std::nullopt); }

  // Starts openssl s_server on a free local port with the given certificate; extra is appended to
  // its arguments. The caller keeps the returned object for as long as it needs the server.
  std::unique_ptr<Daemon> server(const std::string& cert, const std::string& key,
                                 const std::vector<std::string>& extra = {}) {
    auto port = free_port();
    std::vector<std::string> argv = {openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", cert, "-key", key, "-www", "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto d = std::make_unique<Daemon>(argv, port);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(d->ready());
    return d;
  }

  // Must stay above pki: members are initialised in the order of declaration, and the initialiser
  // of pki reads HOME.
  korvane::testing::TempHome home;
  Pki pki{std::getenv("HOME")};
  std::string openssl;
};

TEST_F(TrustProfiles, BuiltInAnchorsAreCaCertificates) {
  auto table = verifier::compiled_anchors();
  ASSERT_FALSE(table.empty());
  for (const auto& a : table) {
    const unsigned char* p = a.der;
    verifier::Certificate x(d2i_X509(nullptr, &p, static_cast<long>(a.size)));
    ASSERT_TRUE(x);
    // d2i_X509 moves p past what it parsed, so equality shows that the entry is exactly one
    // certificate with no bytes left over.
    EXPECT_EQ(p, a.der + a.size);
    // X509_check_ca has other non-zero results for older kinds of CA certificates; 1 demands the
    // basic constraints extension with the CA flag.
    EXPECT_EQ(X509_check_ca(x.get()), 1);
  }
  X509_STORE* store = X509_STORE_new();
  // An equal count shows that the store took the whole table.
  EXPECT_EQ(verifier::add_builtin_anchors(store), table.size());
  X509_STORE_free(store);
}

TEST_F(TrustProfiles, APrivateCaInTheSystemBundleIsTrusted) {
  auto srv = server(pki.server_cert, pki.server_key);
  // Set after the server has started, so it applies to the client configurations built below and
  // not to the child process.
  ScopedEnv env("SSL_CERT_FILE", pki.ca);
  EXPECT_EQ(handshake(verifier::client_config(false), srv->port(), "localhost"), "HTTP/1.0");
  EXPECT_EQ(handshake(verifier::client_config(false), srv->port(), "127.0.0.1"), "HTTP/1.0");
  EXPECT_EQ(handshake(tls::system_client_config(false), srv->port(), "localhost"), "HTTP/1.0");
  // The name must match the certificate.
  EXPECT_EQ(handshake(verifier::client_config(false), srv->port(), "other.example"),
            "certificate verify failed: hostname mismatch");
  // An IP literal is compared with the certificate's address entries, hence a different error text
  // from the host name case above.
  EXPECT_EQ(handshake(tls::system_client_config(false), srv->port(), "127.0.0.2"),
            "certificate verify failed: IP address mismatch");
}

// The negative counterpart of the test before: the server is the same and the bundle alone
// differs, so trust there came from the CA in the bundle and not from the compiled anchors.
TEST_F(TrustProfiles, WithoutTheCaTheChainIsRefused) {
  auto srv = server(pki.server_cert, pki.server_key);
  ScopedEnv env("SSL_CERT_FILE", pki.empty_bundle);
  EXPECT_EQ(handshake(verifier::client_config(false), srv->port(), "localhost"),
            "certificate verify failed: unable to get local issuer certificate");
  EXPECT_EQ(handshake(tls::system_client_config(false), srv->port(), "localhost"),
            "certificate verify failed: unable to get local issuer certificate");
}

TEST_F(TrustProfiles, BuiltInAnchorsServeWhenNoSystemRootsCanBeRead) {
  auto srv = server(pki.server_cert, pki.server_key);
  // The private CA stands in as the only built-in anchor.
  std::string pem = read_file_text(pki.ca);
  // The BIO reads straight from pem without copying, so pem must stay alive and unchanged until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  verifier::Certificate ca(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself; it belongs to this test and is released
  // with OPENSSL_free at the end.
  int len = i2d_X509(ca.get(), &der);
  verifier::Anchor anchor{der, static_cast<std::size_t>(len)};
  verifier::set_builtin_anchors(std::span<const verifier::Anchor>(&anchor, 1));

  // The path names no existing file, unlike the bundle in the previous test, so loading itself
  // fails and the warning checked below is logged.
  auto missing = (std::filesystem::path(std::getenv("HOME")) / "no-such-bundle.pem").string();
  ScopedEnv env("SSL_CERT_FILE", missing);
  klog::ScopedCapture capture;
  EXPECT_EQ(handshake(verifier::client_config(false), srv->port(), "localhost"), "HTTP/1.0");
  auto lines = capture.matching("native root CA certificate loading errors: ");
  // Has to be an ASSERT, since the lines below index lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, klog::Level::Warn);
  EXPECT_EQ(lines[0].target, "vkx_common::verifier");
  EXPECT_EQ(lines[0].message, "native root CA certificate loading errors: [\"could not load PEM file \\\"" +
                                  missing + "\\\": No such file or directory\"]");
  // With the override gone and the bundle still missing, the same handshake fails, which shows
  // that the private anchor made the first one succeed. It also comes before OPENSSL_free, while
  // der is still valid.
  verifier::set_builtin_anchors(std::nullopt);
  EXPECT_EQ(handshake(verifier::client_config(false), srv->port(), "localhost"),
            "certificate verify failed: unable to get local issuer certificate");
  OPENSSL_free(der);
}

TEST_F(TrustProfiles, AcceptInvalidTakesAnyCertificate) {
  auto srv = server(pki.self_cert, pki.self_key);
  ScopedEnv env("SSL_CERT_FILE", pki.empty_bundle);
  EXPECT_EQ(handshake(verifier::client_config(true), srv->port(), "anything.example"), "HTTP/1.0");
  EXPECT_EQ(handshake(tls::system_client_config(true), srv->port(), "anything.example"), "HTTP/1.0");
  // The control case: the same server is refused once checks are on, so the two successes above
  // come from the flag.
  EXPECT_EQ(handshake(verifier::client_config(false), srv->port(), "localhost"),
            "certificate verify failed: self-signed certificate");
}

TEST_F(TrustProfiles, OnlyTheSystemProfileSpeaksTls10) {
  // "-tls1" limits the server to TLS 1.0, and security level 0 is needed because current OpenSSL
  // releases refuse that version at higher levels.
  auto srv = server(pki.server_cert, pki.server_key, {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  ScopedEnv env("SSL_CERT_FILE", pki.ca);
  // This success shows that the server works, so the failure below is down to the standalone
  // profile. There the exact error text is left open.
  EXPECT_EQ(handshake(tls::system_client_config(false), srv->port(), "localhost"), "HTTP/1.0");
  auto standalone = handshake(verifier::client_config(false), srv->port(), "localhost");
  EXPECT_NE(standalone, "HTTP/1.0");
}

}  // namespace
