// The proxy setting: Config2.socks between the override and default option layers.
#pragma once

#include "config/config.hpp"

#include <optional>

namespace config {

// A setting when the map holds "proxy-url" (whatever its value); user name and password
// from the map or empty. The caller holds no lock on the map.
std::optional<Socks5Server> socks_from_options(const OptionMap& map);
// DEFAULT_OPTIONS holds `key` with exactly `value`.
bool option_equals_default(const std::string& key, const std::string& value);

}  // namespace config
