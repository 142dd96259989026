// The trusted-device reader on any text: what it accepts must write and read back equal.
#include "config/trusted_devices.hpp"
#include "sandbox.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::enter_sandbox();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = config::read_trusted_devices_json(text);
  if (!list) return 0;
  const std::string written = config::trusted_devices_json(*list);
  auto again = config::read_trusted_devices_json(written);
  if (!again || *again != *list || config::trusted_devices_json(*again) != written) std::abort();
  return 0;
}
