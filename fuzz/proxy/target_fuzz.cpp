// Proxy targets: a name target is the text before the last ":" (at most 255 bytes),
// and an address target reads back from its own CONNECT authority.
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "proxy/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = proxy::ProxyTarget::from_text(in);
  if (!t.ok()) {
    if (!t.error().starts_with("Target address is invalid: ")) std::abort();
    return 0;
  }
  auto [host, port] = t->host_and_port();
  if (std::holds_alternative<proxy::ProxyTarget::Name>(t->value())) {
    if (host.size() > 255 || host != in.substr(0, in.rfind(':'))) std::abort();
  } else {
    auto again = proxy::ProxyTarget::from_text(fmt::format("{}:{}", host, port));
    if (!again.ok() || again->value() != t->value()) std::abort();
  }
  return 0;
}
