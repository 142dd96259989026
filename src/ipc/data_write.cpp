// The writer of Data: one pass, depth first, into one growing buffer.
#include <tuple>
#include <type_traits>

#include "ipc/config_pair.hpp"
#include "ipc/data.hpp"
#include "ipc/type_traits.hpp"
#include "text/json_write.hpp"
#include "text/utf8.hpp"

namespace ipc {
namespace {

using traits::is_map;
using traits::is_optional;
using traits::is_pair;
using traits::is_tuple;
using traits::is_vector;

// True only for an instantiation of Tagged; the visitors below use it to tell an alternative that
// keeps its payload in c from one that is itself the payload.
template <class T>
struct is_tagged : std::false_type {};
template <std::size_t I, class T>
struct is_tagged<Tagged<I, T>> : std::true_type {};

// Folds one check over every index: an alternative that is a Tagged must carry the number of its
// own place, the others pass as they are. A Tagged with index 5 standing at place 6 makes the
// whole result false.
template <std::size_t... I>
constexpr bool data_indexes_match(std::index_sequence<I...>) {
  return (([] {
            using A = std::variant_alternative_t<I, Data>;
            if constexpr (is_tagged<A>::value) return A::index == I;
            return true;
          }()) && ...);
}
// Runs at compile time over the first kDataKinds places, so adding, removing or moving an
// alternative without renumbering the Tagged kinds stops the build.
static_assert(data_indexes_match(std::make_index_sequence<kDataKinds>{}),
              "a Tagged kind index differs from its place in Data");

// Declared ahead because Obj::m, adjacent, external and tuple_elements call it, while its
// definition has to come after the object overloads. For built-in and standard types, argument
// lookup would not find it here without this line.
template <class T>
void value(std::string& o, const T& v);

// One JSON object written member by member.
class Obj {
 public:
  // The opening brace goes out here and the closing one in the destructor, so text appended to the
  // same string in between lands inside the object.
  explicit Obj(std::string& o) : o_(o) { o_.push_back('{'); }
  ~Obj() { o_.push_back('}'); }
  // A copy would append a second closing brace when it was destroyed.
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;
  // Returns the object itself so that members can be chained; they are written in the order of the
  // calls. For example, m("id", 1).m("conn_id", 2) on a fresh Obj gives {"id":1,"conn_id":2}.
  template <class T>
  Obj& m(std::string_view key, const T& v) {
    // The comma goes before every member but the first, so neither an empty object nor the last
    // member needs special treatment.
    if (!first_) o_.push_back(',');
    first_ = false;
    text::json::write_key(o_, key);
    value(o_, v);
    return *this;
  }

 private:
  std::string& o_;
  bool first_ = true;
};

// Adjacently tagged: {"t":name} or {"t":name,"c":payload}.
template <class Payload>
void adjacent(std::string& o, std::string_view name, const Payload* payload) {
  // The name goes before the payload so that a reader knows the kind when it reaches "c"; in the
  // other order it has to hold the payload in a BufferedValue first.
  o.append("{\"t\":");
  text::json::write_string(o, name);
  // For Unit this branch is discarded at compile time and the pointer is not touched, which is why
  // callers may pass nullptr. They then have to spell out adjacent<Unit>, since the type cannot be
  // deduced from nullptr.
  if constexpr (!std::is_same_v<Payload, Unit>) {
    o.append(",\"c\":");
    value(o, *payload);
  }
  o.push_back('}');
}

template <class V, std::size_t N>
void adjacent_variant(std::string& o, const V& v, const std::array<std::string_view, N>& names) {
  // Gives each alternative an entry in names. Only the counts are compared, so reordering the
  // alternatives means reordering the names in the same way.
  static_assert(std::variant_size_v<V> == N);
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        const std::string_view name = names[v.index()];
        // A Tagged is unwrapped here: only its c is written, or no "c" at all when the payload is
        // Unit. Any other alternative is passed on whole and its type picks the form in value().
        if constexpr (is_tagged<A>::value) {
          if constexpr (std::is_same_v<typename A::payload_type, Unit>)
            adjacent<Unit>(o, name, nullptr);
          else
            adjacent(o, name, &alt.c);
        } else {
          adjacent(o, name, &alt);
        }
      },
      v);
}

// Externally tagged: the bare name, or {name:payload}.
template <class T>
void external(std::string& o, std::string_view name, const T& payload) {
  // Covers only the form with a payload; a bare name is written by the caller through
  // write_string, as the Key overload does for a KeyName.
  o.push_back('{');
  text::json::write_key(o, name);
  value(o, payload);
  o.push_back('}');
}

template <class Tuple, std::size_t... I>
void tuple_elements(std::string& o, const Tuple& t, std::index_sequence<I...>) {
  o.push_back('[');
  ((I ? o.push_back(',') : void(), value(o, std::get<I>(t))), ...);
  o.push_back(']');
}

// A character that is no Unicode scalar value is written as U+FFFD.
void append_utf8(std::string& o, char32_t c) {
  // Done before encoding, because UTF-8 has no form for surrogates or for values past 0x10FFFF:
  // 0xD800 turns into 0xFFFD, while 0x10FFFF itself is kept.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  text::utf8::append(o, c);
}

// Records and enumerations with a form of their own.
void object(std::string& o, const Socks5Server& s) {
  // The temporary Obj lives until the semicolon, and its destructor then writes the closing brace.
  // The one-statement overloads below depend on this.
  Obj(o).m("proxy", s.proxy).m("username", s.username).m("password", s.password);
}
// One name table serves all three forms: a KeyName is the index of its own name, and entries 80
// and 81 name the two forms that carry a payload.
void object(std::string& o, const Key& k) {
  if (auto* n = std::get_if<KeyName>(&k)) {
    text::json::write_string(o, kKeyNames[static_cast<std::size_t>(*n)]);
  } else if (auto* l = std::get_if<KeyLayout>(&k)) {
    // The character is turned into text first so that it is written as a JSON string; passed on as
    // a number type it would come out as digits.
    std::string ch;
    append_utf8(ch, l->ch);
    external(o, kKeyNames[80], ch);
  } else {
    // Widened to 64 bits so that value() takes its unsigned branch: a code of 5 is written as the
    // number 5 under the name at entry 81.
    external(o, kKeyNames[81], std::uint64_t{std::get<KeyRaw>(k).code});
  }
}
void object(std::string& o, MouseButton b) {
  // The enumerator's value is the index of its name, so a new enumerator needs its name at the
  // same position in the table.
  text::json::write_string(o, kMouseButtonNames[static_cast<std::size_t>(b)]);
}
void object(std::string& o, SwitchUuidAction a) {
  text::json::write_string(o, kSwitchUuidActionNames[static_cast<std::size_t>(a)]);
}
void object(std::string& o, PrivacyModeState s) {
  // Unlike the two enumerations above, this one is written as an object holding only "t", the form
  // that PrivacyT in control.cpp is declared to read.
  adjacent<Unit>(o, kPrivacyModeStateNames[static_cast<std::size_t>(s)], nullptr);
}
void object(std::string& o, const TransferResult& r) {
  if (auto* ok = std::get_if<TransferOk>(&r))
    external(o, "Ok", ok->bytes);
  else
    external(o, "Err", std::get<TransferErr>(r).text);
}
void object(std::string& o, const Cursor& c) {
  // "t" sits beside the fields here instead of wrapping them in "c". The string_view is needed
  // because a bare literal would reach value() as a char array, which its string branch does not
  // accept.
  Obj(o).m("t", std::string_view("Cursor")).m("x", c.x).m("y", c.y).m("argb", c.argb)
      .m("btns", c.btns).m("text", c.text);
}
void object(std::string& o, const fs::FileEntry& e) {
  // An entry is a two-element array without keys, so the name has to stay first and the size
  // second.
  o.push_back('[');
  text::json::write_string(o, e.name);
  o.push_back(',');
  text::json::write_u64(o, e.size);
  o.push_back(']');
}
void object(std::string& o, const FS& v) { adjacent_variant(o, v, kFsNames); }
void object(std::string& o, const DataKeyboard& v) { adjacent_variant(o, v, kKeyboardNames); }
void object(std::string& o, const DataKeyboardResponse& v) {
  adjacent_variant(o, v, kKeyboardResponseNames);
}
void object(std::string& o, const DataMouse& v) { adjacent_variant(o, v, kMouseNames); }
void object(std::string& o, const DataControl& v) { adjacent_variant(o, v, kControlNames); }
void object(std::string& o, const DataPortableService& v) {
  adjacent_variant(o, v, kPortableServiceNames);
}
void object(std::string& o, const CustomEvent& v) { adjacent_variant(o, v, kCustomEventNames); }

void object(std::string& o, const fs::ReadEmptyDirs& r) {
  Obj(o).m("dir", r.dir).m("include_hidden", r.include_hidden);
}
void object(std::string& o, const fs::ReadDir& r) {
  Obj(o).m("dir", r.dir).m("include_hidden", r.include_hidden);
}
void object(std::string& o, const fs::RemoveDir& r) {
  Obj(o).m("path", r.path).m("id", r.id).m("recursive", r.recursive);
}
void object(std::string& o, const fs::RemoveFile& r) {
  Obj(o).m("path", r.path).m("id", r.id).m("file_num", r.file_num);
}
void object(std::string& o, const fs::CreateDir& r) { Obj(o).m("path", r.path).m("id", r.id); }
void object(std::string& o, const fs::NewWrite& r) {
  Obj(o).m("path", r.path).m("id", r.id).m("file_num", r.file_num).m("files", r.files)
      .m("overwrite_detection", r.overwrite_detection).m("total_size", r.total_size)
      .m("conn_id", r.conn_id);
}
void object(std::string& o, const fs::CancelWrite& r) { Obj(o).m("id", r.id); }
void object(std::string& o, const fs::WriteBlock& r) {
  Obj(o).m("id", r.id).m("file_num", r.file_num).m("data", r.data).m("compressed", r.compressed);
}
void object(std::string& o, const fs::WriteDone& r) {
  Obj(o).m("id", r.id).m("file_num", r.file_num);
}
void object(std::string& o, const fs::WriteError& r) {
  Obj(o).m("id", r.id).m("file_num", r.file_num).m("err", r.err);
}
void object(std::string& o, const fs::WriteOffset& r) {
  Obj(o).m("id", r.id).m("file_num", r.file_num).m("offset_blk", r.offset_blk);
}
void object(std::string& o, const fs::CheckDigest& r) {
  Obj(o).m("id", r.id).m("file_num", r.file_num).m("file_size", r.file_size)
      .m("last_modified", r.last_modified).m("is_upload", r.is_upload)
      .m("is_resume", r.is_resume);
}
// No object is put around the bytes: what write_bytes produces is the whole payload.
void object(std::string& o, const fs::SendConfirm& r) { text::json::write_bytes(o, r.bytes); }
void object(std::string& o, const fs::Rename& r) {
  Obj(o).m("id", r.id).m("path", r.path).m("new_name", r.new_name);
}
void object(std::string& o, const fs::ReadFile& r) {
  Obj(o).m("path", r.path).m("id", r.id).m("file_num", r.file_num)
      .m("include_hidden", r.include_hidden).m("conn_id", r.conn_id)
      .m("overwrite_detection", r.overwrite_detection);
}
void object(std::string& o, const fs::CancelRead& r) {
  Obj(o).m("id", r.id).m("conn_id", r.conn_id);
}
void object(std::string& o, const fs::SendConfirmForRead& r) {
  Obj(o).m("id", r.id).m("file_num", r.file_num).m("skip", r.skip).m("offset_blk", r.offset_blk)
      .m("conn_id", r.conn_id);
}
void object(std::string& o, const fs::ReadAllFiles& r) {
  Obj(o).m("path", r.path).m("id", r.id).m("include_hidden", r.include_hidden)
      .m("conn_id", r.conn_id);
}
// The SyncConfig pair; a record's "id" is left out when empty.
void object(std::string& o, const config::Config& c) {
  // Named, not a temporary, because the first member is conditional; the closing brace is written
  // when r goes out of scope at the end of the function.
  Obj r(o);
  // When the id is skipped, first_ is still true, so "enc_id" opens the object without a stray
  // comma.
  if (!c.id.empty()) r.m("id", c.id);
  r.m("enc_id", c.enc_id).m("password", c.password).m("salt", c.salt).m("key_pair", c.key_pair)
      .m("key_confirmed", c.key_confirmed).m("keys_confirmed", c.keys_confirmed);
}
void object(std::string& o, const config::Config2& c) {
  Obj(o).m("rendezvous_server", c.rendezvous_server).m("nat_type", c.nat_type).m("serial", c.serial)
      .m("unlock_pin", c.unlock_pin).m("trusted_devices", c.trusted_devices).m("socks", c.socks)
      .m("options", c.options);
}
void object(std::string& o, const control::Resolution& r) {
  // The reader's kResolution table lists the same four keys, so a key changed here has to change
  // there too.
  Obj(o).m("minx", r.minx).m("maxx", r.maxx).m("miny", r.miny).m("maxy", r.maxy);
}

void object(std::string& o, const data::Login& r) {
  // The keys are literals of their own: renaming a struct field leaves the output as it was, and a
  // new field is not written until it is added to the chain.
  Obj(o).m("id", r.id).m("is_file_transfer", r.is_file_transfer)
      .m("is_view_camera", r.is_view_camera).m("is_terminal", r.is_terminal)
      .m("peer_id", r.peer_id).m("name", r.name).m("avatar", r.avatar)
      .m("authorized", r.authorized).m("port_forward", r.port_forward)
      .m("keyboard", r.keyboard).m("clipboard", r.clipboard).m("audio", r.audio)
      .m("file", r.file).m("file_transfer_enabled", r.file_transfer_enabled)
      .m("restart", r.restart).m("recording", r.recording).m("block_input", r.block_input)
      .m("privacy_mode", r.privacy_mode).m("from_switch", r.from_switch);
}
void object(std::string& o, const data::ChatMessage& r) { Obj(o).m("text", r.text); }
void object(std::string& o, const data::SwitchPermission& r) {
  Obj(o).m("name", r.name).m("enabled", r.enabled);
}
void object(std::string& o, const data::ReadJobInitResult& r) {
  Obj(o).m("id", r.id).m("file_num", r.file_num).m("include_hidden", r.include_hidden)
      .m("conn_id", r.conn_id).m("result", r.result);
}
void object(std::string& o, const data::FileBlockFromCM& r) {
  Obj(o).m("id", r.id).m("file_num", r.file_num).m("compressed", r.compressed)
      .m("conn_id", r.conn_id);
}
void object(std::string& o, const data::FileReadDone& r) {
  Obj(o).m("id", r.id).m("file_num", r.file_num).m("conn_id", r.conn_id);
}
void object(std::string& o, const data::FileReadError& r) {
  Obj(o).m("id", r.id).m("file_num", r.file_num).m("err", r.err).m("conn_id", r.conn_id);
}
void object(std::string& o, const data::FileDigestFromCM& r) {
  Obj(o).m("id", r.id).m("file_num", r.file_num).m("last_modified", r.last_modified)
      .m("file_size", r.file_size).m("is_resume", r.is_resume).m("conn_id", r.conn_id);
}
void object(std::string& o, const data::AllFilesResult& r) {
  Obj(o).m("id", r.id).m("conn_id", r.conn_id).m("path", r.path).m("result", r.result);
}

template <class T>
void value(std::string& o, const T& v) {
  // Tested before the integral branches, because bool also counts as an unsigned integral type and
  // would be written as a number there.
  if constexpr (std::is_same_v<T, bool>) {
    text::json::write_bool(o, v);
  } else if constexpr (std::is_same_v<T, float>) {
    text::json::write_f32(o, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    // Signed and unsigned types go to separate 64-bit writers, so narrower integers are widened
    // without changing their value.
    text::json::write_i64(o, v);
  } else if constexpr (std::is_integral_v<T>) {
    text::json::write_u64(o, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    text::json::write_string(o, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // Stands ahead of the vector branch so that Bytes reaches write_bytes whatever is_vector says
    // of it.
    text::json::write_bytes(o, v);
  } else if constexpr (is_optional<T>::value) {
    // An empty optional becomes null; its key, already written by Obj::m, stays in the object.
    if (v)
      value(o, *v);
    else
      text::json::write_null(o);
  } else if constexpr (is_pair<T>::value) {
    o.push_back('[');
    value(o, v.first);
    o.push_back(',');
    value(o, v.second);
    o.push_back(']');
  } else if constexpr (is_tuple<T>::value) {
    tuple_elements(o, v, std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (is_vector<T>::value) {
    o.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) o.push_back(',');
      first = false;
      value(o, e);
    }
    o.push_back(']');
  } else if constexpr (is_map<T>::value) {
    o.push_back('{');
    bool first = true;
    // Members come out in the map's own iteration order, and an empty map gives {}.
    for (const auto& [k, e] : v) {
      if (!first) o.push_back(',');
      first = false;
      text::json::write_key(o, k);
      value(o, e);
    }
    o.push_back('}');
  } else {
    // All remaining types need an object overload, and it must be declared above this template:
    // those functions sit in an unnamed namespace, where argument lookup at instantiation does not
    // find them.
    object(o, v);
  }
}

}  // namespace

// Appends to out without clearing it, so text already there stays in front of the message.
void write_data(std::string& out, const Data& d) {
  out.append("{\"t\":");
  text::json::write_string(out, kDataNames[d.index()]);
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (is_tagged<K>::value) {
          // A kind without payload ends after its name, with no "c" member, not even a null one.
          if constexpr (!std::is_same_v<typename K::payload_type, Unit>) {
            out.append(",\"c\":");
            value(out, k.c);
          }
        } else {
          out.append(",\"c\":");
          // Calls object directly, so an alternative of Data that is not a Tagged needs its own
          // overload there.
          object(out, k);
        }
      },
      d);
  out.push_back('}');
}

std::string encode_data(const Data& d) {
  std::string out;
  // A starting capacity to spare small messages repeated growth, not a limit; the string still
  // grows past it.
  out.reserve(128);
  write_data(out, d);
  return out;
}

}  // namespace ipc
