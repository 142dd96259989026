// The IPC handler's close handling reaches the held-key release and privacy mode
// through the hooks the daemon installs.
#include "feature_hooks.hpp"

#include "input_service/input_service.hpp"
#include "ipc/hooks/services.hpp"
#include "platform/desktop/desktop.hpp"
#include "privacy_mode/blackout.hpp"
#include "privacy_mode/privacy_mode.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace platform::desktop;

TEST(FeatureHooks, CloseHandlingReleasesHeldKeysAndEndsPrivacyMode) {
  // Before anything of the process's modules is built.
  auto events = std::make_shared<SimEvents>();
  auto displays = std::make_shared<SimDisplays>();
  SimDisplays::Display screen;
  screen.id = 1;
  screen.uuid = "UUID-1";
  displays->add(screen);
  set_events(events);
  set_displays(displays);
  service::install_feature_hooks();

  input_service::held_keys().record_key(input_service::CodeHeldKey{29}, true);
  ipc::hooks::input().fix_key_down_timeout_at_exit();
  EXPECT_EQ(input_service::held_keys().size(), 0u);
  for (int i = 0; i < 60'000 && events->posted().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(events->posted().size(), 1u) << "the key-up, from the main queue";
  EXPECT_EQ(events->posted()[0].event.keycode(), 56);

  {
    auto& current = privacy_mode::current_privacy_mode_impl();
    std::lock_guard lock(current.mutex);
    ASSERT_TRUE(current.impl->turn_on(9));
  }
  EXPECT_FALSE(displays->lit(1));
  ipc::hooks::privacy_mode().switch_privacy_impl("privacy_mode_impl_macos");
  EXPECT_TRUE(privacy_mode::MacPrivacyModeActive()) << "the same key keeps the implementation";
  ipc::hooks::privacy_mode().turn_off_privacy(0);
  EXPECT_FALSE(privacy_mode::MacPrivacyModeActive());
  EXPECT_TRUE(displays->lit(1));
  ipc::hooks::restore_defaults();
}

}  // namespace
