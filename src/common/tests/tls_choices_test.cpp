// The POST's walk of the TLS choices, as nginx saw it, with and without
// "allow-insecure-tls-fallback", and the throttled lines of heartbeat requests.
#include <gtest/gtest.h>

#include "../../vkxs_http/tests/rig.hpp"
#include "common/tls_choices.hpp"
#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "platform/virtual_clock.hpp"

namespace {

using http_rig::Rig;
using tls::TlsType;
using Strings = std::vector<std::string>;

// The cache of TLS choices and the options are both process-wide. Either one left over from
// another test would change which attempts a POST makes, so both are cleared before and after.
class TlsChoices : public ::testing::Test {
 protected:
  void SetUp() override {
    config::test_support::reset_process_state();
    tls::clear_backend_cache();
    ASSERT_TRUE(rig.ok);
    const std::string locations = "    location = /post { return 200 'posted'; }\n"
                                  "    location = /echo-header { return 200 '$http_x_korvane|$content_type'; }\n";
    // Two certificates that pass the checks and two self-signed ones, each kind once with the
    // fifth member false and once true. The servers with true refuse the first TLS choice and
    // answer over TLSv1, as the events below show.
    ASSERT_TRUE(rig.start({
        {"b", true, rig.b->server_cert, rig.b->server_key, false, locations},
        {"a10", true, rig.a->server_cert, rig.a->server_key, true, locations},
        {"self", true, rig.a->self_cert, rig.a->self_key, false, locations},
        {"self10", true, rig.a->self_cert, rig.a->self_key, true, locations},
    }));
  }
  void TearDown() override {
    tls::clear_backend_cache();
    config::test_support::reset_process_state();
  }

  // The way the API POST path calls it: the choice and flag from the cache.
  static http_client::Result post(const std::string& url, const std::string& header = "") {
    // With an empty cache both values are absent and the POST plans the whole walk; after a
    // success they name the winner, and one attempt is planned.
    auto tls = tls::cached_backend_for(url);
    auto flag = tls::cached_accept_invalid_for(url);
    net::asio::io_context io;
    std::optional<http_client::Result> out;
    std::string body = "{\"id\":1}";
    net::asio::co_spawn(
        io,
        [&]() -> net::Task<void> {
          out.emplace(co_await common::post_trying_tls_choices(url, url, body, header, tls, flag, flag));
        },
        net::asio::detached);
    io.run();
    return std::move(*out);
  }

  Rig rig;
};

TEST_F(TlsChoices, StrictChoicesComeBeforeAnyWithoutChecksAndTheWinnerIsKept) {
  const std::string ok13 = "TLSv1.3 POST /post 200 [-]", ok10 = "TLSv1 POST /post 200 [-]";
  struct Row {
    std::string server, option;
    Strings events;
    std::optional<TlsType> remembered;
    std::optional<bool> flag;
  };
  // Events are in attempt order. For "self10" with "Y" there are four: standalone then system TLS
  // with checks, both refused, then the same two without checks, of which the last gets through.
  // Rows with an empty remembered value are those where the POST fails.
  const std::vector<Row> rows = {
      {"b", "N", {ok13}, TlsType::StandaloneTls, false},
      {"b", "Y", {ok13}, TlsType::StandaloneTls, false},
      {"a10", "N", {"refused unsupported protocol", ok10}, TlsType::SystemTls, false},
      {"a10", "Y", {"refused unsupported protocol", ok10}, TlsType::SystemTls, false},
      // Without the option nothing ever runs with certificate checks off.
      {"self", "N", {"refused unknown ca", "refused unknown ca"}, {}, {}},
      {"self10", "", {"refused unsupported protocol", "refused unknown ca"}, {}, {}},
      {"self", "Y", {"refused unknown ca", "refused unknown ca", ok13}, TlsType::StandaloneTls, true},
      {"self10", "Y",
       {"refused unsupported protocol", "refused unknown ca", "refused unsupported protocol", ok10},
       TlsType::SystemTls, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.server + " option " + r.option);
    // Servers recur in the rows; a winner kept from an earlier row would skip the refused attempts
    // expected here.
    tls::clear_backend_cache();
    config::OVERRIDE_OPTIONS.insert("allow-insecure-tls-fallback", r.option);
    auto url = rig.url(r.server, "/post");
    // The server's events pile up over the rows, so each row looks only at those after this count.
    auto before = rig.events(r.server).size();
    auto got = post(url);
    EXPECT_EQ(got.ok(), r.remembered.has_value());
    if (got) {
      EXPECT_EQ(got->body, "posted");
    }
    auto seen = rig.events(r.server, before + r.events.size());
    EXPECT_EQ(Strings(seen.begin() + static_cast<long>(before), seen.end()), r.events);
    EXPECT_EQ(tls::cached_backend_for(url), r.remembered);
    if (!r.remembered) continue;
    EXPECT_EQ(tls::cached_accept_invalid_for(url, "Y"), r.flag);
    // The next request to the host makes exactly one attempt, with the winner.
    got = post(url);
    ASSERT_TRUE(got) << got.error().text();
    // One more event than the first walk left: a second refused attempt would make the size
    // differ, and the last event must repeat the winning one.
    seen = rig.events(r.server, before + r.events.size() + 1);
    EXPECT_EQ(seen.size(), before + r.events.size() + 1);
    EXPECT_EQ(seen.back(), r.events.back());
  }
}

TEST_F(TlsChoices, OneWellFormedHeaderIsSentBesideTheJsonType) {
  struct Row {
    std::string header, seen;
  };
  // The server answers with the header's value, a bar and the content type. Nothing before the bar
  // means the header was dropped: no space after the colon, a second ": ", or no colon.
  const std::vector<Row> rows = {
      {"", "|application/json"},
      {"X-Korvane: token 1", "token 1|application/json"},
      {"X-Korvane:token", "|application/json"},
      {"X-Korvane: a: b", "|application/json"},
      {"X-Korvane value", "|application/json"},
  };
  for (const auto& r : rows) {
    auto got = post(rig.url("b", "/echo-header"), r.header);
    ASSERT_TRUE(got) << r.header << ": " << got.error().text();
    EXPECT_EQ(got->body, r.seen) << r.header;
  }
  // A header that would split the request is never sent.
  auto got = post(rig.url("b", "/echo-header"), "X-Korvane: a\r\nInjected");
  // This text has exactly one ": ", so header_list lets it through, and the refusal has to come
  // from the HTTP client.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), http_client::Error::Kind::Builder);
}

TEST_F(TlsChoices, HeartbeatFailuresLogOncePerWindowWithTheCount) {
  // The throttle's window is moved by hand instead of waited for. The clock is process-wide, so
  // the previous one is put back at the end.
  auto clock = std::make_shared<platform::VirtualClock>();
  auto previous = platform::set_clock(clock);
  // Nothing listens on this port, so both strict choices fail, and each POST passes the "try again
  // with system-tls" line once.
  auto dead = "https://127.0.0.1:" + std::to_string(proxy_tests::free_port());
  klog::ScopedCapture capture;
  // Cuts each message at its last "system-tls", which leaves the label and the repeat count if
  // there is one.
  auto system_lines = [&] {
    Strings out;
    for (const auto& l : capture.matching("HTTP request failed: "))
      if (l.message.find("try again with system-tls") != std::string::npos && l.target == "zidizezaro::common")
        out.push_back(l.message.substr(l.message.rfind("system-tls")));
    return out;
  };
  // The throttles are statics of post_trying_tls_choices and so span these calls: the first
  // failure is written, the next two are held back.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(post(dead + "/api/heartbeat"));
  EXPECT_EQ(system_lines(), Strings{"system-tls"});
  clock->advance(std::chrono::seconds(600));
  EXPECT_FALSE(post(dead + "/api/heartbeat"));
  // The fourth failure falls into a new window and is written as "(x3)": itself and the two held
  // back.
  EXPECT_EQ(system_lines(), (Strings{"system-tls", "system-tls (x3)"}));
  capture.clear();
  // Another path has no throttle, so three failures give three lines.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(post(dead + "/api/other"));
  EXPECT_EQ(system_lines().size(), 3u);
  platform::set_clock(previous);
}

}  // namespace
