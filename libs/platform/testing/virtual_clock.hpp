// The test clock: install it with platform::set_clock().
#pragma once

#include "platform/clock.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform {

// A clock that moves only when told. sleep_for() advances it at once by the
// duration and records the request, so loops with long sleeps run instantly;
// block_sleeps(true) instead makes sleepers wait until advance() passes their
// wake-up time (for tests that look at a loop between two sleeps).
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(std::chrono::system_clock::time_point start =
                            std::chrono::system_clock::time_point{std::chrono::hours(24 * 365 * 50)});

  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  void sleep_for(std::chrono::milliseconds duration) override;

  void advance(std::chrono::milliseconds duration);
  void block_sleeps(bool on);
  std::vector<std::chrono::milliseconds> sleeps() const;
  // Waits (really, bounded by `limit`) until at least `n` sleeps have begun.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::chrono::milliseconds elapsed_{0};
  std::chrono::system_clock::time_point start_;
  std::vector<std::chrono::milliseconds> sleeps_;
  bool block_ = false;
};

}  // namespace platform
