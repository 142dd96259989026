// The API POST's route choice against the Python API stand-in and its rendezvous
// tunnel: what the caller gets, which servers saw the request, and the WARN lines.
#include <gtest/gtest.h>

#include "api_standin.hpp"
#include "common/api_post.hpp"
#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "platform/virtual_clock.hpp"

namespace {

// One call to post_json and what it should lead to: the flags choose the options set in the child,
// and path or url gives the address.
struct Row {
  const char* name;
  std::string reply = "ok";   // the tunnel's answer
  std::string path;           // on the stand-in's API server
  // Replaces the whole address, so path is not used when this is set.
  std::string url;            // instead of the stand-in (when set)
  bool public_api = false;    // the public server as API server
  bool raw_tcp = false;       // built-in "use-raw-tcp-for-api"
  bool websocket = false;     // "allow-websocket"
  std::string expect;         // "ok:<body>" or "err:<text>" (a prefix for errors)
  int http = 0, tunnelled = 0;
  std::vector<std::string> warns;
};

TEST(PostJson, ChoosesTheRouteAndFallsBack) {
  // A 404 is returned as it is, while a 503 is tried again through the tunnel; if that fails too,
  // the caller gets the 503's body, not the tunnel's error. With raw TCP alone there is no HTTP
  // answer to go back to, so the tunnel's error is returned. The address with port 1 still tunnels
  // although its port is not the API server's, but "localhost" does not: the host text matters,
  // the port does not.
  const std::vector<Row> rows = {
      {.name = "404 is an answer", .path = "/api/missing", .expect = "ok:nope", .http = 1},
      {.name = "503, working tunnel", .path = "/api/busy", .expect = "ok:tunnel:{\"a\":1}", .http = 1, .tunnelled = 1,
       .warns = {"HTTP POST to $API/api/busy failed or 5xx (result: Ok(503)), trying TCP proxy fallback"}},
      {.name = "503, failing tunnel", .reply = "error", .path = "/api/busy", .expect = "ok:busy", .http = 1,
       .tunnelled = 1,
       .warns = {"HTTP POST to $API/api/busy failed or 5xx (result: Ok(503)), trying TCP proxy fallback",
                 "TCP proxy fallback also failed: TCP proxy error: upstream down"}},
      {.name = "unreachable API server, tunnel", .url = "http://127.0.0.1:1/api/x?secret=1",
       .expect = "ok:tunnel:{\"a\":1}", .tunnelled = 1,
       .warns = {"HTTP POST to http://127.0.0.1:1/api/x failed or 5xx (result: Err(\""}},
      {.name = "another host: no tunnel", .url = "http://localhost:1/api/x", .expect = "err:"},
      {.name = "allow-websocket: never tunnels", .path = "/api/busy", .raw_tcp = true, .websocket = true,
       .expect = "ok:busy", .http = 1},
      {.name = "raw TCP only", .path = "/api/ok", .raw_tcp = true, .expect = "ok:tunnel:{\"a\":1}", .tunnelled = 1},
      {.name = "raw TCP only, its error", .reply = "error", .path = "/api/ok", .raw_tcp = true,
       .expect = "err:TCP proxy error: upstream down", .tunnelled = 1},
      {.name = "public server: no tunnel", .path = "/api/busy", .public_api = true, .expect = "ok:busy", .http = 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Started outside the child, so its events can be read after the child ends, and new for each
    // row, so the counts start at zero.
    api_standin::Standin s({.reply = r.reply});
    const std::string url = r.url.empty() ? s.api + r.path : r.url;
    // The option snapshot is taken once per process: each row in a child.
    auto child = korvane::testing::run_in_child([&]() -> std::string {
      korvane::testing::TempHome home;
      config::test_support::reset_process_state();
      config::OVERRIDE_OPTIONS.insert("api-server", r.public_api ? "https://admin.korvane.test" : s.api);
      if (r.raw_tcp) config::BUILTIN_OPTIONS.insert("use-raw-tcp-for-api", "Y");
      if (r.websocket) config::Config::set_option("allow-websocket", "Y");
      config::Config::set_option("custom-rendezvous-server", s.rendezvous);
      config::Config::set_option("key", s.key);
      klog::ScopedCapture capture;
      net::asio::io_context io;
      std::string out;
      // The coroutine uses these locals by reference; they outlive it because io.run() returns
      // only once it has finished.
      std::string body = "{\"a\":1}", header;
      net::asio::co_spawn(
          io,
          [&]() -> net::Task<void> {
            auto got = co_await common::post_json(url, body, header);
            out = got ? "ok:" + *got : "err:" + got.error();
          },
          net::asio::detached);
      io.run();
      // The result takes the first line and each warning one more, which the parent splits apart
      // again; a line break inside a text would upset that split.
      for (const auto& l : capture.lines())
        if (l.level == klog::Level::Warn) out += "\n" + l.message;
      return out;
    });
    ASSERT_EQ(child.status, 0);
    std::istringstream lines(child.text);
    std::string result;
    std::getline(lines, result);
    if (r.expect.starts_with("err:"))
      EXPECT_EQ(result.rfind(r.expect, 0), 0u) << result;
    else
      EXPECT_EQ(result, r.expect);
    std::vector<std::string> warns, want;
    for (std::string l; std::getline(lines, l);) warns.push_back(l);
    for (auto w : r.warns) {
      if (auto at = w.find("$API"); at != std::string::npos) w.replace(at, 4, s.api);
      want.push_back(w);
    }
    // Each expected line begins the logged one (an error's text is the system's).
    ASSERT_EQ(warns.size(), want.size()) << child.text;
    // rfind with position 0 can match only at the start, which makes it a prefix test; the size
    // check above keeps the index valid for both lists.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(warns[i].rfind(want[i], 0), 0u) << warns[i];
    int http = 0, tunnelled = 0;
    for (const auto& e : s.events()) {
      http += e.starts_with("http ");
      tunnelled += e.starts_with("request ");
    }
    EXPECT_EQ(http, r.http);
    EXPECT_EQ(tunnelled, r.tunnelled);
    // A query may carry private values and must stay out of the log; the row with "?secret=1" puts
    // this to the test.
    for (const auto& w : warns) EXPECT_EQ(w.find("secret"), std::string::npos) << w;
  }
}

// Heartbeats that keep failing write each fallback line once per 600 seconds, then
// with the number of calls it stands for; other paths are logged every time.
TEST(PostJson, HeartbeatFallbackLinesAreThrottled) {
  using namespace std::chrono_literals;
  // The tunnel fails each time, so the caller gets the body of the 503, and an unthrottled call
  // logs both fallback lines.
  api_standin::Standin s({.reply = "error"});
  auto child = korvane::testing::run_in_child([&]() -> std::string {
    korvane::testing::TempHome home;
    config::test_support::reset_process_state();
    // Lets 600 seconds go by without waiting; it is set in the child alone, so the parent keeps
    // its own clock.
    auto clock = std::make_shared<platform::VirtualClock>();
    platform::set_clock(clock);
    config::OVERRIDE_OPTIONS.insert("api-server", s.api);
    config::Config::set_option("custom-rendezvous-server", s.rendezvous);
    config::Config::set_option("key", s.key);
    klog::ScopedCapture capture;
    std::string out;
    auto post = [&](const std::string& path) {
      // A new io_context for each call, run to its end, keeps the calls strictly one after
      // another.
      net::asio::io_context io;
      net::asio::co_spawn(
          io,
          [&]() -> net::Task<void> {
            auto got = co_await common::post_json(s.api + path, "{}", "");
            out += got ? "ok:" + *got + "\n" : "err:" + got.error() + "\n";
          },
          net::asio::detached);
      io.run();
    };
    struct Step {
      std::chrono::seconds advance;
      std::string path;
    };
    // The clock advances before the call, so the calls fall at 0, 10, 20, 320, 610, 611 and 611
    // seconds. The heartbeats at 10 and 320 are within 600 seconds of the first and stay silent;
    // the one at 610 is logged with (x3), for those two and itself. That starts a new period,
    // which keeps both calls at 611 quiet. The call to the other path at 20 is logged in full and
    // not counted.
    const std::vector<Step> steps = {{0s, "/api/heartbeat"}, {10s, "/api/heartbeat"}, {10s, "/api/busy"},
                                     {300s, "/api/heartbeat"}, {290s, "/api/heartbeat"}, {1s, "/api/heartbeat"},
                                     {0s, "/api/heartbeat"}};
    for (const auto& step : steps) {
      clock->advance(step.advance);
      // Without this, the lines of earlier steps would be added to the output again.
      capture.clear();
      post(step.path);
      for (const auto& l : capture.lines())
        if (l.level == klog::Level::Warn) out += "  " + l.message + "\n";
    }
    return out;
  });
  ASSERT_EQ(child.status, 0);
  const std::string beat = "HTTP POST to " + s.api + "/api/heartbeat failed or 5xx (result: Ok(503)), trying TCP proxy fallback";
  const std::string failed = "TCP proxy fallback also failed: TCP proxy error: upstream down";
  const std::string busy = "HTTP POST to " + s.api + "/api/busy failed or 5xx (result: Ok(503)), trying TCP proxy fallback";
  // Calls at 0, 10, 320, 610, 611 and 611 seconds: the line at 610 stands for three.
  EXPECT_EQ(child.text, "ok:beat\n  " + beat + "\n  " + failed + "\n"
                        "ok:beat\n"
                        "ok:busy\n  " + busy + "\n  " + failed + "\n"
                        "ok:beat\n"
                        "ok:beat\n  " + beat + " (x3)\n  " + failed + " (x3)\n"
                        "ok:beat\nok:beat\n");
}

}  // namespace
