// What the stand-in services promise beyond noting calls: the audio restart
// rule, the once-per-process key release, the NAT test only on a change of UDP
// usability, and the relaunch through the "open" tool found on PATH.
#include "ipc/testing/recording.hpp"

#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"
#include "support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Resets the configuration's process state and the shared Recording around each test, since both
// outlive a single test. log_ captures the log lines that the tests inspect.
class RecordingTest : public korvane::testing::HomeTest {
 protected:
  void SetUp() override {
    config::test_support::reset_process_state();
    rec().reset();
  }
  void TearDown() override {
    rec().reset();
    config::test_support::reset_process_state();
  }
  static ipc::hooks::Recording& rec() { return ipc::hooks::recording(); }
  std::vector<std::string> audio_lines() {
    std::vector<std::string> out;
    for (auto& l : log_.matching("restart the audio service")) out.push_back(l.target);
    return out;
  }
  klog::ScopedCapture log_;
};

// The rows form one sequence: each starts from the device the previous row left. After "Mic" is
// set, "Other" with replace false leaves "Mic" and logs nothing, while the same name with replace
// true switches the device and logs one restart.
TEST_F(RecordingTest, AudioRestartFollowsTheVoiceCallDevice) {
  struct Step {
    std::optional<std::string> device;
    bool replace;
    std::optional<std::string> device_after;
    bool restarts;
  };
  const Step steps[] = {
      {std::nullopt, false, std::nullopt, false},  // no device set, nothing differs
      {"Mic", false, "Mic", true},
      {"Other", false, "Mic", false},  // a voice-call device is set: replace false does nothing
      {"Mic", true, "Mic", false},     // the same device
      {"Other", true, "Other", true},
      {std::nullopt, true, std::nullopt, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.device.value_or("None"));
    // Cleared per row, so the count below covers this step's restart alone.
    log_.clear();
    rec().audio_restart(s.device, s.replace);
    EXPECT_EQ(rec().voice_call_input_device(), s.device_after);
    EXPECT_EQ(audio_lines().size(), s.restarts ? 1u : 0u);
  }
  // The last row restarts, so one line is still captured here and the check does not pass on an
  // empty list.
  EXPECT_THAT(audio_lines(), ::testing::Each(std::string("zidizezaro::server::audio_service")));
}

// Two calls must leave a single log line; the size is asserted first because lines[0] is read
// afterwards.
TEST_F(RecordingTest, KeysAreReleasedOncePerProcess) {
  rec().fix_key_down_timeout_at_exit();
  rec().fix_key_down_timeout_at_exit();
  auto lines = log_.matching("fix_key_down_timeout_at_exit");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "zidizezaro::server::input_service");
  EXPECT_EQ(lines[0].level, klog::Level::Info);
}

// The current answer of the configuration is the baseline: passing it back notes nothing, passing
// its opposite notes one call. The unchanged case runs first, so the empty list proves that it
// stayed silent.
TEST_F(RecordingTest, NatTestStartsOnlyWhenUdpUsabilityChanged) {
  const bool now = config::Config::may_use_udp();
  rec().start_nat_test(now);
  EXPECT_THAT(rec().calls(), IsEmpty());
  rec().start_nat_test(!now);
  EXPECT_THAT(rec().calls(), ElementsAre("start_nat_test"));
}

TEST_F(RecordingTest, RelaunchStartsOpenFromThePath) {
  const auto bin = home_.path() / "bin";
  const auto marker = home_.path() / "args";
  // The fake tool writes its arguments to a temporary name and then renames it, so the marker
  // appears only once its content is complete and the wait below cannot read half a line.
  korvane::testing::write_file(bin / "open", "#!/bin/sh\nprintf '%s\\n' \"$*\" > " + marker.string() + ".tmp && mv " +
                                                 marker.string() + ".tmp " + marker.string() + "\n");
  std::filesystem::permissions(bin / "open", std::filesystem::perms(0755));
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The old PATH stays behind the test's directory: "open" is found here first, and the script can
  // still find mv.
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  rec().relaunch_application("/Applications/X.app");
  setenv("PATH", old_path.c_str(), 1);
  // The script runs on its own time, so this polls every 10 ms, for 6000 rounds or about 60
  // seconds at most.
  for (int i = 0; i < 6000 && !std::filesystem::exists(marker); ++i) usleep(10'000);
  EXPECT_EQ(korvane::testing::read_file(marker), "-n /Applications/X.app\n");
  // A missing tool is not an error.
  setenv("PATH", "/nonexistent", 1);
  rec().relaunch_application("/Applications/X.app");
  setenv("PATH", old_path.c_str(), 1);
  // Both relaunches are noted, including the one whose tool could not be found.
  EXPECT_EQ(rec().calls().size(), 2u);
}

// A restart request has two visible effects, the flag and exactly one log line under the
// mediator's target.
TEST_F(RecordingTest, RestartRequestSetsTheFlagsAndLogs) {
  rec().request_restart();
  EXPECT_TRUE(rec().restart_flags);
  auto lines = log_.matching("server restart");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "zidizezaro::rendezvous_mediator");
}

}  // namespace
