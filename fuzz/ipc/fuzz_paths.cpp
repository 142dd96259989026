// Any frame that is JSON, rewritten with every envelope in "t"-first order and
// in "c"-first order: what the direct path accepts, the buffered path accepts
// as the same message. The buffered path may accept more (kind indices, empty
// objects in name forms), never less; for the kinds with payload readers of
// their own, a refusal on both paths carries the same text, except for the
// documented differences.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/data.hpp"
#include "ipc/de/decode.hpp"
#include "ipc/de/payloads.hpp"
#include "ipc/testing/rewrite.hpp"

namespace {
// Whether the message names (by "t" in its object form) a kind whose payload
// reader gives refusal texts.
bool texts_compared(std::string_view text) {
  auto v = ipc::de::parse_buffered(text);
  auto* e = v ? v->as<ipc::de::Entries>() : nullptr;
  if (!e) return false;
  int tags = 0;
  bool ours = false;
  for (auto& m : *e) {
    if (m.key != "t") continue;
    ++tags;
    if (auto* s = m.value.as<std::string>())
      for (std::size_t i = 0; i < ipc::kDataKinds; ++i)
        if (ipc::kDataNames[i] == *s) ours = ipc::de::has_payload_reader(i);
  }
  return tags == 1 && ours;
}
}  // namespace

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
  if (!direct.data && !buffered.data && texts_compared(*t) &&
      !ipc::testing::same_refusal(direct.message, buffered.message))
    __builtin_trap();
  return 0;
}
