/*
 * Derives wall and monotonic time from one counter, `elapsed_`, so the two move together. Sleeping
 * either adds to it at once or, with block_sleeps(true), waits until another thread advances it
 * far enough.
 */
#include "platform/virtual_clock.hpp"

namespace platform {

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
  // Wakes wait_for_sleepers(), which watches the number of recorded sleeps.
  cv_.notify_all();
  if (!block_) {
    elapsed_ += duration;
    return;
  }
  auto wake = elapsed_ + duration;
  cv_.wait(lock, [&] { return !block_ || elapsed_ >= wake; });
  // When block_sleeps(false) ends the wait early, the sleeper moves time to its own wake point,
  // but never backwards.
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

bool VirtualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  // Counts each sleep recorded so far, finished ones included; `limit` is real time.
  return cv_.wait_for(lock, limit, [&] { return sleeps_.size() >= n; });
}

}  // namespace platform
