#include "webrtc_stack/stack.hpp"

#include <boost/asio/ip/address.hpp>

namespace webrtc_stack {

std::string_view state_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::New: return "new";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Failed: return "failed";
    case ConnectionState::Closed: return "closed";
  }
  return "failed";
}

bool usable_local_address(std::string_view address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return false;
  if (a.is_v4()) return true;
  const auto b = a.to_v6().to_bytes();
  return !(b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

}  // namespace webrtc_stack
