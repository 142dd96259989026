// Random messages built from the fuzzer's bytes (the first byte picks the kind):
// every one decodes back to itself as written, with "c" first (outer and
// nested), and in the array form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipc/data.hpp"
#include "ipc/de/decode.hpp"
#include "ipc/testing/rewrite.hpp"

namespace {
void same(const std::string& text, const ipc::Data& v) {
  auto got = ipc::de::decode_data(text);
  if (!got || !(*got == v)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t kind = data[0] % ipc::kDataKinds;
  ipc::testing::ByteSource src(data + 1, size - 1);
  const ipc::Data v = ipc::testing::gen_data(src, kind);
  const std::string text = ipc::encode_data(v);
  same(text, v);
  for (bool nested : {false, true}) {
    auto c = ipc::testing::c_first(text, nested);
    if (!c) __builtin_trap();
    same(*c, v);
  }
  if (auto a = ipc::testing::array_form(text)) same(*a, v);
  return 0;
}
