// The blackout module on simulated displays and input, a main queue run by the test
// and a virtual clock.
#pragma once

#include "platform/clock.hpp"
#include "platform/desktop/displays.hpp"
#include "platform/desktop/events.hpp"
#include "platform/manual_main_queue.hpp"
#include "platform/recording_system_log.hpp"
#include "platform/virtual_clock.hpp"
#include "privacy_mode/blackout.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace privacy_mode::testing {

using platform::desktop::SimDisplays;

// Fields not set here keep their defaults; tests that need a read error set it on the result. A
// missing UUID stands for a display that reports none.
inline SimDisplays::Display display(platform::desktop::DisplayId id, std::optional<std::string> uuid,
                                    std::uint32_t capacity = 256) {
  SimDisplays::Display d;
  d.id = id;
  d.uuid = std::move(uuid);
  d.capacity = capacity;
  return d;
}

class BlackoutTest : public ::testing::Test {
 protected:
  // The module goes first, while the virtual clock is still installed.
  ~BlackoutTest() override {
    module.reset();
    platform::set_clock(previous_clock);
  }

  std::shared_ptr<platform::VirtualClock> clock = std::make_shared<platform::VirtualClock>();
  // Member order matters: this installs the virtual clock before the queue, log and module below
  // are built, and keeps the old clock for the destructor. The module comes last because it is
  // created from the four members above it.
  std::shared_ptr<platform::Clock> previous_clock = platform::set_clock(clock);
  SimDisplays displays;
  platform::desktop::SimEvents events;
  platform::ManualMainQueue queue{*clock};
  platform::RecordingSystemLog log;
  std::shared_ptr<Blackout> module = Blackout::create({displays, events, queue, log});
};

}  // namespace privacy_mode::testing
