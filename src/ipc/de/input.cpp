// The input types: DataMouse with MouseButton, DataKeyboard with Key, and
// DataKeyboardResponse.
#include "ipc/de/nested.hpp"
#include "ipc/de/payloads.hpp"

namespace ipc::de {
namespace {

using ButtonT = UnitEnum<MouseButton, kMouseButtonNames>;

// Describes Key to by_name: plain keys are written as a bare name, the last two kinds as {"Name":
// value}.
struct KeyT {
  using Value = Key;
  static constexpr auto& names = kKeyNames;
  static constexpr std::string_view name_expectation = "variant identifier";
  // Indices 0 to 79 are plain keys; from 80 on a value is required, so the bare name of such a key
  // is refused.
  static bool has_payload(std::size_t i) { return i >= 80; }
  // The cast works only while KeyName's values match the positions in kKeyNames, counting from 0.
  static Value unit(std::size_t i) { return static_cast<KeyName>(i); }
  template <class S>
  static Value payload(S& s, std::size_t i) {
    // Index 80 carries one character; the other index with a payload carries a 16-bit number, so
    // its limit is 65535.
    if (i == 80) return KeyLayout{character(s)};
    return KeyRaw{integer<std::uint16_t>(s, "u16")};
  }
};

struct MouseT {
  using Value = DataMouse;
  static constexpr auto& names = kMouseNames;
  static constexpr std::string_view expectation = "adjacently tagged enum DataMouse";
  template <class S>
  static std::pair<std::int32_t, std::int32_t> two(S& s, std::string_view exp,
                                                   std::string_view exp_len) {
    std::pair<std::int32_t, std::int32_t> p;
    // The callback runs per element: index 0 fills first, index 1 fills second. exp serves for a
    // value that is no array, exp_len for an array without exactly two elements.
    fixed_array(s, 2, exp, exp_len, [&](std::size_t e) {
      (e == 0 ? p.first : p.second) = integer<std::int32_t>(s, "i32");
    });
    return p;
  }
  template <class S>
  static Value content(S& s, std::size_t kind) {
    using namespace mouse;
    // The case numbers are positions in kMouseNames and must move with it.
    switch (kind) {
      case 0:
        return MoveTo{two(s, "tuple variant DataMouse::MoveTo",
                          "tuple variant DataMouse::MoveTo with 2 elements")};
      case 1:
        return MoveRelative{two(s, "tuple variant DataMouse::MoveRelative",
                                "tuple variant DataMouse::MoveRelative with 2 elements")};
      // Buttons go through by_name, so both "Name" and {"Name":null} are accepted.
      case 2: return Down{by_name<ButtonT>(s)};
      case 3: return Up{by_name<ButtonT>(s)};
      case 4: return Click{by_name<ButtonT>(s)};
      case 5: return ScrollX{integer<std::int32_t>(s, "i32")};
      case 6: return ScrollY{integer<std::int32_t>(s, "i32")};
      // Index 7, the kind without data. A "c" that is present must still be a valid unit value.
      default: unit_variant(s, "unit variant DataMouse::Refresh"); return Refresh{};
    }
  }
  static std::optional<Value> absent(std::size_t kind) {
    // Only Refresh may leave out "c"; for the other mouse kinds nested reports the field as
    // missing.
    if (kind == 7) return mouse::Refresh{};
    return std::nullopt;
  }
};

struct KeyboardT {
  using Value = DataKeyboard;
  static constexpr auto& names = kKeyboardNames;
  static constexpr std::string_view expectation = "adjacently tagged enum DataKeyboard";
  template <class S>
  static Value content(S& s, std::size_t kind) {
    using namespace keyboard;
    switch (kind) {
      case 0: return Sequence{text(s)};
      case 1: return KeyDown{by_name<KeyT>(s)};
      case 2: return KeyUp{by_name<KeyT>(s)};
      case 3: return KeyClick{by_name<KeyT>(s)};
      // Index 4, the last kind. Like the three before it, its content is a key read by by_name,
      // with or without a payload.
      default: return GetKeyState{by_name<KeyT>(s)};
    }
  }
  static std::optional<Value> absent(std::size_t) { return std::nullopt; }
};

struct KeyboardResponseT {
  using Value = DataKeyboardResponse;
  static constexpr auto& names = kKeyboardResponseNames;
  static constexpr std::string_view expectation = "adjacently tagged enum DataKeyboardResponse";
  template <class S>
  static Value content(S& s, std::size_t) {
    // The kind is ignored: whatever name matched, the content is a boolean.
    return keyboard_response::GetKeyState{boolean(s)};
  }
  static std::optional<Value> absent(std::size_t) { return std::nullopt; }
};

template <class T>
typename T::Value from_text(Reader& r) {
  TextSrc s(r);
  return nested<T>(s);
}
template <class T>
typename T::Value from_buffer(BufferedValue&& v) {
  // The local keeps the buffered value alive while s reads from it.
  BufferedValue own = std::move(v);
  BufSrc s(own);
  return nested<T>(s);
}

}  // namespace

template <class S>
Data input_payloads(std::size_t kind, S& s) {
  // The numbers are the positions of these alternatives in Data. Reordering that variant means
  // changing them too, or a kind would be read as its neighbour.
  switch (kind) {
    case 23: return data::Keyboard{nested<KeyboardT>(s)};
    case 24: return data::KeyboardResponse{nested<KeyboardResponseT>(s)};
    case 25: return data::Mouse{nested<MouseT>(s)};
    default: fail(Fault::Unsupported);
  }
}

// Instantiated for both sources here because the template's body is not visible to other files.
template Data input_payloads<TextSrc>(std::size_t, TextSrc&);
template Data input_payloads<BufSrc>(std::size_t, BufSrc&);

DataMouse mouse_payload(BufferedValue&& v) { return from_buffer<MouseT>(std::move(v)); }
DataMouse visit_mouse(Reader& r) { return from_text<MouseT>(r); }
DataKeyboard keyboard_payload(BufferedValue&& v) { return from_buffer<KeyboardT>(std::move(v)); }
DataKeyboard visit_keyboard(Reader& r) { return from_text<KeyboardT>(r); }
DataKeyboardResponse keyboard_response_payload(BufferedValue&& v) {
  return from_buffer<KeyboardResponseT>(std::move(v));
}
DataKeyboardResponse visit_keyboard_response(Reader& r) {
  return from_text<KeyboardResponseT>(r);
}
// Reads a bare key without the "t" and "c" envelope, by the same rules as a key inside a keyboard
// message.
Key key_from_buffer(BufferedValue&& v) {
  BufferedValue own = std::move(v);
  BufSrc s(own);
  return by_name<KeyT>(s);
}
// Likewise a bare button, with the name checked against kMouseButtonNames.
MouseButton mouse_button_from_buffer(BufferedValue&& v) {
  BufferedValue own = std::move(v);
  BufSrc s(own);
  return by_name<ButtonT>(s);
}

}  // namespace ipc::de
