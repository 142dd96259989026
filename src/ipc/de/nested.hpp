// The forms shared by the nested types: the adjacently tagged envelope ("t" and
// "c" in either order, or [kind, content]), the value of "t", the plain
// enumerations written by name, and records given as objects. Templates over
// the value source of ipc/de/source.hpp.
#pragma once

#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "ipc/data.hpp"
#include "ipc/de/source.hpp"

namespace ipc::de {

// The kind as the first element of the array form: its name; inside a buffered
// value also its index.
template <class T, class S>
std::size_t kind_in_array(S& s) {
  constexpr std::size_t n = T::names.size();
  if constexpr (S::kBuffered) {
    if (s.peek() == Tok::Number) {
      const Number num = s.number();
      if (num.kind == Number::Kind::Unsigned && num.u < n) return static_cast<std::size_t>(num.u);
      if (num.kind != Number::Kind::Float)
        s.error(Fault::Value, "invalid value: " + describe_number(num) +
                                  ", expected variant index 0 <= i < " + std::to_string(n));
    }
  }
  return variant_name(s, T::names);
}

// The value of "t" (after its colon): the name, or {"Name":null} (inside a
// buffered value also {"Name":{}}).
template <class T, class S>
std::size_t kind_tag(S& s) {
  const Tok t = s.peek();
  if (t == Tok::String) return variant_name(s, T::names);
  if (t != Tok::Object) s.error(Fault::Syntax, "expected value");
  auto c = s.single_begin();
  const std::size_t p = s.pos();
  const std::size_t kind = match_name(s.single_key(c, "variant identifier"), T::names, p);
  unit_value(s);
  s.single_end(c);
  return kind;
}

// An adjacently tagged value. T gives `Value`, `names`, `expectation`,
// `content(S&, kind)` and `absent(kind)` (the value of a kind without "c", or
// nullopt when "c" is required).
template <class T, class S>
typename T::Value nested(S& s) {
  using V = typename T::Value;
  const Tok t = s.peek();
  if (t == Tok::Array) {
    auto c = s.array_begin();
    if (!s.array_next(c)) wrong_length(s, 0, T::expectation);
    const std::size_t kind = kind_in_array<T>(s);
    if (!s.array_next(c)) wrong_length(s, 1, T::expectation);
    V v = T::content(s, kind);
    s.array_end(c, T::expectation);
    return v;
  }
  if (t != Tok::Object) wrong_type(s, T::expectation);
  auto c = s.object_begin();
  std::optional<std::size_t> kind;
  std::optional<BufferedValue> early;
  std::optional<V> result;
  bool have_c = false;
  std::string_view key;
  while (s.object_next(c, key)) {
    if (key == "t") {
      if (kind) duplicate_field(s, "t");
      kind = kind_tag<T>(s);
      if (early) {
        BufSrc b(*early);
        result.emplace(T::content(b, *kind));
        early.reset();
      }
    } else if (key == "c") {
      if (have_c) duplicate_field(s, "c");
      have_c = true;
      if (kind)
        result.emplace(T::content(s, *kind));
      else
        early.emplace(s.buffer());
    } else {
      s.skip();
    }
  }
  if (!kind) missing_field(s, "t");
  if (!have_c) {
    std::optional<V> v = T::absent(*kind);
    if (!v) missing_field(s, "c");
    s.object_end(c);
    return std::move(*v);
  }
  s.object_end(c);
  return std::move(*result);
}

// An enumeration written by name: the bare name of a member without payload,
// or {"Name": value}. T gives `Value`, `names`, `name_expectation`,
// `has_payload(i)`, `unit(i)` and `payload(S&, i)`.
template <class T, class S>
typename T::Value by_name(S& s) {
  const Tok t = s.peek();
  const std::size_t p = s.pos();
  if (t == Tok::String) {
    const std::size_t i = variant_name(s, T::names, T::name_expectation);
    if (T::has_payload(i))
      fail_at(Fault::Type, "invalid type: unit variant, expected newtype variant", p);
    return T::unit(i);
  }
  if (t != Tok::Object) s.error(Fault::Syntax, "expected value");
  auto c = s.single_begin();
  const std::size_t kp = s.pos();
  const std::size_t i = match_name(s.single_key(c, T::name_expectation), T::names, kp);
  typename T::Value v = [&] {
    if (T::has_payload(i)) return T::payload(s, i);
    unit_value(s);
    return T::unit(i);
  }();
  s.single_end(c);
  return v;
}

// A plain enumeration whose members carry no payload, for by_name.
template <class E, const auto& Names>
struct UnitEnum {
  using Value = E;
  static constexpr auto& names = Names;
  static constexpr std::string_view name_expectation = "variant identifier";
  static bool has_payload(std::size_t) { return false; }
  static Value unit(std::size_t i) { return static_cast<Value>(i); }
  template <class S>
  static Value payload(S&, std::size_t i) {
    return unit(i);
  }
};

// ---- records given as objects ----

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*ptr;
};

// Field types with a form of their own, defined where they are used.
template <class S>
TransferResult transfer_result(S& s);
template <class S>
std::vector<fs::FileEntry> file_list(S& s);

// One field value by its type.
template <class S, class T>
void read_field_value(S& s, T& out) {
  if constexpr (std::is_same_v<T, std::int32_t>) out = integer<std::int32_t>(s, "i32");
  else if constexpr (std::is_same_v<T, std::uint32_t>) out = integer<std::uint32_t>(s, "u32");
  else if constexpr (std::is_same_v<T, std::uint64_t>) out = integer<std::uint64_t>(s, "u64");
  else if constexpr (std::is_same_v<T, float>) out = f32(s);
  else if constexpr (std::is_same_v<T, bool>) out = boolean(s);
  else if constexpr (std::is_same_v<T, std::string>) out = text(s);
  else if constexpr (std::is_same_v<T, Bytes>) out = byte_buffer(s);
  else if constexpr (std::is_same_v<T, TransferResult>) out = transfer_result(s);
  else if constexpr (std::is_same_v<T, std::vector<fs::FileEntry>>) out = file_list(s);
  else static_assert(!sizeof(T), "no reader for this field type");
}

// An object whose members are the fields of `tbl` (a tuple of Field) in any
// order; other keys skipped; each field exactly once.
template <class Rec, class S, class Tbl>
void record_object(S& s, Rec& rec, const Tbl& tbl) {
  constexpr std::size_t n = std::tuple_size_v<Tbl>;
  std::bitset<n> seen;
  auto c = s.object_begin();
  std::string_view key;
  while (s.object_next(c, key)) {
    std::size_t idx = n;
    std::string_view name;
    std::apply(
        [&](const auto&... f) {
          std::size_t k = 0;
          ((idx == n && f.name == key ? (idx = k, name = f.name, 0) : 0, ++k), ...);
        },
        tbl);
    if (idx == n) {
      s.skip();
      continue;
    }
    if (seen.test(idx)) duplicate_field(s, name);
    seen.set(idx);
    std::apply(
        [&](const auto&... f) {
          std::size_t k = 0;
          ((k++ == idx ? read_field_value(s, rec.*(f.ptr)) : void()), ...);
        },
        tbl);
  }
  std::apply(
      [&](const auto&... f) {
        std::size_t k = 0;
        ((!seen.test(k++) ? missing_field(s, f.name) : void()), ...);
      },
      tbl);
  s.object_end(c);
}

template <class Rec, class S, class Tbl>
Rec record(S& s, std::string_view expected, const Tbl& tbl) {
  if (s.peek() != Tok::Object) wrong_type(s, expected);
  Rec rec{};
  record_object(s, rec, tbl);
  return rec;
}

}  // namespace ipc::de
