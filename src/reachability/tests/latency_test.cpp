// The latency probe against listeners on loopback: which servers are probed and on
// which port, what is recorded under which text, the choice it leads to, and that
// one slow server does not slow the others down.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "reachability/latency.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace {

// A TCP listener on `ip`, port `port` (0: any), with a backlog of `backlog`.
class Listener {
 public:
  Listener(const std::string& ip, int port, int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    socklen_t n = sizeof a;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::listen(fd_, backlog) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  Listener l("127.0.0.1", 0);
  return l.port();
}

// The latency table as the store's debug line shows it after each choice.
std::vector<std::string> tables(const klog::ScopedCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.message.starts_with("{\"")) out.push_back(l.message);
  return out;
}

std::string stored_server() {
  return config::CONFIG2.read([](const config::Config2& c) { return c.rendezvous_server; });
}

class Latency : public ::testing::Test {
 protected:
  void SetUp() override {
    config::test_support::reset_process_state();
    config::Config::set_serial(4);  // the list option counts from serial 4 on
  }
  void TearDown() override { config::test_support::reset_process_state(); }
  korvane::testing::TempHome home;
};

TEST_F(Latency, OneServerIsNotProbed) {
  Listener l("127.0.0.1", 0);
  config::Config::set_option("rendezvous-servers", "127.0.0.1:" + std::to_string(l.port()));
  common::run_latency_test();
  sockaddr_in peer{};
  socklen_t n = sizeof peer;
  ::fcntl(l.fd(), F_SETFL, O_NONBLOCK);
  EXPECT_LT(::accept(l.fd(), reinterpret_cast<sockaddr*>(&peer), &n), 0);
  EXPECT_EQ(stored_server(), "");
}

TEST_F(Latency, ABareHostIsProbedOnTheDefaultPortAndRecordedAsWritten) {
  // 21116 on some loopback address of 127.0.0.0/8 that no one else uses now.
  std::unique_ptr<Listener> bare;
  std::string host;
  for (int i = 2; i < 250 && !bare; ++i) {
    host = "127.0.0." + std::to_string(i);
    auto l = std::make_unique<Listener>(host, 21116);
    if (l->ok()) bare = std::move(l);
  }
  ASSERT_TRUE(bare);
  std::string dead = "127.0.0.1:" + std::to_string(closed_port());
  config::Config::set_option("rendezvous-servers", dead + "," + host);
  klog::ScopedCapture log;
  common::run_latency_test();
  EXPECT_EQ(stored_server(), host);
  auto t = tables(log);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NE(t[0].find("\"" + dead + "\": -1"), std::string::npos) << t[0];
  EXPECT_NE(t[0].find("\"" + host + "\": "), std::string::npos) << t[0];
  EXPECT_EQ(config::Config::server_latency_state(), 0);  // the table is empty again
}

TEST_F(Latency, UnreachableServersRecordFailuresAndChangeNothing) {
  config::Config::set_option("rendezvous-servers", "127.0.0.1:" + std::to_string(closed_port()) +
                                                       ",127.0.0.1:" + std::to_string(closed_port()));
  klog::ScopedCapture log;
  common::run_latency_test();
  EXPECT_EQ(stored_server(), "");
  EXPECT_TRUE(tables(log).empty());
  EXPECT_EQ(config::Config::server_latency_state(), 0);
}

// The kernel drops a SYN to a listener whose accept queue is full; the client sends
// it again after its first retransmission time-out (one second), by which time the
// test has made room. A probe sharing the thread with that one still records its own
// short time.
std::uint64_t listen_drops() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    for (std::string a, b; n >> a && v >> b;)
      if (a == "ListenDrops") return std::stoull(b);
  }
  return 0;
}

// Run in a network namespace of its own, so that no other test's dropped SYN counts.
std::string slow_and_fast_in_namespace() {
  auto got = korvane::testing::run_in_child([]() -> std::string {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "unshare failed";
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    if (std::system("ip link set lo up") != 0) return "ip failed";
    Listener slow("127.0.0.1", 0, 0);
    Listener fast("127.0.0.1", 0);
    // Fill the slow listener's queue.
    int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(slow.port()));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "filler failed";
    std::string s1 = "127.0.0.1:" + std::to_string(slow.port());
    std::string s2 = "127.0.0.1:" + std::to_string(fast.port());
    auto drops = listen_drops();
    klog::ScopedCapture log;
    // Both probes on one runtime, as the test runs them; the table is read before
    // it would be emptied.
    std::thread t([&] {
      net::asio::io_context io(1);
      net::asio::co_spawn(io, common::probe_rendezvous_latency(s1), net::asio::detached);
      net::asio::co_spawn(io, common::probe_rendezvous_latency(s2), net::asio::detached);
      io.run();
    });
    // Once the slow probe's first SYN was dropped, make room for its second one.
    for (int i = 0; i < 4000 && listen_drops() == drops; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int taken = ::accept(slow.fd(), nullptr, nullptr);
    t.join();
    ::close(taken);
    ::close(filler);
    // The fast one is chosen first, alone in the table; the slow one is the largest.
    auto t0 = tables(log);
    if (t0.size() != 1 || !t0[0].starts_with("{\"" + s2 + "\": ")) return "tables: " + fmt::format("{}", t0.size());
    auto fast_us = std::stoll(t0[0].substr(s2.size() + 5));
    auto slow_us = config::Config::server_latency_state();
    return fmt::format("{} {} {}", fast_us, slow_us, stored_server() == s2 ? "fast chosen" : stored_server());
  });
  return got.text;
}

TEST_F(Latency, ASlowServerDoesNotInflateTheOthers) {
  std::istringstream in(slow_and_fast_in_namespace());
  std::int64_t fast_us = -1, slow_us = -1;
  std::string chosen;
  in >> fast_us >> slow_us;
  std::getline(in >> std::ws, chosen);
  EXPECT_GT(fast_us, 0);
  EXPECT_GE(slow_us, 900000);  // at least the kernel's retransmission time-out
  EXPECT_LT(fast_us, slow_us / 2);
  EXPECT_EQ(chosen, "fast chosen");
}

}  // namespace
