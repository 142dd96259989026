// Permanent password, salt and unlock PIN on the process-wide records.
#include "config/config.hpp"
#include "config/permanent_password.hpp"
#include "config/trusted_devices.hpp"
#include "log/log.hpp"
#include "password_security/password_security.hpp"

namespace config {
namespace ps = password_security;
namespace pp = permanent_password;

std::pair<std::string, std::string> Config::get_preset_password() {
  return {PRESET_SETTINGS.get("password").value_or(""), PRESET_SETTINGS.get("salt").value_or("")};
}

bool Config::preset_password_usable() {
  auto [password, salt] = get_preset_password();
  return pp::preset_usable(password, salt);
}

// An empty password clears the stored one, after which a usable preset counts again. False means
// that the password is locked or could not be sealed.
bool Config::set_permanent_password(const std::string& password) {
  if (is_permanent_password_locked()) return false;
  if (!password.empty()) {
    auto [preset, preset_salt] = get_preset_password();
    // Typing the preset while no own password is stored changes nothing, so it keeps following the
    // preset and the trusted devices stay.
    if (!preset.empty() && pp::preset_matches(preset, preset_salt, password) &&
        CONFIG.read([](const Config& c) { return c.password.empty(); }))
      return true;  // the preset stays in force
  }
  return CONFIG.write([&](Config& c) {
    std::string storage;
    if (!password.empty()) {
      // An existing salt is kept; one is made only when the record has none, since the hash needs
      // it.
      if (c.salt.empty()) c.salt = ps::random_text(pp::SALT_LENGTH, ps::PASSWORD_CHARSET);
      storage = pp::hashed_storage(password, c.salt);
      if (storage.empty()) return false;  // no key to seal it with: the stored one stays
    }
    if (storage == c.password) return true;
    c.password = std::move(storage);
    Config::store(c);
    // A changed or cleared password makes every device prove itself again. This runs inside the
    // Config write, which the lock order allows: Config comes before the trusted-device cache.
    Config::set_trusted_devices({});
    return true;
  });
}

std::pair<std::string, std::string> Config::get_password_storage() {
  return CONFIG.read([](const Config& c) { return std::pair(c.password, c.salt); });
}

// A stored password decides alone: if its check fails the answer is false, even when the preset
// would be usable.
bool Config::has_permanent_password() {
  auto [storage, salt] = get_password_storage();
  if (!storage.empty()) return pp::check_storage(storage, salt.size());
  return preset_password_usable();
}

bool Config::uses_preset_password() {
  return get_password_storage().first.empty() && preset_password_usable();
}

std::string Config::get_salt() {
  std::string salt = CONFIG.read([](const Config& c) { return c.salt; });
  if (!salt.empty()) return salt;
  salt = ps::random_text(pp::SALT_LENGTH, ps::PASSWORD_CHARSET);
  // Called after the read above has ended, because set_salt takes the same record's write lock.
  set_salt(salt);
  return salt;
}

void Config::set_salt(const std::string& salt) {
  CONFIG.write([&](Config& c) {
    if (c.salt == salt) return;
    // The stored hash was made with the current salt, so replacing that salt would leave a
    // password that no input matches. Only an empty salt may still be filled in.
    if (pp::counts_as_hashed(c.password)) {
      if (!c.salt.empty()) {
        KLOG_ERROR(LOG_TARGET, "Refusing to set salt because permanent password is hashed");
        return;
      }
      KLOG_WARN(LOG_TARGET, "Salt is empty but permanent password is hashed and salt is empty");
    }
    c.salt = salt;
    Config::store(c);
  });
}

std::string Config::get_unlock_pin() {
  // While the PIN is disabled the stored one stays in the record but is reported as empty.
  if (is_unlock_pin_disabled()) return {};
  return CONFIG2.read([](const Config2& c) { return c.unlock_pin; });
}

void Config::set_unlock_pin(const std::string& pin) {
  if (is_unlock_pin_disabled()) return;
  // Counts characters, not bytes, the same measure seal_text uses for its limit.
  if (ps::char_count(pin) > ps::SECRET_LIMIT) {
    // Sealing would drop it; the PIN in force stays.
    KLOG_ERROR(LOG_TARGET, "Unlock PIN too long: {} characters", ps::char_count(pin));
    return;
  }
  CONFIG2.write([&](Config2& c) {
    if (c.unlock_pin == pin) return;
    c.unlock_pin = pin;
    Config2::store(c);
  });
}

}  // namespace config
