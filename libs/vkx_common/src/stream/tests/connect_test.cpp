/*
 * Tests making outgoing TCP connections, from the socket helper through name resolution to
 * FramedTcpStream::connect. Real loopback sockets are used, and run drives each coroutine on a
 * local io_context. Silent supplies an address that never answers, so the time limit can be
 * measured, and an injected Resolver yields several addresses without a system lookup. Failures
 * are compared by their exact text, which tells resolver errors from connect errors.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "loopback.hpp"
#include "tcp/socket.hpp"

namespace {

using namespace testing_net;
using Clock = std::chrono::steady_clock;

TEST(TcpNewSocket, TwoSocketsShareALocalAddressAndPort) {
  asio::io_context io;
  // Port 0 lets the system pick a free port; the second socket then asks for that exact one.
  auto a = tcp::new_socket(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(a.ok());
  auto local = a->local_endpoint();
  auto b = tcp::new_socket(io.get_executor(), local);
  ASSERT_TRUE(b.ok()) << b.error().text;
  EXPECT_EQ(b->local_endpoint(), local);
  // Without the options a plain socket cannot take the address.
  asio::ip::tcp::socket plain(io, asio::ip::tcp::v4());
  boost::system::error_code ec;
  // The plain bind must fail, which proves the earlier success came from the options new_socket
  // sets and not from a free address.
  plain.bind(local, ec);
  EXPECT_TRUE(ec);
}

TEST(FramedTcpStreamConnect, ConnectsAndReportsItsLocalAddress) {
  asio::io_context io;
  Listener l;
  auto s = run(io, stream::FramedTcpStream::connect(l.address(), std::nullopt, 2000));
  ASSERT_TRUE(s.ok()) << s.error().text();
  int fd = l.accept();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  // The port the peer sees must match the stream's own report, so local_addr is the client's end
  // and not the listener's.
  EXPECT_EQ(s->local_addr().port(), ntohs(peer.sin_port));
  // No local address was given, so the socket was bound to the wildcard; the concrete address
  // shows it was read after connecting.
  EXPECT_EQ(s->local_addr().address().to_string(), "127.0.0.1");
  EXPECT_EQ(s->send_timeout_ms, 0u);
  EXPECT_FALSE(s->cipher);
  ::close(fd);
}

// A listener whose backlog is full drops new connection attempts unanswered.
struct Silent {
  Listener l{0};
  std::vector<int> fillers;
  Silent() {
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, so connect returns at once even when the queue is already full and the
      // attempt would hang.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(l.port());
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // The fillers stay open and are never accepted, which keeps the queue occupied for the whole
      // test.
      fillers.push_back(fd);
    }
  }
  ~Silent() {
    for (int fd : fillers) ::close(fd);
  }
};

TEST(FramedTcpStreamConnect, UnansweringAddressesFailAfterTheLimitEach) {
  asio::io_context io;
  Silent silent;
  auto start = Clock::now();
  auto s = run(io, stream::FramedTcpStream::connect(silent.l.address(), std::nullopt, 300));
  auto one = Clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Failed to connect to " + silent.l.address());
  // The lower bound shows that the attempt waited out the limit instead of being refused; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(one, std::chrono::milliseconds(300));
  EXPECT_LT(one, std::chrono::milliseconds(2500));

  // A name with two unanswering addresses takes the limit twice.
  auto ep = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), silent.l.port());
  // The coroutine reads ep from the closure, so the closure must outlive it; the named variable
  // does.
  stream::Resolver two = [ep](std::string) -> net::Task<net::Result<std::vector<stream::Endpoint>, net::Error>> {
    co_return std::vector<stream::Endpoint>{ep, ep};
  };
  start = Clock::now();
  s = run(io, stream::FramedTcpStream::connect("silent.test:1", std::nullopt, 300, two));
  auto both = Clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Failed to connect to silent.test:1");
  // Two addresses at 300 ms each give at least 600 ms, so a single limit shared by both would fail
  // here.
  EXPECT_GE(both, std::chrono::milliseconds(600));
  EXPECT_LT(both, std::chrono::milliseconds(4000));
}

TEST(FramedTcpStreamConnect, FailureTexts) {
  asio::io_context io;
  Listener l;
  struct Case {
    std::string remote;
    std::optional<stream::Endpoint> local;
    std::string text;
  } cases[] = {
      // An IPv4 local address cannot reach an IPv6 remote.
      {"[::1]:" + std::to_string(l.port()), stream::Endpoint(asio::ip::make_address("127.0.0.1"), 0),
       "Failed to connect to [::1]:" + std::to_string(l.port())},
      // No port: the resolver's error, not the connect failure.
      {"localhost", std::nullopt, "invalid socket address"},
      {"127.0.0.1", std::nullopt, "invalid socket address"},
      {"localhost:http", std::nullopt, "invalid port value"},
  };
  for (const auto& c : cases) {
    auto s = run(io, stream::FramedTcpStream::connect(c.remote, c.local, 500));
    ASSERT_FALSE(s.ok()) << c.remote;
    EXPECT_EQ(s.error().text(), c.text);
  }
}

TEST(ResolveAddress, SocketAddressTextsGiveThemselves) {
  asio::io_context io;
  auto r = run(io, stream::resolve_address("192.0.2.7:21116"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].address().to_string(), "192.0.2.7");
  r = run(io, stream::resolve_address("[2001:db8::7]:9"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].port(), 9);
  // The system may return IPv4, IPv6 or both, so the test checks only that each one is loopback.
  r = run(io, stream::resolve_address("localhost:5"));  // resolved by the system, loopback only
  ASSERT_TRUE(r.ok());
  for (auto& ep : *r) EXPECT_TRUE(ep.address().is_loopback());
}

}  // namespace
