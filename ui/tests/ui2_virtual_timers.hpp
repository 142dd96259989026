// Periodic and one-shot timers on a virtual clock: advance() fires what falls due, in
// time order, synchronously.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>

#include "common/event_loop.hpp"

namespace korvane::testing {

// Keeps timers by id and moves time only in advance(), which runs callbacks on the caller's stack.
// With periods 10 and 25 from time 0, advance(30) fires at 10, 20, 25 and 30.
class VirtualTimers {
 public:
  int64_t now() const { return now_; }

  // A timer every `ms` (first at now + ms); the result cancels it.
  std::function<void()> every(int64_t ms, std::function<void()> fn) {
    int id = next_++;
    timers_[id] = {now_ + ms, ms, std::make_shared<std::function<void()>>(std::move(fn))};
    return [this, id, alive = alive_] {
      // The shared flag outlives the object, so cancelling after its destruction does nothing.
      if (*alive) timers_.erase(id);
    };
  }
  PeriodicTimerStarter starter() {
    return [this](std::chrono::milliseconds ms, std::function<void()> fn) {
      return every(ms.count(), std::move(fn));
    };
  }

  void advance(int64_t ms) {
    int64_t end = now_ + ms;
    for (int guard = 0; guard < 100000; ++guard) {
      // Searched anew each round because callbacks may add or cancel timers; equal due times go to
      // the lower id.
      auto it = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) {
        return a.second.due < b.second.due || (a.second.due == b.second.due && a.first < b.first);
      });
      if (it == timers_.end() || it->second.due > end) break;
      now_ = it->second.due;
      // The callback may cancel its own timer, so its function is held here and the due time moved
      // before the call.
      auto fn = it->second.fn;
      it->second.due += it->second.period;
      (*fn)();
    }
    now_ = end;
  }
  std::size_t live() const { return timers_.size(); }
  ~VirtualTimers() { *alive_ = false; }

 private:
  struct Timer {
    int64_t due;
    int64_t period;
    std::shared_ptr<std::function<void()>> fn;
  };
  int64_t now_ = 0;
  int next_ = 0;
  std::map<int, Timer> timers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane::testing
