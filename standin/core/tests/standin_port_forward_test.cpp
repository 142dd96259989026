// Tunnels of port-forward sessions: the peer record's "port_forwards", and real listeners
// on 127.0.0.1 that relay to a loopback server (Debian's python3 http.server, fetched
// through the tunnel with curl) until the tunnel is removed or its session closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include <support/child_process.hpp>
#include "session_events.hpp"
#include <support/temp_home.hpp>

namespace {

using namespace standin_test;
using korvane::testing::ChildProcess;

class StandinPortForward : public SessionEvents {
 protected:
  json forwards(const char* peer = "peer") {
    json record = sync(wire_main_get_peer_sync(text(peer)));
    return json::parse(record[0].get<std::string>())["port_forwards"];
  }
  // The answer of an async call made on a port of its own.
  json add(int64_t local, const std::string& host, int64_t remote) {
    int64_t port = next_++;
    wire_session_add_port_forward(port, sid(), static_cast<int32_t>(local), text(host), static_cast<int32_t>(remote));
    auto m = wait_messages(port, 1);
    return m.empty() ? json() : m.back();
  }
  json remove(int64_t local) {
    int64_t port = next_++;
    wire_session_remove_port_forward(port, sid(), static_cast<int32_t>(local));
    auto m = wait_messages(port, 1);
    return m.empty() ? json() : m.back();
  }
  void close_session() {
    int64_t port = next_++;
    wire_session_close(port, sid());
    wait_messages(port, 1);
  }
  int64_t next_ = 100;
};

// What connect() to 127.0.0.1:port gives: 0 when it connects, else the errno.
int connect_error(int64_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return r;
}

// curl's exit status and the body it fetched from the URL.
struct Fetched {
  int status = -1;
  std::string body;
};
Fetched curl(const std::string& url, const std::filesystem::path& out) {
  std::string status = korvane::testing::shell("/usr/bin/curl -s --max-time 60 -o '" + out.string() + "' '" + url +
                                               "'; echo $?");
  Fetched f;
  f.status = std::stoi(status);
  if (std::filesystem::exists(out)) f.body = korvane::testing::read_file(out);
  std::filesystem::remove(out);
  return f;
}

TEST_F(StandinPortForward, TunnelsStandInThePeerRecordInTheOrderAdded) {
  // The stored list is where the record starts from.
  start_session({{"peers", {{{"id", "peer"}, {"port_forwards", {{3389, "10.0.0.9", 3389}}}}}}});
  const json other = sync(wire_main_get_peer_sync(text("other")));
  EXPECT_EQ(forwards(), json({{3389, "10.0.0.9", 3389}}));
  // Hosts off this machine are recorded without a listener, so no real port is taken.
  EXPECT_EQ(add(8080, "web", 80), json({0, nullptr}));
  EXPECT_EQ(add(2222, "10.0.0.5", 22), json({0, nullptr}));
  EXPECT_EQ(add(8080, "web", 8000), json({0, nullptr}));  // the same local port again replaces it
  EXPECT_EQ(forwards(), json({{3389, "10.0.0.9", 3389}, {2222, "10.0.0.5", 22}, {8080, "web", 8000}}));
  EXPECT_EQ(remove(2222), json({0, nullptr}));
  EXPECT_EQ(remove(2222), json({0, nullptr}));  // gone already: nothing changes
  EXPECT_EQ(forwards(), json({{3389, "10.0.0.9", 3389}, {8080, "web", 8000}}));

  struct Bad {
    int64_t local;
    const char* host;
    int64_t remote;
  };
  for (const Bad& b : {Bad{1, "h", 0}, Bad{1, "h", 70000}, Bad{-1, "h", 1}, Bad{65536, "h", 1}, Bad{1, " ", 1},
                       Bad{1, "", 1}, Bad{1, "a b", 1}, Bad{0, "web", 80}}) {
    json a = add(b.local, b.host, b.remote);
    EXPECT_EQ(a.is_array() && !a.empty() ? a[0] : json(), 1) << b.local << " " << b.host << " " << b.remote;
  }
  EXPECT_EQ(forwards().size(), 2u);
  EXPECT_EQ(sync(wire_main_get_peer_sync(text("other"))), other);

  // Texts that only look like this machine are not it: recorded, never listened on (and
  // never looked up).
  const std::vector<std::string> lookalikes = {"127.0.0.1.example", "127.1", "0x7f000001", "::ffff:127.0.0.1",
                                               "localhost.", "[127.0.0.1]", "[localhost]"};
  for (std::size_t i = 0; i < lookalikes.size(); ++i) {
    const int64_t port = static_cast<int64_t>(i) + 1;  // nothing listens this low
    EXPECT_EQ(add(port, lookalikes[i], 80), json({0, nullptr})) << lookalikes[i];
    EXPECT_EQ(connect_error(port), ECONNREFUSED) << lookalikes[i];
    EXPECT_EQ(remove(port), json({0, nullptr}));
  }

  // Closing the session leaves the record as it is.
  close_session();
  EXPECT_EQ(forwards(), json({{3389, "10.0.0.9", 3389}, {8080, "web", 8000}}));
}

TEST_F(StandinPortForward, ATunnelRelaysToALoopbackServerUntilRemoved) {
  start_session();
  // A page of 1 MiB of random bytes, so the relay has to pass it on in many pieces.
  std::filesystem::path site = std::filesystem::path(getenv("HOME")) / "site";
  std::filesystem::create_directories(site);
  std::string page(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : page) c = static_cast<char>(random());
  korvane::testing::write_file(site / "page.bin", page);
  ChildProcess server({KORVANE_SYSTEM_PYTHON, "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                       site.string(), "0"},
                      {});
  auto lines = server.until("Serving HTTP on");
  ASSERT_FALSE(lines.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines.back(), m, std::regex("port (\\d+)"))) << lines.back();
  const int64_t http = std::stoll(m[1]);

  // Local port 0 takes a free port; the record tells which.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    ASSERT_EQ(add(0, host, http), json({0, nullptr}));
    json list = forwards();
    ASSERT_EQ(list.size(), 1u);
    const int64_t local = list[0][0].get<int64_t>();
    EXPECT_GT(local, 0);
    EXPECT_EQ(list[0][1], host);
    EXPECT_EQ(list[0][2], http);
    std::filesystem::path out = std::filesystem::path(getenv("HOME")) / "fetched";
    Fetched one = curl("http://127.0.0.1:" + std::to_string(local) + "/page.bin", out);
    EXPECT_EQ(one.status, 0);
    EXPECT_TRUE(one.body == page) << one.body.size();
    // Two fetches one after the other through the same listener.
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(local) + "/missing", out).status, 0);

    // A port that another listener holds is refused and not recorded.
    EXPECT_EQ(add(local, "127.0.0.1", http)[0], 0);  // our own: replaced in place
    EXPECT_EQ(forwards().size(), 1u);
    EXPECT_EQ(add(http, "127.0.0.1", http)[0], 1);
    EXPECT_EQ(forwards().size(), 1u);

    ASSERT_EQ(remove(local), json({0, nullptr}));
    EXPECT_EQ(forwards(), json::array());
    EXPECT_EQ(connect_error(local), ECONNREFUSED);
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(local) + "/page.bin", out).status, 7);  // could not connect
  }

  // A tunnel to a port nothing listens on takes connections and closes them.
  ASSERT_EQ(add(0, "127.0.0.1", 1), json({0, nullptr}));
  const int64_t dead = forwards()[0][0].get<int64_t>();
  std::filesystem::path out = std::filesystem::path(getenv("HOME")) / "fetched";
  EXPECT_NE(curl("http://127.0.0.1:" + std::to_string(dead) + "/", out).status, 0);

  // Closing the session ends its listeners; the record stays.
  ASSERT_EQ(add(0, "::1", http), json({0, nullptr}));
  const int64_t v6 = forwards()[1][0].get<int64_t>();
  EXPECT_EQ(connect_error(v6), 0);
  close_session();
  EXPECT_EQ(connect_error(v6), ECONNREFUSED);
  EXPECT_EQ(forwards().size(), 2u);
}

TEST_F(StandinPortForward, APortForwardSessionGetsNoFrames) {
  standin::scenario({{"session", {{"displays", {{{"width", 64}, {"height", 32}}}}}}});
  for (bool portForward : {false, true}) {
    const uint8_t seed = portForward ? 60 : 50;
    const int64_t stream = portForward ? 961 : 951;
    EXPECT_EQ(sync(wire_session_add_sync(uuid(seed), text("peer"), false, false, portForward, false, false, text(""),
                                         false, text(""), false, nullptr)),
              json({"", true}));
    wire_session_start(stream, uuid(seed), text("peer"));
  }
  // Both get their peer information, only the other one its frame notices.
  auto has = [&](int64_t stream, bool frames) {
    for (auto& m : messages(stream)) {
      if (m.size() != 2 || !m[1].is_array() || m[1].size() != 2) continue;
      if (frames ? m[1][0] == 1 : m[1][0] == 0 && m[1][1].is_string() && m[1][1].get<std::string>().find(
                                                                               "\"peer_info\"") != std::string::npos)
        return true;
    }
    return false;
  };
  for (int i = 0; i < 3000 && !(has(951, true) && has(961, false)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(has(951, true));
  EXPECT_TRUE(has(961, false));
  EXPECT_FALSE(has(961, true));
}

TEST_F(StandinPortForward, NewRdpIsJournaledAndCounted) {
  start_session();
  wire_session_new_rdp(1, sid());
  wire_session_new_rdp(2, uuid(99));  // no such session: ignored
  EXPECT_EQ(standin::counter(standin::counters(), "rdp_requests"), 1);
  int journaled = 0;
  for (auto& e : standin::journal())
    if (e["call"] == "session_new_rdp") ++journaled;
  EXPECT_EQ(journaled, 2);
}

}  // namespace
