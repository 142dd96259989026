// The parts of the device identity that live in the Config record: the ID, the key
// pair and the key-confirmed flags.
#include "config/config.hpp"
#include "config/identity.hpp"
#include "config/lock_rank.hpp"
#include "config/machine_seal.hpp"
#include "config/trusted_devices.hpp"
#include "log/log.hpp"

#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace config {

std::optional<KeyPair> stored_key_pair() {
  Config r = reread_record<Config>("");
  if (r.key_pair.first.empty()) return std::nullopt;
  return std::move(r.key_pair);
}

KeyPair current_key_pair() { return Config::get_key_pair(); }

namespace {

struct PendingStores {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
};
PendingStores& pending() {
  static PendingStores p;
  return p;
}

// Said once per process: callers show and send no empty ID.
void note_no_id(const char* why) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) KLOG_WARN(LOG_TARGET, "No ID for this device yet: {}", why);
}

}  // namespace

std::optional<std::string> generate_auto_id() {
  if (BUILTIN_OPTIONS.get("allow-hostname-as-id").value_or("") != "Y") return id_from_mac();
  HostName h = host_name();
  if (h.name) {
    std::string id = *h.name;
    for (char& c : id)
      if (c == ' ') c = '-';
    return id;
  }
  KLOG_WARN(LOG_TARGET, "Failed to get hostname, \"{}\", fallback to auto id", h.error);
  return id_from_mac();
}

std::string Config::get_id() {
  auto [id, enc_id] = CONFIG.read([](const Config& c) { return std::pair(c.id, c.enc_id); });
  if (!id.empty()) return id;
  if (!enc_id.empty()) {
    // A sealed ID that did not open at load (the machine identifier was unreadable) is
    // tried again; while the key is still the fallback it is kept, not replaced. Once
    // opened it is stored, so the file holds what this process now uses.
    password_security::Opened o = password_security::decrypt_text(enc_id);
    if (o.decrypted && !o.text.empty()) {
      CONFIG.write([&, sealed = enc_id](Config& c) {
        if (!c.id.empty() || c.enc_id != sealed) return;
        c.id = o.text;
        Config::store(c);
      });
      return o.text;
    }
    if (!hardware_machine_uid()) {
      note_no_id("the sealed ID cannot be opened without the machine uid");
      return {};
    }
  }
  auto generated = generate_auto_id();
  if (!generated) {
    note_no_id("neither the host name nor a hardware address gives one");
    return {};
  }
  Config::set_id(*generated);
  return *generated;
}

void Config::set_id(const std::string& id) {
  if (password_security::char_count(id) > password_security::SECRET_LIMIT) {
    KLOG_ERROR(LOG_TARGET, "ID too long: {} characters", password_security::char_count(id));
    return;
  }
  CONFIG.write([&](Config& c) {
    if (c.id == id) return;
    c.id = id;
    Config::store(c);
  });
}

std::pair<Bytes, Bytes> Config::get_key_pair() {
  lock_rank::Guard rank(lock_rank::Rank::KeyPairCache);
  std::lock_guard lock(KEY_PAIR_CACHE.mutex);
  if (KEY_PAIR_CACHE.pair) return *KEY_PAIR_CACHE.pair;
  Config r = reread_record<Config>("");
  KeyPair pair;
  if (!r.key_pair.first.empty()) {
    pair = std::move(r.key_pair);
  } else {
    // The file keeps the ID sealed, and opening it here could need this very pair.
    if (r.id.empty()) KLOG_INFO(LOG_TARGET, "Generated new keypair");
    else KLOG_INFO(LOG_TARGET, "Generated new keypair for id: {}", r.id);
    if (sodium_init() < 0) return {};
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    pair = KeyPair(KeyBytes(sk, sk + sizeof sk), KeyBytes(pk, pk + sizeof pk));
    sodium_memzero(sk, sizeof sk);
    {
      std::lock_guard p(pending().m);
      ++pending().count;
    }
    std::thread([secret = pair.first, pub = pair.second]() mutable {
      store_new_key_pair(std::move(secret), std::move(pub));
      std::lock_guard p(pending().m);
      --pending().count;
      pending().cv.notify_all();
    }).detach();
  }
  KEY_PAIR_CACHE.pair = pair;
  return pair;
}

void store_new_key_pair(KeyBytes secret_key, KeyBytes public_key) {
  CONFIG.write([&](Config& c) {
    // A pair that arrived meanwhile (Config::set from a sync) is the device's identity;
    // the generated one must not replace it.
    if (!c.key_pair.first.empty()) return;
    c.key_pair = KeyPair(std::move(secret_key), std::move(public_key));
    Config::store(c);
  });
}

bool Config::get_key_confirmed() {
  return CONFIG.read([](const Config& c) { return c.key_confirmed; });
}

void Config::set_key_confirmed(bool confirmed) {
  CONFIG.write([&](Config& c) {
    if (c.key_confirmed == confirmed) return;
    c.key_confirmed = confirmed;
    if (!confirmed) c.keys_confirmed.clear();
    Config::store(c);
  });
}

namespace detail {
void wait_for_key_pair_stores() {
  std::unique_lock lock(pending().m);
  pending().cv.wait(lock, [] { return pending().count == 0; });
}

void forget_key_pair_cache() {
  lock_rank::Guard rank(lock_rank::Rank::KeyPairCache);
  std::lock_guard lock(KEY_PAIR_CACHE.mutex);
  KEY_PAIR_CACHE.pair.reset();
}
}  // namespace detail

}  // namespace config
