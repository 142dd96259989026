// The response-head parser: never more headers than slots, every view inside the
// input, and a head that is complete parses the same with bytes appended.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy/http_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto inside = [&](std::string_view v) { return v.empty() || (v.data() >= in.data() && v.data() + v.size() <= in.data() + in.size()); };
  auto head = proxy::parse_response_head(in);
  if (!head.ok()) return 0;
  if (head->headers.size() > proxy::kHeaderSlots) std::abort();
  if (!inside(head->reason)) std::abort();
  for (const auto& [name, value] : head->headers)
    if (name.empty() || !inside(name) || !inside(value)) std::abort();
  if (head->complete) {
    std::string more(in);
    more += "trailing bytes";
    auto again = proxy::parse_response_head(more);
    if (!again.ok() || !again->complete || again->code != head->code || again->headers.size() != head->headers.size())
      std::abort();
  }
  return 0;
}
