/*
 * Drives a throttle on a virtual clock through a table of time steps, checking when a line is due
 * and the repeat count it carries.
 */
#include <gtest/gtest.h>

#include "platform/virtual_clock.hpp"
#include "vkxs_http/log_throttle.hpp"

namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, OneLinePerWindowCarryingTheCount) {
  auto clock = std::make_shared<platform::VirtualClock>();
  auto previous = platform::set_clock(clock);
  vkxs_http::LogThrottle t;
  struct Step {
    std::chrono::milliseconds advance;
    std::optional<std::uint64_t> expect;
  };
  // The sixth check falls exactly 600 s after the first and reports 5: the four silent checks plus
  // itself.
  const std::vector<Step> steps = {
      {0ms, 1}, {1s, {}}, {0ms, {}}, {598s, {}}, {999ms, {}}, {1ms, 5}, {600s, 1}, {10s, {}}, {0ms, {}}, {590s, 3},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock->advance(steps[i].advance);
    EXPECT_EQ(t.check(), steps[i].expect) << "step " << i;
  }
  // Expectations don't abort, so this runs even after a failed step.
  platform::set_clock(previous);
  EXPECT_EQ(vkxs_http::repeat_suffix(1), "");
  EXPECT_EQ(vkxs_http::repeat_suffix(2), " (x2)");
  EXPECT_EQ(vkxs_http::repeat_suffix(12), " (x12)");
}

}  // namespace
