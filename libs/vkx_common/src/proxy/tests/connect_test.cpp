// The response-head parser and the CONNECT exchange against scripted proxies and tinyproxy.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "proxy/connect.hpp"
#include "proxy/http_head.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace proxy_tests;
using proxy::HttpFault;
using proxy::ProxyRoute;
using proxy::ProxyTarget;

// Feeds whole texts to the parser and compares either the fault or the three result columns.
TEST(ResponseHead, ParserTable) {
  struct Row {
    std::string in;
    // When set, only the fault is compared and the remaining columns of the row are ignored.
    std::optional<HttpFault> fault;
    // False without a fault means more input is needed. The status code can be known by then:
    // "HTTP/1.1 200 OK" with its line end gives 200, while "HTTP/1.1 20" gives none.
    bool complete;
    std::optional<std::uint16_t> code;
    std::size_t headers;
  };
  std::string sixteen, seventeen;
  // Sixteen headers are the most the parser accepts; the seventeenth, added below, must give
  // TooManyHeaders.
  for (int i = 0; i < 16; ++i) sixteen += "X-" + std::to_string(i) + ": v\r\n";
  seventeen = sixteen + "X-16: v\r\n";
  // Blank lines before the status line are skipped, so "\r\n\r\n" alone is an incomplete head and
  // not an empty one. Bare "\n" line ends are accepted too, but "\r" must be followed by "\n".
  const std::vector<Row> rows = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", {}, true, 200, 0},
      {"HTTP/1.0 200\r\n\r\n", {}, true, 200, 0},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n", {}, true, 407, 1},
      {"\r\n\nHTTP/1.1 200 OK\n\n", {}, true, 200, 0},
      {"HTTP/1.1 200 OK\r\n" + sixteen + "\r\n", {}, true, 200, 16},
      {"HTTP/1.1 200 OK\r\n" + seventeen + "\r\n", HttpFault::TooManyHeaders, false, {}, 0},
      {"HTTP/1.1 200 OK\r\nA:  b \t\r\n\r\n", {}, true, 200, 1},
      {"HTTP/1.1 200 OK\r\n", {}, false, 200, 0},
      {"\r\n\r\n", {}, false, {}, 0},
      {"HTTP/1.1 20", {}, false, {}, 0},
      {"HTTP/2.0 200 OK\r\n\r\n", HttpFault::Version, false, {}, 0},
      {"HTTP/1.2 200 OK\r\n\r\n", HttpFault::Version, false, {}, 0},
      {"HTTP/1.1  200 OK\r\n\r\n", HttpFault::Status, false, {}, 0},
      {"HTTP/1.1 2x0 OK\r\n\r\n", HttpFault::Status, false, {}, 0},
      {"HTTP/1.1 200OK\r\n\r\n", HttpFault::Status, false, {}, 0},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", HttpFault::Status, false, {}, 0},
      {"HTTP/1.1 200 OK\rX\r\n", HttpFault::Status, false, {}, 0},
      {"garbage\r\n\r\n", HttpFault::Version, false, {}, 0},
      {"\rX", HttpFault::NewLine, false, {}, 0},
      {"HTTP/1.1 200 OK\r\n\rX", HttpFault::NewLine, false, {}, 0},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", HttpFault::HeaderName, false, {}, 0},
      {"HTTP/1.1 200 OK\r\n folded: x\r\n\r\n", HttpFault::HeaderName, false, {}, 0},
      {"HTTP/1.1 200 OK\r\n: x\r\n\r\n", HttpFault::HeaderName, false, {}, 0},
      {"HTTP/1.1 200 OK\r\nA: x\x01y\r\n\r\n", HttpFault::HeaderValue, false, {}, 0},
      {"HTTP/1.1 200 OK\r\nA: x\ry\r\n\r\n", HttpFault::HeaderValue, false, {}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto head = proxy::parse_response_head(r.in);
    if (r.fault) {
      ASSERT_FALSE(head.ok());
      // Compared by name so that a mismatch prints readable text.
      EXPECT_EQ(proxy::fault_name(head.error()), proxy::fault_name(*r.fault));
      continue;
    }
    // Fatal, because the checks below dereference the result.
    ASSERT_TRUE(head.ok()) << proxy::fault_name(head.error());
    EXPECT_EQ(head->complete, r.complete);
    EXPECT_EQ(head->code, r.code);
    EXPECT_EQ(head->headers.size(), r.headers);
  }
  // The table only counts headers, so this checks separately that blanks and tabs around a value
  // are trimmed.
  auto h = proxy::parse_response_head("HTTP/1.1 200 OK\r\nA:  b \t\r\n\r\n");
  EXPECT_EQ(h->headers[0].first, "A");
  EXPECT_EQ(h->headers[0].second, "b");
}

using Tunnel = net::Result<std::unique_ptr<proxy::PrefixedStream>, proxy::ProxyFailure>;

// Connects to `server`, runs the exchange for `target`, within `limit_ms`.
net::Result<std::unique_ptr<proxy::PrefixedStream>, net::Error> exchange(asio::io_context& io, std::uint16_t port,
                                                                         const ProxyRoute& route,
                                                                         const std::string& target,
                                                                         std::uint64_t limit_ms = 60000) {
  using Out = net::Result<std::unique_ptr<proxy::PrefixedStream>, net::Error>;
  // The closure is a temporary, but it lives until the whole return expression is done, so its
  // reference captures stay valid while `run` drives the coroutine.
  return run(io, [&]() -> net::Task<Out> {
    auto sock = co_await proxy::timed_tcp_connect({asio::ip::make_address("127.0.0.1"), 0},
                                                  {asio::ip::make_address("127.0.0.1"), port}, limit_ms);
    if (!sock) co_return net::fail(sock.take_error());
    // Takes the value unchecked: callers must pass a target that parses.
    auto t = ProxyTarget::from_text(target).value();
    auto stream = std::make_unique<net::SocketByteStream<proxy::TcpSocket>>(std::move(sock.value()));
    // A fresh deadline: connecting and the exchange each get the full `limit_ms`, so a call can
    // last about twice that.
    auto r = co_await net::time_limited(net::deadline_after(limit_ms),
                                        proxy::http_connect(std::move(stream), route, t));
    // A timeout and the exchange's own failure become one net::Error, as in the Http branch of
    // proxy::connect, so tests can compare plain texts.
    if (!r) co_return net::fail(net::Error::timed_out());
    if (!r->ok()) co_return net::fail(net::Error(r->error()));
    co_return std::move(r->value());
  }());
}

// Compares the raw request byte for byte, so header order, the brackets around IPv6 and the
// absence of extra headers are all pinned.
TEST(HttpConnect, TheProxySeesExactlyTheRequest) {
  struct Row {
    std::string target;
    bool auth;
    std::string request;
  };
  const std::vector<Row> rows = {
      {"rs.example:21116", false, "CONNECT rs.example:21116 HTTP/1.1\r\nHost: rs.example:21116\r\n\r\n"},
      {"[2001:db8::7]:21116", false, "CONNECT [2001:db8::7]:21116 HTTP/1.1\r\nHost: [2001:db8::7]:21116\r\n\r\n"},
      {"10.1.2.3:443", true,
       "CONNECT 10.1.2.3:443 HTTP/1.1\r\nHost: 10.1.2.3:443\r\nProxy-Authorization: Basic dXNlcjpw4pyTc3M=\r\n\r\n"},
  };
  for (const auto& r : rows) {
    std::string seen;
    asio::io_context io;
    {
      // `seen` is filled by this script and compared only after the block has destroyed the
      // server.
      ScriptedServer server([&](int fd) {
        seen = read_until(fd, "\r\n\r\n");
        write_all(fd, as_bytes("HTTP/1.1 200 Connection established\r\n\r\n"));
        wait_closed(fd);
      });
      auto route = ProxyRoute::from_url("http://127.0.0.1:" + std::to_string(server.port()), 5000).value();
      // The password holds a character that takes three bytes in UTF-8, so the expected header
      // also fixes that those bytes are what gets Base64-encoded.
      if (r.auth) route.set_auth("user", "p\u2713ss");
      auto t = exchange(io, server.port(), route, r.target);
      ASSERT_TRUE(t.ok()) << t.error().text();
      // The script is waiting for this close before it can finish.
      t.value()->close();
    }
    EXPECT_EQ(seen, r.request);
  }
}

// Sends one canned answer per row and checks whether the exchange succeeds or with which text it
// fails.
TEST(HttpConnect, AnswerTable) {
  // The fixed start is 24 bytes and the end 4, so head_of(4096) pads with 4068 letters. `total`
  // must be at least 28, or the unsigned subtraction wraps.
  auto head_of = [](std::size_t total) {
    // Status line, one long header, blank line: exactly `total` bytes.
    std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
  };
  std::string seventeen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 17; ++i) seventeen += "X-" + std::to_string(i) + ": v\r\n";
  struct Row {
    std::string answer;
    // With the line left open, the client has to decide from the bytes alone, since no end of file
    // will come to help it.
    bool close_after;  // else the proxy keeps the line open
    // Compared as a prefix, which lets the last row leave out the reported size.
    std::string error;  // empty: success
  };
  // The 4096 and 4097 rows mark the edge: a head of exactly 4096 bytes passes, one byte more fails
  // and is reported with its size.
  const std::vector<Row> rows = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", false, ""},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n", false, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, "The HTTP code is not equal 200: 407"},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", false, "The HTTP code is not equal 200: 503"},
      {"HTTP/1.1 200 OK\r\nX: y\r\n", true, "The end of file is reached"},
      {"", true, "The end of file is reached"},
      {head_of(4096), false, ""},
      {head_of(4097), false, "The maximum response header length is exceeded: 4097"},
      {seventeen + "\r\n", false, "HTTP parse error: too many headers"},
      {"HTTP/1.1 200 OK\r\n\r\n\r\n\r\n", false, ""},
      {"\r\n\r\n", false, "No HTTP code was found in the response"},
      {"SSH-2.0-OpenSSH\r\n\r\n", false, "HTTP parse error: invalid HTTP version"},
      {"HTTP/1.1 200 OK\r\nX: \xff\xfe\r\n\r\n", false, "IO Error: stream did not contain valid UTF-8"},
      // No line end at all: the bound holds inside the line.
      {std::string(5000, 'A'), false, "The maximum response header length is exceeded: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.answer.substr(0, 50));
    asio::io_context io;
    ScriptedServer server([&](int fd) {
      read_until(fd, "\r\n\r\n");
      write_all(fd, as_bytes(r.answer));
      // Returning at once ends the script, which gives the client its end of file.
      if (!r.close_after) wait_closed(fd);
    });
    auto route = ProxyRoute::from_url("http://127.0.0.1:" + std::to_string(server.port()), 5000).value();
    auto t = exchange(io, server.port(), route, "rs.example:21116");
    if (r.error.empty()) {
      ASSERT_TRUE(t.ok()) << t.error().text();
      t.value()->close();
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_TRUE(t.error().text().starts_with(r.error)) << t.error().text();
    }
  }
}

// Head and first tunnel bytes go out in one write, so the client may read both together. The
// returned stream must deliver "early" before anything read later.
TEST(HttpConnect, BytesAfterTheHeadComeFirst) {
  asio::io_context io;
  ScriptedServer server([&](int fd) {
    read_until(fd, "\r\n\r\n");
    write_all(fd, as_bytes("HTTP/1.1 200 OK\r\n\r\nearly"));
    // Sends the client's four bytes back, which shows that the tunnel works in both directions.
    auto more = read_exactly(fd, 4);
    write_all(fd, more);
    wait_closed(fd);
  });
  auto route = ProxyRoute::from_url("http://127.0.0.1:" + std::to_string(server.port()), 5000).value();
  auto t = exchange(io, server.port(), route, "rs.example:21116");
  ASSERT_TRUE(t.ok()) << t.error().text();
  auto& s = *t.value();
  auto got = run(io, [&]() -> net::Task<std::string> {
    std::string out;
    std::uint8_t buf[64];
    // A read may return less than asked, so loop until the five bytes of "early" are in. An error
    // or end of stream breaks out, and the comparison after the run then fails.
    while (out.size() < 5) {
      auto n = co_await proxy::read_some(s, buf);
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<char*>(buf), *n);
    }
    auto w = co_await proxy::write_all(s, as_bytes("ping"));
    if (!w) co_return "write failed";
    // Nine is the five early bytes plus the four of "ping".
    while (out.size() < 9) {
      auto n = co_await proxy::read_some(s, buf);
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<char*>(buf), *n);
    }
    co_return out;
  }());
  EXPECT_EQ(got, "earlyping");
  s.close();
}

TEST(HttpConnect, ASilentProxyRunsIntoTheDeadline) {
  asio::io_context io;
  // Accepts the connection but never answers, so the TCP connect succeeds and the wait for the
  // head is what times out.
  ScriptedServer server([&](int fd) { wait_closed(fd); });
  auto route = ProxyRoute::from_url("http://127.0.0.1:" + std::to_string(server.port()), 300).value();
  // The last argument replaces the default of 60000 ms, which would stall the test for a minute.
  auto t = exchange(io, server.port(), route, "rs.example:21116", 300);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "deadline has elapsed");
}

TEST(HttpConnect, ARefusedProxyGivesTheSystemText) {
  asio::io_context io;
  // Nothing is started on this port, so the failure comes from the TCP connect, before any request
  // is written.
  auto port = free_port();
  auto route = ProxyRoute::from_url("http://127.0.0.1:" + std::to_string(port), 1000).value();
  auto t = exchange(io, port, route, "rs.example:21116", 1000);
  ASSERT_FALSE(t.ok());
  // Built from the system's own message, so the test does not depend on its wording but still
  // fixes the "(os error N)" ending.
  EXPECT_EQ(t.error().text(), std::error_code(ECONNREFUSED, std::system_category()).message() +
                                  " (os error " + std::to_string(ECONNREFUSED) + ")");
}

// tinyproxy with BasicAuth: 407 without credentials; a tunnel to an echo target with them.
TEST(HttpConnect, ThroughTinyproxy) {
  auto program = find_program({"tinyproxy"});
  // A missing program fails the test instead of skipping it.
  ASSERT_FALSE(program.empty()) << "tinyproxy is not installed (scripts/deps)";
  // Must come before HOME is read, because the configuration, log and pid files are placed under
  // that directory.
  korvane::testing::TempHome home;
  auto dir = std::filesystem::path(std::getenv("HOME"));
  auto port = free_port();
  // The BasicAuth pair here must match the last set_auth call below.
  auto conf = write_file(dir / "tinyproxy.conf",
                         "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\n"
                         "LogLevel Info\nLogFile \"" + (dir / "tinyproxy.log").string() + "\"\n"
                         "PidFile \"" + (dir / "tinyproxy.pid").string() + "\"\n"
                         "Allow 127.0.0.1\nBasicAuth korvane s3cret\n");
  Daemon proxy({program, "-d", "-c", conf}, port);
  ASSERT_TRUE(proxy.ready());
  EchoServer echo;
  asio::io_context io;

  // One route serves all three attempts; each exchange opens its own connection, and set_auth
  // replaces the earlier credentials.
  auto route = ProxyRoute::from_url("http://127.0.0.1:" + std::to_string(port), 5000).value();
  auto refused = exchange(io, port, route, echo.address());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "The HTTP code is not equal 200: 407");

  route.set_auth("korvane", "wrong");
  // tinyproxy answers wrong credentials with 401.
  EXPECT_EQ(exchange(io, port, route, echo.address()).error().text(), "The HTTP code is not equal 200: 401");

  route.set_auth("korvane", "s3cret");
  auto t = exchange(io, port, route, echo.address());
  ASSERT_TRUE(t.ok()) << t.error().text();
  // Frames through the tunnel, sealed with one key in both directions: the echo
  // sends each sealed frame back, and it opens with the same counter.
  stream::FramedTcpStream framed(std::move(t.value()), {});
  stream::TransportStream ts(std::move(framed));
  // The key goes in before the first send, so every message of the loop travels sealed.
  ASSERT_TRUE(ts.install_key(tcp::SecretKey::random(), true, tcp::KexTranscript{}).ok());
  // The 20000-byte message is there so that a frame larger than a small read also has to be put
  // together again.
  for (std::string msg : std::vector<std::string>{"first", "second frame", std::string(20000, 'z')}) {
    // Failures are returned as text, so the comparison below shows which step broke; "nothing"
    // means the receive succeeded without yielding a frame.
    auto got = run(io, [&]() -> net::Task<std::string> {
      auto sent = co_await ts.tcp()->send_bytes(as_bytes(msg));
      if (!sent) co_return "send: " + sent.error().text();
      auto r = co_await ts.recv_timeout(60000);
      if (!r.ok()) co_return "recv: " + r.error().text;
      if (!r.value()) co_return "nothing";
      co_return as_text(*r.value());
    }());
    EXPECT_EQ(got, msg);
  }
}

}  // namespace
