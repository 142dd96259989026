// The control enums: PrivacyModeState, DataControl, DataPortableService and
// CustomEvent with its Cursor record, and the arrays of the Data kinds
// PrivacyModeState and Whiteboard that hold them.
#include <tuple>

#include "ipc/de/nested.hpp"
#include "ipc/de/payloads.hpp"

namespace ipc::de {
namespace {

// A description of one enum for nested(): its names, the error text, content() to build the value
// of a kind from a source, and absent() for a kind that comes without content. The other structs
// ending in T below follow the same pattern.
struct PrivacyT {
  using Value = PrivacyModeState;
  static constexpr auto& names = kPrivacyModeStateNames;
  static constexpr std::string_view expectation = "adjacently tagged enum PrivacyModeState";
  static constexpr std::array<std::string_view, 3> unit_exp{
      "unit variant PrivacyModeState::OffSucceeded", "unit variant PrivacyModeState::OffByPeer",
      "unit variant PrivacyModeState::OffUnknown"};
  template <class S>
  static Value content(S& s, std::size_t kind) {
    // The kind is used both as index into unit_exp and as enumerator value, so the two orders must
    // agree and kind must stay below 3.
    unit_variant(s, unit_exp[kind]);
    return static_cast<Value>(kind);
  }
  // No state carries a payload, so a missing "c" is accepted for each of them.
  static std::optional<Value> absent(std::size_t kind) { return static_cast<Value>(kind); }
};

// Ties each JSON key to the member it fills and to the integer type it is read as.
const auto kResolution = std::make_tuple(
    Field<control::Resolution, std::int32_t>{"minx", &control::Resolution::minx},
    Field<control::Resolution, std::int32_t>{"maxx", &control::Resolution::maxx},
    Field<control::Resolution, std::int32_t>{"miny", &control::Resolution::miny},
    Field<control::Resolution, std::int32_t>{"maxy", &control::Resolution::maxy});

struct ControlT {
  using Value = DataControl;
  static constexpr auto& names = kControlNames;
  static constexpr std::string_view expectation = "adjacently tagged enum DataControl";
  template <class S>
  static Value content(S& s, std::size_t) {
    return record<control::Resolution>(s, "struct variant DataControl::Resolution", kResolution);
  }
  // A Resolution has no value without its four numbers, so missing content yields nothing.
  static std::optional<Value> absent(std::size_t) { return std::nullopt; }
};

struct PortableT {
  using Value = DataPortableService;
  static constexpr auto& names = kPortableServiceNames;
  static constexpr std::string_view expectation = "adjacently tagged enum DataPortableService";
  template <class S>
  static Value content(S& s, std::size_t kind) {
    using namespace portable;
    // The case numbers follow the order of kPortableServiceNames; a kind inserted there shifts the
    // cases here and in absent().
    switch (kind) {
      case 0: unit_variant(s, "unit variant DataPortableService::Ping"); return Ping{};
      case 1: unit_variant(s, "unit variant DataPortableService::Pong"); return Pong{};
      case 2: return AuthToken{text(s)};
      case 3: return AuthResult{boolean(s)};
      case 4:
        // A null means a ConnCount without a number, the same result absent() gives. peek() only
        // looks, so the null still has to be consumed.
        if (s.peek() == Tok::Null) {
          s.null();
          return ConnCount{};
        }
        return ConnCount{integer<std::uint64_t>(s, "usize")};
      case 5: {
        Mouse m;
        auto& v = m.c;
        // The callback gets the element's position and must consume exactly that element, since
        // the next one is read from wherever the source then stands.
        fixed_array(s, 6, "a tuple of size 6", "a tuple of size 6", [&](std::size_t e) {
          switch (e) {
            case 0: std::get<0>(v) = byte_list(s); break;
            case 1: std::get<1>(v) = integer<std::int32_t>(s, "i32"); break;
            case 2: std::get<2>(v) = text(s); break;
            case 3: std::get<3>(v) = integer<std::uint32_t>(s, "u32"); break;
            case 4: std::get<4>(v) = boolean(s); break;
            default: std::get<5>(v) = boolean(s); break;
          }
        });
        return m;
      }
      case 6: {
        Pointer p;
        fixed_array(s, 2, "a tuple of size 2", "a tuple of size 2", [&](std::size_t e) {
          if (e == 0)
            p.c.first = byte_list(s);
          else
            p.c.second = integer<std::int32_t>(s, "i32");
        });
        return p;
      }
      // Qualified to keep it apart from the Key that belongs to ipc itself.
      case 7: return portable::Key{byte_list(s)};
      case 8:
        unit_variant(s, "unit variant DataPortableService::RequestStart");
        return RequestStart{};
      case 9: unit_variant(s, "unit variant DataPortableService::WillClose"); return WillClose{};
      default: return CmShowElevation{boolean(s)};
    }
  }
  // The kinds read with unit_variant in content(), plus ConnCount, can do without content; the
  // rest need a payload and give nullopt.
  static std::optional<Value> absent(std::size_t kind) {
    using namespace portable;
    switch (kind) {
      case 0: return Ping{};
      case 1: return Pong{};
      case 4: return ConnCount{};
      case 8: return RequestStart{};
      case 9: return WillClose{};
      default: return std::nullopt;
    }
  }
};

const auto kCursor = std::make_tuple(Field<Cursor, float>{"x", &Cursor::x},
                                     Field<Cursor, float>{"y", &Cursor::y},
                                     Field<Cursor, std::uint32_t>{"argb", &Cursor::argb},
                                     Field<Cursor, std::int32_t>{"btns", &Cursor::btns},
                                     Field<Cursor, std::string>{"text", &Cursor::text});

// The cursor record: an object (the writer's own "t" member is skipped like any
// other key) or the array of its five fields.
template <class S>
Cursor cursor(S& s) {
  Cursor c;
  // The token decides between the two accepted forms before anything is consumed.
  const Tok t = s.peek();
  if (t == Tok::Object) {
    record_object(s, c, kCursor);
    return c;
  }
  if (t != Tok::Array) wrong_type(s, "struct Cursor");
  // The positions repeat the order of kCursor: [1.5,2,255,0,"a"] gives x 1.5, y 2, argb 255, btns
  // 0 and text "a". A new field needs the table, the count, the message and a case changed
  // together.
  fixed_array(s, 5, "struct Cursor", "struct Cursor with 5 elements", [&](std::size_t e) {
    switch (e) {
      case 0: c.x = f32(s); break;
      case 1: c.y = f32(s); break;
      case 2: c.argb = integer<std::uint32_t>(s, "u32"); break;
      case 3: c.btns = integer<std::int32_t>(s, "i32"); break;
      default: c.text = text(s); break;
    }
  });
  return c;
}

struct CustomEventT {
  using Value = CustomEvent;
  static constexpr auto& names = kCustomEventNames;
  static constexpr std::string_view expectation = "adjacently tagged enum CustomEvent";
  template <class S>
  static Value content(S& s, std::size_t kind) {
    switch (kind) {
      case 0: return custom_event::CursorEvent{cursor(s)};
      case 1: unit_variant(s, "unit variant CustomEvent::Clear"); return custom_event::Clear{};
      default: unit_variant(s, "unit variant CustomEvent::Exit"); return custom_event::Exit{};
    }
  }
  // Clear and Exit stand on their own; kind 0 needs its cursor, so missing content gives nullopt.
  static std::optional<Value> absent(std::size_t kind) {
    if (kind == 1) return custom_event::Clear{};
    if (kind == 2) return custom_event::Exit{};
    return std::nullopt;
  }
};

}  // namespace

template <class S>
Data control_payloads(std::size_t kind, S& s) {
  // The numbers are kind indexes written by hand, so a kind that moves within Data needs its case
  // moved as well.
  switch (kind) {
    case 20: {
      data::PrivacyModeState d;
      auto& v = d.c;
      // Filled in place from an array of integer, state and text; the state in the middle is
      // itself an adjacently tagged value, read through PrivacyT.
      fixed_array(s, 3, "a tuple of size 3", "a tuple of size 3", [&](std::size_t e) {
        if (e == 0)
          std::get<0>(v) = integer<std::int32_t>(s, "i32");
        else if (e == 1)
          std::get<1>(v) = nested<PrivacyT>(s);
        else
          std::get<2>(v) = text(s);
      });
      return d;
    }
    case 26: return data::Control{nested<ControlT>(s)};
    case 31: return data::DataPortableService{nested<PortableT>(s)};
    case 58: {
      data::Whiteboard d;
      fixed_array(s, 2, "a tuple of size 2", "a tuple of size 2", [&](std::size_t e) {
        if (e == 0)
          d.c.first = text(s);
        else
          d.c.second = nested<CustomEventT>(s);
      });
      return d;
    }
    // A kind that belongs to another group of payloads is refused, not returned as an empty Data.
    default: fail(Fault::Unsupported);
  }
}

// The template body is visible only in this source file, so callers elsewhere link against these
// two instantiations; a further source type needs a line of its own.
template Data control_payloads<TextSrc>(std::size_t, TextSrc&);
template Data control_payloads<BufSrc>(std::size_t, BufSrc&);

}  // namespace ipc::de
