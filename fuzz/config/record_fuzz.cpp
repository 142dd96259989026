// The bytes of a record file, read as each record type: reading never fails, and
// what it returns is written and read back equal.
#include "config/config.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

template <class R>
void check(std::string_view bytes) {
  config::ParsedRecord<R> parsed = config::parse_record<R>(bytes);
  if (parsed.error && !(parsed.record == R{})) std::abort();  // an error gives defaults
  std::optional<std::string> text = config::serialize_record(parsed.record);
  if (!text) std::abort();  // everything read from UTF-8 can be written
  config::ParsedRecord<R> back = config::parse_record<R>(*text);
  R want = parsed.record;
  if constexpr (std::is_same_v<R, config::Config>) want.id.clear();  // never written
  if (back.error || !(back.record == want)) {
    std::fprintf(stderr, "round trip differs:\n%s\n", text->c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check<config::Config>(bytes);
  check<config::Config2>(bytes);
  check<config::LocalConfig>(bytes);
  return 0;
}
