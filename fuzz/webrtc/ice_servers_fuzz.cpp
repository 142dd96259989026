// ICE server lists: every entry made from the text is one scheme:host:port URL, and
// the list always holds a STUN server.
#include <cstdint>
#include <cstdlib>

#include "webrtc/ice_servers.hpp"

namespace {
bool is_port(std::string_view p) {
  // At most five digits keeps the sum at or below 99999, so it cannot overflow before the range
  // check: "65535" passes, "65536" fails, and "0" passes.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto servers = webrtc::parse_ice_servers(in);
  if (servers.empty()) std::abort();
  bool stun = false;
  for (const auto& s : servers) {
    // Comparing addresses limits this exemption to the front entry; any other entry has to hold
    // exactly one URL and pass the checks below.
    if (s.urls.size() == webrtc::DEFAULT_STUN_SERVERS.size() && &s == &servers.front()) {
      stun = true;
      continue;
    }
    if (s.urls.size() != 1) std::abort();
    std::string_view u = s.urls[0];
    auto colon = u.find(':');
    std::string_view scheme = u.substr(0, colon);
    if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") std::abort();
    // The last colon must lie beyond the one after the scheme, with a host between them:
    // "stun:h:1" has colons at 4 and 6 and passes, "stun::1" has 4 and 5 and aborts.
    if (!is_port(u.substr(u.rfind(':') + 1)) || u.rfind(':') <= colon + 1) std::abort();
    if (scheme.substr(0, 4) == "turn" && (s.username.empty() || s.credential.empty())) std::abort();
    stun = stun || scheme.substr(0, 4) == "stun";
  }
  if (!stun) std::abort();
  return 0;
}
