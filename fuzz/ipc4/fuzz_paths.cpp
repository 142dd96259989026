// Any frame that is JSON, rewritten with every envelope in "t"-first order and
// in "c"-first order: what the direct path accepts, the buffered path accepts
// as the same message. The buffered path may accept more (kind indices, empty
// objects in name forms), never less.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/data.hpp"
#include "ipc/de/decode.hpp"
#include "rewrite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto t = ipc::testing::t_first(frame, true);
  if (!t) return 0;
  auto c = ipc::testing::c_first(frame, true);
  auto direct = ipc::de::decode_data_reason(*t);
  auto buffered = ipc::de::decode_data_reason(*c);
  if (direct.data && (!buffered.data || !(*buffered.data == *direct.data))) __builtin_trap();
  // A refusal on either path always comes with a text.
  if (!direct.data && direct.message.empty()) __builtin_trap();
  if (!buffered.data && buffered.message.empty()) __builtin_trap();
  return 0;
}
