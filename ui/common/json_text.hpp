// Outside text read as JSON: server replies, stored values, the core's answers, peers' data.
// The parser's own message quotes the last bytes it read, which can be part of a token or a
// password; a failure here names only what was read and the byte where it broke.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class MalformedJson : public std::runtime_error {
 public:
  MalformedJson(std::string_view what, std::size_t at)
      : std::runtime_error("malformed " + std::string(what) + " at byte " + std::to_string(at)), byte(at) {}
  std::size_t byte;
};

namespace detail {

// Finds where a text stops being readable JSON, and nothing else.
struct BreakFinder {
  std::size_t at = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(std::vector<std::uint8_t>&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  template <typename E>
  bool parse_error(std::size_t position, const std::string&, const E&) {
    at = position;
    return false;
  }
};

}  // namespace detail

// Throws MalformedJson, "malformed <what> at byte N", where text is not JSON, also for a
// number beyond the range of a double (whose own message quotes the number).
template <typename J = nlohmann::ordered_json>
J parseOutside(std::string_view text, std::string_view what) {
  try {
    return J::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw MalformedJson(what, e.byte);
  } catch (const nlohmann::json::out_of_range&) {
    detail::BreakFinder where;
    J::sax_parse(text, &where);
    throw MalformedJson(what, where.at);
  }
}

}  // namespace korvane
