// Time as the daemon sees it. Logic takes the process clock (platform::clock())
// so tests can install a VirtualClock and never sleep for real.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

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

}  // namespace platform
