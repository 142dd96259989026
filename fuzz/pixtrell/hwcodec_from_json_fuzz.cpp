// Any text as a hardware-codec record: a record read back from either of its own
// forms is the same record.
#include "pixtrell/common/hwcodec/hwcodec.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = hwcodec::HwCodecConfig::from_json(text);
  if (!r) return 0;
  for (const auto& form : {hwcodec::HwCodecConfig::to_json(*r), hwcodec::HwCodecConfig::to_pretty_json(*r)}) {
    auto back = hwcodec::HwCodecConfig::from_json(form);
    if (!back || !(*back == *r)) std::abort();
  }
  return 0;
}
