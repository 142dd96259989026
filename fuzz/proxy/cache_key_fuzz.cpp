// TLS cache keys are slices of the URL that hold no path, query, fragment or user-info.
#include <cstdint>
#include <cstdlib>

#include "tls/cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto key = tls::cache_key_for(in);
  if (!key.empty() && (key.data() < in.data() || key.data() + key.size() > in.data() + in.size())) std::abort();
  if (key.find_first_of("/?#@") != std::string_view::npos) std::abort();
  if (in.find("://") == std::string_view::npos && !in.starts_with(key) && key.data() != in.data() &&
      in.find('@') == std::string_view::npos)
    std::abort();
  return 0;
}
