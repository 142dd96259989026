// Outside text read as JSON: server replies, stored values, the core's answers, peers' data.
// The parser's own message quotes the last bytes it read, which can be part of a token or a
// password; a failure here names only what was read and the byte where it broke.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

class MalformedJson : public std::runtime_error {
 public:
  MalformedJson(std::string_view what, std::size_t at)
      : std::runtime_error("malformed " + std::string(what) + " at byte " + std::to_string(at)), byte(at) {}
  std::size_t byte;
};

// Throws MalformedJson, "malformed <what> at byte N", where text is not JSON.
template <typename J = nlohmann::ordered_json>
J parseOutside(std::string_view text, std::string_view what) {
  try {
    return J::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw MalformedJson(what, e.byte);
  }
}

}  // namespace korvane
