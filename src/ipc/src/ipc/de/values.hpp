// Readers of plain values straight from the JSON text (the path taken when a
// message's "c" follows its "t"): integers of fixed widths, floats, characters,
// byte buffers, maps, the proxy form, the array element protocol. Every reader
// skips whitespace first and throws Failure on any violation.
#pragma once

#include "ipc/data.hpp"
#include "ipc/de/reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ipc::de {

// ---- Containers ----

// Consumes "[" (anything else is a type error) and takes one budget unit.
void open_array(Reader& r);
// The array end check: "]" closes the array and gives the unit back; a comma or
// anything else there (a longer array) fails.
void close_array(Reader& r);
void open_object(Reader& r);
void close_object(Reader& r);

// The position inside an open array or object: whether an element was read yet.
struct Seq {
  bool first = true;
};

// The array element protocol: true with the position at the next element
// (its separating comma consumed), false at the closing bracket (left in place).
bool next_element(Reader& r, Seq& seq);

// ---- Values ----

void unit_value(Reader& r);  // null only
bool bool_value(Reader& r);
std::int32_t i32_value(Reader& r);
std::int64_t i64_value(Reader& r);
std::uint8_t u8_value(Reader& r);
std::uint16_t u16_value(Reader& r);
std::uint32_t u32_value(Reader& r);
std::uint64_t u64_value(Reader& r);
float f32_value(Reader& r);  // any number, rounded; beyond the range an infinity
char32_t char_value(Reader& r);  // a string of exactly one Unicode scalar value
std::string text_value(Reader& r);
std::optional<std::string> option_text_value(Reader& r);  // null or a string

// A byte buffer: a string (its UTF-8 bytes) or an array of integers 0 to 255.
Bytes byte_buffer(Reader& r);
inline Bytes bytes_or_text(Reader& r) { return byte_buffer(r); }
// A byte list: an array of integers 0 to 255 only.
Bytes byte_list(Reader& r);
// An array of exactly two byte lists.
std::pair<Bytes, Bytes> byte_list_pair(Reader& r);
inline std::pair<Bytes, Bytes> byte_pair(Reader& r) { return byte_list_pair(r); }

// The next member name of an open object; none at the closing brace (left in place).
std::optional<std::string> next_map_key_text(Reader& r, Seq& seq);
// An object of strings / of booleans; a repeated name keeps the later value.
StringMap text_map(Reader& r);
config::BoolMap bool_map(Reader& r);

// The colon after a member name, then a string / a boolean.
std::string member_text(Reader& r);
bool member_bool(Reader& r);

// The proxy form: an object with "proxy", "username" and "password" (any order,
// others skipped, each at most once) or an array of at most three elements; a
// member that is null, a boolean or a number gives the empty text, one that is an
// array or an object fails.
Socks5Server socks5_server(Reader& r);

// "Check" or "Consume" as a string only / also as a one-member object whose value is null.
SwitchUuidAction switch_uuid_action_name(Reader& r);
SwitchUuidAction switch_uuid_action(Reader& r);

// ---- Array elements: none at the closing bracket ----

std::optional<float> next_f32_element(Reader& r, Seq& seq);
std::optional<std::uint32_t> next_u32_element(Reader& r, Seq& seq);
std::optional<std::int32_t> next_i32_element(Reader& r, Seq& seq);
std::optional<std::int64_t> next_i64_element(Reader& r, Seq& seq);
std::optional<std::uint8_t> next_u8_element(Reader& r, Seq& seq);
inline std::optional<std::uint8_t> next_byte_element(Reader& r, Seq& seq) { return next_u8_element(r, seq); }
std::optional<Bytes> next_byte_list_element(Reader& r, Seq& seq);
std::optional<bool> next_bool_element(Reader& r, Seq& seq);
std::optional<std::string> next_text_element(Reader& r, Seq& seq);
// The outer optional is the element, the inner one the value (null: absent).
std::optional<std::optional<std::string>> next_option_text_element(Reader& r, Seq& seq);
std::optional<std::optional<Socks5Server>> option_socks5_server(Reader& r, Seq& seq);

}  // namespace ipc::de
