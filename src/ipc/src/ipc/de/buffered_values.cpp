/*
 * Converts values already parsed into a BufferedValue into the typed payloads of messages. A
 * reader asks the value which alternative it holds, moves the content out and throws through fail
 * on a mismatch: Type for the wrong alternative, Length for a wrong element count, Value for a
 * number out of range. Container readers call the scalar readers per element, so one bad element
 * fails the whole container. The proxy reader differs, as it turns a misfitting text into an empty
 * one.
 */
#include "ipc/de/buffered_values.hpp"

#include <limits>

namespace ipc::de {

namespace {

// Takes either integer alternative and checks it against T. For std::uint8_t, 255 passes and 256
// fails with Value; a double matches neither branch and fails with Type.
template <class T>
T integer_from_buffer(const BufferedValue& v) {
  if (const auto* u = v.as<std::uint64_t>()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) fail(Fault::Value);
    return static_cast<T>(*u);
  }
  if (const auto* i = v.as<std::int64_t>()) {
    // A Signed value is refused outright for an unsigned T, so -1 for std::uint8_t gives Value and
    // is not wrapped to 255.
    if constexpr (std::is_unsigned_v<T>) {
      fail(Fault::Value);
    } else {
      if (*i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) fail(Fault::Value);
      return static_cast<T>(*i);
    }
  }
  fail(Fault::Type);
}

// A proxy member or element here: its text; empty for anything that is not a string.
std::string lenient_text(BufferedValue&& v) {
  if (auto* s = v.as<std::string>()) return std::move(*s);
  return {};
}

}  // namespace

void unit_from_buffer(BufferedValue&& v) {
  if (!v.as<Null>()) fail(Fault::Type);
}

bool bool_from_buffer(BufferedValue&& v) {
  if (const auto* b = v.as<bool>()) return *b;
  fail(Fault::Type);
}

std::int32_t i32_from_buffer(BufferedValue&& v) { return integer_from_buffer<std::int32_t>(v); }
std::int64_t i64_from_buffer(BufferedValue&& v) { return integer_from_buffer<std::int64_t>(v); }
std::uint8_t u8_from_buffer(BufferedValue&& v) { return integer_from_buffer<std::uint8_t>(v); }
std::uint32_t u32_from_buffer(BufferedValue&& v) { return integer_from_buffer<std::uint32_t>(v); }
std::uint64_t u64_from_buffer(BufferedValue&& v) { return integer_from_buffer<std::uint64_t>(v); }

std::string text_from_buffer(BufferedValue&& v) {
  if (auto* s = v.as<std::string>()) return std::move(*s);
  fail(Fault::Type);
}

// The result points into v, so v must outlive it. Callers may move the elements out through it.
List& tuple_from_buffer(BufferedValue& v, std::size_t n) {
  auto* list = v.as<List>();
  if (!list) fail(Fault::Type);
  if (list->size() != n) fail(Fault::Length);
  return *list;
}

Bytes bytes_from_buffer(BufferedValue&& v) {
  auto* list = v.as<List>();
  if (!list) fail(Fault::Type);
  Bytes out;
  out.reserve(list->size());
  for (auto& e : *list) out.push_back(u8_from_buffer(std::move(e)));
  return out;
}

Bytes bytes_or_text_from_buffer(BufferedValue&& v) {
  if (const auto* s = v.as<std::string>()) return Bytes(s->begin(), s->end());
  return bytes_from_buffer(std::move(v));
}

// Both halves must be arrays of bytes; a string is not taken for either, unlike in
// bytes_or_text_from_buffer.
std::pair<Bytes, Bytes> byte_list_pair_from_buffer(BufferedValue&& v) {
  List& list = tuple_from_buffer(v, 2);
  Bytes first = bytes_from_buffer(std::move(list[0]));
  return {std::move(first), bytes_from_buffer(std::move(list[1]))};
}

StringMap text_map_from_buffer(BufferedValue&& v) {
  auto* entries = v.as<Entries>();
  if (!entries) fail(Fault::Type);
  StringMap out;
  // A repeated key is no fault and the later value wins: {"a":"1","a":"2"} gives "2". A value that
  // is not a string fails the whole map.
  for (auto& m : *entries) out.insert_or_assign(std::move(m.key), text_from_buffer(std::move(m.value)));
  return out;
}

config::BoolMap bool_map_from_buffer(BufferedValue&& v) {
  auto* entries = v.as<Entries>();
  if (!entries) fail(Fault::Type);
  config::BoolMap out;
  for (auto& m : *entries) out.insert_or_assign(std::move(m.key), bool_from_buffer(std::move(m.value)));
  return out;
}

Socks5Server socks5_server_from_buffer(BufferedValue&& v) {
  Socks5Server out;
  // Lets the array form and the object form share one index: 0, 1 and 2 follow the element order
  // and match the key lookup below.
  std::string* fields[] = {&out.proxy, &out.username, &out.password};
  if (auto* list = v.as<List>()) {
    // Fewer than three elements are accepted and the remaining texts stay empty; a fourth fails.
    if (list->size() > 3) fail(Fault::Length);
    for (std::size_t k = 0; k < list->size(); ++k) *fields[k] = lenient_text(std::move((*list)[k]));
    return out;
  }
  auto* entries = v.as<Entries>();
  if (!entries) fail(Fault::Type);
  bool seen[3] = {false, false, false};
  for (auto& m : *entries) {
    int k = m.key == "proxy" ? 0 : m.key == "username" ? 1 : m.key == "password" ? 2 : -1;
    if (k < 0) continue;
    // Only the three known names are checked for repeats; unknown keys were passed over just
    // above.
    if (seen[k]) fail(Fault::Duplicate);
    seen[k] = true;
    *fields[k] = lenient_text(std::move(m.value));
  }
  return out;
}

SwitchUuidAction switch_uuid_action_from_buffer(BufferedValue&& v) {
  const auto by_name = [](std::string_view s) {
    if (s == "Check") return SwitchUuidAction::Check;
    if (s == "Consume") return SwitchUuidAction::Consume;
    fail(Fault::UnknownName);
  };
  if (const auto* s = v.as<std::string>()) return by_name(*s);
  auto* entries = v.as<Entries>();
  if (!entries) fail(Fault::Type);
  if (entries->size() != 1) fail(Fault::Length);
  Member& m = entries->front();
  const bool empty_object = m.value.as<Entries>() && m.value.as<Entries>()->empty();
  // The value is checked before the name, so {"Other":1} fails with Type, while {"Other":null}
  // gets as far as by_name and fails with UnknownName.
  if (!m.value.as<Null>() && !empty_object) fail(Fault::Type);
  return by_name(m.key);
}

}  // namespace ipc::de
