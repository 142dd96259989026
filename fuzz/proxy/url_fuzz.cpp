// The URL parser: a parsed URL's serialisation parses again to itself, and the host
// offsets point at the host inside it.
#include <cstdint>
#include <cstdlib>

#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto u = url::parse(in);
  if (!u.ok()) return 0;
  if (u->host && u->href.substr(u->host_start, u->host_end - u->host_start) != *u->host) std::abort();
  auto again = url::parse(u->href);
  if (!again.ok()) std::abort();
  if (again->href != u->href || again->host != u->host || again->port != u->port) std::abort();
  return 0;
}
