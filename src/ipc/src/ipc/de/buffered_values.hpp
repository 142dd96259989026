// The same value readers for a "c" that came before its "t" and was held as a
// BufferedValue. They accept what the direct readers accept, except where the
// proxy form and the switch action are more lenient here.
#pragma once

#include "ipc/data.hpp"
#include "ipc/de/buffered_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ipc::de {

void unit_from_buffer(BufferedValue&& v);
bool bool_from_buffer(BufferedValue&& v);
std::int32_t i32_from_buffer(BufferedValue&& v);
std::int64_t i64_from_buffer(BufferedValue&& v);
std::uint8_t u8_from_buffer(BufferedValue&& v);
std::uint32_t u32_from_buffer(BufferedValue&& v);
std::uint64_t u64_from_buffer(BufferedValue&& v);
std::string text_from_buffer(BufferedValue&& v);

// The elements of an array of exactly `n` elements.
List& tuple_from_buffer(BufferedValue& v, std::size_t n);

template <class T, class F>
std::optional<T> option_from_buffer(BufferedValue&& v, F read) {
  if (v.as<Null>() != nullptr) return std::nullopt;
  return read(std::move(v));
}

// An array of integers 0 to 255.
Bytes bytes_from_buffer(BufferedValue&& v);
// The same, or a string (its UTF-8 bytes).
Bytes bytes_or_text_from_buffer(BufferedValue&& v);
std::pair<Bytes, Bytes> byte_list_pair_from_buffer(BufferedValue&& v);
StringMap text_map_from_buffer(BufferedValue&& v);
config::BoolMap bool_map_from_buffer(BufferedValue&& v);
// The proxy form; a member or element that is an array or an object gives the empty text here.
Socks5Server socks5_server_from_buffer(BufferedValue&& v);
// The action by name, or a one-member object whose value is null or an empty object.
SwitchUuidAction switch_uuid_action_from_buffer(BufferedValue&& v);

}  // namespace ipc::de
