// Reading the configuration pair of SyncConfig. Records are read leniently: a
// field whose value does not fit takes its default and reading goes on; only the
// shape of the pair, a repeated field, an overlong array form and a bad "socks"
// fail. Both paths read every field through the same record walk.
#include "config/config_pair.hpp"

#include "ipc/de/buffered_value.hpp"
#include "ipc/de/buffered_values.hpp"
#include "ipc/de/reader.hpp"
#include "ipc/de/values.hpp"

#include <array>
#include <limits>
#include <string_view>

namespace config {

namespace {

using ipc::de::BufferedValue;
using ipc::de::Fault;
using ipc::de::Reader;
using ipc::de::fail;

// A name's position is also its place in the array form and its case number in config_field, so
// all three must change together: "password" is 2 in each.
constexpr std::array<std::string_view, 7> kConfigFields{"id", "enc_id", "password", "salt",
                                                        "key_pair", "key_confirmed", "keys_confirmed"};
// Tied in the same way to config2_field: "socks" is 5 here and case 5 there.
constexpr std::array<std::string_view, 7> kConfig2Fields{"rendezvous_server", "nat_type", "serial",
                                                         "unlock_pin", "trusted_devices", "socks", "options"};

// Names must match exactly. Both record walks pass over a key that gives -1 without an error.
int field_index(const std::array<std::string_view, 7>& names, std::string_view key) {
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == key) return static_cast<int>(k);
  return -1;
}

// A Float or a number outside the 32-bit range becomes 0: 2147483647 is kept, 2147483648 gives 0.
// The Signed branch tests only the lower bound, so it relies on Signed values not exceeding the
// upper one.
std::int32_t fitting_i32(const ipc::de::Number& n) {
  using ipc::de::Number;
  if (n.kind == Number::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return static_cast<std::int32_t>(n.u);
  if (n.kind == Number::Kind::Signed && n.i >= std::numeric_limits<std::int32_t>::min())
    return static_cast<std::int32_t>(n.i);
  return 0;
}

// Containers that must fit whole or give their default.
template <class T, class F>
T whole_or_default(BufferedValue&& v, F convert) {
  // Only the conversion runs inside the try. The value was already read when the caller evaluated
  // s.held(), so malformed JSON still fails the record, while a misfit such as [[1],[256]] for
  // "key_pair" gives an empty pair.
  try {
    return convert(std::move(v));
  } catch (const ipc::de::Failure&) {
    return T{};
  }
}

// One field value straight from the text.
struct TextSource {
  // Shared with the record walk, so each method must consume exactly one value, even one it
  // rejects; otherwise the walk would look for the next separator in the wrong place.
  Reader& r;

  std::string text() {
    if (r.peek() == '"') return ipc::de::text_value(r);
    r.skip_value();
    return {};
  }
  std::int32_t i32() {
    char c = r.peek();
    if (c == '-' || (c >= '0' && c <= '9')) return fitting_i32(r.read_number());
    r.skip_value();
    return 0;
  }
  bool boolean() {
    char c = r.peek();
    if (c == 't' || c == 'f') return ipc::de::bool_value(r);
    r.skip_value();
    return false;
  }
  // Containers are held whole so that a misfit can fall back to the default.
  BufferedValue held() { return ipc::de::read_buffered_value(r); }
  std::optional<Socks5Server> socks() {
    // Null means no proxy. A string, number or boolean fails here, where the other fields would
    // skip it and take their default.
    switch (r.peek()) {
      case 'n': r.read_literal("null"); return std::nullopt;
      case '{':
      case '[': return ipc::de::socks5_server(r);
      default: fail(Fault::Type);
    }
  }
  void skip() { r.skip_value(); }
};

// One field value from a buffered value.
struct BufferedSource {
  // Owned by this source and moved out by text, held and socks, so one source serves one field
  // once.
  BufferedValue v;

  std::string text() {
    if (auto* s = v.as<std::string>()) return std::move(*s);
    return {};
  }
  std::int32_t i32() {
    using ipc::de::Number;
    // The Number is rebuilt so that both paths share the range rule of fitting_i32. A double
    // matches neither branch and gives 0, just as a Float does in the text path.
    if (auto* u = v.as<std::uint64_t>()) return fitting_i32(Number{Number::Kind::Unsigned, *u, 0, 0});
    if (auto* i = v.as<std::int64_t>()) return fitting_i32(Number{Number::Kind::Signed, 0, *i, 0});
    return 0;
  }
  bool boolean() {
    if (auto* b = v.as<bool>()) return *b;
    return false;
  }
  BufferedValue held() { return std::move(v); }
  std::optional<Socks5Server> socks() {
    if (v.as<ipc::de::Null>()) return std::nullopt;
    if (!v.as<ipc::de::List>() && !v.as<ipc::de::Entries>()) fail(Fault::Type);
    return ipc::de::socks5_server_from_buffer(std::move(v));
  }
  void skip() {}
};

// Src is TextSource or BufferedSource, which lets one mapping serve both paths. The default case
// stands for index 6, so callers must pass only 0 to 6.
template <class Src>
void config_field(Config& c, int k, Src& s) {
  switch (k) {
    case 0: c.id = s.text(); break;
    case 1: c.enc_id = s.text(); break;
    case 2: c.password = s.text(); break;
    case 3: c.salt = s.text(); break;
    case 4:
      c.key_pair = whole_or_default<std::pair<Bytes, Bytes>>(s.held(), ipc::de::byte_list_pair_from_buffer);
      break;
    case 5: c.key_confirmed = s.boolean(); break;
    default: c.keys_confirmed = whole_or_default<BoolMap>(s.held(), ipc::de::bool_map_from_buffer);
  }
}

template <class Src>
void config2_field(Config2& c, int k, Src& s) {
  switch (k) {
    case 0: c.rendezvous_server = s.text(); break;
    case 1: c.nat_type = s.i32(); break;
    case 2: c.serial = s.i32(); break;
    case 3: c.unlock_pin = s.text(); break;
    case 4: c.trusted_devices = s.text(); break;
    case 5: c.socks = s.socks(); break;
    default: c.options = whole_or_default<StringMap>(s.held(), ipc::de::text_map_from_buffer);
  }
}

// Reads one record in either form. Fields that are not given keep the values of a freshly made
// Record: ["a","b"] sets only fields 0 and 1.
template <class Record, class SetField>
Record record_from_text(Reader& r, const std::array<std::string_view, 7>& names, SetField set) {
  Record out;
  TextSource src{r};
  if (r.peek() == '[') {
    ipc::de::open_array(r);
    ipc::de::Seq seq;
    // The count is tested before next_element, so after seven fields no further element is begun
    // and close_array sees what follows.
    for (int k = 0; k < 7 && ipc::de::next_element(r, seq); ++k) set(out, k, src);
    ipc::de::close_array(r);  // an eighth element fails here
    return out;
  }
  ipc::de::open_object(r);
  bool seen[7] = {};
  ipc::de::Seq seq;
  while (auto key = ipc::de::next_map_key_text(r, seq)) {
    r.expect(':');
    int k = field_index(names, *key);
    if (k < 0) {
      // An unknown key still has a value that must be consumed before the next key can be read.
      src.skip();
      continue;
    }
    // Tested before the value is read, so a repeat fails even when both values are equal or would
    // only give the default.
    if (seen[k]) fail(Fault::Duplicate);
    seen[k] = true;
    set(out, k, src);
  }
  ipc::de::close_object(r);
  return out;
}

// Buffered twin of record_from_text. It takes the same two forms, but must check the array length
// itself because there is no closing bracket to test.
template <class Record, class SetField>
Record record_from_buffer(BufferedValue&& v, const std::array<std::string_view, 7>& names, SetField set) {
  Record out;
  if (auto* list = v.as<ipc::de::List>()) {
    if (list->size() > names.size()) fail(Fault::Length);
    for (std::size_t k = 0; k < list->size(); ++k) {
      BufferedSource src{std::move((*list)[k])};
      set(out, static_cast<int>(k), src);
    }
    return out;
  }
  auto* entries = v.as<ipc::de::Entries>();
  if (!entries) fail(Fault::Type);
  bool seen[7] = {};
  for (auto& m : *entries) {
    int k = field_index(names, m.key);
    if (k < 0) continue;
    if (seen[k]) fail(Fault::Duplicate);
    seen[k] = true;
    BufferedSource src{std::move(m.value)};
    set(out, k, src);
  }
  return out;
}

// config_field is a template and cannot be passed by name alone as a deduced argument; the generic
// lambda picks the instance when the source type is known.
constexpr auto kSetConfig = [](Config& c, int k, auto& s) { config_field(c, k, s); };
constexpr auto kSetConfig2 = [](Config2& c, int k, auto& s) { config2_field(c, k, s); };

}  // namespace

// The caller must have opened the outer array and must close it afterwards, as direct_kind does. A
// third element is therefore left for the caller's close to reject.
ConfigPair::Pair ConfigPair::read_json_text(Reader& r) {
  ipc::de::Seq seq;
  if (!ipc::de::next_element(r, seq)) fail(Fault::Length);
  // The lenient rules cover fields, not the records themselves: null or a number in place of a
  // record fails.
  if (r.peek() != '{' && r.peek() != '[') fail(Fault::Type);
  Config first = record_from_text<Config>(r, kConfigFields, kSetConfig);
  if (!ipc::de::next_element(r, seq)) fail(Fault::Length);
  if (r.peek() != '{' && r.peek() != '[') fail(Fault::Type);
  Config2 second = record_from_text<Config2>(r, kConfig2Fields, kSetConfig2);
  return {std::move(first), std::move(second)};
}

// The kind of fault is lost here, since each Failure becomes nullopt; buffered_kind then reports
// Fault::Type.
std::optional<ConfigPair::Pair> ConfigPair::read_json_buffered(BufferedValue&& value) {
  try {
    // The list is a reference into value, so both elements are moved out of the caller's value and
    // it should not be read again.
    ipc::de::List& e = ipc::de::tuple_from_buffer(value, 2);
    Config first = record_from_buffer<Config>(std::move(e[0]), kConfigFields, kSetConfig);
    Config2 second = record_from_buffer<Config2>(std::move(e[1]), kConfig2Fields, kSetConfig2);
    return Pair{std::move(first), std::move(second)};
  } catch (const ipc::de::Failure&) {
    return std::nullopt;
  }
}

}  // namespace config
