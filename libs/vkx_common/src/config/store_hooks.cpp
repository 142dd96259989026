// What Config and Config2 do with their secrets and device ID when a copy is prepared
// for writing, when their process-wide instance is first loaded, and after Config::set.
#include "config/store_hooks.hpp"

#include "config/config.hpp"
#include "config/identity.hpp"
#include "config/lock_rank.hpp"
#include "config/machine_seal.hpp"
#include "config/permanent_password.hpp"
#include "log/log.hpp"

namespace config {
KeyPair current_key_pair();  // identity_store.cpp
}

namespace config::hooks {
namespace ps = password_security;
namespace pp = permanent_password;

namespace {

// encrypt_text_if_changed, except that a secret over the limit keeps the stored text
// instead of being written as "" (its setter refuses such values).
std::string seal_secret(const std::string& plain, const std::string& stored, const char* what) {
  if (ps::char_count(plain) > ps::SECRET_LIMIT) {
    KLOG_ERROR(LOG_TARGET, "{} too long to store: {} characters", what, ps::char_count(plain));
    return stored;
  }
  return ps::encrypt_text_if_changed(plain, stored);
}

}  // namespace

void prepare_config_for_store(Config& copy) {
  if (auto error = pp::validate(copy)) {
    KLOG_ERROR(LOG_TARGET, "Clearing invalid permanent password storage before storing config: {}",
               *error);
    copy.password.clear();
    copy.salt.clear();
  } else if (!copy.password.empty() && !pp::decode_hash(copy.password) &&
             !pp::is_unusable_hashed(copy.password)) {
    // A legacy password is written sealed; hashed storage, even one that does not open
    // here, is written as held.
    copy.password =
        seal_secret(copy.password, reread_record<Config>("").password, "Permanent password");
  }
  // An ID not opened (yet) leaves the sealed one as it is: "" would lose the device's
  // identity while the machine key is unreadable, or when a record from a process that
  // could not open it arrives through Config::set.
  if (!copy.id.empty()) {
    const ps::Opened enc = ps::decrypt_text(copy.enc_id);
    if (!enc.decrypted || enc.text != copy.id)
      copy.enc_id = seal_secret(copy.id, reread_record<Config>("").enc_id, "ID");
  }
  copy.id.clear();
  // Without the hardware UUID the seal's key is the device's public key: it goes into the
  // same write, or a process that ends before the pair's background store leaves an ID
  // that no later start can open.
  if (copy.key_pair.first.empty() && !copy.enc_id.empty() && !hardware_machine_uid()) {
    KeyPair pair = current_key_pair();
    if (!pair.first.empty() && !pair.second.empty()) copy.key_pair = std::move(pair);
  }
}

void prepare_config2_for_store(Config2& copy) {
  const std::shared_ptr<const Config2> file = reread_record_shared<Config2>("2");
  if (copy.socks)
    copy.socks->password = seal_secret(copy.socks->password,
                                       file->socks ? file->socks->password : std::string(),
                                       "Proxy password");
  copy.unlock_pin = seal_secret(copy.unlock_pin, file->unlock_pin, "Unlock PIN");
}

void repair_config_at_first_load(Config& r) {
  if (auto error = pp::validate(r))
    KLOG_ERROR(LOG_TARGET, "Failed to validate or decrypt permanent password storage: {}", *error);
  const ps::Opened enc = ps::decrypt_text(r.enc_id);
  if (enc.decrypted) {
    r.id = enc.text;
    return;
  }
  if (r.enc_id.empty() && !r.id.empty() && !ps::decrypt_text(r.id).decrypted) {
    Config::store(r);  // the ID was in the file in plain text only
    return;
  }
  if (!r.enc_id.empty() && !hardware_machine_uid()) {
    // Sealed under the machine key, which cannot be read now: keep it for a later try.
    KLOG_WARN(LOG_TARGET, "ID cannot be opened while the machine uid is unavailable, keeping it");
    return;
  }
  KLOG_WARN(LOG_TARGET, "ID is invalid, generating new one");
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto id = generate_auto_id()) {
      r.id = *id;
      Config::store(r);
      return;
    }
    KLOG_ERROR(LOG_TARGET, "Failed to generate new id");
  }
}

void repair_config2_at_first_load(Config2& r) {
  bool should_store = false;
  if (r.socks) {
    ps::Opened o = ps::decrypt_text(r.socks->password);
    r.socks->password = std::move(o.text);
    should_store = o.should_store;
  }
  ps::Opened pin = ps::decrypt_text(r.unlock_pin);
  r.unlock_pin = std::move(pin.text);
  should_store = should_store || pin.should_store;
  if (should_store) Config2::store(r);
}

void after_config_replaced(const Config& now) {
  lock_rank::Guard rank(lock_rank::Rank::KeyPairCache);
  std::lock_guard lock(KEY_PAIR_CACHE.mutex);
  if (KEY_PAIR_CACHE.pair && (KEY_PAIR_CACHE.pair->first != now.key_pair.first ||
                              KEY_PAIR_CACHE.pair->second != now.key_pair.second)) {
    KEY_PAIR_CACHE.pair.reset();
    KLOG_INFO(LOG_TARGET, "key pair cache invalidated");
  }
}

}  // namespace config::hooks
