// The NAT-type test against a Python rendezvous server on ports P and P-1: the
// decision from the two replies, the shared local port as the server sees it, the
// replies that give no decision, the ignored server list, the proxy case and the
// pauses between attempts on a virtual clock.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "platform/virtual_clock.hpp"
#include "reachability/ipv6_discovery.hpp"
#include "reachability/nat_test.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace {

using korvane::testing::ChildProcess;

// Drives the coroutine on an io_context of its own and blocks until it is done. The lambda holds
// `task` and `out` by reference, which works because io.run() does not return before the spawned
// work has ended. The optional lets T be a type without a default constructor.
template <class T>
T run(net::Task<T> task) {
  net::asio::io_context io;
  std::optional<T> out;
  net::asio::co_spawn(
      io, [&]() -> net::Task<void> { out.emplace(co_await std::move(task)); }, net::asio::detached);
  io.run();
  return std::move(*out);
}

// Runs the Python server as a child process. `replies` holds the scripted answers in order,
// separated by a semicolon. The constructor uses up the child's first output line to learn the
// port, so connection() starts with the line after it.
class NatServer {
 public:
  explicit NatServer(const std::string& replies)
      : child_({KORVANE_SYSTEM_PYTHON, std::string(KORVANE_TEST_DIR) + "/nat_standin.py", replies}, {}) {
    auto l = child_.line();
    if (!l) throw std::runtime_error("the stand-in did not start");
    port = std::stoi(l->substr(l->find(' ') + 1));
  }
  // The next connection line: our port, the peer's port and the serial.
  std::optional<std::vector<std::string>> connection(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto l = child_.line(limit);
    if (!l) return std::nullopt;
    std::vector<std::string> parts;
    std::istringstream in(*l);
    for (std::string w; in >> w;) parts.push_back(w);
    // The first word of the line is dropped, so index 0 is the port that was reached, index 1 the
    // client's own port and index 2 the serial text, such as "serial=9".
    return std::vector<std::string>(parts.begin() + 1, parts.end());
  }
  std::vector<std::string> connections_so_far() { return child_.available(); }
  int port = 0;

 private:
  ChildProcess child_;
};

// `home` is built before SetUp and destroyed after TearDown, so both resets of the process-wide
// state run while the temporary home exists.
class NatTest : public ::testing::Test {
 protected:
  void SetUp() override { config::test_support::reset_process_state(); }
  void TearDown() override { config::test_support::reset_process_state(); }
  void use(const NatServer& s) {
    config::Config::set_option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(s.port));
  }
  korvane::testing::TempHome home;
};

TEST_F(NatTest, TwoRepliesDecideTheType) {
  struct Row {
    std::string replies;
    std::int32_t type;
    std::string name;
  };
  // Equal ports in the two replies mean type 1 and different ones type 2: 40000 and 40000 give 1,
  // 40000 and 40001 give 2.
  const std::vector<Row> rows = {
      {"40000;40000", 1, "ASYMMETRIC"},
      {"40000;40001", 2, "SYMMETRIC"},
      {"kex+40000;kex+40001", 2, "SYMMETRIC"},
      {"peer;peer", 1, "ASYMMETRIC"},
  };
  for (const auto& r : rows) {
    // SetUp runs once for the whole test, so each row resets the state itself; otherwise the type
    // stored by the row before could satisfy this row's check.
    config::test_support::reset_process_state();
    NatServer s(r.replies);
    use(s);
    klog::ScopedCapture log;
    auto out = run(common::run_nat_test());
    ASSERT_TRUE(out.ok()) << r.replies << ": " << out.error().text();
    EXPECT_TRUE(out.value()) << r.replies;
    EXPECT_EQ(config::Config::get_nat_type(), r.type) << r.replies;
    auto line = log.matching("Tested nat type: ");
    ASSERT_EQ(line.size(), 1u) << r.replies;
    EXPECT_TRUE(line[0].message.starts_with("Tested nat type: " + r.name + " in ")) << line[0].message;
    EXPECT_EQ(log.matching("Got nat response from 127.0.0.1:" + std::to_string(s.port) + ": port=").size(), 1u);
    EXPECT_EQ(log.matching("Got nat response from 127.0.0.1:" + std::to_string(s.port - 1) + ": port=").size(), 1u);
    EXPECT_EQ(config::Config::get_option("local-ip-addr"), "127.0.0.1");
  }
}

TEST_F(NatTest, TheSecondProbeComesFromTheFirstProbesPortToThePortBelow) {
  NatServer s("peer;peer");
  use(s);
  config::Config::set_serial(9);
  ASSERT_TRUE(run(common::run_nat_test()).ok());
  auto first = s.connection();
  auto second = s.connection();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[0], std::to_string(s.port));
  EXPECT_EQ((*second)[0], std::to_string(s.port - 1));
  // Equal client ports show that the second probe was bound to the local port of the first.
  // Without that, differing replies would say nothing about the NAT.
  EXPECT_EQ((*first)[1], (*second)[1]);
  EXPECT_EQ((*first)[2], "serial=9");
  EXPECT_EQ((*second)[2], "serial=9");
}

// A reply without a usable port is not an error: the result is ok but false, and the stored type
// stays 0.
TEST_F(NatTest, RepliesWithoutTwoPortsDecideNothing) {
  struct Row {
    std::string replies;
    int connections;  // the server sees a second probe only after a usable first reply
  };
  const std::vector<Row> rows = {
      {"kex2;40000", 1}, {"garbage;40000", 1}, {"close;40000", 1},
      {"other;40000", 2}, {"0;40000", 2},      {"40000;other", 2},
  };
  for (const auto& r : rows) {
    config::test_support::reset_process_state();
    NatServer s(r.replies);
    use(s);
    auto out = run(common::run_nat_test());
    ASSERT_TRUE(out.ok()) << r.replies;
    EXPECT_FALSE(out.value()) << r.replies;
    EXPECT_EQ(config::Config::get_nat_type(), 0) << r.replies;
    // Waits for exactly the expected number of connections; the check after the loop then finds a
    // probe too many, such as a second one after "garbage".
    for (int i = 0; i < r.connections; ++i) EXPECT_TRUE(s.connection()) << r.replies;
    EXPECT_TRUE(s.connections_so_far().empty()) << r.replies;
  }
}

TEST_F(NatTest, AServerListInTheUnauthenticatedReplyIsNotApplied) {
  // The second reply is "close", so no type can be decided, and the list in the first reply must
  // leave both the option and serial 5 as they were.
  NatServer s("list+40000;close");
  use(s);
  config::Config::set_option("rendezvous-servers", "mine.example");
  config::Config::set_serial(5);
  auto out = run(common::run_nat_test());
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out.value());
  EXPECT_EQ(config::Config::get_option("rendezvous-servers"), "mine.example");
  EXPECT_EQ(config::Config::get_serial(), 5);
}

TEST_F(NatTest, AConnectFailureIsAnError) {
  // The test counts on nothing listening on loopback port 1, so the connection itself fails.
  // Unlike an unusable reply, that gives an error result.
  config::Config::set_option("custom-rendezvous-server", "127.0.0.1:1");
  auto out = run(common::run_nat_test());
  EXPECT_FALSE(out.ok());
}

TEST_F(NatTest, WithAProxyTheTypeIsSymmetricWithoutAConnection) {
  // These replies would lead to type 1 if they were read, so the type 2 expected below can only
  // come from the proxy case.
  NatServer s("40000;40000");
  use(s);
  config::Config::set_socks(config::Socks5Server{"127.0.0.1:9", "", ""});
  common::nat_test_thread();
  EXPECT_EQ(config::Config::get_nat_type(), 2);
  EXPECT_FALSE(s.connection(std::chrono::milliseconds(500)));
  EXPECT_FALSE(common::nat_test_running());
}

// Each pause is twice the last plus one, capped at 300 seconds: 127 leads to 255, and 255 would
// lead to 511 but gives 300. The "close" reply never yields a type, so the loop goes on until the
// test stores one.
TEST_F(NatTest, PausesGrowUpToFiveMinutesUntilATypeIsKnown) {
  EXPECT_EQ(common::next_nat_pause(0), 1);
  NatServer s("close");
  use(s);
  auto clock = std::make_shared<platform::VirtualClock>();
  auto before = platform::set_clock(clock);
  clock->block_sleeps(true);
  std::thread t(common::nat_test_thread);
  const std::vector<long> expect = {1, 3, 7, 15, 31, 63, 127, 255, 300, 300, 300};
  for (std::size_t i = 0; i < expect.size(); ++i) {
    // The loop thread must be inside its pause before the clock moves. The count covers all the
    // sleeps so far, hence i + 1, although just one thread sleeps.
    ASSERT_TRUE(clock->wait_for_sleepers(i + 1, std::chrono::seconds(60))) << i;
    EXPECT_TRUE(common::nat_test_running());
    // A start while the loop runs starts no second loop.
    common::nat_test_thread();
    // The type is stored while the loop is still in its last pause, so that it finds the type on
    // waking and ends. Stored after the advance, it could come too late, and join() would wait on
    // a further pause.
    if (i + 1 == expect.size()) config::Config::set_nat_type(1);
    clock->advance(std::chrono::seconds(expect[i]));
  }
  t.join();
  std::vector<std::chrono::milliseconds> want;
  for (auto w : expect) want.emplace_back(w * 1000);
  EXPECT_EQ(clock->sleeps(), want);
  EXPECT_FALSE(common::nat_test_running());
  platform::set_clock(before);
}

TEST_F(NatTest, AnErrorWithATypeAlreadyStoredEndsTheLoop) {
  config::Config::set_option("custom-rendezvous-server", "127.0.0.1:1");
  config::Config::set_nat_type(1);
  klog::ScopedCapture log;
  // Called directly, the loop runs on this thread, so the test gets past this line only because
  // the stored type ends the loop after one failed attempt.
  common::nat_test_thread();
  EXPECT_EQ(log.matching("test nat: ").size(), 1u);
  EXPECT_EQ(config::Config::get_nat_type(), 1);
}

TEST_F(NatTest, StartsOnlyWhenTheDirectConditionChanged) {
  struct Row {
    bool was_direct;
    bool proxy;
    std::string websocket;
    bool starts;
  };
  // A row starts the test when being direct now differs from `was_direct`. Direct means no proxy
  // and a websocket option other than exactly "Y": "y" and "Y " still count as direct.
  const std::vector<Row> rows = {
      {true, true, "", true},   {true, false, "N", false}, {true, false, "y", false},
      {true, false, "Y ", false}, {false, false, "Y", false}, {false, false, "N", true},
      {false, false, "", true},
  };
  // A running loop makes every NAT thread started here return at once (and this
  // test's process ends with it set), so the IPv6 thread's log line, from a search
  // on loopback, shows that the threads were started.
  common::nat_test_running() = true;
  common::set_ipv6_discovery_targets(common::Ipv6DiscoveryTargets{
      {"127.0.0.1:1"}, common::Ipv6Endpoint(net::asio::ip::make_address_v6("::1"), 53)});
  for (const auto& r : rows) {
    config::test_support::reset_process_state();
    common::reset_ipv6_discovery_state();
    config::Config::set_option("custom-rendezvous-server", "127.0.0.1:1");
    config::Config::set_option("allow-websocket", r.websocket);
    config::Config::set_socks(r.proxy ? std::optional(config::Socks5Server{"127.0.0.1:9", "", ""}) : std::nullopt);
    klog::ScopedCapture log;
    common::start_nat_test(r.was_direct);
    bool started = false;
    // A start has up to 200 polls of 50 ms, about ten seconds, to show itself. A row that expects
    // none gives up at i == 20, after about one second.
    for (int i = 0; i < 200 && !started; ++i) {
      started = !log.matching("IPv6").empty();
      if (!r.starts && i == 20) break;
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(started, r.starts) << r.was_direct << r.proxy << r.websocket;
  }
}

}  // namespace
