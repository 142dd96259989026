// Option services the daemon's HTTP features and its IPC handler share: the API
// server address, the public-server test, local options with program defaults,
// built-in settings, the option snapshot and the custom-name test.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The maker's public server: its domain and its API address (settings of the build).
std::string_view public_server_domain();
std::string_view public_api_server();

// True when the host of `text` (a URL, or a host with an optional port) is the public
// server's domain or a subdomain of it.
bool is_maker_public_server(std::string_view text);

}  // namespace common
