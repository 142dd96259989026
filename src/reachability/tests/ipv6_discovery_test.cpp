// IPv6 discovery against real servers on [::1]: coturn, a Python STUN stand-in with
// damaged replies, silent sockets; the route probe in network namespaces of the
// test's own; the 60-second throttle on a virtual clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "config/testing.hpp"
#include "log/capture.hpp"
#include "platform/virtual_clock.hpp"
#include "reachability/ipv6_discovery.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace {

using korvane::testing::ChildProcess;

// Runs the discovery both as a whole blocking call and as single coroutines, and compares the
// stored address, the returned errors and the captured log lines. Helper classes each provide one
// kind of peer: a socket that stays silent, a coturn process, or a Python script whose mode picks
// the reply. The fixture points the process-wide targets at loopback and clears the state around
// each test, since a remembered start would throttle the next one. The last test gives each row a
// network namespace, so that the default route probe meets an address the test chose.
template <class T>
T run(net::Task<T> task) {
  net::asio::io_context io;
  std::optional<T> out;
  net::asio::co_spawn(
      io, [&]() -> net::Task<void> { out.emplace(co_await std::move(task)); }, net::asio::detached);
  io.run();
  return std::move(*out);
}

// A UDP socket on [::1] that never answers.
class SilentServer {
 public:
  // Port 0 lets the system choose, and getsockname reads the choice back into the same struct. The
  // socket stays open but unread, so a query meets silence instead of the port-unreachable error a
  // closed port would cause.
  SilentServer() {
    fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      throw std::runtime_error("bind");
    port_ = ntohs(a.sin6_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string text() const { return "[::1]:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The socket closes on return, which frees the port for the caller to bind. The last colon is the
// one to split at, because the address has colons too: "[::1]:40000" gives 40000.
int free_udp_port() {
  SilentServer s;
  auto t = s.text();
  return std::stoi(t.substr(t.rfind(':') + 1));
}

// coturn as a plain STUN server on [::1] (or `address`), answering before the test
// goes on.
class Coturn {
 public:
  explicit Coturn(std::string address = "::1")
      : address_(std::move(address)),
        port_(free_udp_port()),
        child_({"/usr/bin/turnserver", "-S", "-L", address_, "-p", std::to_string(port_), "-z", "--no-tls",
                     "--no-dtls", "-n", "--no-cli", "-m", "1", "--log-file", (home_.path() / "turn.log").string(), "--simple-log",
                     "--pidfile", (home_.path() / "turn.pid").string()},
                    {}) {
    // A real query doubles as the readiness check. Up to three are made, each on a fresh
    // io_context, and the constructor throws if none succeeds, so a constructed Coturn has
    // answered at least once.
    for (int i = 0; i < 3; ++i) {
      net::asio::io_context io;
      bool up = false;
      net::asio::co_spawn(
          io, [&]() -> net::Task<void> { up = (co_await common::query_stun_ipv6(text())).ok(); },
          net::asio::detached);
      io.run();
      if (up) return;
    }
    throw std::runtime_error("turnserver does not answer");
  }
  std::string text() const { return "[" + address_ + "]:" + std::to_string(port_); }

 private:
  // Declaration order matters: the arguments of child_ read home_, address_ and port_, which must
  // be initialised before it. Destruction runs the other way, so child_ goes before home_, where
  // its log and pid file lie.
  korvane::testing::TempHome home_;
  std::string address_;
  int port_;
  ChildProcess child_;
};

class StunStandin {
 public:
  explicit StunStandin(const std::string& mode)
      : child_({KORVANE_SYSTEM_PYTHON, std::string(KORVANE_TEST_DIR) + "/stun_standin.py", mode}, {}) {
    // The script's first line carries its port after a space. Taking it here also means that
    // request() later starts with the line that follows.
    auto l = child_.line();
    if (!l) throw std::runtime_error("the stand-in did not start");
    text_ = "[::1]:" + l->substr(l->find(' ') + 1);
  }
  const std::string& text() const { return text_; }
  std::optional<std::string> request() { return child_.line(); }

 private:
  ChildProcess child_;
  std::string text_;
};

std::string endpoint_text(const common::Ipv6Endpoint& e) {
  return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
}

class Ipv6Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    common::reset_ipv6_discovery_state();
    // An empty server list replaces the built-in one, so a test that names no servers does not
    // reach out to public ones.
    route_to_loopback({});
  }
  void TearDown() override {
    common::set_ipv6_discovery_targets(std::nullopt);
    common::reset_ipv6_discovery_state();
  }
  // The route probe aims at [::1], whose source address is not global.
  void route_to_loopback(std::vector<std::string> servers) {
    common::set_ipv6_discovery_targets(common::Ipv6DiscoveryTargets{
        std::move(servers), common::Ipv6Endpoint(net::asio::ip::make_address_v6("::1"), 53)});
  }
  std::vector<std::string> messages(const klog::ScopedCapture& log) {
    std::vector<std::string> out;
    // Keeps only the discovery's own log target; lines from other parts would break the exact
    // comparisons in the tests.
    for (const auto& l : log.lines())
      if (l.target == "zidizezaro::common") out.push_back(l.message);
    return out;
  }
  korvane::testing::TempHome home;
};

TEST_F(Ipv6Discovery, CoturnWinsTheRaceAgainstSilentServers) {
  SilentServer a, b, c;
  Coturn turn;
  // By the header's limits a silent server can hold a query for 10 seconds while the whole search
  // gets 5, so asking one server after another would end before coturn's turn.
  route_to_loopback({a.text(), b.text(), turn.text(), c.text()});
  klog::ScopedCapture log;
  common::discover_public_ipv6();
  ASSERT_TRUE(common::public_ipv6());
  // The stored address has its port cleared to 0.
  EXPECT_EQ(endpoint_text(*common::public_ipv6()), "[::1]:0");
  EXPECT_EQ(messages(log), std::vector<std::string>{"Found public IPv6 address via STUN server " + turn.text() +
                                                    ": [::1]:0"});
}

TEST_F(Ipv6Discovery, OneQueryAgainstCoturnGivesTheSocketsOwnAddress) {
  Coturn turn;
  auto r = run(common::query_stun_ipv6(turn.text()));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->server, turn.text());
  EXPECT_TRUE(r->address.address().is_loopback());
  // A single query, unlike the stored record, keeps the port the server saw.
  EXPECT_NE(r->address.port(), 0);
}

TEST_F(Ipv6Discovery, QueriesRefuseBadRepliesAndKeepWaitingForAGoodOne) {
  struct Row {
    std::string mode;
    std::string expect;  // "ok" for an answer
  };
  // The v4mapped row has the IPv6 family yet holds an IPv4 address, and is refused just as the
  // plain IPv4 one. The noise row shows that a bad datagram does not end the query.
  const std::vector<Row> rows = {
      {"ok", "ok"},
      {"noise_then_ok", "ok"},
      {"ipv4", "STUN server returned non-IPv6 address: 192.0.2.7:4242"},
      {"v4mapped", "STUN server returned non-IPv6 address: [::ffff:192.0.2.7]:4242"},
      {"error", "STUN error response 420 Unauthorized"},
  };
  for (const auto& r : rows) {
    StunStandin s(r.mode);
    auto got = run(common::query_stun_ipv6(s.text()));
    if (r.expect == "ok") {
      ASSERT_TRUE(got.ok()) << r.mode << ": " << got.error().text();
      EXPECT_TRUE(got->address.address().is_loopback()) << r.mode;
    } else {
      ASSERT_FALSE(got.ok()) << r.mode;
      EXPECT_EQ(got.error().text(), r.expect) << r.mode;
    }
    auto req = s.request();
    ASSERT_TRUE(req) << r.mode;
    // The script reports what it received: the cookie, whether the length field was right, and the
    // SOFTWARE attribute (0x8022) without its padding.
    EXPECT_EQ(*req, "request cookie=2112a442 length_ok=True 8022=Korvane") << r.mode;
  }
}

TEST_F(Ipv6Discovery, RefusedRepliesEndTheQueryAfterItsTenSecondsWithTheirReason) {
  struct Row {
    std::string mode;
    std::string expect;
  };
  // The parser checks the length, then the transaction id, then the fingerprint, so a reply gives
  // its row's text only if it passes the checks before. These refusals leave the query waiting
  // until its limit, which makes the test take about half a minute.
  const std::vector<Row> rows = {
      {"wrong_id", "STUN response for another transaction"},
      {"truncated", "STUN message length does not match the datagram"},
      {"bad_fingerprint", "STUN FINGERPRINT does not match"},
  };
  for (const auto& r : rows) {
    StunStandin s(r.mode);
    auto got = run(common::query_stun_ipv6(s.text()));
    ASSERT_FALSE(got.ok()) << r.mode;
    EXPECT_EQ(got.error().text(), r.expect) << r.mode;
  }
}

TEST_F(Ipv6Discovery, ANameWithOnlyIpv4AddressesGivesTheResolveText) {
  // An IPv4 literal has no IPv6 address to offer, so this fails at the resolve step and the text
  // repeats the server as given.
  auto got = run(common::query_stun_ipv6("127.0.0.1:3478"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "Failed to resolve STUN ipv6 server address: 127.0.0.1:3478");
}

TEST_F(Ipv6Discovery, AnIpv4OnlyServerFailsWhileAnotherAnswers) {
  Coturn turn;
  route_to_loopback({"127.0.0.1:3478", turn.text()});
  klog::ScopedCapture log;
  common::discover_public_ipv6();
  ASSERT_TRUE(common::public_ipv6());
  // One line means that only the find was logged; the IPv4 server's failure leaves no trace when
  // another server answers.
  EXPECT_EQ(messages(log).size(), 1u);
}

TEST_F(Ipv6Discovery, AllQueriesFailingGiveOneErrorLineWithTheLastFailure) {
  // Each entry fails at the resolve step, and the expected text names the fourth, so the test also
  // relies on the failures arriving in list order.
  route_to_loopback({"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3", "127.0.0.1:4"});
  klog::ScopedCapture log;
  common::discover_public_ipv6();
  EXPECT_FALSE(common::public_ipv6());
  EXPECT_EQ(messages(log), std::vector<std::string>{"Failed to get public IPv6 address: Failed to resolve STUN "
                                                    "ipv6 server address: 127.0.0.1:4"});
}

TEST_F(Ipv6Discovery, AllServersSilentEndsAfterTheDeadline) {
  SilentServer a, b, c, d;
  route_to_loopback({a.text(), b.text(), c.text(), d.text()});
  klog::ScopedCapture log;
  common::discover_public_ipv6();
  EXPECT_FALSE(common::public_ipv6());
  // No query has failed by the 5-second limit, as each may wait 10, so the log names the deadline
  // instead of a last failure.
  EXPECT_EQ(messages(log), std::vector<std::string>{"No STUN server answered for IPv6 within 5000ms"});
}

TEST_F(Ipv6Discovery, StartsWithinSixtySecondsOfTheLastDoNothing) {
  auto clock = std::make_shared<platform::VirtualClock>();
  // The clock is process-wide; the previous one is kept and put back at the end for later tests.
  auto before = platform::set_clock(clock);
  route_to_loopback({"127.0.0.1:1"});
  struct Row {
    std::chrono::seconds after;
    bool runs;
  };
  klog::ScopedCapture log;
  // Each step counts from the row before. The start at 30 s is refused, yet 31 s later the next
  // one runs, being 61 s after the last real start; 59 + 2 repeats this. A refused start therefore
  // must not renew the time.
  for (const auto& r : std::vector<Row>{{std::chrono::seconds(0), true},
                                         {std::chrono::seconds(30), false},
                                         {std::chrono::seconds(31), true},
                                         {std::chrono::seconds(59), false},
                                         {std::chrono::seconds(2), true}}) {
    clock->advance(r.after);
    log.clear();
    EXPECT_EQ(run(common::test_ipv6()), r.runs) << r.after.count();
    EXPECT_EQ(log.matching("Failed to get public IPv6 address").size(), r.runs ? 1u : 0u) << r.after.count();
  }
  platform::set_clock(before);
}

// The discovery in a network namespace of its own whose only IPv6 address is `address`
// on the loopback device, with the default route through it. The STUN search there
// fails at once, or `stun` names what answers it: "coturn" on the namespace's address,
// "silent" for four sockets that never answer.
std::string discover_in_namespace(const std::string& address, const std::string& stun = "") {
  // unshare changes the calling process, so this happens in a child and the test process keeps its
  // own network.
  auto got = korvane::testing::run_in_child([&]() -> std::string {
    // The ids are read before unshare, because inside the new user namespace they show as the
    // overflow id until the maps are written.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "unshare failed";
    auto put = [](const char* path, const std::string& text) { std::ofstream(path) << text; };
    // Without privileges the kernel refuses gid_map until setgroups is denied, so this write comes
    // first. The maps then make the caller root inside the namespace, which the ip commands need.
    put("/proc/self/setgroups", "deny");
    put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    // A new namespace starts with its loopback device down. With nodad the address skips duplicate
    // address detection and is usable at once.
    std::string cmd = "ip link set lo up && ip addr add " + address + " dev lo nodad && ip -6 route add default dev lo";
    if (std::system(cmd.c_str()) != 0) return "ip failed";
    std::vector<std::string> servers = {"127.0.0.1:1"};
    std::optional<Coturn> turn;
    std::vector<std::unique_ptr<SilentServer>> silent;
    if (stun == "coturn") {
      // Cuts the prefix length: "2001:db8::5/64" becomes "2001:db8::5".
      turn.emplace(address.substr(0, address.find('/')));
      servers = {turn->text()};
    } else if (stun == "silent") {
      servers.clear();
      // Held by pointer, so a growing vector moves pointers and not objects whose destructor
      // closes the socket.
      for (int i = 0; i < 4; ++i) servers.push_back(silent.emplace_back(std::make_unique<SilentServer>())->text());
    }
    common::set_ipv6_discovery_targets(
        common::Ipv6DiscoveryTargets{servers, common::default_ipv6_discovery_targets().route_probe});
    klog::ScopedCapture log;
    common::discover_public_ipv6();
    std::string out = common::public_ipv6() ? endpoint_text(*common::public_ipv6()) : "none";
    // A "Failed to get" line is left out on purpose of the result, so rows without a STUN server
    // show the local probe alone.
    for (const auto& l : log.lines())
      if (l.message.starts_with("Found") || l.message.starts_with("No STUN"))
        out += " | " + l.message;
    return out;
  });
  return got.text;
}

TEST(Ipv6RouteProbe, StoresOnlyAGlobalSourceAddress) {
  struct Row {
    std::string address;
    std::string stun;
    std::string expect;
  };
  const std::string local = "Found public IPv6 address locally: [2001:db8::5]:0";
  // Unique local (fd00::) and link-local (fe80::) sources must not be stored; the 2001:db8::
  // address counts as global here.
  const std::vector<Row> rows = {
      {"2001:db8::5/64", "", "[2001:db8::5]:0 | " + local},
      {"fd00::5/64", "", "none"},
      {"fe80::5/64", "", "none"},
      // Found twice, the second time with the STUN server's text.
      {"2001:db8::5/64", "coturn", "[2001:db8::5]:0 | " + local + " | Found public IPv6 address via STUN server [2001:db8::5]:"},
      // The search times out; the address found locally stays.
      {"2001:db8::5/64", "silent", "[2001:db8::5]:0 | " + local + " | No STUN server answered for IPv6 within 5000ms"},
  };
  for (const auto& r : rows) {
    auto got = discover_in_namespace(r.address, r.stun);
    if (r.stun == "coturn") {
      // Coturn's port is chosen at run time and stands in the middle of the text, so only the
      // parts before and after it are compared.
      EXPECT_TRUE(got.starts_with(r.expect) && got.ends_with(": [2001:db8::5]:0")) << got;
    } else {
      EXPECT_EQ(got, r.expect) << r.address << " " << r.stun;
    }
  }
}

}  // namespace
