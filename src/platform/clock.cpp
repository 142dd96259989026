/*
 * Holds the process-wide clock and a virtual one for tests. The installed clock sits behind one
 * mutex, and callers reach it through a reference. In VirtualClock a single mutex guards the
 * elapsed time, the sleep record and the blocking flag, and one condition variable wakes both
 * blocked sleepers and tests waiting for them.
 */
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

Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

Clock& clock() {
  std::lock_guard lock(installed().m);
  return *installed().clock;
}

// The lock covers the swap, not references already handed out by clock(); keeping the returned
// pointer keeps the old clock alive for them.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
  if (!c) c = std::make_shared<RealClock>();
  std::lock_guard lock(installed().m);
  std::swap(c, installed().clock);
  return c;
}

VirtualClock::VirtualClock(std::chrono::system_clock::time_point start) : start_(start) {}

std::chrono::system_clock::time_point VirtualClock::now() const {
  std::lock_guard lock(m_);
  return start_ + elapsed_;
}

std::chrono::steady_clock::time_point VirtualClock::monotonic() const {
  std::lock_guard lock(m_);
  return std::chrono::steady_clock::time_point{} + elapsed_;
}

void VirtualClock::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(m_);
  sleeps_.push_back(duration);
  // Wakes wait_for_sleepers(), which counts the entry just recorded.
  cv_.notify_all();
  if (!block_) {
    elapsed_ += duration;
    return;
  }
  auto wake = elapsed_ + duration;
  cv_.wait(lock, [&] { return !block_ || elapsed_ >= wake; });
  // Ending the blocking early still completes the sleep: one of 50 ms begun at 100 and released at
  // 130 moves the time to 150. If advance() already went past 150, time is not turned back.
  if (elapsed_ < wake) elapsed_ = wake;
}

void VirtualClock::advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(m_);
  elapsed_ += duration;
  cv_.notify_all();
}

void VirtualClock::block_sleeps(bool on) {
  std::lock_guard lock(m_);
  block_ = on;
  cv_.notify_all();
}

std::vector<std::chrono::milliseconds> VirtualClock::sleeps() const {
  std::lock_guard lock(m_);
  return sleeps_;
}

// The count covers sleeps begun since construction, finished ones included. False means the limit
// ran out first.
bool VirtualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return sleeps_.size() >= n; });
}

}  // namespace platform
