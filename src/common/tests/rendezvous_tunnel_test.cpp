// HTTP through the rendezvous server against a Python stand-in with its own frame and
// message codec: the key exchange in both versions, every refused offer with nothing
// sent after it, the request as carried, and the replies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_standin.hpp"
#include "common/api_post.hpp"
#include "common/rendezvous_tunnel.hpp"
#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "socket_client/open_tcp.hpp"

namespace {

// Drives one coroutine to its end on an io_context of its own and returns the value. Capturing by
// reference holds because io.run() comes back only when no work is left, while task and out still
// exist. The optional lets T do without a default constructor.
template <class T>
T run(net::Task<T> task) {
  net::asio::io_context io;
  std::optional<T> out;
  net::asio::co_spawn(
      io, [&]() -> net::Task<void> { out.emplace(co_await std::move(task)); }, net::asio::detached);
  io.run();
  return std::move(*out);
}

// The options are process-wide, so they are reset on both sides of a test: before it against what
// an earlier test left, after it for the next one. gtest builds the fixture before SetUp and
// destroys it after TearDown, so both resets run while the temporary home exists.
class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override { config::test_support::reset_process_state(); }
  void TearDown() override { config::test_support::reset_process_state(); }
  // The daemon's store names the stand-in as its rendezvous server and trusts its key.
  void use(const api_standin::Standin& s, std::string key = "") {
    config::Config::set_option("custom-rendezvous-server", s.rendezvous);
    config::Config::set_option("key", key.empty() ? s.key : key);
  }
  korvane::testing::TempHome home;
};

TEST(TunnelHeaders, ContentTypeFirstUnlessTheCallerGivesOne) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    std::string header;
    H expect;
  };
  // The lists are compared as vectors, so order counts. A caller's content type replaces the
  // default whatever its case and keeps its spelling. A line is a header only with exactly one ":
  // ", so "A: b: c" (two) and "X:y" (none) add nothing.
  const std::vector<Row> rows = {
      {"", {{"Content-Type", "application/json"}}},
      {"Authorization: Bearer x", {{"Content-Type", "application/json"}, {"Authorization", "Bearer x"}}},
      {"content-TYPE: text/plain", {{"content-TYPE", "text/plain"}}},
      {"Content-Type: application/x", {{"Content-Type", "application/x"}}},
      {"NoSeparator", {{"Content-Type", "application/json"}}},
      {"A: b: c", {{"Content-Type", "application/json"}}},
      {"X:y", {{"Content-Type", "application/json"}}},
  };
  for (const auto& r : rows) {
    H got;
    for (const auto& h : common::tunnel_headers(r.header)) got.emplace_back(h.name, h.value);
    EXPECT_EQ(got, r.expect) << r.header;
  }
}

TEST_F(Tunnel, CarriesPathQueryHeadersAndBodyInBothVersions) {
  struct Row {
    std::string kex;
    unsigned param;
    unsigned version;
  };
  for (const auto& r : std::vector<Row>{{"plain", 0, 0}, {"plain", 9, 1}, {"params", 0, 0}, {"topbit", 3, 1}}) {
    SCOPED_TRACE(r.kex + " " + std::to_string(r.param));
    api_standin::Standin s({.kex = r.kex, .param = r.param});
    use(s);
    struct Call {
      std::string url;
      std::string header;
      std::string sent_url;
      std::vector<std::vector<std::string>> headers;
    };
    // Only path and query are carried: user, port and fragment of the first URL are absent from
    // sent_url, and %20 stays encoded. The second call brings its own content type, so one header
    // is expected, not two.
    for (const auto& c : std::vector<Call>{
             {"https://user:pw@api.example:8443/api/x?a=1&b=%20#frag", "X-Token: t", "/api/x?a=1&b=%20",
              {{"Content-Type", "application/json"}, {"X-Token", "t"}}},
             {"http://api.example/api/heartbeat", "content-type: text/plain", "/api/heartbeat",
              {{"content-type", "text/plain"}}}}) {
      std::string method = "POST", body = "{\"n\":1}";
      auto reply = run(common::tunnel_http_request(method, c.url, common::tunnel_headers(c.header), body));
      ASSERT_TRUE(reply) << reply.error().text();
      EXPECT_EQ(reply->status(), 200);
      EXPECT_EQ(reply->body(), "tunnel:{\"n\":1}");
      auto ev = s.events_once(2);
      ASSERT_EQ(ev.size(), 2u);
      EXPECT_EQ(ev[0], "kex 32 48 " + std::to_string(r.version));
      // rfind at position 0 asks whether the text starts with "request ". That prefix has 8
      // characters, hence the substr(8) below, which leaves the JSON.
      ASSERT_EQ(ev[1].rfind("request ", 0), 0u) << ev[1];
      auto req = nlohmann::json::parse(ev[1].substr(8));
      EXPECT_EQ(req["method"], "POST");
      EXPECT_EQ(req["url"], c.sent_url);
      EXPECT_EQ(req["headers"].get<std::vector<std::vector<std::string>>>(), c.headers);
      EXPECT_EQ(req["body"], "{\"n\":1}");
      s.clear_events();
    }
  }
}

TEST_F(Tunnel, RefusedOffersFailWithTheirTextAndNothingIsSent) {
  struct Row {
    std::string kex;
    unsigned param;
    std::string text;
  };
  // Three different faults share the "Missing or invalid" text, so the kex name in the trace is
  // what tells a failing row apart.
  const std::vector<Row> rows = {
      {"keys2", 0, "Handshake failed: invalid key exchange message"},
      {"badsig", 0, "Signature mismatch in key exchange"},
      {"len31", 0, "Wrong their public length in key exchange"},
      {"topbit_nofield3", 2, "Missing or invalid signed key exchange parameters"},
      {"params_otherkey", 2, "Missing or invalid signed key exchange parameters"},
      {"params_label", 2, "Missing or invalid signed key exchange parameters"},
      {"params_mismatch", 2, "Key exchange version or public key does not match its signature"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kex);
    api_standin::Standin s({.kex = r.kex, .param = r.param});
    use(s);
    auto got = run(common::tunnel_post("http://api.example/api/x", "{}", ""));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), r.text);
    // The list is compared whole: a "kex" event ahead of the close would mean that the client had
    // answered an offer it must refuse.
    EXPECT_EQ(s.events_once(1), std::vector<std::string>{"closed before request"});
  }
}

TEST_F(Tunnel, ServerKeysOfOtherLengthsFailBeforeAnyRead) {
  // The stand-in stays silent: a read would end in the time-out, not the key error.
  api_standin::Standin s({.kex = "silent"});
  // One key is too short and one too long, so a check of a lower or an upper bound alone would not
  // pass.
  for (const char* key : {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",   // 31 bytes
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ=="}) {  // 33 bytes
    use(s, key);
    auto got = run(common::tunnel_post("http://api.example/api/x", "{}", ""));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Handshake failed: invalid public key from rendezvous server") << key;
  }
  EXPECT_EQ(s.events_once(2), (std::vector<std::string>{"closed before request", "closed before request"}));
}

TEST_F(Tunnel, SilenceEndsTheExchangeWithATimeOut) {
  api_standin::Standin s({.kex = "silent"});
  use(s);
  common::TunnelLimits limits;
  // Only the receive limit of the key exchange is shortened; the other limits keep their defaults.
  limits.kex.recv_ms = 300;
  std::string method = "POST", url = "http://api.example/api/x", body = "{}";
  auto got = run(common::tunnel_http_request(method, url, common::tunnel_headers(""), body, limits));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "deadline has elapsed");
  EXPECT_EQ(s.events_once(1), std::vector<std::string>{"closed before request"});
}

TEST_F(Tunnel, RepliesAsTheCallerSeesThem) {
  struct Row {
    std::string reply;
    bool ok;
    std::string text;
  };
  // ok tells whether text is the reply's body or the error. A 500 is still a reply, so its body is
  // returned; bytes that are not UTF-8 come back as U+FFFD (EF BF BD); a key exchange message in
  // the reply's place is an error.
  const std::vector<Row> rows = {
      {"ok", true, "tunnel:{}"},
      {"error", false, "TCP proxy error: upstream down"},
      {"status500", true, "tunnel-500"},
      {"badutf8", true, "\xEF\xBF\xBD ok \xEF\xBF\xBD"},
      {"kex", false, "Unexpected response from TCP proxy"},
      {"close", false, "TCP proxy connection closed without response"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reply);
    api_standin::Standin s({.reply = r.reply});
    use(s);
    auto got = run(common::tunnel_post("http://api.example/api/x", "{}", ""));
    ASSERT_EQ(bool(got), r.ok) << (got ? *got : got.error());
    EXPECT_EQ(got ? *got : got.error(), r.text);
  }
}

TEST_F(Tunnel, TheWholeExchangeHasALimit) {
  api_standin::Standin s({.reply = "silent"});
  use(s);
  common::TunnelLimits limits;
  limits.total_ms = 1500;
  std::string method = "POST", url = "http://api.example/api/x", body = "{}";
  auto got = run(common::tunnel_http_request(method, url, common::tunnel_headers(""), body, limits));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "deadline has elapsed");
}

TEST_F(Tunnel, ConnectionSecuredIsLoggedOnlyWhenAsked) {
  for (bool log_success : {false, true}) {
    api_standin::Standin s({.reply = "close"});
    klog::ScopedCapture capture;
    // One runtime for the stream's whole life.
    std::string address = s.rendezvous, key = s.key;
    // run destroys its io_context on return, so opening and securing must share one call. The
    // closure is a temporary whose captures the coroutine uses; it lives to the end of this
    // statement, by which time run has finished the task.
    auto secured = run([&]() -> net::Task<std::string> {
      auto opened = co_await socket_client::open_tcp_from_local(address, std::nullopt, 5000);
      if (!opened) co_return opened.error().text();
      auto st = co_await common::secure_rendezvous_stream(*opened, key, log_success);
      if (!st) co_return st.error().text();
      // Each outcome has its own text, so a failed comparison below shows which step stopped.
      co_return opened->tcp()->cipher ? "secured" : "no cipher";
    }());
    // Checked before the log: without it, a failed exchange would also give the 0 lines expected
    // when log_success is false.
    EXPECT_EQ(secured, "secured");
    EXPECT_EQ(capture.matching("Connection secured").size(), log_success ? 1u : 0u);
  }
}

}  // namespace
