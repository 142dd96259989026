// The trusted-device list on CONFIG2 and its process cache.
#include "config/trusted_devices.hpp"

#include "config/config.hpp"
#include "config/lock_rank.hpp"
#include "config/machine_seal.hpp"
#include "log/log.hpp"

#include <shared_mutex>

namespace config {
namespace {

// Taken only after the Config2 lock, or alone.
struct TrustedCache {
  std::shared_mutex lock;
  std::vector<TrustedDevice> list;
  // Tells a cached empty list from a cache that has not been filled.
  bool valid = false;
};
TrustedCache& cache() {
  static TrustedCache c;
  return c;
}

}  // namespace

namespace detail {
// Forgets the cached list without touching Config2, so the next get reads the stored text again.
void reset_trusted_devices_cache() {
  lock_rank::Guard rank(lock_rank::Rank::TrustedDevices);
    std::unique_lock lock(cache().lock);
  cache().list.clear();
  cache().valid = false;
}
}  // namespace detail

void Config::set_trusted_devices(std::vector<TrustedDevice> list) {
  // Ageing comes first, so devices that are dropped anyway do not count towards the size limit.
  drop_aged(list, system_now_ms());
  const std::string json = trusted_devices_json(list);
  if (json.size() > TRUSTED_DEVICES_MAX_JSON) {
    KLOG_ERROR(LOG_TARGET, "Trusted devices too large: {}", json.size());
    return;
  }
  // Sealing is done before the Config2 lock is taken, so other users of the record do not wait for
  // it.
  const std::optional<std::string> sealed = password_security::seal_text(json, TRUSTED_DEVICES_MAX_JSON);
  CONFIG2.write([&](Config2& c) {
    if (sealed) c.trusted_devices = *sealed;
    Config2::store(c);
    lock_rank::Guard rank(lock_rank::Rank::TrustedDevices);
    std::unique_lock lock(cache().lock);
    // The cache is replaced while the Config2 lock is still held, in the permitted order: Config2
    // first, then the cache.
    cache().list = std::move(list);
    cache().valid = true;
  });
}

std::vector<TrustedDevice> Config::get_trusted_devices() {
  {
    lock_rank::Guard rank(lock_rank::Rank::TrustedDevices);
    std::shared_lock lock(cache().lock);
    // A cached list is returned as it is, without ageing.
    if (cache().valid) return cache().list;
  }
  // The block above has released the cache lock, which must not be held while the Config2 lock is
  // taken.
  const std::string stored = CONFIG2.read([](const Config2& c) { return c.trusted_devices; });
  password_security::Opened o = password_security::decrypt_text(stored);
  if (!o.decrypted) return {};
  auto list = read_trusted_devices_json(o.text);
  if (!list) {
    lock_rank::Guard rank(lock_rank::Rank::TrustedDevices);
    std::unique_lock lock(cache().lock);
    cache().list.clear();
    cache().valid = true;
    return {};
  }
  // The setter takes the Config2 and cache locks itself, so neither may be held at this call.
  if (drop_aged(*list, system_now_ms())) Config::set_trusted_devices(*list);
  lock_rank::Guard rank(lock_rank::Rank::TrustedDevices);
    std::unique_lock lock(cache().lock);
  cache().list = *list;
  cache().valid = true;
  return std::move(*list);
}

std::string Config::get_trusted_devices_json() { return trusted_devices_json(get_trusted_devices()); }

void Config::remove_trusted_devices(const std::vector<Bytes>& hwids) {
  std::vector<TrustedDevice> list = get_trusted_devices();
  remove_by_hwid(list, hwids);
  // Stores even when no hwid matched, which also drops devices that aged while cached.
  Config::set_trusted_devices(std::move(list));
}

}  // namespace config
