/*
 * Checks how config::Config chooses a rendezvous server and keeps its serial, NAT type and latency
 * table, looking at both the getters and the Config2 record on disk. A table of cases covers the
 * choice between overrides, options, the stored server and the default; later tests report
 * latencies and watch which server gets stored. This state belongs to the process, so the fixture
 * resets it around each test. Several tests compare counts of written stores, so one needless
 * write fails them even when the values are right.
 */
#include "config/rendezvous.hpp"

#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using rv = config::Config;
using config::Config;
using config::Config2;

const std::string kHost(config::DEFAULT_RENDEZVOUS_HOST);

class Rendezvous : public korvane::testing::HomeTest {
 protected:
  void SetUp() override { fresh_process(); }
  void TearDown() override { fresh_process(); }
  // Runs before and after a test, so nothing set in one reaches the next. A first override left
  // behind would beat whatever the next test configures.
  static void fresh_process() {
    config::test_support::reset_process_state();
    config::FIRST_RENDEZVOUS_OVERRIDE.set("");
    config::SECOND_RENDEZVOUS_OVERRIDE.set("");
    rv::reset_server_latencies();
  }
  // Config2 as the file holds it, read afresh.
  static Config2 on_disk() { return Config2::load(); }
};

// Inputs come first, then the two expected results. Rows are filled by position, so a field added
// in the middle shifts the values of the existing rows.
struct ServerCase {
  const char* name;
  std::string first_override, custom, second_override;
  std::int32_t serial = 0;
  std::string servers_option, stored;
  std::vector<std::string> candidates;
  std::string server;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name on failure instead of
// a dump of the object.
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class ServerChoice : public Rendezvous, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(ServerChoice, CandidatesAndServer) {
  const auto& c = GetParam();
  config::FIRST_RENDEZVOUS_OVERRIDE.set(c.first_override);
  config::SECOND_RENDEZVOUS_OVERRIDE.set(c.second_override);
  Config::set_option("custom-rendezvous-server", c.custom);
  Config::set_option("rendezvous-servers", c.servers_option);
  rv::set_serial(c.serial);
  // Starts from the current record because set takes a whole Config2; a default-built one would
  // lose the serial stored just above.
  Config2 record = Config2::get();
  record.rendezvous_server = c.stored;
  Config2::set(record);

  // Candidates are returned as written, while the chosen server gets :21116 when it has no port.
  // With kList and serial 4 the candidate stays a.example.org and the server reads
  // a.example.org:21116.
  EXPECT_EQ(rv::get_rendezvous_servers(), c.candidates);
  EXPECT_EQ(rv::get_rendezvous_server(), c.server);
}

const std::string kList = "a.example.org,b.example.org:9000";

// The rows fix this precedence: first override, custom option, second override, stored server, the
// servers option, default host. The stored server affects only the final choice, not the
// candidates. The servers option counts from serial 4 on; it is split at commas, and entries
// without a dot are dropped while spaces stay. So " a.example.org,localhost,,b.example.org ,"
// gives two candidates, one with a leading and one with a trailing space. The address ::1 gets no
// port added.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerChoice,
    ::testing::Values(
        ServerCase{"nothing_configured", "", "", "", 0, "", "", {kHost}, kHost + ":21116"},
        ServerCase{"custom_without_port", "", "10.1.2.3", "", 0, "", "", {"10.1.2.3"},
                   "10.1.2.3:21116"},
        ServerCase{"custom_with_port", "", "rs.example.org:4000", "", 0, "", "",
                   {"rs.example.org:4000"}, "rs.example.org:4000"},
        ServerCase{"custom_not_trimmed", "", " rs.example.org", "", 0, "", "",
                   {" rs.example.org"}, " rs.example.org:21116"},
        ServerCase{"custom_ipv6_unchanged", "", "::1", "", 0, "", "", {"::1"}, "::1"},
        ServerCase{"serial_3_ignores_the_list", "", "", "", 3, kList, "", {kHost},
                   kHost + ":21116"},
        ServerCase{"serial_4_uses_the_list", "", "", "", 4, kList, "",
                   {"a.example.org", "b.example.org:9000"}, "a.example.org:21116"},
        ServerCase{"spaces_kept_undotted_dropped", "", "", "", 7,
                   " a.example.org,localhost,,b.example.org ,", "",
                   {" a.example.org", "b.example.org "}, " a.example.org:21116"},
        ServerCase{"no_dotted_entry_falls_back", "", "", "", 4, "localhost,,rs", "", {kHost},
                   kHost + ":21116"},
        ServerCase{"stored_wins_over_candidates", "", "", "", 4, kList, "s.example.org:1",
                   {"a.example.org", "b.example.org:9000"}, "s.example.org:1"},
        ServerCase{"stored_gets_the_port", "", "", "", 0, "", "s.example.org", {kHost},
                   "s.example.org:21116"},
        ServerCase{"custom_wins_over_stored", "", "c.example.org", "", 4, kList,
                   "s.example.org", {"c.example.org"}, "c.example.org:21116"},
        ServerCase{"first_override_wins", "first.example.org", "c.example.org",
                   "second.example.org", 4, kList, "s.example.org", {"first.example.org"},
                   "first.example.org:21116"},
        ServerCase{"second_override_after_custom", "", "", "second.example.org:5", 4, kList,
                   "s.example.org", {"second.example.org:5"}, "second.example.org:5"},
        ServerCase{"custom_before_second_override", "", "c.example.org", "second.example.org",
                   0, "", "", {"c.example.org"}, "c.example.org:21116"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(Rendezvous, CustomServerComesThroughTheOptionLayers) {
  // The override layer wins even with an empty value; the default layer fills in.
  config::DEFAULT_OPTIONS.insert("custom-rendezvous-server", "d.example.org");
  EXPECT_EQ(rv::get_rendezvous_server(), "d.example.org:21116");
  // The empty value hides d.example.org, so no custom server remains and the candidates fall back
  // to the default host.
  config::OVERRIDE_OPTIONS.insert("custom-rendezvous-server", "");
  EXPECT_EQ(rv::get_rendezvous_servers(), std::vector<std::string>{kHost});
}

// The lower bound applies on reading only: -5 is stored as -5 but read as 3.
TEST_F(Rendezvous, SerialReadsAtLeastThree) {
  for (auto [stored, read] : std::vector<std::pair<int, int>>{
           {-5, 3}, {0, 3}, {1, 3}, {3, 3}, {4, 4}, {7, 7}, {INT32_MAX, INT32_MAX}}) {
    rv::set_serial(stored);
    EXPECT_EQ(rv::get_serial(), read) << stored;
    EXPECT_EQ(Config2::get().serial, stored);
  }
}

TEST_F(Rendezvous, SerialAndNatTypeAreStoredOnlyWhenChanged) {
  // Static setter, getter and member pointer together let one sequence of checks run for both
  // fields.
  struct Field {
    void (*set)(std::int32_t);
    std::int32_t (*get)();
    std::int32_t Config2::*member;
  };
  for (Field f : {Field{rv::set_serial, rv::get_serial, &Config2::serial},
                  Field{rv::set_nat_type, rv::get_nat_type, &Config2::nat_type}}) {
    // Taken anew for each field, since the counter keeps running across the loop.
    auto before = config::test_support::stores_written();
    f.set(0);  // the default: nothing to store
    EXPECT_EQ(config::test_support::stores_written(), before);
    f.set(5);
    EXPECT_EQ(config::test_support::stores_written(), before + 1);
    EXPECT_EQ(on_disk().*f.member, 5);
    EXPECT_EQ(f.get(), 5);
    f.set(5);
    EXPECT_EQ(config::test_support::stores_written(), before + 1);
  }
  EXPECT_EQ(rv::get_nat_type(), 5);
  rv::set_nat_type(-2);  // kept as it is, not interpreted
  EXPECT_EQ(rv::get_nat_type(), -2);
}

TEST_F(Rendezvous, FastestWorkingServerIsChosenAndStored) {
  klog::ScopedCapture log;
  rv::update_server_latency("a.example.org", 120);
  rv::update_server_latency("b.example.org", -1);
  rv::update_server_latency("c.example.org", 0);
  EXPECT_EQ(Config2::get().rendezvous_server, "a.example.org");
  EXPECT_EQ(on_disk().rendezvous_server, "a.example.org");
  EXPECT_EQ(rv::get_rendezvous_server(), "a.example.org:21116");
  // The state is the largest latency in the table, here 120 out of 120, -1 and 0, not that of the
  // chosen server.
  EXPECT_EQ(rv::server_latency_state(), 120);
  auto lines = log.matching("Update rendezvous_server in config to ");
  // One line for three reports: only the first changed the stored server, as -1 and 0 do not count
  // as working.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Update rendezvous_server in config to a.example.org");
  EXPECT_EQ(lines[0].level, klog::Level::Debug);
  EXPECT_EQ(lines[0].target, "vkx_common::config");
  auto table = log.matching("\"a.example.org\": 120");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].level, klog::Level::Debug);

  // A later, faster report moves the server; a failure never wins.
  rv::update_server_latency("c.example.org", 80);
  EXPECT_EQ(on_disk().rendezvous_server, "c.example.org");
  // This replaces the 80 held for the same host, which leaves a.example.org at 120 as the only
  // working server.
  rv::update_server_latency("c.example.org", -1);
  EXPECT_EQ(on_disk().rendezvous_server, "a.example.org");
  EXPECT_EQ(rv::server_latency_state(), 120);
}

TEST_F(Rendezvous, NoWorkingServerLeavesConfig2Alone) {
  Config2 record;
  record.rendezvous_server = "s.example.org";
  Config2::set(record);
  // Read after Config2::set, whose own write must not be counted.
  auto stores = config::test_support::stores_written();
  klog::ScopedCapture log;
  rv::update_server_latency("a.example.org", -1);
  rv::update_server_latency("b.example.org", 0);
  EXPECT_EQ(Config2::get().rendezvous_server, "s.example.org");
  EXPECT_EQ(config::test_support::stores_written(), stores);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(rv::server_latency_state(), 0);  // the largest of 0 and -1
  rv::reset_server_latencies();
  // A single failure reads as -1, so the 0 of an empty table is not a lower bound.
  rv::update_server_latency("a.example.org", -1);
  EXPECT_EQ(rv::server_latency_state(), -1);
}

TEST_F(Rendezvous, ReportOfTheStoredServerStoresAndLogsNothing) {
  Config2 record;
  record.rendezvous_server = "a.example.org";
  Config2::set(record);
  auto stores = config::test_support::stores_written();
  klog::ScopedCapture log;
  // The fastest server is already the stored one, and the slower report that follows does not
  // change the choice, so neither causes a write.
  rv::update_server_latency("a.example.org", 75);
  rv::update_server_latency("b.example.org", 300);
  EXPECT_EQ(config::test_support::stores_written(), stores);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(rv::server_latency_state(), 300);
}

TEST_F(Rendezvous, ResetEmptiesTheTable) {
  rv::update_server_latency("a.example.org", 120);
  rv::update_server_latency("b.example.org", -1);
  EXPECT_EQ(rv::server_latency_state(), 120);
  rv::reset_server_latencies();
  // An empty table reads 0, the same as a table whose largest report is 0.
  EXPECT_EQ(rv::server_latency_state(), 0);
  // The chosen server survives in Config2; the table does not.
  EXPECT_EQ(on_disk().rendezvous_server, "a.example.org");
}

TEST_F(Rendezvous, ConcurrentReportsEndOnTheFastestServer) {
  constexpr int kThreads = 8, kReports = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Each report has its own host name, giving 400 entries. Latencies run from 1000 to 1399,
      // except that s3-49 reports 7 in place of 1199.
      for (int i = 0; i < kReports; ++i)
        rv::update_server_latency(fmt::format("s{}-{}.example.org", t, i),
                                  i == kReports - 1 && t == 3 ? 7 : 1000 + t * kReports + i);
    });
  for (auto& th : threads) th.join();
  // Every update re-chooses from the whole table; the last writer saw all reports
  // that came before it, so the final choice is the overall fastest.
  rv::update_server_latency("late.example.org", -1);
  EXPECT_EQ(Config2::get().rendezvous_server, "s3-49.example.org");
  EXPECT_EQ(on_disk().rendezvous_server, "s3-49.example.org");
  // The largest is 1399, from s7-49: 1000 + 350 + 49.
  EXPECT_EQ(rv::server_latency_state(), 1000 + 7 * kReports + kReports - 1);
}

}  // namespace
