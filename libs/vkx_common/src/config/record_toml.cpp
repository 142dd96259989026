// Record <-> TOML text. toml++ parses; the writer is our own because the layout is
// fixed (field order, plain values before tables, multi-line arrays with a four-space
// indent and trailing commas).
#include "config/config.hpp"
#include "text/utf8.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace config {
namespace {

// ---- reading ------------------------------------------------------------------

std::string read_text(const toml::node* node) {
  // A missing node and one of another type both read as empty, so one bad field does not cost the
  // rest of the record.
  if (node && node->is_string()) return node->as_string()->get();
  return {};
}

// Missing, mistyped and out-of-range values all read as 0. TOML integers have 64 bits, and a bare
// cast would turn 4294967297 into 1.
std::int32_t read_i32(const toml::node* node) {
  if (!node || !node->is_integer()) return 0;
  std::int64_t v = node->as_integer()->get();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return 0;
  return static_cast<std::int32_t>(v);
}

bool read_bool(const toml::node* node) {
  return node && node->is_boolean() && node->as_boolean()->get();
}

// None means a node that is no array, or an element that is not an integer from 0 to 255. An empty
// array is a valid result, since a record without keys is written as two empty arrays.
std::optional<Bytes> read_bytes(const toml::node& node) {
  const toml::array* arr = node.as_array();
  if (!arr) return std::nullopt;
  Bytes out;
  out.reserve(arr->size());
  for (const toml::node& e : *arr) {
    if (!e.is_integer()) return std::nullopt;
    std::int64_t v = e.as_integer()->get();
    if (v < 0 || v > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Both halves are taken or neither: if one array is bad, the pair comes back empty rather than
// with a single key filled in.
std::pair<Bytes, Bytes> read_key_pair(const toml::node* node) {
  if (!node || !node->is_array()) return {};
  const toml::array& arr = *node->as_array();
  if (arr.size() != 2) return {};
  auto first = read_bytes(arr[0]);
  auto second = read_bytes(arr[1]);
  if (!first || !second) return {};
  return {std::move(*first), std::move(*second)};
}

// One entry that is not a string drops the whole map, entries already read included: a = "x" with
// b = 1 gives an empty map, not a alone.
StringMap read_string_map(const toml::node* node) {
  if (!node || !node->is_table()) return {};
  StringMap out;
  for (auto&& [key, value] : *node->as_table()) {
    if (!value.is_string()) return {};
    out[std::string(key.str())] = value.as_string()->get();
  }
  return out;
}

// The same rule as read_string_map: one value that is not a boolean empties the map.
BoolMap read_bool_map(const toml::node* node) {
  if (!node || !node->is_table()) return {};
  BoolMap out;
  for (auto&& [key, value] : *node->as_table()) {
    if (!value.is_boolean()) return {};
    out[std::string(key.str())] = value.as_boolean()->get();
  }
  return out;
}

// A table, or an array of at most three elements read as proxy, username, password.
// Any other value counts as no proxy setting, like a wrong type for any other field.
std::optional<Socks5Server> read_socks(const toml::node* node) {
  if (!node) return std::nullopt;
  Socks5Server s;
  // A table always counts as a setting, even when it lacks all three keys; the fields are then
  // empty.
  if (const toml::table* t = node->as_table()) {
    s.proxy = read_text(t->get("proxy"));
    s.username = read_text(t->get("username"));
    s.password = read_text(t->get("password"));
    return s;
  }
  if (const toml::array* a = node->as_array(); a && a->size() <= 3) {
    // The order of these pointers is the meaning of the array positions. A shorter array leaves
    // the remaining fields empty.
    std::string* fields[] = {&s.proxy, &s.username, &s.password};
    for (std::size_t i = 0; i < a->size(); ++i) *fields[i] = read_text(a->get(i));
    return s;
  }
  return std::nullopt;
}

void from_table(const toml::table& t, Config& r) {
  // to_text does not write this key, but a file that holds a plain id is still read.
  r.id = read_text(t.get("id"));
  r.enc_id = read_text(t.get("enc_id"));
  r.password = read_text(t.get("password"));
  r.salt = read_text(t.get("salt"));
  r.key_pair = read_key_pair(t.get("key_pair"));
  r.key_confirmed = read_bool(t.get("key_confirmed"));
  r.keys_confirmed = read_bool_map(t.get("keys_confirmed"));
}

void from_table(const toml::table& t, Config2& r) {
  r.rendezvous_server = read_text(t.get("rendezvous_server"));
  r.nat_type = read_i32(t.get("nat_type"));
  r.serial = read_i32(t.get("serial"));
  r.unlock_pin = read_text(t.get("unlock_pin"));
  r.trusted_devices = read_text(t.get("trusted_devices"));
  r.socks = read_socks(t.get("socks"));
  r.options = read_string_map(t.get("options"));
}

void from_table(const toml::table& t, LocalConfig& r) {
  r.remote_id = read_text(t.get("remote_id"));
  r.kb_layout_type = read_text(t.get("kb_layout_type"));
  // The size is collected in a local array and assigned only when all four numbers fit, so a bad
  // list leaves the record's default whole.
  if (const toml::array* a = t.get_as<toml::array>("size"); a && a->size() == 4) {
    std::array<std::int32_t, 4> size{};
    bool ok = true;
    for (std::size_t i = 0; i < 4 && ok; ++i) {
      const toml::node& e = (*a)[i];
      ok = e.is_integer() && e.as_integer()->get() >= std::numeric_limits<std::int32_t>::min() &&
           e.as_integer()->get() <= std::numeric_limits<std::int32_t>::max();
      if (ok) size[i] = static_cast<std::int32_t>(e.as_integer()->get());
    }
    if (ok) r.size = size;
  }
  // One element that is not a string discards the list, and the record keeps its default.
  if (const toml::array* a = t.get_as<toml::array>("fav")) {
    std::vector<std::string> fav;
    bool ok = true;
    for (const toml::node& e : *a) {
      if (!e.is_string()) {
        ok = false;
        break;
      }
      fav.push_back(e.as_string()->get());
    }
    if (ok) r.fav = std::move(fav);
  }
  r.options = read_string_map(t.get("options"));
  r.ui_vantile = read_string_map(t.get("ui_vantile"));
}

// ---- writing ------------------------------------------------------------------

class Writer {
 public:
  bool ok() const { return ok_; }
  // Moves the text out, so it can be taken once; ok() has to be asked as well, because the text is
  // built even when a value was bad.
  std::string take() { return std::move(out_); }

  void text(std::string_view key, std::string_view value) {
    write_key(key);
    out_ += " = ";
    write_string(value);
    out_ += '\n';
  }
  void integer(std::string_view key, std::int64_t value) {
    write_key(key);
    out_ += " = " + std::to_string(value) + '\n';
  }
  void boolean(std::string_view key, bool value) {
    write_key(key);
    out_ += value ? " = true\n" : " = false\n";
  }
  // `item` writes one element by appending to this same writer, so its output lands between the
  // indent and the comma that write_array adds.
  template <class Seq, class Item>
  void array(std::string_view key, const Seq& items, Item item) {
    write_key(key);
    out_ += " = ";
    write_array(items, item, 0);
    out_ += '\n';
  }
  void key_pair(std::string_view key, const std::pair<Bytes, Bytes>& pair) {
    write_key(key);
    out_ += " = [\n";
    // The inner arrays sit at level 1: their numbers are indented by eight spaces and their
    // closing bracket by four. An empty key becomes [] on its own line.
    for (const Bytes* b : {&pair.first, &pair.second}) {
      indent(1);
      write_array(*b, [this](std::uint8_t v) { out_ += std::to_string(v); }, 1);
      out_ += ",\n";
    }
    out_ += "]\n";
  }
  // A table after the plain values: a blank line, its header, its entries sorted.
  template <class Map, class Value>
  void table(std::string_view name, const Map& map, Value value) {
    out_ += "\n[";
    write_key(name);
    out_ += "]\n";
    // Sorting pointers avoids copying the strings, and the fixed order gives equal maps the same
    // text however the map iterates.
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& e : map) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* e : entries) {
      write_key(e->first);
      out_ += " = ";
      value(e->second);
      out_ += '\n';
    }
  }
  void string_value(std::string_view s) { write_string(s); }
  void bool_value(bool b) { out_ += b ? "true" : "false"; }
  void int_value(std::int64_t v) { out_ += std::to_string(v); }
  // Every text, integer or boolean call after this belongs to the named table, so the record's own
  // plain values must be written before it.
  void header(std::string_view name) {
    out_ += "\n[";
    write_key(name);
    out_ += "]\n";
  }

 private:
  void indent(int level) { out_.append(static_cast<std::size_t>(level) * 4, ' '); }

  // `level` is the depth of the line the array starts on: elements go one level deeper, and the
  // closing bracket returns to it. What follows the bracket is left to the caller, a line end or a
  // comma.
  template <class Seq, class Item>
  void write_array(const Seq& items, Item item, int level) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += "[\n";
    for (const auto& v : items) {
      indent(level + 1);
      item(v);
      out_ += ",\n";
    }
    indent(level);
    out_ += ']';
  }

  void write_key(std::string_view key) { write_toml_key(out_, key); }

  void write_string(std::string_view s) {
    // TOML text must be UTF-8, and parse_record refuses a whole file that is not. The flag makes
    // serialize_record give up instead of producing a file that could not be read back.
    if (!text::utf8::valid(s)) ok_ = false;
    write_toml_string(out_, s);
  }

  std::string out_;
  bool ok_ = true;
};

void to_text(Writer& w, const Config& r) {
  // `id` is never written: the file holds the ID only sealed, as enc_id.
  w.text("enc_id", r.enc_id);
  w.text("password", r.password);
  w.text("salt", r.salt);
  w.key_pair("key_pair", r.key_pair);
  w.boolean("key_confirmed", r.key_confirmed);
  w.table("keys_confirmed", r.keys_confirmed, [&](bool v) { w.bool_value(v); });
}

void to_text(Writer& w, const Config2& r) {
  // The plain values have to stay ahead of the socks header; a line moved below it would be read
  // as a field of that table.
  w.text("rendezvous_server", r.rendezvous_server);
  w.integer("nat_type", r.nat_type);
  w.integer("serial", r.serial);
  w.text("unlock_pin", r.unlock_pin);
  w.text("trusted_devices", r.trusted_devices);
  // Without a setting no table is written at all, since even an empty one would read back as a
  // setting.
  if (r.socks) {
    w.header("socks");
    w.text("proxy", r.socks->proxy);
    w.text("username", r.socks->username);
    w.text("password", r.socks->password);
  }
  w.table("options", r.options, [&](const std::string& v) { w.string_value(v); });
}

void to_text(Writer& w, const LocalConfig& r) {
  w.text("remote_id", r.remote_id);
  w.text("kb_layout_type", r.kb_layout_type);
  w.array("size", r.size, [&](std::int32_t v) { w.int_value(v); });
  w.array("fav", r.fav, [&](const std::string& v) { w.string_value(v); });
  w.table("options", r.options, [&](const std::string& v) { w.string_value(v); });
  w.table("ui_vantile", r.ui_vantile, [&](const std::string& v) { w.string_value(v); });
}

}  // namespace

// Only ASCII letters, digits, '_' and '-' may stand unquoted in TOML. A key such as a.b must be
// quoted, or it would be read as b inside a table a; an empty key is written as "".
void write_toml_key(std::string& out, std::string_view key) {
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
  if (bare) out += key;
  else write_toml_string(out, key);
}

namespace {

// Whether any of the eight bytes at `p` is a control, DEL, '"' or '\\'.
bool needs_escape_in8(const char* p) {
  // `ones` repeats a byte value eight times when multiplied, and `highs` picks the top bit of each
  // byte, where the tests below leave their result.
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  std::uint64_t x;
  // memcpy reads from any alignment. The byte order does not matter, as only the presence of a
  // match is asked for.
  std::memcpy(&x, p, 8);
  // Subtracting 1 sets the top bit of a zero byte, and ~v rules out bytes that had it set before.
  // The XOR in the callers turns the wanted character into zero: 0x22 ^ 0x22 is 0.
  auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // 0x1F - 0x20 wraps to 0xFF and is caught, 0x20 gives 0 and is not; ~x leaves out the UTF-8
  // bytes from 0x80 up. A borrow can mark the byte above a match wrongly, but it starts only at a
  // real match, so the yes or no answer is exact.
  const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
  return (below_space | has_zero(x ^ (ones * 0x7F)) | has_zero(x ^ (ones * '"')) |
          has_zero(x ^ (ones * '\\'))) != 0;
}

}  // namespace

// Not text::json::write_string: a TOML basic string must escape DEL as well, and
// the record files are written with upper-case hex digits.
void write_toml_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the characters that need no escape, appended as one
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Eight bytes at a time past those that need no escape: a sealed trusted-device list
    // is a megabyte of Base64.
    while (i + 8 <= text.size() && !needs_escape_in8(text.data() + i)) i += 8;
    // The skip can end exactly at the end of the text, where text[i] would read past it.
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') continue;
    // For ab"c the quote is met at i = 2: "ab" is appended, run becomes 3, the escape follows, and
    // the append after the loop adds the "c".
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {  // the other controls and DEL
        static constexpr char hex[] = "0123456789ABCDEF";
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      }
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

template <class R>
ParsedRecord<R> parse_record(std::string_view bytes) {
  // Checked before parsing so that bytes that are not UTF-8 are reported as a read failure and not
  // as bad TOML. On either error the record returned is a default one.
  if (!text::utf8::valid(bytes)) return {R{}, ConfigFileError(ConfigFileError::Kind::ReadFailed)};
  // A leading byte order mark is dropped, so a file saved by an editor that adds one still loads.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  try {
    toml::table table = toml::parse(bytes);
    // Only broken syntax makes the load fail; from_table replaces fields of the wrong type by
    // empty or default values.
    R record;
    from_table(table, record);
    return {std::move(record), std::nullopt};
  } catch (const toml::parse_error&) {
    return {R{}, ConfigFileError(ConfigFileError::Kind::ParseFailed)};
  }
}

// None when a string value is not valid UTF-8; the partly usable text is then thrown away with the
// writer.
template <class R>
std::optional<std::string> serialize_record(const R& record) {
  Writer w;
  to_text(w, record);
  if (!w.ok()) return std::nullopt;
  return w.take();
}

// The template bodies exist only here, so other sources link against these instances. A new record
// type needs both lines, plus its own from_table and to_text.
template ParsedRecord<Config> parse_record<Config>(std::string_view);
template ParsedRecord<Config2> parse_record<Config2>(std::string_view);
template ParsedRecord<LocalConfig> parse_record<LocalConfig>(std::string_view);
template std::optional<std::string> serialize_record<Config>(const Config&);
template std::optional<std::string> serialize_record<Config2>(const Config2&);
template std::optional<std::string> serialize_record<LocalConfig>(const LocalConfig&);

}  // namespace config
