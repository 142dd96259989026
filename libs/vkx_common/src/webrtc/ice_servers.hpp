// The ICE servers of a peer connection, from the option "ice-servers": a
// comma-separated list of stun:, stuns:, turn: and turns: URLs, each normalised to
// scheme:host:port. Built-in public STUN servers go first when the user names none.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {

inline constexpr std::uint16_t kDefaultIcePort = 3478;

// The built-in STUN servers (also used by the NAT and IPv6 probes), in this order.
inline constexpr std::array<std::string_view, 4> DEFAULT_STUN_SERVERS = {
    "stun:stun.cloudflare.com:3478",
    "stun:stun.l.google.com:19302",
    "stun:stun.nextcloud.com:3478",
    "stun:stun.sipgate.net:443",
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

// Never fails: unusable entries are skipped, those a user is likely to get wrong with
// a warning.
std::vector<IceServer> parse_ice_servers(std::string_view text);

}  // namespace webrtc
