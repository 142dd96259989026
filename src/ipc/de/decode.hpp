// Decoding of one frame into one Data message, or into no message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/data.hpp"
#include "ipc/de/buffered_value.hpp"
#include "ipc/de/json.hpp"

namespace ipc::de {

// The message in `frame`, or nullopt when the frame breaks any rule. Nothing is
// logged and no exception leaves this function.
std::optional<Data> decode_data(std::string_view frame);

// Like decode_data, but reports why a frame was refused (tests and fuzzing).
struct DecodeResult {
  std::optional<Data> data;
  Fault fault = Fault::Syntax;
  // Where a payload reader refused: its text, and the line (from 1) and byte
  // column (from 1) of the offending character; line 0 inside a buffered value.
  std::string message;
  std::size_t line = 0, column = 0;
};
DecodeResult decode_data_reason(std::string_view frame);

// A JSON string at the position naming one of the 60 kinds; its kind index.
std::size_t data_variant_from_name(Reader& r);
// The direct path: the payload of kind `kind` read straight from the text.
Data visit_data(std::size_t kind, Reader& r);
// The buffered path: the payload of kind `kind` taken from a buffered value.
Data visit_buffered(std::size_t kind, BufferedValue&& v);

}  // namespace ipc::de
