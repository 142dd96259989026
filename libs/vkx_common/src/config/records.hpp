// The per-user configuration records as plain values. Files, singletons and
// field setters live beside them (config.hpp); these types are shared with the
// IPC message set, which carries Config and Config2 whole.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace config {

using Bytes = std::vector<std::uint8_t>;
using StringMap = std::unordered_map<std::string, std::string>;
using BoolMap = std::unordered_map<std::string, bool>;

struct TrustedDevice;  // config/trusted_devices.hpp

struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;  // plain in memory, sealed in the file
  friend bool operator==(const Socks5Server&, const Socks5Server&) = default;
};

struct Config {
  std::string id;      // plain device ID in use; never written
  std::string enc_id;  // sealed device ID as read from the file
  std::string password;
  std::string salt;
  std::pair<Bytes, Bytes> key_pair;  // 64-byte secret key, 32-byte public key
  bool key_confirmed = false;
  BoolMap keys_confirmed;
  friend bool operator==(const Config&, const Config&) = default;

  // The file with suffix "", read afresh; the shared record is not touched.
  static Config load();
  // Writes a prepared copy of `record`; a failure is logged, not returned.
  static void store(const Config& record);
  // Deep copy of the shared record (CONFIG).
  static Config get();
  // Replaces and stores the shared record when it differs; true when it did.
  static bool set(Config record);

  // General options through the override, stored (Config2.options) and default layers.
  static std::string get_option(const std::string& key);
  static void set_option(const std::string& key, const std::string& value);
  static StringMap get_options();
  static void set_options(StringMap options);

  // Device identity (config/identity.hpp).
  static std::string get_id();
  static void set_id(const std::string& id);
  static std::pair<Bytes, Bytes> get_key_pair();
  static bool get_key_confirmed();
  static void set_key_confirmed(bool confirmed);

  // Permanent password, salt and unlock PIN (config/passwords.hpp).
  static bool set_permanent_password(const std::string& password);
  static std::pair<std::string, std::string> get_password_storage();
  static bool has_permanent_password();
  static bool uses_preset_password();
  static std::pair<std::string, std::string> get_preset_password();
  static bool preset_password_usable();
  static std::string get_salt();
  static void set_salt(const std::string& salt);
  static std::string get_unlock_pin();
  static void set_unlock_pin(const std::string& pin);

  // Trusted devices (config/trusted_devices.hpp).
  static void set_trusted_devices(std::vector<TrustedDevice> list);
  static std::vector<TrustedDevice> get_trusted_devices();
  static std::string get_trusted_devices_json();
  static void remove_trusted_devices(const std::vector<Bytes>& hwids);

  // Proxy setting (config/proxy.hpp).
  static std::optional<Socks5Server> get_socks();
  static void set_socks(std::optional<Socks5Server> socks);
  static bool may_use_udp();

  // Rendezvous server, serial, NAT type and server latencies (rendezvous.cpp).
  static std::string get_rendezvous_server();      // always "host:port"
  static std::vector<std::string> get_rendezvous_servers();  // never empty
  static std::int32_t get_serial();                // Config2.serial when >= 4, else 3
  static void set_serial(std::int32_t serial);     // stores Config2 when it changed
  static std::int32_t get_nat_type();
  static void set_nat_type(std::int32_t nat_type);  // stores Config2 when it changed
  static void reset_server_latencies();
  // Records the report and moves Config2.rendezvous_server to the fastest server with a
  // latency above 0, if that is another one.
  static void update_server_latency(const std::string& server, std::int64_t latency);
  // The largest recorded latency (failures included), 0 when the table is empty.
  static std::int64_t server_latency_state();
};

struct Config2 {
  std::string rendezvous_server;
  std::int32_t nat_type = 0;
  std::int32_t serial = 0;
  std::string unlock_pin;       // plain in memory
  std::string trusted_devices;  // sealed in memory and in the file
  std::optional<Socks5Server> socks;
  StringMap options;
  friend bool operator==(const Config2&, const Config2&) = default;

  static Config2 load();                   // the file with suffix "2", read afresh
  static void store(const Config2& record);  // failure logged, not returned
  static Config2 get();                    // deep copy of CONFIG2
  static bool set(Config2 record);         // true when it differed (then stored)
};

struct LocalConfig {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<std::int32_t, 4> size{0, 0, 0, 0};
  std::vector<std::string> fav;
  StringMap options;
  StringMap ui_vantile;
  friend bool operator==(const LocalConfig&, const LocalConfig&) = default;

  static LocalConfig load();                   // the file with suffix "_local"
  static void store(const LocalConfig& record);  // failure logged, not returned
  // Local options over OVERRIDE_LOCAL_OPTIONS, LOCAL_CONFIG.options, DEFAULT_LOCAL_OPTIONS.
  static std::string get_option(const std::string& key);
  static void set_option(const std::string& key, const std::string& value);
};

}  // namespace config
