#include "platform/clock.hpp"

#include <thread>

namespace platform {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

struct Installed {
  std::mutex m;
  std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
};

// Never destroyed: threads of other process-long objects (the main queue's among them)
// may still read the clock while static objects go at exit.
Installed& installed() {
  static Installed* i = new Installed;
  return *i;
}

}  // namespace

Clock& clock() {
  std::lock_guard lock(installed().m);
  return *installed().clock;
}

std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
  if (!c) c = std::make_shared<RealClock>();
  std::lock_guard lock(installed().m);
  std::swap(c, installed().clock);
  return c;
}

}  // namespace platform
