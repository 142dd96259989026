/*
 * Holds the build's public server settings and recognises hosts that belong to it.
 */
#include "common/api_server.hpp"

#include "common/url_host.hpp"

namespace common {

std::string_view public_server_domain() { return KORVANE_PUBLIC_SERVER_DOMAIN; }
std::string_view public_api_server() { return KORVANE_PUBLIC_API_SERVER; }

bool is_maker_public_server(std::string_view text) {
  auto host = url_host(text);
  if (!host || host->empty()) host = url_host("http://" + std::string(text));
  if (!host || host->empty()) return false;
  std::string_view h = *host;
  if (h.back() == '.') h.remove_suffix(1);
  std::string_view domain = public_server_domain();
  if (h == domain) return true;
  // The dot before the suffix keeps out a host that merely ends in the same letters, and the size
  // test keeps that index in range.
  return h.size() > domain.size() + 1 && h.substr(h.size() - domain.size()) == domain &&
         h[h.size() - domain.size() - 1] == '.';
}

}  // namespace common
