// The voice-call device and the restart request: a restart is asked for exactly when
// the stored value changes.
#include <gtest/gtest.h>

#include "audio_service/audio_service.hpp"
#include "log/capture.hpp"

namespace {

TEST(AudioService, RestartsOnlyWhenTheStoredDeviceChanges) {
  using D = std::optional<std::string>;
  struct Step {
    D device;
    bool replace_if_set;
    D stored_after;
    bool restarts;
  };
  // One process-wide state: the rows run in order.
  const std::vector<Step> steps = {
      {D{}, true, D{}, false},             // none over none
      {D{"Mic A"}, false, D{"Mic A"}, true},  // first store, even without replace
      {D{"Mic A"}, true, D{"Mic A"}, false},  // the same name again
      {D{"Mic B"}, false, D{"Mic A"}, false}, // a device is stored: kept
      {D{"Mic B"}, true, D{"Mic B"}, true},
      {D{}, true, D{}, true},               // none after a name
      {D{""}, true, D{""}, true},           // the empty name is a value
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    audio_service::clear_restart_request();
    klog::ScopedCapture capture;
    audio_service::restart(s.device, s.replace_if_set);
    EXPECT_EQ(audio_service::voice_call_input_device(), s.stored_after) << "step " << i;
    EXPECT_EQ(audio_service::restart_requested(), s.restarts) << "step " << i;
    auto lines = capture.matching("restart the audio service, freezing now...");
    ASSERT_EQ(lines.size(), s.restarts ? 1u : 0u) << "step " << i;
    if (s.restarts) {
      EXPECT_EQ(lines[0].level, klog::Level::Info);
      EXPECT_EQ(lines[0].target, "zidizezaro::server::audio_service");
    }
  }
}

TEST(AudioService, ARequestAlreadySetStaysSetAndLogsPerChange) {
  audio_service::restart(std::string("X"), true);
  audio_service::clear_restart_request();
  audio_service::request_restart();
  klog::ScopedCapture capture;
  audio_service::restart(std::string("Y"), true);
  EXPECT_TRUE(audio_service::restart_requested());
  EXPECT_EQ(capture.matching("freezing now").size(), 1u);
}

}  // namespace
