/*
 * Stores, reads and writes protobuf messages driven by a field table instead of per-class code. A
 * message has one slot per table row, the index of the held one-of row, and a list of fields it
 * did not recognise. Accessors turn a field number into a slot index and check its type. Parsing
 * clears the message and recurses into nested ones. Serializing first computes sizes, caching one
 * in each message, and then writes using those cached lengths, so nothing may change between the
 * two passes.
 */
#include "rendezvous/pb.hpp"

#include "text/utf8.hpp"

#include <cassert>
#include <cstring>
#include <stdexcept>

namespace pb {

namespace {

// Integers and bools travel as varints (0); strings, bytes, messages and their repeated forms are
// length-delimited (2).
std::uint8_t wire_type_of(Type t) {
  switch (t) {
    case Type::Int32: case Type::Uint32: case Type::Int64: case Type::Bool: return 0;
    default: return 2;
  }
}

// Must agree byte for byte with put_varint, because the output buffer is allocated from these
// sizes. 300 takes two bytes: one shift by 7 leaves 2, which is below 0x80.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A read cursor with p never past end. Copying it gives an independent position over the same
// bytes.
struct In {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::size_t left() const { return static_cast<std::size_t>(end - p); }
};

// Returns false so that a caller can report and leave in one statement. A null err drops the
// cause.
bool fail(ParseError* err, const char* cause) {
  if (err) err->cause = cause;
  return false;
}

// Collects seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. On failure
// out is not written.
bool read_varint(In& in, std::uint64_t& out, ParseError* err) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (in.p == in.end) return fail(err, "input ends inside a varint");
    std::uint8_t b = *in.p++;
    // Nine bytes supply 63 bits, so the tenth may add only bit 63. A larger value would overflow
    // 64 bits or announce an eleventh byte.
    if (i == 9 && b > 1) return fail(err, "varint too long");
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) {
      out = v;
      return true;
    }
  }
  return fail(err, "varint too long");
}

// On success len is at most in.left(), so callers may advance by it without another check. The
// comparison is done in 64 bits, before narrowing to size_t.
bool read_length(In& in, std::size_t& len, ParseError* err) {
  std::uint64_t v;
  if (!read_varint(in, v, err)) return false;
  if (v > in.left()) return fail(err, "length reaches past the end of the message");
  len = static_cast<std::size_t>(v);
  return true;
}

// Steps over a value that has no nested tags. Group markers (3 and 4) are not handled here and end
// as a bad wire type, so skip_group deals with them first.
bool skip_plain_value(In& in, std::uint8_t wt, ParseError* err) {
  std::uint64_t v;
  std::size_t len;
  switch (wt) {
    case 0: return read_varint(in, v, err);
    case 1: if (in.left() < 8) return fail(err, "input ends inside a fixed64"); in.p += 8; return true;
    case 5: if (in.left() < 4) return fail(err, "input ends inside a fixed32"); in.p += 4; return true;
    case 2: if (!read_length(in, len, err)) return false; in.p += len; return true;
  }
  return fail(err, "bad wire type");
}

// Skips a group whose start tag was just read, nested groups included.
bool skip_group(In& in, std::uint64_t number, ParseError* err) {
  // Holds the open group numbers, innermost last. An explicit stack keeps deeply nested groups
  // from using call stack.
  std::vector<std::uint64_t> open{number};
  while (!open.empty()) {
    std::uint64_t tag;
    if (!read_varint(in, tag, err)) return false;
    std::uint64_t fn = tag >> 3;
    auto wt = static_cast<std::uint8_t>(tag & 7);
    if (fn == 0) return fail(err, "field number 0");
    if (wt == 6 || wt == 7) return fail(err, "bad wire type");
    if (wt == 3) {
      open.push_back(fn);
    } else if (wt == 4) {
      // Groups must close in reverse order: after starts 4 and 5, end 5 must come before end 4.
      if (open.back() != fn) return fail(err, "end-group does not match its start-group");
      open.pop_back();
    } else if (!skip_plain_value(in, wt, err)) {
      return false;
    }
  }
  return true;
}

// Advances out without knowing where the buffer ends; the room comes from the preceding size pass.
void put_varint(std::uint8_t*& out, std::uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(v);
}

}  // namespace


// ---- Message storage ----

Message::Message(const MessageDesc& desc) : desc_(&desc), slots_(desc.fields.size()) {}
Message::~Message() = default;

Message::Message(const Message& o) : desc_(o.desc_) { *this = o; }

// Makes a deep copy, so the two messages share no nested objects. The descriptor is taken over
// together with the slots, which keeps slot i matched to row i.
Message& Message::operator=(const Message& o) {
  // Without this test, clearing the slots below would destroy the source of a self-assignment.
  if (this == &o) return *this;
  desc_ = o.desc_;
  slots_.clear();
  slots_.resize(o.slots_.size());
  for (std::size_t i = 0; i < o.slots_.size(); ++i) {
    const Slot& s = o.slots_[i];
    Slot& d = slots_[i];
    d.scalar = s.scalar;
    d.text = s.text;
    d.list = s.list;
    if (s.msg) {
      // The nested message's own descriptor creates the object, so it has the right class before
      // its contents are copied in.
      d.msg.reset(s.msg->desc().make());
      *d.msg = *s.msg;
    }
    for (const auto& m : s.msgs) {
      d.msgs.emplace_back(m->desc().make());
      *d.msgs.back() = *m;
    }
  }
  oneof_held_ = o.oneof_held_;
  unknown_ = o.unknown_;
  cached_size_ = o.cached_size_;
  return *this;
}

void Message::clear() {
  // Emptying first matters: resize alone would keep the old slot contents.
  slots_.clear();
  slots_.resize(desc_->fields.size());
  oneof_held_ = -1;
  unknown_.clear();
  cached_size_ = 0;
}

// The result indexes both the table rows and slots_; -1 means the number is not in the table.
int Message::index_of(std::uint32_t n) const {
  for (std::size_t i = 0; i < desc_->fields.size(); ++i)
    if (desc_->fields[i].number == n) return static_cast<int>(i);
  return -1;
}

// Resolves a number for the typed accessors and throws std::invalid_argument if the row is missing
// or has none of the accepted types.
int Message::checked(std::uint32_t n, Type t1, Type t2, Type t3, Type t4) const {
  int i = index_of(n);
  if (i < 0) throw std::invalid_argument("no such field");
  Type t = desc_->fields[i].type;
  if (t != t1 && t != t2 && t != t3 && t != t4) throw std::invalid_argument("wrong field type");
  return i;
}

// Makes idx the held row of the one-of and resets the slot held before. Moving an envelope from
// field 25 to 27 destroys the message in 25. There is one held index per message, so all rows
// flagged as one-of in a table form a single group.
void Message::select_oneof(int idx) {
  if (!desc_->fields[idx].oneof) return;
  if (oneof_held_ >= 0 && oneof_held_ != idx) slots_[oneof_held_] = Slot{};
  oneof_held_ = idx;
}

std::int64_t Message::get_int(std::uint32_t n) const {
  int i = checked(n, Type::Int32, Type::Uint32, Type::Int64, Type::Bool);
  // A one-of row that is not held reads as zero; has() or oneof_case() tells that apart from a
  // stored zero.
  if (desc_->fields[i].oneof && oneof_held_ != i) return 0;
  std::uint64_t v = slots_[i].scalar;
  switch (desc_->fields[i].type) {
    case Type::Int32: return static_cast<std::int32_t>(static_cast<std::int64_t>(v));
    case Type::Uint32: return static_cast<std::uint32_t>(v);
    case Type::Bool: return v != 0;
    default: return static_cast<std::int64_t>(v);
  }
}

void Message::set_int(std::uint32_t n, std::int64_t v) {
  int i = checked(n, Type::Int32, Type::Uint32, Type::Int64, Type::Bool);
  select_oneof(i);
  switch (desc_->fields[i].type) {
    // Negative values are sign-extended to 64 bits, as protobuf encodes them: -1 is stored as all
    // ones and takes ten varint bytes. The reader's range check expects this form.
    case Type::Int32: slots_[i].scalar = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v))); break;
    case Type::Uint32: slots_[i].scalar = static_cast<std::uint32_t>(v); break;
    case Type::Bool: slots_[i].scalar = v != 0; break;
    default: slots_[i].scalar = static_cast<std::uint64_t>(v);
  }
}

// The reference points into the slot, or to a shared empty string when another one-of row is held.
// It must not be kept across changes to the message.
const std::string& Message::get_text(std::uint32_t n) const {
  static const std::string empty;
  int i = checked(n, Type::String, Type::Bytes);
  if (desc_->fields[i].oneof && oneof_held_ != i) return empty;
  return slots_[i].text;
}

// Text for a String field must be UTF-8; this is not checked here, but the parser rejects it
// otherwise.
void Message::set_text(std::uint32_t n, std::string v) {
  int i = checked(n, Type::String, Type::Bytes);
  select_oneof(i);
  slots_[i].text = std::move(v);
}

const std::vector<std::string>& Message::get_list(std::uint32_t n) const {
  return slots_[checked(n, Type::RepeatedString, Type::RepeatedBytes)].list;
}
// Gives direct access to the slot's list, so edits take effect at once. The reference ends with
// the next clear() or parse().
std::vector<std::string>& Message::mutable_list(std::uint32_t n) {
  return slots_[checked(n, Type::RepeatedString, Type::RepeatedBytes)].list;
}

const Message* Message::get_sub(std::uint32_t n) const {
  return slots_[checked(n, Type::Message)].msg.get();
}
// Creates the nested message on first use. The call alone makes the field present, and in a one-of
// it displaces the held row.
Message& Message::mutable_sub(std::uint32_t n) {
  int i = checked(n, Type::Message);
  select_oneof(i);
  auto& m = slots_[i].msg;
  if (!m) m.reset(desc_->fields[i].sub()->make());
  return *m;
}
void Message::set_sub(std::uint32_t n, std::unique_ptr<Message> m) {
  int i = checked(n, Type::Message);
  // Comparing addresses suffices because each class has one static descriptor. The check comes
  // before select_oneof, so a throw leaves the message unchanged.
  if (m && &m->desc() != desc_->fields[i].sub()) throw std::invalid_argument("wrong message type");
  if (!m) {
    clear_field(n);
    return;
  }
  select_oneof(i);
  slots_[i].msg = std::move(m);
}
std::unique_ptr<Message> Message::release_sub(std::uint32_t n) {
  int i = checked(n, Type::Message);
  // Resets the held index only if this row was held, so taking an unset field doesn't disturb the
  // one-of. The result is null for an unset field.
  if (oneof_held_ == i) oneof_held_ = -1;
  return std::move(slots_[i].msg);
}
// Ignores unknown numbers, where the typed accessors throw.
void Message::clear_field(std::uint32_t n) {
  int i = index_of(n);
  if (i < 0) return;
  slots_[i] = Slot{};
  if (oneof_held_ == i) oneof_held_ = -1;
}
std::size_t Message::sub_count(std::uint32_t n) const {
  return slots_[checked(n, Type::RepeatedMessage)].msgs.size();
}
// An index past the last element throws std::out_of_range from at().
const Message& Message::sub_at(std::uint32_t n, std::size_t i) const {
  return *slots_[checked(n, Type::RepeatedMessage)].msgs.at(i);
}
// The new element is owned through a pointer, so the returned reference stays valid when further
// elements are added.
Message& Message::add_sub(std::uint32_t n) {
  int i = checked(n, Type::RepeatedMessage);
  slots_[i].msgs.emplace_back(desc_->fields[i].sub()->make());
  return *slots_[i].msgs.back();
}
void Message::add_sub(std::uint32_t n, std::unique_ptr<Message> m) {
  int i = checked(n, Type::RepeatedMessage);
  if (&m->desc() != desc_->fields[i].sub()) throw std::invalid_argument("wrong message type");
  slots_[i].msgs.push_back(std::move(m));
}

// Returns the field number and not the row index; 0 means nothing is held.
std::uint32_t Message::oneof_case() const {
  return oneof_held_ < 0 ? 0 : desc_->fields[oneof_held_].number;
}
// Presence is tracked only for one-of rows and single nested messages. Plain scalars, text and
// repeated fields give false even when they hold a value.
bool Message::has(std::uint32_t n) const {
  int i = index_of(n);
  if (i < 0) return false;
  if (desc_->fields[i].oneof) return oneof_held_ == i;
  return desc_->fields[i].type == Type::Message && slots_[i].msg != nullptr;
}

// Compares contents including unknown fields and their order, but leaves out the cached size,
// which depends on whether a message has been sized.
bool Message::equals(const Message& o) const {
  if (desc_ != o.desc_ || oneof_held_ != o.oneof_held_ || unknown_ != o.unknown_) return false;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& a = slots_[i];
    const Slot& b = o.slots_[i];
    if (a.scalar != b.scalar || a.text != b.text || a.list != b.list) return false;
    // The first half compares presence, so both pointers are set when the nested messages are
    // compared.
    if (!a.msg != !b.msg || (a.msg && !a.msg->equals(*b.msg))) return false;
    if (a.msgs.size() != b.msgs.size()) return false;
    for (std::size_t j = 0; j < a.msgs.size(); ++j)
      if (!a.msgs[j]->equals(*b.msgs[j])) return false;
  }
  return true;
}

// ---- Reading, sizing and writing ----

struct Codec {
  // Reads fields until the cursor reaches the end of this message. A tag holds the number above
  // three bits of wire type: 0x0A is field 1, type 2. A known number with an unexpected wire type
  // is treated like an unknown field.
  static bool read(Message& m, In in, int& depth, ParseError* err) {
    const auto& fields = m.desc_->fields;
    while (in.p < in.end) {
      std::uint64_t tag;
      if (!read_varint(in, tag, err)) return false;
      std::uint64_t fn = tag >> 3;
      auto wt = static_cast<std::uint8_t>(tag & 7);
      if (fn == 0) return fail(err, "field number 0");
      if (wt == 6 || wt == 7) return fail(err, "bad wire type");
      int idx = -1;
      // Numbers can exceed 32 bits here. Narrowing without this test would turn 2^32 + 1 into
      // field 1.
      if (fn <= 0xFFFFFFFFu) idx = m.index_of(static_cast<std::uint32_t>(fn));
      if (idx >= 0 && wire_type_of(fields[idx].type) == wt) {
        if (!read_known(m, idx, in, depth, err)) return false;
        continue;
      }
      if (wt == 3) {
        // Unknown groups are dropped, unlike the other unknown fields, which are kept and written
        // again.
        if (!skip_group(in, fn, err)) return false;
        continue;
      }
      if (wt == 4) return fail(err, "end-group without start-group");
      UnknownField u{fn, wt};
      if (wt == 0) {
        if (!read_varint(in, u.value, err)) return false;
      } else if (wt == 1 || wt == 5) {
        std::size_t w = wt == 1 ? 8 : 4;
        if (in.left() < w) return fail(err, "input ends inside a fixed value");
        // Assembles the bytes in little-endian order on every platform; write() takes them apart
        // with the same shifts.
        for (std::size_t i = 0; i < w; ++i) u.value |= std::uint64_t{in.p[i]} << (8 * i);
        in.p += w;
      } else {
        std::size_t len;
        if (!read_length(in, len, err)) return false;
        u.data.assign(reinterpret_cast<const char*>(in.p), len);
        in.p += len;
      }
      m.unknown_.push_back(std::move(u));
    }
    return true;
  }

  // Reads one value into its slot and moves the caller's cursor past it. A repeated field appends;
  // for the others a later occurrence replaces the earlier one.
  static bool read_known(Message& m, int idx, In& in, int& depth, ParseError* err) {
    const FieldDesc& f = m.desc_->fields[idx];
    Message::Slot& s = m.slots_[idx];
    std::uint64_t v;
    std::size_t len;
    switch (f.type) {
      case Type::Int32: {
        if (!read_varint(in, v, err)) return false;
        auto sv = static_cast<std::int64_t>(v);
        // Negative numbers must arrive sign-extended to 64 bits. The five-byte form of 0xFFFFFFFF
        // reads as 4294967295 and is refused rather than taken as -1.
        if (sv < INT32_MIN || sv > INT32_MAX) return fail(err, "int32 out of range");
        m.select_oneof(idx);
        s.scalar = v;
        return true;
      }
      case Type::Uint32:
        if (!read_varint(in, v, err)) return false;
        if (v > 0xFFFFFFFFu) return fail(err, "uint32 out of range");
        m.select_oneof(idx);
        s.scalar = v;
        return true;
      case Type::Int64:
        if (!read_varint(in, v, err)) return false;
        m.select_oneof(idx);
        s.scalar = v;
        return true;
      case Type::Bool:
        if (!read_varint(in, v, err)) return false;
        m.select_oneof(idx);
        // Any nonzero varint becomes 1, which matches the single value byte counted and written
        // for a bool.
        s.scalar = v != 0;
        return true;
      case Type::String:
      case Type::Bytes:
      case Type::RepeatedString:
      case Type::RepeatedBytes: {
        if (!read_length(in, len, err)) return false;
        std::string text(reinterpret_cast<const char*>(in.p), len);
        in.p += len;
        bool is_string = f.type == Type::String || f.type == Type::RepeatedString;
        if (is_string && !text::utf8::valid(text)) return fail(err, "string is not UTF-8");
        if (f.type == Type::String || f.type == Type::Bytes) {
          m.select_oneof(idx);
          m.slots_[idx].text = std::move(text);
        } else {
          s.list.push_back(std::move(text));
        }
        return true;
      }
      case Type::Message:
      case Type::RepeatedMessage: {
        // The counter is shared by the whole parse, so this limits recursion no matter which
        // message types are nested.
        if (depth >= kMaxDepth) return fail(err, "nesting too deep");
        if (!read_length(in, len, err)) return false;
        std::unique_ptr<Message> sub(f.sub()->make());
        ++depth;
        // The nested cursor ends at len, so an inner field cannot read into the bytes of the outer
        // message.
        bool ok = read(*sub, In{in.p, in.p + len}, depth, err);
        --depth;
        if (!ok) return false;
        in.p += len;
        if (f.type == Type::Message) {
          m.select_oneof(idx);
          m.slots_[idx].msg = std::move(sub);  // replaces, never merges
        } else {
          s.msgs.push_back(std::move(sub));
        }
        return true;
      }
    }
    return false;
  }

  // The number is widened before the multiplication so that it cannot overflow 32 bits. Tags grow
  // to two bytes from field 16 on, since 16 * 8 = 128.
  static std::size_t tag_size(std::uint32_t n, std::uint8_t wt) { return varint_size(std::uint64_t{n} * 8 + wt); }

  // Returns the encoded size including the tag, or 0 for a field that is left out. With force a
  // default value still counts, because the receiver must see which one-of row is held: a held
  // false bool in field 6 takes two bytes, 30 00.
  static std::size_t field_size(Message& m, int idx, bool force) {
    const FieldDesc& f = m.desc_->fields[idx];
    Message::Slot& s = m.slots_[idx];
    std::size_t tag = tag_size(f.number, wire_type_of(f.type));
    switch (f.type) {
      case Type::Int32: case Type::Uint32: case Type::Int64:
        return s.scalar || force ? tag + varint_size(s.scalar) : 0;
      case Type::Bool:
        return s.scalar || force ? tag + 1 : 0;
      case Type::String: case Type::Bytes:
        return !s.text.empty() || force ? tag + varint_size(s.text.size()) + s.text.size() : 0;
      case Type::RepeatedString: case Type::RepeatedBytes: {
        std::size_t t = 0;
        for (auto& e : s.list) t += tag + varint_size(e.size()) + e.size();
        return t;
      }
      case Type::Message: {
        if (!s.msg) return 0;
        // Sizing the nested message also stores its cached_size_, which write_field later emits as
        // the length prefix.
        std::size_t n = size(*s.msg);
        return tag + varint_size(n) + n;
      }
      case Type::RepeatedMessage: {
        std::size_t t = 0;
        for (auto& e : s.msgs) {
          std::size_t n = size(*e);
          t += tag + varint_size(n) + n;
        }
        return t;
      }
    }
    return 0;
  }

  // Adds up the same fields that write() emits, so a change to either needs the matching change in
  // the other. Its walk covers the whole tree and refreshes each message's cached size.
  static std::size_t size(Message& m) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < m.slots_.size(); ++i)
      if (!m.desc_->fields[i].oneof) total += field_size(m, static_cast<int>(i), false);
    if (m.oneof_held_ >= 0) total += field_size(m, m.oneof_held_, true);
    for (const auto& u : m.unknown_) {
      total += varint_size(u.number * 8 + u.wire_type);
      switch (u.wire_type) {
        case 0: total += varint_size(u.value); break;
        case 1: total += 8; break;
        case 5: total += 4; break;
        default: total += varint_size(u.data.size()) + u.data.size();
      }
    }
    m.cached_size_ = static_cast<std::uint32_t>(total);
    return total;
  }

  static void put_bytes(std::uint8_t*& out, const std::string& s) {
    put_varint(out, s.size());
    // An empty string writes only its length byte, 0, and skips the copy.
    if (!s.empty()) std::memcpy(out, s.data(), s.size());
    out += s.size();
  }

  // The conditions mirror field_size; a field written but not counted would run past the buffer.
  static void write_field(const Message& m, int idx, bool force, std::uint8_t*& out) {
    const FieldDesc& f = m.desc_->fields[idx];
    const Message::Slot& s = m.slots_[idx];
    std::uint64_t tag = std::uint64_t{f.number} * 8 + wire_type_of(f.type);
    switch (f.type) {
      case Type::Int32: case Type::Uint32: case Type::Int64:
        if (s.scalar || force) { put_varint(out, tag); put_varint(out, s.scalar); }
        return;
      case Type::Bool:
        if (s.scalar || force) { put_varint(out, tag); *out++ = s.scalar ? 1 : 0; }
        return;
      case Type::String: case Type::Bytes:
        if (!s.text.empty() || force) { put_varint(out, tag); put_bytes(out, s.text); }
        return;
      case Type::RepeatedString: case Type::RepeatedBytes:
        for (auto& e : s.list) { put_varint(out, tag); put_bytes(out, e); }
        return;
      case Type::Message:
        // The cached size is right only if size() ran after the last change to the nested message.
        if (s.msg) { put_varint(out, tag); put_varint(out, s.msg->cached_size_); write(*s.msg, out); }
        return;
      case Type::RepeatedMessage:
        for (auto& e : s.msgs) { put_varint(out, tag); put_varint(out, e->cached_size_); write(*e, out); }
        return;
    }
  }

  // Writes plain rows in table order, then the held one-of row, then unknown fields. A parsed
  // message can therefore come out with its fields in a different order.
  static void write(const Message& m, std::uint8_t*& out) {
    for (std::size_t i = 0; i < m.slots_.size(); ++i)
      if (!m.desc_->fields[i].oneof) write_field(m, static_cast<int>(i), false, out);
    if (m.oneof_held_ >= 0) write_field(m, m.oneof_held_, true, out);
    for (const auto& u : m.unknown_) {
      put_varint(out, u.number * 8 + u.wire_type);
      switch (u.wire_type) {
        case 0: put_varint(out, u.value); break;
        case 1: case 5:
          for (int i = 0; i < (u.wire_type == 1 ? 8 : 4); ++i) *out++ = static_cast<std::uint8_t>(u.value >> (8 * i));
          break;
        default: put_bytes(out, u.data);
      }
    }
  }
};

bool read_message(Message& m, std::span<const std::uint8_t> in, int& depth, ParseError* err) {
  return Codec::read(m, In{in.data(), in.data() + in.size()}, depth, err);
}

bool Message::parse(std::span<const std::uint8_t> in, ParseError* err) {
  // Starts from an empty message, so earlier contents never mix with the new input.
  clear();
  int depth = 0;
  if (read_message(*this, in, depth, err)) return true;
  // A failed parse leaves the message empty instead of half filled.
  clear();
  return false;
}

std::size_t Message::compute_size() { return Codec::size(*this); }

// The sizing pass must come first: it gives the exact buffer length and the nested length prefixes
// that the write pass relies on.
std::vector<std::uint8_t> Message::serialize() {
  std::size_t n = compute_size();
  std::vector<std::uint8_t> out(n);
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  Codec::write(*this, p);
  // Where asserts are enabled, this catches a mismatch between the size and write passes.
  assert(p == reinterpret_cast<std::uint8_t*>(out.data()) + n);
  return out;
}

}  // namespace pb
