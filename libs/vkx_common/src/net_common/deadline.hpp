// Deadlines on the monotonic clock. `time_limited` runs an operation until it
// completes or the deadline passes; on time-out the operation is abandoned and
// the result is empty (callers turn that into "deadline has elapsed").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "net_common/asio.hpp"

namespace net {

inline Deadline deadline_after(std::uint64_t limit_ms) {
  // Saturate: a huge limit means "no practical limit", never an overflow into the past.
  constexpr std::uint64_t kMaxMs = 1ull << 40;
  return Clock::now() + std::chrono::milliseconds(limit_ms > kMaxMs ? kMaxMs : limit_ms);
}

template <class T>
Task<std::optional<T>> time_limited(Deadline deadline, Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// For operations without a value: true when it completed in time.
inline Task<bool> time_limited(Deadline deadline, Task<void> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

}  // namespace net
