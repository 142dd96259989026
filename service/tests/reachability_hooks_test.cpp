// The handler's hardware-codec arms reach the record through the hooks the daemon
// installs, and the other reachability services stay as they were.
#include "feature_hooks.hpp"

#include "ipc/hooks/services.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ReachabilityHooks, HardwareCodecRecordThroughTheHooks) {
  korvane::testing::TempHome home;
  service::install_feature_hooks();
  auto& reach = ipc::hooks::reachability();
  EXPECT_FALSE(reach.cached_hwcodec_json());
  reach.save_hwcodec_config("not json");
  auto cached = reach.cached_hwcodec_json();
  ASSERT_TRUE(cached && cached->ok());
  EXPECT_EQ(cached->value(), R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
  EXPECT_FALSE(reach.server_flag());
  ipc::hooks::restore_defaults();
}

}  // namespace
