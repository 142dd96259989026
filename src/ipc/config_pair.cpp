// Reading the configuration pair of SyncConfig. Records are read leniently: a
// field whose value does not fit takes its default and reading goes on; only the
// shape of the pair, a repeated field, an overlong array form and a bad "socks"
// fail. Both paths read every field through the same record walk over the value
// source, and a value passed over on the text is checked as buffering checks it,
// so that the order of "t" and "c" never changes what a pair reads as.
#include "ipc/config_pair.hpp"

#include "ipc/de/buffered_value.hpp"
#include "ipc/de/json.hpp"
#include "ipc/de/source.hpp"

#include <array>
#include <limits>
#include <string_view>

namespace ipc::config_pair {

namespace {

using config::BoolMap;
using config::Bytes;
using config::Config;
using config::Config2;
using config::Socks5Server;
using config::StringMap;

using ipc::de::BufferedValue;
using ipc::de::Fault;
using ipc::de::Tok;
using ipc::de::fail;

constexpr std::array<std::string_view, 7> kConfigFields{"id", "enc_id", "password", "salt",
                                                        "key_pair", "key_confirmed", "keys_confirmed"};
constexpr std::array<std::string_view, 7> kConfig2Fields{"rendezvous_server", "nat_type", "serial",
                                                         "unlock_pin", "trusted_devices", "socks", "options"};

int field_index(const std::array<std::string_view, 7>& names, std::string_view key) {
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == key) return static_cast<int>(k);
  return -1;
}

std::int32_t fitting_i32(const ipc::de::Number& n) {
  using ipc::de::Number;
  if (n.kind == Number::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return static_cast<std::int32_t>(n.u);
  if (n.kind == Number::Kind::Signed && n.i >= std::numeric_limits<std::int32_t>::min())
    return static_cast<std::int32_t>(n.i);
  return 0;
}

// One field value over either value source; a value that does not fit is
// passed over and gives the field's default.
template <class S>
struct Lenient {
  S& s;

  std::string text() {
    if (s.peek() == Tok::String) return s.string();
    s.skip();
    return {};
  }
  std::int32_t i32() {
    if (s.peek() == Tok::Number) return fitting_i32(s.number());
    s.skip();
    return 0;
  }
  bool boolean() {
    if (s.peek() == Tok::Bool) return s.boolean();
    s.skip();
    return false;
  }
  // Containers are held whole so that a misfit can fall back to the default.
  template <class T, class F>
  T whole_or_default(F read) {
    BufferedValue held = s.buffer();
    try {
      ipc::de::BufSrc b(held);
      return read(b);
    } catch (const ipc::de::Refusal&) {
      return T{};
    }
  }
  std::optional<Socks5Server> socks() {
    switch (s.peek()) {
      case Tok::Null: s.null(); return std::nullopt;
      case Tok::Object:
      case Tok::Array: return ipc::de::socks5_server(s);
      default: fail(Fault::Type);
    }
  }
};

template <class Src>
void config_field(Config& c, int k, Src& s) {
  switch (k) {
    case 0: c.id = s.text(); break;
    case 1: c.enc_id = s.text(); break;
    case 2: c.password = s.text(); break;
    case 3: c.salt = s.text(); break;
    case 4:
      c.key_pair = s.template whole_or_default<std::pair<Bytes, Bytes>>(
          [](ipc::de::BufSrc& b) { return ipc::de::byte_list_pair(b); });
      break;
    case 5: c.key_confirmed = s.boolean(); break;
    default:
      c.keys_confirmed = s.template whole_or_default<BoolMap>([](ipc::de::BufSrc& b) { return ipc::de::bool_map(b); });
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
    default:
      c.options = s.template whole_or_default<StringMap>([](ipc::de::BufSrc& b) { return ipc::de::text_map(b); });
  }
}

// A record as an object (known fields at most once, others skipped) or as an
// array of at most seven fields in declaration order.
template <class Record, class S, class SetField>
Record record(S& s, const std::array<std::string_view, 7>& names, SetField set) {
  Record out;
  Lenient<S> field{s};
  const Tok t = s.peek();
  if (t == Tok::Array) {
    auto c = s.array_begin();
    for (int k = 0; k < 7 && s.array_next(c); ++k) set(out, k, field);
    s.array_end(c, "a record of 7 fields");  // an eighth element fails here
    return out;
  }
  if (t != Tok::Object) fail(Fault::Type);
  bool seen[7] = {};
  auto c = s.object_begin();
  std::string_view key;
  while (s.object_next(c, key)) {
    int k = field_index(names, key);
    if (k < 0) {
      s.skip();
      continue;
    }
    if (seen[k]) ipc::de::duplicate_field(s, names[static_cast<std::size_t>(k)]);
    seen[k] = true;
    set(out, k, field);
  }
  s.object_end(c);
  return out;
}

// The text source whose passed-over values (unknown keys, misfits) count against
// the nesting budget and are checked like a buffered payload.
struct PairText : ipc::de::TextSrc {
  using TextSrc::TextSrc;
  void skip() { ipc::de::check_buffered_value(reader()); }
};

constexpr auto kSetConfig = [](Config& c, int k, auto& s) { config_field(c, k, s); };
constexpr auto kSetConfig2 = [](Config2& c, int k, auto& s) { config2_field(c, k, s); };

template <class S>
Pair read_pair(S& s) {
  Pair out;
  ipc::de::fixed_array(s, 2, "a tuple of size 2", "a tuple of size 2", [&](std::size_t i) {
    if (i == 0)
      out.first = record<Config>(s, kConfigFields, kSetConfig);
    else
      out.second = record<Config2>(s, kConfig2Fields, kSetConfig2);
  });
  return out;
}

}  // namespace

Pair read_json_text(text::json::Reader& r) {
  PairText s(r);
  return read_pair(s);
}

std::optional<Pair> read_json_buffered(BufferedValue&& value) {
  try {
    ipc::de::BufSrc s(value);
    return read_pair(s);
  } catch (const ipc::de::Refusal&) {
    return std::nullopt;
  }
}

}  // namespace ipc::config_pair
