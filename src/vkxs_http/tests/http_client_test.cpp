// The HTTP clients against real servers on loopback: nginx with one server per TLS
// case, tinyproxy, microsocks and stunnel as proxies, zstd bodies made by the CLI.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "rig.hpp"
#include "tls/cache.hpp"
#include "vkxs_http/http_client.hpp"

namespace {

using namespace http_client;
using namespace proxy_tests;
using http_rig::Rig;
using http_rig::Server;
using tls::TlsType;
using Strings = std::vector<std::string>;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::test_support::reset_process_state();
    tls::clear_backend_cache();
    ASSERT_TRUE(rig.ok);
    ASSERT_TRUE(rig.start({
        {"b", true, rig.b->server_cert, rig.b->server_key, false,
         "    location = /to-http { return 302 http://127.0.0.1:{plain}/doc; }\n"
         "    location = /to-https { return 302 https://127.0.0.1:{b}/doc; }\n"},
        {"a10", true, rig.a->server_cert, rig.a->server_key, true, ""},
        {"self", true, rig.a->self_cert, rig.a->self_key, false, ""},
        {"self10", true, rig.a->self_cert, rig.a->self_key, true, ""},
        {"expired", true, rig.expired_cert, rig.expired_key, false, ""},
        {"plain", false, "", "", false, "    location ^~ /z/ { add_header Content-Encoding zstd; }\n"},
    }));
    rig.serve("/doc", "the document\n");
  }
  void TearDown() override {
    tls::clear_backend_cache();
    config::test_support::reset_process_state();
  }

  static void set_proxy(const std::string& url, const std::string& user = "", const std::string& pass = "") {
    config::OVERRIDE_OPTIONS.insert("proxy-url", url);
    config::OVERRIDE_OPTIONS.insert("proxy-username", user);
    config::OVERRIDE_OPTIONS.insert("proxy-password", pass);
  }
  static Result get(const Client& c, const std::string& url) {
    net::asio::io_context io;
    std::optional<Result> out;
    Request request{Method::Get, url};
    net::asio::co_spawn(
        io, [&]() -> net::Task<void> { out.emplace(co_await c.send(std::move(request))); }, net::asio::detached);
    io.run();
    return std::move(*out);
  }
  std::unique_ptr<Daemon> tinyproxy(const std::string& auth = "") {
    auto d = start_tinyproxy(rig.dir, auth);
    EXPECT_TRUE(d->ready());
    return d;
  }
  std::unique_ptr<Daemon> stunnel(std::uint16_t upstream, const std::string& cert, const std::string& key) {
    auto d = start_stunnel(rig.dir, upstream, cert, key);
    EXPECT_TRUE(d->ready());
    return d;
  }

  Rig rig;
};

TEST(PlanAttempts, StrictChoicesComeFirst) {
  const auto S = TlsType::StandaloneTls, Y = TlsType::SystemTls, P = TlsType::Plain;
  struct Row {
    std::optional<TlsType> tls;
    bool to_system;
    std::optional<bool> flag, system_flag;
    std::vector<Attempt> plan;
  };
  const std::vector<Row> rows = {
      {std::nullopt, true, false, false, {{S, false}, {Y, false}}},
      {std::nullopt, true, std::nullopt, std::nullopt, {{S, false}, {Y, false}, {S, true}, {Y, true}}},
      {S, true, std::nullopt, false, {{S, false}, {Y, false}, {S, true}}},
      {S, false, std::nullopt, std::nullopt, {{S, false}, {S, true}}},
      {Y, true, std::nullopt, std::nullopt, {{Y, false}, {Y, true}}},
      {Y, false, true, std::nullopt, {{Y, true}}},
      {S, false, false, false, {{S, false}}},
      {P, true, std::nullopt, std::nullopt, {{P, false}}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(plan_attempts(rows[i].tls, rows[i].to_system, rows[i].flag, rows[i].system_flag), rows[i].plan)
        << "row " << i;
}

// Each row's walk as nginx saw it: handshakes the client refused, then the probe.
TEST_F(HttpClientTest, ConnectWithTlsFallbackWalksTheChoices) {
  rig.serve("/probe", "p");
  const std::string head = " HEAD /probe 200 [-]";
  struct Row {
    std::string server;
    TlsType tls;
    bool settled;
    std::optional<bool> flag, first;
    Strings events;
    std::optional<TlsType> remembered;
    std::optional<bool> remembered_flag;
  };
  const std::vector<Row> rows = {
      {"b", TlsType::StandaloneTls, false, false, false, {"TLSv1.3" + head}, TlsType::StandaloneTls, false},
      {"a10", TlsType::StandaloneTls, false, false, false, {"refused unsupported protocol", "TLSv1" + head},
       TlsType::SystemTls, false},
      // The updater's call never accepts an invalid certificate.
      {"self", TlsType::StandaloneTls, false, false, false, {"refused unknown ca", "refused unknown ca"}, {}, {}},
      {"expired", TlsType::StandaloneTls, false, false, false,
       {"refused certificate expired", "refused certificate expired"}, {}, {}},
      // With nothing given, both strict choices come before any accepting one.
      {"self", TlsType::StandaloneTls, false, {}, {}, {"refused unknown ca", "refused unknown ca", "TLSv1.3" + head},
       TlsType::StandaloneTls, true},
      {"self10", TlsType::StandaloneTls, false, {}, {},
       {"refused unsupported protocol", "refused unknown ca", "refused unsupported protocol", "TLSv1" + head},
       TlsType::SystemTls, true},
      // Settled on the standalone TLS: no move to the system TLS.
      {"a10", TlsType::StandaloneTls, true, false, {}, {"refused unsupported protocol"}, {}, {}},
      // Settled with a first flag: no probe at all.
      {"b", TlsType::StandaloneTls, true, false, false, {}, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.server + (r.settled ? " settled" : ""));
    tls::clear_backend_cache();
    auto before = rig.events(r.server).size();
    auto url = rig.url(r.server, "/probe");
    auto client = connect_with_tls_fallback(url, url, r.tls, r.settled, r.flag, r.first);
    auto seen = rig.events(r.server, before + r.events.size());
    EXPECT_EQ(Strings(seen.begin() + static_cast<long>(before), seen.end()), r.events);
    EXPECT_EQ(tls::cached_backend_for(url), r.remembered);
    EXPECT_EQ(tls::cached_accept_invalid_for(url, "Y"), r.remembered_flag);
  }
}

TEST_F(HttpClientTest, TheProbeComesBeforeTheGetAndTheClientKeepsTheWinner) {
  klog::ScopedCapture capture;
  auto url = rig.url("a10", "/doc");
  auto client = connect_with_tls_fallback(url, url, TlsType::StandaloneTls, false, false, false);
  EXPECT_EQ(client.settings().tls, TlsType::SystemTls);
  auto r = client.send(Request{Method::Get, url});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "the document\n");
  EXPECT_EQ(rig.events("a10", 3),
            (Strings{"refused unsupported protocol", "TLSv1 HEAD /doc 200 [-]", "TLSv1 GET /doc 200 [-]"}));
  EXPECT_EQ(capture.matching("Successfully connected to server " + url + " with SystemTls").size(), 1u);
  EXPECT_EQ(capture.matching("with standalone-tls, err: ").size(), 1u);
}

TEST_F(HttpClientTest, ProbeFailuresThatAreNotTheConnectionEndTheWalk) {
  klog::ScopedCapture capture;
  auto url = rig.url("b", "/to-http");
  auto client = connect_with_tls_fallback(url, url, TlsType::StandaloneTls, false, {}, {});
  EXPECT_EQ(rig.events("b", 1), Strings{"TLSv1.3 HEAD /to-http 302 [-]"});
  EXPECT_FALSE(tls::cached_backend_for(url));
  auto warn = capture.matching("Failed to connect to server " + url + " with StandaloneTls, err: redirect refused");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, klog::Level::Warn);
  auto plain = rig.url("plain", "/nothing");
  (void)connect_with_tls_fallback("http://127.0.0.1:" + std::to_string(free_port()) + "/", plain, TlsType::Plain, false,
                                  {}, {});
  auto err = capture.matching("Failed to connect to server " + plain + " with Plain, err: ");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].level, klog::Level::Error);
}

TEST_F(HttpClientTest, BodiesRedirectsAndLimits) {
  const std::string text = std::string(3000, 'k') + "{\"atualizacao\":{}}\n";
  rig.serve("/z/plain", text);
  rig.serve("/big", std::string(DEFAULT_MAX_BODY + 1, 'b'));
  ASSERT_EQ(korvane::testing::shell("cd '" + (rig.dir / "www" / "z").string() +
                                    "' && zstd -q -f plain -o doc && cp doc corrupt && "
                                    "printf 'XXXX' | dd of=corrupt bs=1 seek=0 conv=notrunc 2>/dev/null && echo ok"),
            "ok");
  auto client = build_client(TlsType::StandaloneTls, false);
  struct Row {
    std::string url;
    std::optional<std::size_t> cap;
    std::optional<Error::Kind> error;
    std::string body;
  };
  const std::vector<Row> rows = {
      {rig.url("plain", "/z/doc"), {}, {}, text},
      {rig.url("plain", "/z/corrupt"), {}, Error::Kind::Body, ""},
      {rig.url("plain", "/z/doc"), 1024, Error::Kind::Body, ""},
      // No limit named: the default one.
      {rig.url("plain", "/big"), {}, Error::Kind::Body, ""},
      {rig.url("plain", "/big"), DEFAULT_MAX_BODY + 1, {}, std::string(DEFAULT_MAX_BODY + 1, 'b')},
      {rig.url("plain", "/doc"), 13, {}, "the document\n"},
      {rig.url("b", "/to-https"), {}, {}, "the document\n"},
      {rig.url("b", "/to-http"), {}, Error::Kind::Redirect, ""},
      {"/api/quillmar/config", {}, Error::Kind::Builder, ""},
      {"ftp://127.0.0.1/doc", {}, Error::Kind::Builder, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    Request req{Method::Get, r.url};
    req.max_body = r.cap;
    auto got = perform(client.settings(), req);
    if (r.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), *r.error) << got.error().text();
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, r.body);
    }
  }
  // The redirect to plain http was never followed: the one GET /doc is the direct row's.
  auto plain = rig.events("plain");
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "- GET /doc 200 [-]"), 1) << ::testing::PrintToString(plain);
}

TEST_F(HttpClientTest, HeadersThatCannotBeSentFormNoRequest) {
  auto client = build_blocking_client(TlsType::Plain, false);
  for (auto header : std::vector<std::pair<std::string, std::string>>{
           {"X-Bad Name", "v"}, {"X-Split", "a\r\nInjected: 1"}, {"", "v"}, {"X-Nul", std::string("a\0b", 3)}}) {
    Request req{Method::Post, rig.url("plain", "/doc"), {header}, "{}"};
    auto got = client.send(req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::Builder);
  }
  EXPECT_TRUE(rig.events("plain").empty());
}

TEST_F(HttpClientTest, ASilentServerEndsAtTheTimeLimit) {
  ScriptedServer silent([](int fd) { wait_closed(fd); });
  Request req{Method::Get, "http://" + silent.address() + "/"};
  req.timeout = std::chrono::milliseconds(300);
  auto got = build_blocking_client(TlsType::Plain, false).send(req);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_request());
  EXPECT_NE(got.error().text().find("time"), std::string::npos) << got.error().text();
  EXPECT_EQ(build_blocking_client(TlsType::StandaloneTls, false).settings().timeout, BlockingClient::kTimeout);
  EXPECT_FALSE(build_client(TlsType::StandaloneTls, false).settings().timeout);
}

TEST_F(HttpClientTest, RequestsGoThroughTheConfiguredProxyOnly) {
  auto target = rig.url("plain", "/doc");
  auto auth_proxy = tinyproxy("BasicAuth korvane s3cret\n");
  auto open_proxy = tinyproxy();
  auto tls_front = stunnel(open_proxy->port(), rig.a->server_cert, rig.a->server_key);
  auto self_front = stunnel(open_proxy->port(), rig.a->self_cert, rig.a->self_key);
  auto socks_port = free_port();
  Daemon socks({find_program({"microsocks"}), "-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u", "korvane",
                "-P", "s3cret"},
               socks_port);
  ASSERT_TRUE(socks.ready());
  auto at = [](std::uint16_t port, const char* scheme) { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); };
  struct Row {
    std::string name, proxy, user, pass;
    bool accept_invalid;
    std::optional<int> status;  // none: the request fails
    bool via_tinyproxy;
  };
  const std::vector<Row> rows = {
      {"http with credentials", at(auth_proxy->port(), "http"), "korvane", "s3cret", false, 200, true},
      {"http with an empty password", at(auth_proxy->port(), "http"), "korvane", "", false, 407, false},
      {"http credentials in the URL", "http://korvane:s3cret@127.0.0.1:" + std::to_string(auth_proxy->port()), "", "",
       false, 200, true},
      {"socks5 with credentials", at(socks_port, "socks5"), "korvane", "s3cret", false, 200, false},
      {"socks5 without a password", at(socks_port, "socks5"), "korvane", "", false, {}, false},
      {"https proxy", "https://localhost:" + std::to_string(tls_front->port()), "", "", false, 200, true},
      {"self-signed https proxy", "https://localhost:" + std::to_string(self_front->port()), "", "", false, {}, false},
      {"self-signed https proxy, checks off", "https://localhost:" + std::to_string(self_front->port()), "", "", true,
       200, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    set_proxy(r.proxy, r.user, r.pass);
    auto before = rig.events("plain").size();
    auto got = get(build_client(TlsType::StandaloneTls, r.accept_invalid), target);
    if (!r.status) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, *r.status);
    if (r.via_tinyproxy) {
      auto seen = rig.events("plain", before + 1);
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_NE(seen.back().find("tinyproxy"), std::string::npos) << seen.back();
    }
  }
}

TEST_F(HttpClientTest, EnvironmentProxiesAreIgnoredAndABadSettingGivesADirectClient) {
  ScriptedServer recorder([](int) {});
  auto rec = "http://" + recorder.address();
  ScopedEnv e1("http_proxy", rec), e2("https_proxy", rec), e3("ALL_PROXY", rec), e4("HTTPS_PROXY", rec);
  auto target = rig.url("plain", "/doc");
  auto got = get(build_client(TlsType::StandaloneTls, false), target);
  ASSERT_TRUE(got) << got.error().text();
  got = build_blocking_client(TlsType::StandaloneTls, false).send(Request{Method::Get, rig.url("b", "/doc")});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(recorder.accepted(), 0);

  klog::ScopedCapture capture;
  set_proxy("socks5h://127.0.0.1:1");
  auto fallback = build_client(TlsType::StandaloneTls, false);
  EXPECT_TRUE(fallback.settings().proxy.empty());
  EXPECT_TRUE(fallback.settings().system_proxy);
  auto lines = capture.matching("Failed to configure proxy: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, klog::Level::Info);
  EXPECT_EQ(lines[0].target, LOG_TARGET);
}

}  // namespace
