// Address-text rules shared by the network layer and server reachability: default
// ports, port shifts, host/port splitting, and the websocket URL of an endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace socket_client {

inline constexpr std::int32_t DEFAULT_RENDEZVOUS_PORT = 21116;

bool is_ipv6_literal(std::string_view text);  // bare, or "[...]:port"
bool is_ipv4_literal(std::string_view text);  // with an optional port

std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text);
std::string shift_port(std::string_view address, std::int32_t delta);
std::string with_default_port(std::string host, std::int32_t port);
std::string with_default_port(std::string_view host);  // port 21116

// The websocket URL for an endpoint when websockets are allowed, else the endpoint.
std::string websocket_url_for(std::string_view endpoint);
// The same rule with the configuration values passed in.
std::string websocket_url_for(std::string_view endpoint, bool allow_websocket,
                              std::string_view api_server, std::string_view rendezvous_server);

}  // namespace socket_client
