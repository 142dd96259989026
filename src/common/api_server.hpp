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

// The API server address: "" when device registration is off; else `api` as given;
// else plain http on port 21114 of the custom or process rendezvous server (its port
// lowered by 2 when it has one); else the public API server. One trailing "/" goes,
// and an https address ending ":21114" loses ":21114" unless the built-in
// "allow-https-21114" is "Y".
std::string api_server_url(std::string api, std::string custom);

// The local option `key` with the program's defaults: "lang" "pt" or "br" reads as
// "pt-br"; "enable-webrtc", "enable-udp-punch" and "enable-ipv6-punch" left empty read
// as "N" unless the rendezvous server in use is the public server.
std::string option_or_default(const std::string& key);
std::string option_or_default_owned(std::string key);

// The value of `key` in the built-in settings, "" when absent.
std::string builtin_option(const std::string& key);

// False only when the product name is exactly "Korvane".
bool has_custom_app_name();

}  // namespace common

namespace ui_interface {

// The value of `key` in the snapshot of the options taken at this function's first
// call in the process (defaults, stored values, overrides); "" when absent.
std::string cached_option(const std::string& key);

namespace detail {
// Drops the snapshot: the next call takes a new one (tests that start as a fresh
// process would).
void forget_option_snapshot();
}  // namespace detail

}  // namespace ui_interface

namespace rendezvous_mediator {

// Asks the rendezvous connection loop to restart (both flags), and logs it.
void request_restart();
// The two restart flags; the daemon runs no mediator, so nothing here reads them.
bool restart_requested(int which);

}  // namespace rendezvous_mediator
