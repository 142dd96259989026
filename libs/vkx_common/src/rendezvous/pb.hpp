// A small table-driven protocol-buffer codec (proto3 wire rules) for the
// rendezvous messages. Each message type is described by a table of fields; one
// reader, one size pass and one writer serve every type. It differs from common
// runtimes on purpose: a repeated singular sub-message replaces the earlier one
// whole, int32/uint32 values out of range fail the parse, unknown groups are
// dropped, and a one-of member is written after the other fields.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pb {

enum class Type : std::uint8_t {
  Int32, Uint32, Int64, Bool, String, Bytes, Message, RepeatedString, RepeatedBytes, RepeatedMessage
};

struct MessageDesc;

struct FieldDesc {
  std::uint32_t number;
  Type type;
  const MessageDesc* (*sub)() = nullptr;  // the nested type, for message fields
  bool oneof = false;                     // member of the message's one-of
};

class Message;

struct MessageDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;
  Message* (*make)();
};

struct UnknownField {
  std::uint64_t number;
  std::uint8_t wire_type;  // 0, 1, 2 or 5
  std::uint64_t value = 0; // varint and fixed values
  std::string data;        // length-delimited value
  friend bool operator==(const UnknownField&, const UnknownField&) = default;
};

inline constexpr int kMaxDepth = 100;

struct ParseError {
  std::string cause;
};

class Message {
 public:
  explicit Message(const MessageDesc& desc);
  virtual ~Message();
  Message(const Message& o);
  Message& operator=(const Message& o);
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;

  const MessageDesc& desc() const { return *desc_; }

  // Reads the fields from `in` into this (cleared) message. On failure the message
  // is left cleared: no partial content survives.
  bool parse(std::span<const std::uint8_t> in, ParseError* err = nullptr);
  // Size pass (records sizes, nested first) then one write into an exact buffer.
  std::vector<std::uint8_t> serialize();
  std::size_t compute_size();
  std::uint32_t recorded_size() const { return cached_size_; }
  void clear();

  // Field access by number. Scalars: int32/uint32/int64/bool.
  std::int64_t get_int(std::uint32_t n) const;
  void set_int(std::uint32_t n, std::int64_t v);
  const std::string& get_text(std::uint32_t n) const;  // string or bytes
  void set_text(std::uint32_t n, std::string v);
  const std::vector<std::string>& get_list(std::uint32_t n) const;
  std::vector<std::string>& mutable_list(std::uint32_t n);
  const Message* get_sub(std::uint32_t n) const;  // nullptr when absent
  Message& mutable_sub(std::uint32_t n);          // creates when absent
  void set_sub(std::uint32_t n, std::unique_ptr<Message> m);
  std::unique_ptr<Message> release_sub(std::uint32_t n);
  void clear_field(std::uint32_t n);
  std::size_t sub_count(std::uint32_t n) const;
  const Message& sub_at(std::uint32_t n, std::size_t i) const;
  Message& add_sub(std::uint32_t n);
  void add_sub(std::uint32_t n, std::unique_ptr<Message> m);

  // The one-of member held: its field number, 0 when none.
  std::uint32_t oneof_case() const;
  bool has(std::uint32_t n) const;  // one-of member held, or nested message present

  const std::vector<UnknownField>& unknown_fields() const { return unknown_; }
  std::vector<UnknownField>& mutable_unknown_fields() { return unknown_; }

  // Structural equality (fields and unknown fields).
  bool equals(const Message& o) const;

 protected:
  template <class T>
  const T* sub_as(std::uint32_t n) const { return static_cast<const T*>(get_sub(n)); }
  template <class T>
  T& mutable_sub_as(std::uint32_t n) { return static_cast<T&>(mutable_sub(n)); }

 private:
  struct Slot {
    std::uint64_t scalar = 0;
    std::string text;
    std::unique_ptr<Message> msg;
    std::vector<std::string> list;
    std::vector<std::unique_ptr<Message>> msgs;
  };
  friend struct Codec;
  int index_of(std::uint32_t n) const;
  int checked(std::uint32_t n, Type t1, Type t2 = Type(255), Type t3 = Type(255), Type t4 = Type(255)) const;
  void select_oneof(int idx);

  const MessageDesc* desc_;
  std::vector<Slot> slots_;
  int oneof_held_ = -1;
  std::vector<UnknownField> unknown_;
  std::uint32_t cached_size_ = 0;
};

// Reads `in` into `m` with a nesting depth shared by the whole parse.
bool read_message(Message& m, std::span<const std::uint8_t> in, int& depth, ParseError* err);

}  // namespace pb
