// A JSON value held in memory: the payload of a message whose "c" came before
// its "t", kept until the kind is known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/de/reader.hpp"

namespace ipc::de {

class BufferedValue;

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
using List = std::vector<BufferedValue>;
struct Member;
using Entries = std::vector<Member>;

class BufferedValue {
 public:
  using Variant = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string,
                               List, Entries>;

  BufferedValue() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, BufferedValue>)
  BufferedValue(T&& v) : v_(std::forward<T>(v)) {}  // implicit, like the variant it holds

  Variant& get() { return v_; }
  const Variant& get() const { return v_; }
  template <class T>
  T* as() {
    return std::get_if<T>(&v_);
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const BufferedValue&, const BufferedValue&);

 private:
  Variant v_;
};

struct Member {
  std::string key;
  BufferedValue value;
  friend bool operator==(const Member&, const Member&) = default;
};

// At the position after a member key: whitespace, the colon, then one value.
BufferedValue read_buffered_content(Reader& r);
// One value at the position, after optional whitespace.
BufferedValue read_buffered_value(Reader& r);
// Passes over one value exactly as read_buffered_value would read it (nesting
// budget, escapes, surrogate pairs, number range) without building it.
void check_buffered_value(Reader& r);
// A whole text holding exactly one value (UTF-8 checked first), budget 128.
std::optional<BufferedValue> parse_buffered(std::string_view text);

// A Text gives its text; anything else fails.
std::string string_payload(BufferedValue&& v);

}  // namespace ipc::de
