// The API POST against servers that answer without end, inflate without end, drip,
// stay silent or send an answer that cannot be read: each ends with an error that
// says what happened, within the POST's bounds.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "../../../libs/vkx_common/src/proxy/tests/fixtures.hpp"
#include "common/api_post.hpp"
#include "common/tls_choices.hpp"
#include "config/testing.hpp"
#include "support/temp_home.hpp"
#include "tls/cache.hpp"

namespace {

using namespace std::chrono_literals;
using proxy_tests::ScriptedServer;

// Sends all of `bytes`; false once the client has gone.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// 512 MiB of zeros as one gzip member (about half a MiB), made by Python's zlib.
std::string gzip_bomb(const std::filesystem::path& dir) {
  const auto path = dir / "bomb.gz";
  korvane::testing::run_python(
      "import zlib\n"
      "z = zlib.compressobj(9, zlib.DEFLATED, 31)\n"
      "block = bytes(1 << 20)\n"
      "with open('" + path.string() + "', 'wb') as f:\n"
      "    for _ in range(512):\n"
      "        f.write(z.compress(block))\n"
      "    f.write(z.flush())\n");
  return korvane::testing::read_file(path);
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Row {
  const char* name;
  std::function<void(int fd, std::atomic<std::uint64_t>& sent)> script;  // after the request head
  // The POST's time: a hang guard unless the row is about time. Rows about time allow
  // 2 s, so that a loaded machine still connects and sends the request within it.
  std::chrono::milliseconds total = 120s;
  std::string expect;                      // "ok:<body>", or "err:" and a text the error holds
  std::string prefix;                      // the error's kind, as the text begins
  bool https = false;                      // two TLS choices to walk
  int connections = 1;                     // that the server saw
};

TEST(HostileServer, ThePostEndsWithAnErrorThatSaysWhatHappened) {
  korvane::testing::TempHome home;
  config::test_support::reset_process_state();
  tls::clear_backend_cache();
  const std::string bomb = gzip_bomb(home.path());
  ASSERT_GT(bomb.size(), 100000u);
  ASSERT_LT(bomb.size(), 4u << 20);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const std::size_t cap = common::PostLimits{}.max_body;

  const std::vector<Row> rows = {
      {"a plain answer", [&](int fd, auto&) { send_all(fd, head + "Content-Length: 2\r\n\r\nok"); }, 120s, "ok:ok"},
      {"the same length twice",
       [&](int fd, auto&) { send_all(fd, head + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nok"); }, 120s, "ok:ok"},
      {"endless chunked body",
       [&](int fd, auto& sent) {
         if (!send_all(fd, head + "Transfer-Encoding: chunked\r\n\r\n")) return;
         const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
         while (send_all(fd, chunk)) sent += chunk.size();
       },
       120s, "err:body longer than " + std::to_string(cap) + " bytes", "error reading response body: "},
      {"gzip bomb",
       [&](int fd, auto& sent) {
         if (send_all(fd, head + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                              "\r\n\r\n") &&
             send_all(fd, bomb))
           sent += bomb.size();
       },
       120s, "err:body longer than " + std::to_string(cap) + " bytes", "error reading response body: "},
      {"dripping body",
       [&](int fd, auto& sent) {
         if (!send_all(fd, head + "Content-Length: 100000\r\n\r\n")) return;
         // Bounded: the client ends long before.
         for (int i = 0; i < 600 && send_all(fd, "x"); ++i) {
           ++sent;
           std::this_thread::sleep_for(50ms);
         }
       },
       2s, "err:timed out", "error sending request: "},
      {"silent server", [](int fd, auto&) { proxy_tests::wait_closed(fd); }, 2s, "err:timed out",
       "error sending request: "},
      // The time is the whole POST's: the walk over the TLS choices ends with it.
      {"silent TLS server", [](int fd, auto&) { proxy_tests::wait_closed(fd); }, 2s, "err:time",
       "error sending request: ", true, 1},
      {"two different lengths",
       [&](int fd, auto&) { send_all(fd, head + "Content-Length: 2\r\nContent-Length: 5\r\n\r\nhello"); }, 120s,
       "err:the answer has two different Content-Length values", "error sending request: "},
      {"two lengths in one field",
       [&](int fd, auto&) { send_all(fd, head + "Content-Length: 5, 2\r\n\r\nhello"); }, 120s,
       "err:the answer has two different Content-Length values", "error sending request: "},
      {"header line too long",
       [&](int fd, auto&) { send_all(fd, head + "X-Long: " + std::string(200000, 'a') + "\r\nContent-Length: 2\r\n\r\nok"); },
       120s, "err:a header line of the answer is longer than 102400 bytes", "error sending request: "},
      {"not HTTP", [](int fd, auto&) { send_all(fd, "SSH-2.0-OpenSSH_9.2\r\n" + std::string(100, 'x')); }, 120s,
       "err:the answer is not HTTP", "error sending request: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::atomic<std::uint64_t> sent{0};
    ScriptedServer server([&](int fd) {
      if (!r.https) proxy_tests::read_until(fd, "\r\n\r\n{}");
      r.script(fd, sent);
    });
    common::set_post_limits({.total = r.total, .max_body = cap});
    const long rss_before = peak_rss_kib();
    const auto started = std::chrono::steady_clock::now();
    net::asio::io_context io;
    std::string out;
    net::asio::co_spawn(
        io,
        [&]() -> net::Task<void> {
          auto got = co_await common::direct_post((r.https ? "https://" : "http://") + server.address() + "/api/x",
                                                  "{}", "");
          out = got ? "ok:" + got->body : "err:" + got.error();
        },
        net::asio::detached);
    io.run();
    const auto took = std::chrono::steady_clock::now() - started;
    common::set_post_limits({});
    if (r.expect.starts_with("ok:")) {
      EXPECT_EQ(out, r.expect);
    } else {
      EXPECT_EQ(out.rfind("err:" + r.prefix, 0), 0u) << out;
      EXPECT_NE(out.find(r.expect.substr(4)), std::string::npos) << out;
    }
    // Not before its time (libcurl's own timer may fire a little early).
    if (r.total < 10s) {
      EXPECT_GE(took, r.total / 2);
    }
    // What the client took in stayed near its limit: never the whole inflated body,
    // never an endless one (the kernel's buffers hold a few MiB at most).
    EXPECT_LT(peak_rss_kib() - rss_before, 128 * 1024);
    EXPECT_LT(sent.load(), 64u << 20);
    EXPECT_EQ(server.accepted(), r.connections);
  }
  tls::clear_backend_cache();
  config::test_support::reset_process_state();
}

}  // namespace
