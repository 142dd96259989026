// A per-call-site log limiter: one line per window (600 s), which then tells how
// many calls it stood for.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vkxs_http {

class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::seconds window = std::chrono::seconds(600)) : window_(window) {}

  // Counts the call; the number of calls since the last line when a line may be
  // written now, else none. Time is the process clock's wall time; a clock that went
  // back counts as no time passed.
  std::optional<std::uint64_t> check();

 private:
  std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::optional<std::chrono::system_clock::time_point> last_;
  std::chrono::seconds window_;
};

// " (x" + n + ")" for n >= 2, else "".
std::string repeat_suffix(std::uint64_t n);

}  // namespace vkxs_http
