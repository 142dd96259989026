/*
 * Finds the proxy in force and changes the stored one. Reading takes the override options first,
 * then the record's own setting, then the default options, and the first layer that has a proxy
 * supplies all three fields; they are never mixed across layers. Writing touches only the record,
 * and does nothing while an override names a proxy.
 */
#include "config/proxy.hpp"

#include "log/log.hpp"
#include "password_security/password_security.hpp"

namespace config {
namespace {

std::optional<Socks5Server> from_unlocked(const StringMap& m) {
  auto url = m.find("proxy-url");
  if (url == m.end()) return std::nullopt;
  auto value = [&](const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
  };
  return Socks5Server{url->second, value("proxy-username"), value("proxy-password")};
}

}  // namespace

std::optional<Socks5Server> socks_from_options(const OptionMap& map) {
  std::shared_lock lock(map.mutex());
  return from_unlocked(map.unlocked());
}

// A key that the defaults lack is unequal to every value, the empty one included.
bool option_equals_default(const std::string& key, const std::string& value) {
  auto v = DEFAULT_OPTIONS.get(key);
  return v && *v == value;
}

std::optional<Socks5Server> Config::get_socks() {
  // The three layers under one set of read locks, in the order of the option lookups
  // (record, then override map, then default map), so that neither can deadlock the other.
  return CONFIG2.read([](const Config2& c) -> std::optional<Socks5Server> {
    std::shared_lock over(OVERRIDE_OPTIONS.mutex());
    std::shared_lock def(DEFAULT_OPTIONS.mutex());
    if (auto s = from_unlocked(OVERRIDE_OPTIONS.unlocked())) return s;
    if (c.socks) return c.socks;
    return from_unlocked(DEFAULT_OPTIONS.unlocked());
  });
}

void Config::set_socks(std::optional<Socks5Server> socks) {
  if (OVERRIDE_OPTIONS.contains("proxy-url")) return;
  if (socks && password_security::char_count(socks->password) > password_security::SECRET_LIMIT) {
    // Sealing would drop the password; the setting in force stays.
    KLOG_ERROR(LOG_TARGET, "Proxy password too long: {} characters",
               password_security::char_count(socks->password));
    return;
  }
  CONFIG2.write([&](Config2& c) {
    if (c.socks) {
      // Storing an unchanged setting would only rewrite the file. An empty `socks` passes this
      // test and clears the record's setting, after which the defaults apply again.
      if (socks && *socks == *c.socks) return;
      c.socks = std::move(socks);
      Config2::store(c);
      return;
    }
    if (!socks) return;
    // With nothing stored, a setting equal to the defaults in all three fields is already in
    // force.
    if (DEFAULT_OPTIONS.contains("proxy-url") && option_equals_default("proxy-url", socks->proxy) &&
        option_equals_default("proxy-username", socks->username) &&
        option_equals_default("proxy-password", socks->password))
      return;
    c.socks = std::move(socks);
    Config2::store(c);
  });
}

bool Config::may_use_udp() {
  return !get_socks() && Config::get_option("allow-websocket") != "Y";
}

}  // namespace config
