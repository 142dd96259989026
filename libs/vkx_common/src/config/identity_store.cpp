// Placeholder until the record files exist: no stored key pair.
#include "config/identity.hpp"

namespace config {
std::optional<KeyPair> stored_key_pair() { return std::nullopt; }
KeyPair current_key_pair() {
  std::lock_guard lock(KEY_PAIR_CACHE.mutex);
  return KEY_PAIR_CACHE.pair.value_or(KeyPair{});
}
}  // namespace config
