/*
 * Keeps a per-thread list of held ranks: acquire compares the new rank with each of them before
 * adding it, and release takes it out again. The violation handler is shared by all threads behind
 * its own mutex.
 */
#include "config/lock_rank.hpp"

#include "log/log.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace config::lock_rank {
namespace {

thread_local std::vector<Rank> held;

std::mutex& handler_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& handler() {
  static std::function<void(const std::string&)> h;
  return h;
}

}  // namespace

void acquire(Rank rank) {
  for (Rank h : held) {
    // An equal rank is a violation too: taking Config2 (2) while holding Config2 fails just as
    // Config (1) would.
    if (static_cast<int>(h) >= static_cast<int>(rank)) {
      const std::string what = fmt::format("lock order violated: rank {} taken while rank {} is held",
                                           static_cast<int>(rank), static_cast<int>(h));
      std::function<void(const std::string&)> f;
      {
        // Copied out so that the handler runs without the mutex and may itself call
        // set_violation_handler.
        std::lock_guard lock(handler_mutex());
        f = handler();
      }
      if (f) {
        f(what);
        // The rank is still added below, so the matching release finds it.
        break;
      }
      KLOG_ERROR("vkx_common::config", "{}", what);
      std::abort();
    }
  }
  held.push_back(rank);
}

void release(Rank rank) {
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (*it == rank) {
      // A reverse iterator's base() is one element further on, hence the std::next. Locks may be
      // released in any order.
      held.erase(std::next(it).base());
      return;
    }
  }
}

void set_violation_handler(std::function<void(const std::string&)> h) {
  std::lock_guard lock(handler_mutex());
  handler() = std::move(h);
}

}  // namespace config::lock_rank
