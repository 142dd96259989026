#include "vkxs_http/log_throttle.hpp"

#include <fmt/format.h>

#include "platform/clock.hpp"

namespace vkxs_http {

std::optional<std::uint64_t> LogThrottle::check() {
  auto now = platform::clock().now();
  std::lock_guard lock(mutex_);
  ++count_;
  if (last_) {
    auto passed = now > *last_ ? now - *last_ : std::chrono::system_clock::duration::zero();
    if (passed < window_) return std::nullopt;
  }
  last_ = now;
  auto n = count_;
  count_ = 0;
  return n;
}

std::string repeat_suffix(std::uint64_t n) { return n >= 2 ? fmt::format(" (x{})", n) : std::string(); }

}  // namespace vkxs_http
