// Test support shared with the fuzz targets: rewriting a message into its other
// envelope orders, and random messages of every kind from a byte stream.
#pragma once

#include <boost/pfr.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ipc/data.hpp"
#include "ipc/de/buffered_value.hpp"
#include "text/json_write.hpp"

namespace ipc::testing {

// Compact JSON of a buffered value; floats keep a fraction or an exponent.
inline void to_json(std::string& o, const de::BufferedValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, de::Null>) {
          o += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          o += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          text::json::write_u64(o, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          text::json::write_i64(o, x);
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          std::string s(buf, r.ptr);
          if (s.find_first_of(".e") == std::string::npos) s += ".0";
          o += s;
        } else if constexpr (std::is_same_v<T, std::string>) {
          text::json::write_string(o, x);
        } else if constexpr (std::is_same_v<T, de::List>) {
          o.push_back('[');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) o.push_back(',');
            to_json(o, x[i]);
          }
          o.push_back(']');
        } else {
          o.push_back('{');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) o.push_back(',');
            text::json::write_string(o, x[i].key);
            o.push_back(':');
            to_json(o, x[i].value);
          }
          o.push_back('}');
        }
      },
      v.get());
}
inline std::string to_json(const de::BufferedValue& v) {
  std::string o;
  to_json(o, v);
  return o;
}

// Puts "t" and "c" of every object holding exactly one of each first, in the
// order asked for; with `depth` 0 only the outermost object, -1 all of them.
inline void order_tc(de::BufferedValue& v, bool c_first, int depth = -1) {
  if (auto* list = v.as<de::List>()) {
    if (depth != 0)
      for (auto& e : *list) order_tc(e, c_first, depth < 0 ? -1 : depth - 1);
    return;
  }
  auto* entries = v.as<de::Entries>();
  if (!entries) return;
  if (depth != 0)
    for (auto& m : *entries) order_tc(m.value, c_first, depth < 0 ? -1 : depth - 1);
  int nt = 0, nc = 0;
  for (auto& m : *entries) {
    nt += m.key == "t";
    nc += m.key == "c";
  }
  if (nt != 1 || nc != 1) return;
  de::Entries out;
  const std::string_view first = c_first ? "c" : "t", second = c_first ? "t" : "c";
  for (auto& m : *entries)
    if (m.key == first) out.push_back(m);
  for (auto& m : *entries)
    if (m.key == second) out.push_back(m);
  for (auto& m : *entries)
    if (m.key != "t" && m.key != "c") out.push_back(m);
  *entries = std::move(out);
}

// The message text with "c" before "t" in the outer object, or in every
// envelope (nested too) when `nested` is set. nullopt when it is not JSON.
inline std::optional<std::string> c_first(std::string_view text, bool nested) {
  auto v = de::parse_buffered(text);
  if (!v) return std::nullopt;
  order_tc(*v, true, nested ? -1 : 0);
  return to_json(*v);
}
inline std::optional<std::string> t_first(std::string_view text, bool nested) {
  auto v = de::parse_buffered(text);
  if (!v) return std::nullopt;
  order_tc(*v, false, nested ? -1 : 0);
  return to_json(*v);
}
// {"t":K,"c":P} as [K,P]; nullopt for other shapes.
inline std::optional<std::string> array_form(std::string_view text) {
  auto v = de::parse_buffered(text);
  if (!v) return std::nullopt;
  auto* e = v->as<de::Entries>();
  if (!e || e->size() != 2 || (*e)[0].key != "t" || (*e)[1].key != "c") return std::nullopt;
  de::List l;
  l.push_back(std::move((*e)[0].value));
  l.push_back(std::move((*e)[1].value));
  return to_json(de::BufferedValue(std::move(l)));
}

// Refusal texts agree between the paths, except where a buffered value reads
// differently: an array with elements left over is too long where the text has
// "trailing characters"; a kind may be an index, and a name form may hold an
// empty object, so the buffered path reads on and may refuse something later.
inline bool same_refusal(const std::string& direct, const std::string& other) {
  auto starts = [](const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; };
  auto ends = [](const std::string& s, std::string_view p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
  };
  if (other == direct) return true;
  // An object read as a name form ({"Variant": payload}) names its first key; the
  // rewriting reorders the keys of every object, so the two paths may name different
  // keys of one and the same refusal.
  auto after_name = [](const std::string& s) {
    auto tick = s.find("`, ");
    return s.rfind("unknown variant `", 0) == 0 && tick != std::string::npos ? s.substr(tick)
                                                                             : std::string();
  };
  if (!after_name(direct).empty() && after_name(direct) == after_name(other)) return true;
  if (direct == "trailing characters") return starts(other, "invalid length ");
  if (starts(direct, "invalid type: integer `") && ends(direct, "expected variant identifier"))
    return true;
  return direct == "invalid type: map, expected unit";
}

// ---- random messages ----

// Bytes from the fuzzer (or a seeded engine), zeros when they run out.
class ByteSource {
 public:
  ByteSource(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::uint8_t byte() { return i_ < n_ ? p_[i_++] : 0; }
  std::uint64_t bits(int nbytes) {
    std::uint64_t v = 0;
    for (int k = 0; k < nbytes; ++k) v = v << 8 | byte();
    return v;
  }
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(bits(2) % n) : 0; }
  bool done() const { return i_ >= n_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t i_ = 0;
};

template <class T>
struct is_opt : std::false_type {};
template <class T>
struct is_opt<std::optional<T>> : std::true_type {};
template <class T>
struct is_vec : std::false_type {};
template <class T>
struct is_vec<std::vector<T>> : std::true_type {};
template <class T>
struct is_var : std::false_type {};
template <class... A>
struct is_var<std::variant<A...>> : std::true_type {};
template <class T>
struct is_tup : std::false_type {};
template <class A, class B>
struct is_tup<std::pair<A, B>> : std::true_type {};
template <class... A>
struct is_tup<std::tuple<A...>> : std::true_type {};

inline std::string gen_text(ByteSource& b) {
  static constexpr std::string_view kPieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t",
                                                 "\x01", "\x7f", "é", "€", "😀", "t", "c", "{"};
  std::string s;
  for (std::size_t n = b.below(6); n; --n) s += kPieces[b.below(std::size(kPieces))];
  return s;
}

template <class T>
T gen(ByteSource& b);

template <class V, std::size_t... I>
V gen_variant(ByteSource& b, std::size_t which, std::index_sequence<I...>) {
  V out;
  ((which == I ? (out = V(std::in_place_index<I>, gen<std::variant_alternative_t<I, V>>(b)), 0)
               : 0),
   ...);
  return out;
}

template <class T>
T gen(ByteSource& b) {
  if constexpr (std::is_same_v<T, bool>) {
    return b.byte() & 1;
  } else if constexpr (std::is_same_v<T, float>) {
    // Finite values only: the writer writes null for the others.
    static constexpr float kFloats[] = {0.0f, -0.0f, 1.0f, -2.5f, 0.1f, 3.4028235e38f,
                                        1e-45f, 16777216.0f, 123.456f};
    return kFloats[b.below(std::size(kFloats))];
  } else if constexpr (std::is_enum_v<T>) {
    static constexpr std::size_t n = std::is_same_v<T, KeyName>              ? 80
                                     : std::is_same_v<T, MouseButton>        ? 9
                                     : std::is_same_v<T, SwitchUuidAction>   ? 2
                                                                             : 3;
    return static_cast<T>(b.below(n));
  } else if constexpr (std::is_same_v<T, char32_t>) {
    static constexpr char32_t kChars[] = {U'a', U'"', U'\\', U'\n', U'é', U'€', U'😀', U'\x7f'};
    return kChars[b.below(std::size(kChars))];
  } else if constexpr (std::is_integral_v<T>) {
    const std::uint64_t r = b.bits(sizeof(T));
    switch (b.byte() % 4) {
      case 0: return std::numeric_limits<T>::min();
      case 1: return std::numeric_limits<T>::max();
      case 2: return static_cast<T>(0);
      default: return static_cast<T>(r);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    return gen_text(b);
  } else if constexpr (std::is_same_v<T, Unit>) {
    return Unit{};
  } else if constexpr (is_opt<T>::value) {
    if (b.byte() & 1) return std::nullopt;
    return gen<typename T::value_type>(b);
  } else if constexpr (is_vec<T>::value) {
    T v;
    for (std::size_t n = b.below(4); n; --n) v.push_back(gen<typename T::value_type>(b));
    return v;
  } else if constexpr (std::is_same_v<T, StringMap>) {
    StringMap m;
    for (std::size_t n = b.below(3); n; --n) m.insert_or_assign(gen_text(b), gen_text(b));
    return m;
  } else if constexpr (is_var<T>::value) {
    return gen_variant<T>(b, b.below(std::variant_size_v<T>),
                          std::make_index_sequence<std::variant_size_v<T>>{});
  } else if constexpr (is_tup<T>::value) {
    T t;
    std::apply([&](auto&... x) { ((x = gen<std::decay_t<decltype(x)>>(b)), ...); }, t);
    return t;
  } else if constexpr (std::is_same_v<T, data::FileBlockFromCM>) {
    // The block's bytes are never written.
    data::FileBlockFromCM r;
    r.id = gen<std::int32_t>(b);
    r.file_num = gen<std::int32_t>(b);
    r.compressed = gen<bool>(b);
    r.conn_id = gen<std::int32_t>(b);
    return r;
  } else if constexpr (std::is_same_v<T, config::BoolMap>) {
    config::BoolMap m;
    for (std::size_t n = b.below(3); n; --n) m.insert_or_assign(gen_text(b), gen<bool>(b));
    return m;
  } else if constexpr (std::is_aggregate_v<T>) {
    T r{};
    boost::pfr::for_each_field(r, [&](auto& f) { f = gen<std::decay_t<decltype(f)>>(b); });
    return r;
  } else {
    static_assert(!sizeof(T), "no generator for this type");
  }
}

// A random message; `kind` picks the kind (taken modulo 60).
inline Data gen_data(ByteSource& b, std::size_t kind) {
  return gen_variant<Data>(b, kind % kDataKinds, std::make_index_sequence<kDataKinds>{});
}

}  // namespace ipc::testing
