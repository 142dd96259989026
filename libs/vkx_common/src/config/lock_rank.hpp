// Lock order of the configuration store, checked per thread in debug builds: the Config
// record before the Config2 record before the trusted-device cache, and any of them
// before the key-pair cache. Taking a lock whose rank is not above every lock the thread
// already holds is a fault (a possible deadlock) and stops the process.
#pragma once

#include <functional>
#include <string>

namespace config::lock_rank {

enum class Rank : int { Config = 1, Config2 = 2, TrustedDevices = 3, KeyPairCache = 4 };

#ifndef NDEBUG
inline constexpr bool kChecked = true;
#else
inline constexpr bool kChecked = false;
#endif

// The bookkeeping, compiled in every build so that it can be tested; the guards below
// use it only when kChecked.
void acquire(Rank rank);
void release(Rank rank);
// Called with a description on a violation; the default logs it and aborts.
void set_violation_handler(std::function<void(const std::string&)> handler);

class Guard {
 public:
  explicit Guard(Rank rank) : rank_(rank) {
    if constexpr (kChecked) acquire(rank_);
  }
  ~Guard() {
    if constexpr (kChecked) release(rank_);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  Rank rank_;
};

}  // namespace config::lock_rank
