// Time as the daemon sees it. Logic takes the process clock (platform::clock())
// so tests can install a VirtualClock and never sleep for real.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The process clock: the real one unless a test installed another. Install a clock
// before the threads that use it start; the reference stays valid until it is replaced.
Clock& clock();
// Installs `c` as the process clock (nullptr: the real clock); returns the previous one.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c);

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
