// The hardware-codec probe with a shell script standing in for this program: when it
// starts, how often, how it is polled, killed and reaped.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "log/capture.hpp"
#include "pixtrell/common/hwcodec/hwcodec.hpp"
#include "pixtrell/common/hwcodec/probe.hpp"
#include "pixtrell/common/hwcodec/testing.hpp"
#include "platform/host.hpp"
#include "platform/virtual_clock.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

// The host whose executable is the stand-in script.
class ScriptHost : public platform::LinuxHost {
 public:
  explicit ScriptHost(std::filesystem::path exe) : exe_(std::move(exe)) {}
  std::optional<std::filesystem::path> executable_path() const override { return exe_; }

 private:
  std::filesystem::path exe_;
};

// The real clock, with the sleeps it was asked for recorded.
class RecordingClock : public platform::Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override {
    {
      std::lock_guard lock(m_);
      sleeps_.push_back(d);
    }
    std::this_thread::sleep_for(d);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(m_);
    return sleeps_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

class Probe : public ::testing::Test {
 protected:
  // The stand-in appends its pid and arguments to a file, then runs `tail`.
  void use_script(const std::string& tail) {
    auto script = home.path() / "program";
    korvane::testing::write_file(script, "#!/bin/sh\necho $$ \"$@\" >> '" + started().string() + "'\nexec " + tail + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    before_host_ = platform::set_host(std::make_shared<ScriptHost>(script));
  }
  // No record received and no probe started, as in a fresh process.
  void SetUp() override { hwcodec::testing::reset_process_state(); }
  void TearDown() override {
    if (before_host_) platform::set_host(before_host_);
    if (before_clock_) platform::set_clock(before_clock_);
    hwcodec::testing::reset_process_state();
  }
  void use_clock(std::shared_ptr<platform::Clock> c) { before_clock_ = platform::set_clock(std::move(c)); }
  std::filesystem::path started() const { return home.path() / "started"; }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::ifstream in(started());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Waits (bounded) for a log line containing `needle`.
  static bool wait_for_line(const klog::ScopedCapture& log, std::string_view needle) {
    for (int i = 0; i < 1200; ++i) {
      if (!log.matching(needle).empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Lets a probe on the blocking virtual clock go through `n` sleeps, once the
  // stand-in has recorded its start (so a kill cannot come before it).
  void drive(platform::VirtualClock& clock, std::size_t n) {
    for (int i = 0; i < 1200 && starts().empty(); ++i) std::this_thread::sleep_for(10ms);
    for (std::size_t i = 1; i <= n; ++i) {
      ASSERT_TRUE(clock.wait_for_sleepers(i, 60s)) << i;
      clock.advance(clock.sleeps()[i - 1]);
    }
  }
  static std::shared_ptr<platform::VirtualClock> blocking_clock() {
    auto c = std::make_shared<platform::VirtualClock>();
    c->block_sleeps(true);
    return c;
  }
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  korvane::testing::TempHome home;
  std::shared_ptr<platform::Host> before_host_;
  std::shared_ptr<platform::Clock> before_clock_;
};

TEST_F(Probe, StartsUnlessTheOptionIsExactlyN) {
  struct Row {
    std::string value;
    bool starts;
  };
  use_script("true");
  for (const auto& r : std::vector<Row>{{"N", false}, {"n", true}, {"", true}, {"Y", true}, {"N ", true}}) {
    // Each row in a child of its own: the once-guard lives as long as the process.
    auto got = korvane::testing::run_in_child([&]() -> std::string {
      config::Config::set_option("enable-hwcodec", r.value);
      klog::ScopedCapture log;
      hwcodec::start_hwcodec_probe();
      bool done = r.starts ? wait_for_line(log, "Check hwcodec config") : (std::this_thread::sleep_for(500ms), false);
      return done ? "started" : "not started";
    });
    EXPECT_EQ(got.text, r.starts ? "started" : "not started") << "'" << r.value << "'";
  }
  EXPECT_EQ(starts().size(), 4u);
}

TEST_F(Probe, StartsOnceAndNotAfterARecord) {
  use_script("sleep 100");
  auto clock = blocking_clock();
  use_clock(clock);
  klog::ScopedCapture log;
  hwcodec::start_hwcodec_probe();
  hwcodec::start_hwcodec_probe();  // while the first runs
  drive(*clock, 31);
  ASSERT_TRUE(wait_for_line(log, "Check hwcodec config, "));
  hwcodec::start_hwcodec_probe();  // after it ended without a record
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts().size(), 1u);

  auto fresh = korvane::testing::run_in_child([&]() -> std::string {
    hwcodec::HwCodecConfig::save("{}");
    hwcodec::start_hwcodec_probe();
    std::this_thread::sleep_for(300ms);
    return "ok";
  });
  EXPECT_EQ(fresh.text, "ok");
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(Probe, AChildThatEndsIsNoticedAtTheNextPoll) {
  use_script("sleep 1.5");
  auto clock = std::make_shared<RecordingClock>();
  use_clock(clock);
  klog::ScopedCapture log;
  hwcodec::run_hwcodec_probe_child();
  // Noticed at the 2-second poll (a later one only when the machine is slow to start
  // the shell), then the 30 ms pause; no kill.
  auto sleeps = clock->sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  EXPECT_LE(sleeps.size(), 5u);
  EXPECT_EQ(sleeps.back(), 30ms);
  for (std::size_t i = 0; i + 1 < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 1000ms) << i;
  EXPECT_EQ(log.matching("Check hwcodec config, exit with: exit status: 0").size(), 1u);
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].substr(starts()[0].find(' ') + 1), "--check-hwcodec-config");
}

TEST_F(Probe, AHangingChildIsKilledAfterThirtyPollsAndReaped) {
  use_script("sleep 100");
  auto clock = blocking_clock();
  use_clock(clock);
  klog::ScopedCapture log;
  std::thread probe(hwcodec::run_hwcodec_probe_child);
  drive(*clock, 31);
  probe.join();
  std::vector<std::chrono::milliseconds> want(30, 1000ms);
  want.push_back(30ms);
  EXPECT_EQ(clock->sleeps(), want);
  auto lines = log.matching("Check hwcodec config");
  ASSERT_FALSE(lines.empty());
  // Reaped either at once or by the blocking wait that follows the notice.
  EXPECT_TRUE(lines.back().message == "Check hwcodec config, exit with: signal: 9" ||
              lines.back().message == "Check hwcodec config, wait result: signal: 9")
      << lines.back().message;
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_TRUE(gone(std::stoi(starts()[0])));  // no zombie left
}

TEST_F(Probe, AHangingChildOnTheRealClock) {
  use_script("sleep 100");
  klog::ScopedCapture log;
  hwcodec::run_hwcodec_probe_child();
  EXPECT_EQ(log.matching("signal: 9").size(), 1u);
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_TRUE(gone(std::stoi(starts()[0])));
}

TEST_F(Probe, AProgramThatCannotStartEndsSilently) {
  before_host_ = platform::set_host(std::make_shared<ScriptHost>(home.path() / "missing"));
  use_clock(std::make_shared<platform::VirtualClock>());
  klog::ScopedCapture log;
  hwcodec::run_hwcodec_probe_child();
  EXPECT_TRUE(log.matching("hwcodec").empty());
}

}  // namespace
