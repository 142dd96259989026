// Log targets of the network layer, and the labels that name the two TLS
// implementations in log lines (the same words everywhere).
#pragma once

#include <string_view>

namespace net::log_target {
inline constexpr std::string_view kProxy = "vkx_common::proxy";
inline constexpr std::string_view kWebsocket = "vkx_common::websocket";
inline constexpr std::string_view kWebrtc = "vkx_common::webrtc";
inline constexpr std::string_view kVerifier = "vkx_common::verifier";
}  // namespace net::log_target

namespace net::tls_label {
inline constexpr std::string_view kStandalone = "standalone-tls";
inline constexpr std::string_view kSystem = "system-tls";
}  // namespace net::tls_label
