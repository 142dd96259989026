// Frames from the fuzzer through the Data decoder: no crash, no leak, and every
// accepted message is valid JSON that the writer turns back into the same message.
// The same bytes read as a byte list in runs and element by element: the same
// bytes or the same refusal at the same place.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/data.hpp"
#include "ipc/de/buffered_value.hpp"
#include "ipc/de/decode.hpp"
#include "ipc/de/json.hpp"
#include "ipc/de/source.hpp"
#include "text/json_read.hpp"

namespace {
// A cursor coordinate beyond the float range decodes as an infinity, which the
// writer writes as null: such a message does not read back.
bool infinite_cursor(const ipc::Data& msg) {
  auto* wb = std::get_if<ipc::data::Whiteboard>(&msg);
  if (!wb) return false;
  auto* c = std::get_if<ipc::custom_event::CursorEvent>(&wb->c.second);
  return c && (!std::isfinite(c->c.x) || !std::isfinite(c->c.y));
}

struct ByteListOutcome {
  std::optional<ipc::Bytes> value;
  ipc::de::Fault fault = ipc::de::Fault::Syntax;
  std::string message;
  std::size_t pos = 0;
  friend bool operator==(const ByteListOutcome&, const ByteListOutcome&) = default;
};

template <class F>
ByteListOutcome read_byte_list(std::string_view text, F read) {
  ipc::de::Reader r(text);
  ByteListOutcome o;
  try {
    ipc::de::TextSrc s(r);
    o.value = read(s);
    o.pos = r.pos();
  } catch (const ipc::de::TextRefusal& f) {
    o.fault = f.fault;
    o.message = f.message;
    o.pos = f.pos;
  } catch (const ipc::de::Refusal& f) {
    o.fault = f.fault;
    o.pos = r.pos();
  }
  return o;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  if (read_byte_list(frame, [](ipc::de::TextSrc& s) { return ipc::de::byte_list(s); }) !=
      read_byte_list(frame, [](ipc::de::TextSrc& s) { return ipc::de::byte_list_by_element(s); }))
    __builtin_trap();
  // What the buffered reader builds is always JSON to the skipper.
  if (ipc::de::parse_buffered(frame) && !text::json::is_json_text(frame)) __builtin_trap();
  auto msg = ipc::de::decode_data(frame);
  if (!msg) return 0;
  if (!text::json::is_json_text(frame)) __builtin_trap();
  if (infinite_cursor(*msg)) return 0;
  const std::string text = ipc::encode_data(*msg);
  auto again = ipc::de::decode_data(text);
  if (!again || !(*again == *msg)) __builtin_trap();
  // Maps (Options, and the option maps inside SyncConfig's records) keep no order.
  if (ipc::encode_data(*again) != text && msg->index() != 11 && msg->index() != 18) __builtin_trap();
  return 0;
}
