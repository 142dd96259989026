// The trusted-device list: its JSON text, its reader, ageing and the size limit. The
// list is kept sealed in Config2.trusted_devices and cached once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct TrustedDevice {
  std::vector<std::uint8_t> hwid;
  std::int64_t time = 0;  // ms since the Unix epoch
  std::string id;
  std::string name;
  std::string platform;
  friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

inline constexpr std::int64_t TRUSTED_DEVICE_MAX_AGE_MS = 7'776'000'000;  // 90 days
inline constexpr std::size_t TRUSTED_DEVICES_MAX_JSON = 1'048'576;

// Compact JSON: [{"hwid":[..],"time":..,"id":"..","name":"..","platform":".."},...].
std::string trusted_devices_json(const std::vector<TrustedDevice>& list);
// Objects (any key order, other keys skipped, each field once) or arrays of five values;
// "hwid" as byte numbers or as a string. None on any fault.
std::optional<std::vector<TrustedDevice>> read_trusted_devices_json(std::string_view text);

// Milliseconds since the epoch from the system clock (0 before the epoch).
std::int64_t system_now_ms();
// Drops every device older than the age limit at `now_ms`, keeping the order; returns
// whether any was dropped.
bool drop_aged(std::vector<TrustedDevice>& list, std::int64_t now_ms);
// Drops every device whose hwid equals one of `hwids`, keeping the order of the rest;
// linear in the sizes of both lists.
void remove_by_hwid(std::vector<TrustedDevice>& list, const std::vector<std::vector<std::uint8_t>>& hwids);

}  // namespace config
