// The payload readers of the record kinds, the control enums, the input types
// and FS, for both paths: straight from the text after the kind, and from a
// buffered value when "c" came first. One template per type serves both.
#pragma once

#include <cstddef>

#include "ipc/data.hpp"
#include "ipc/de/buffered_value.hpp"
#include "ipc/de/json.hpp"

namespace ipc::de {

// Login, ChatMessage, SwitchPermission, FS, PrivacyModeState, Keyboard,
// KeyboardResponse, Mouse, Control, DataPortableService, the six file-job
// answers and Whiteboard.
constexpr bool has_payload_reader(std::size_t kind) {
  switch (kind) {
    case 0: case 1: case 2: case 16: case 20: case 23: case 24: case 25: case 26: case 31:
    case 42: case 43: case 44: case 45: case 46: case 47: case 58:
      return true;
    default:
      return false;
  }
}

// The payload of such a kind, straight from the text at the position.
Data payload_direct(std::size_t kind, Reader& r);
// The same from a buffered value, which is consumed.
Data payload_buffered(std::size_t kind, BufferedValue&& v);

// Per area, over either source (TextSrc or BufSrc of ipc/de/source.hpp).
template <class S> Data record_payloads(std::size_t kind, S& s);
template <class S> Data control_payloads(std::size_t kind, S& s);
template <class S> Data input_payloads(std::size_t kind, S& s);
template <class S> Data fs_payloads(std::size_t kind, S& s);

// The nested types on their own (tests and the daemon's consumers).
FS fs_payload(BufferedValue&& v);
FS fs_payload_from_text(Reader& r);
DataMouse mouse_payload(BufferedValue&& v);
DataMouse visit_mouse(Reader& r);
DataKeyboard keyboard_payload(BufferedValue&& v);
DataKeyboard visit_keyboard(Reader& r);
DataKeyboardResponse keyboard_response_payload(BufferedValue&& v);
DataKeyboardResponse visit_keyboard_response(Reader& r);
Key key_from_buffer(BufferedValue&& v);
MouseButton mouse_button_from_buffer(BufferedValue&& v);

}  // namespace ipc::de
