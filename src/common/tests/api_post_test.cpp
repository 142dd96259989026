// The direct API POST (statuses as answers, the TLS URL of an HTTPS proxy), the API
// server test per configuration, and URLs in log lines against Node's URL parser.
#include <gtest/gtest.h>

#include "../../vkxs_http/tests/rig.hpp"
#include "common/api_post.hpp"
#include "config/config.hpp"
#include "config/testing.hpp"
#include "platform/process.hpp"
#include "tls/cache.hpp"
#include "support/child_process.hpp"

namespace {

using http_rig::Rig;

TEST(UrlForLog, WritesNoUserInfoQueryOrFragmentAndAgreesWithNode) {
  const std::vector<std::string> cases = {
      "https://user:pw@Host.Example:8443/a/b?q=secret#frag", "http://h.example:80/x", "https://h.example:443/",
      "https://[::1]:443/", "http://[::1]:8080/p?x=1", "wss://rs.example:21118/ws?key=secret",
      "https://HOST.example/api/heartbeat", "http://h.example", "https://a.example/%7e?", "http://:pw@h.example/",
      "http://1.2.3.4:21114/api/x", "HTTPS://Api.Example/Path"};
  std::string input;
  // Each case ends in a newline, so splitting leaves one empty piece at the end, which the script
  // cuts off with slice(0, -1).
  for (const auto& c : cases) input += c + "\n";
  const std::string script = R"JS(
for (const t of require('fs').readFileSync(0, 'utf8').split('\n').slice(0, -1)) {
  let u = null;
  try { u = new URL(t); } catch (e) {}
  console.log(u && u.host ? u.protocol + '//' + u.host + u.pathname : '<invalid-url>');
}
)JS";
  korvane::testing::TempHome home;
  korvane::testing::write_file(home.path() / "oracle.js", script);
  auto r = platform::run({"node", (home.path() / "oracle.js").string()}, {.input = input});
  // Needs node on the search path. Stopping here keeps a failed run from showing up as a mismatch
  // in every case.
  ASSERT_TRUE(r.status.success()) << r.error << r.err;
  std::istringstream out(r.out);
  for (const auto& c : cases) {
    std::string want;
    std::getline(out, want);
    auto got = common::url_for_log(c);
    EXPECT_EQ(got, want) << c;
    // Independent of Node's answer. The words must not occur in the host or path of a case, or the
    // check would fail on a correct result.
    for (const char* secret : {"pw", "secret", "frag", "user", "?"}) EXPECT_EQ(got.find(secret), std::string::npos) << c;
  }
  for (const char* bad : {"not a url", "", "/api/x", "mailto:a@b.example", "http://"})
    EXPECT_EQ(common::url_for_log(bad), "<invalid-url>") << bad;
}

// The option snapshot is taken once per process: every row runs in a child of its own.
TEST(IsApiServerUrl, ComparesHostsOfThePrivateApiServerOnly) {
  struct Row {
    // builtin_register is the value of "register-device"; an empty one leaves the option unset.
    std::string api, custom, builtin_register, url;
    bool expect;
  };
  // The first row matches although letter case and port differ. "api.example.com.evil.example"
  // would pass a mere prefix comparison, the "rs.example.com" row falls back to the custom
  // rendezvous server, and "N" turns a matching host into false.
  const std::vector<Row> rows = {
      {"https://api.example.com", "", "", "https://API.example.com:8443/api/heartbeat", true},
      {"https://api.example.com/", "", "", "http://api.example.com/x", true},
      {"https://api.example.com", "", "", "https://other.example.com/api/x", false},
      {"https://api.example.com", "", "", "https://api.example.com.evil.example/", false},
      {"", "rs.example.com:21116", "", "https://rs.example.com/api/x", true},
      {"", "", "", "https://admin.korvane.test/api/x", false},
      {"https://admin.korvane.test", "", "", "https://admin.korvane.test/api/x", false},
      {"https://api.example.com", "", "N", "https://api.example.com/api/x", false},
      {"https://api.example.com", "", "", "not a url", false},
  };
  for (const auto& r : rows) {
    int status = korvane::testing::run_in_child([&] {
      korvane::testing::TempHome home;
      config::test_support::reset_process_state();
      // The options must be in place before is_api_server_url runs, because its first read fixes
      // them for the rest of the child.
      config::OVERRIDE_OPTIONS.insert("api-server", r.api);
      config::OVERRIDE_OPTIONS.insert("custom-rendezvous-server", r.custom);
      if (!r.builtin_register.empty()) config::BUILTIN_OPTIONS.insert("register-device", r.builtin_register);
      return common::is_api_server_url(r.url) ? 1 : 0;
    });
    EXPECT_EQ(status, r.expect ? 1 : 0) << r.api << " / " << r.custom << " / " << r.url;
  }
}

// Starts a TLS server "b" and a server "plain" without TLS, both with the same three locations.
// The configuration and the TLS cache belong to the process, so both are cleared before and after;
// otherwise a proxy set in one test would steer the next.
class DirectPost : public ::testing::Test {
 protected:
  void SetUp() override {
    config::test_support::reset_process_state();
    tls::clear_backend_cache();
    ASSERT_TRUE(rig.ok);
    const std::string locations = "    location = /api/missing { return 404 'nope'; }\n"
                                  "    location = /api/busy { return 503 'busy'; }\n"
                                  "    location = /api/ok { return 200 '{\"ok\":true}'; }\n";
    ASSERT_TRUE(rig.start({{"b", true, rig.b->server_cert, rig.b->server_key, false, locations},
                           {"plain", false, "", "", false, locations}}));
  }
  void TearDown() override {
    tls::clear_backend_cache();
    config::test_support::reset_process_state();
  }
  // Runs one request to its end on a loop of its own. body and header are locals captured by
  // reference, which holds because io.run() returns before they go away.
  static net::Result<common::DirectReply, std::string> post(const std::string& url) {
    net::asio::io_context io;
    std::optional<net::Result<common::DirectReply, std::string>> out;
    std::string body = "{}", header;
    net::asio::co_spawn(
        io, [&]() -> net::Task<void> { out.emplace(co_await common::direct_post(url, body, header)); },
        net::asio::detached);
    io.run();
    return std::move(*out);
  }
  Rig rig;
};

TEST_F(DirectPost, StatusesAreAnswersAndAnHttpsProxyKeysTheTlsChoice) {
  struct Row {
    std::string url;
    int status;
    std::string body;
  };
  // 404 and 503 must arrive as results with status and body; the error side is left for requests
  // that got no answer, as at the end of this test.
  for (const auto& r : std::vector<Row>{{rig.url("b", "/api/missing"), 404, "nope"},
                                        {rig.url("b", "/api/busy"), 503, "busy"},
                                        {rig.url("plain", "/api/ok"), 200, "{\"ok\":true}"}}) {
    auto got = post(r.url);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, r.status);
    EXPECT_EQ(got->body, r.body);
  }
  // Asked with "/" although the posts went to other paths, so the path cannot be part of the cache
  // key.
  EXPECT_EQ(tls::cached_backend_for(rig.url("b", "/")), tls::TlsType::StandaloneTls);

  auto open_proxy = proxy_tests::start_tinyproxy(rig.dir);
  // stunnel puts TLS in front of tinyproxy, and the two together act as an HTTPS proxy.
  auto front = proxy_tests::start_stunnel(rig.dir, open_proxy->port(), rig.a->server_cert, rig.a->server_key);
  ASSERT_TRUE(open_proxy->ready() && front->ready());
  auto proxy = "https://localhost:" + std::to_string(front->port());
  config::OVERRIDE_OPTIONS.insert("proxy-url", proxy);
  // The target speaks plain http, so the TLS on the client's side is the one to the proxy.
  auto got = post(rig.url("plain", "/api/ok"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  // The plain server has been posted to twice, directly and now by proxy. The last entry must
  // mention tinyproxy, or the request went past it.
  EXPECT_NE(rig.events("plain", 2).back().find("tinyproxy"), std::string::npos);
  // The TLS that worked is the proxy's, so the proxy's host keeps it.
  EXPECT_EQ(tls::cached_backend_for(proxy), tls::TlsType::StandaloneTls);

  // Without the proxy the client meets the dead port itself; a proxy could answer for it with an
  // HTTP status, which counts as a reply.
  config::OVERRIDE_OPTIONS.insert("proxy-url", "");
  auto dead = post("http://127.0.0.1:" + std::to_string(proxy_tests::free_port()) + "/api/ok");
  ASSERT_FALSE(dead);
  EXPECT_NE(dead.error().find("error sending request"), std::string::npos) << dead.error();
}

}  // namespace
