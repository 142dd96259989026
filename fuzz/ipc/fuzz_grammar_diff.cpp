// The skipper's idea of one JSON value (with surrounding whitespace, after the
// UTF-8 pre-pass) against nlohmann-json's strict SAX parser over the whole input.
// The two differ by design in four ways, each detected here from the raw bytes
// alone:
//   - nlohmann skips a leading UTF-8 BOM, which is not JSON;
//   - nlohmann stops at a NUL byte outside a string as if the input ended there;
//   - nlohmann refuses unpaired surrogate escapes, which a skipped value may hold;
//   - nlohmann refuses number literals beyond a double, which a skipped value may hold.
// For the first two the skipper must refuse the input and the comparison goes on
// with the bytes after the BOM or before the NUL; for the last two only "what
// nlohmann accepts, the skipper accepts" holds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "ipc/de/decode.hpp"
#include "text/json_read.hpp"

namespace {

using json = nlohmann::json;

struct NoOpSax {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }
};

bool nlohmann_accepts(std::string_view text) {
  NoOpSax sax;
  return json::sax_parse(text.data(), text.data() + text.size(), &sax, json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
}

int hex_value(std::string_view s, std::size_t at) {
  if (at > s.size() || s.size() - at < 4) return -1;
  int v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// A \u escape of a surrogate that is not a high one directly followed by a low
// one. A backslash starts an escape when it ends an odd run of backslashes; that
// is exact wherever either parser accepts, since then backslashes occur only
// inside strings.
bool has_unpaired_surrogate(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      ++i;
      continue;
    }
    std::size_t run = 0;
    while (i + run < s.size() && s[i + run] == '\\') ++run;
    i += run;  // at the escaped character
    if (run % 2 == 0 || i >= s.size() || s[i] != 'u') continue;
    int cp = hex_value(s, i + 1);
    if (cp < 0xD800 || cp > 0xDFFF) continue;
    if (cp >= 0xDC00) return true;
    // A high surrogate: the next six bytes must be a low one's escape.
    if (i + 6 >= s.size() || s[i + 5] != '\\' || s[i + 6] != 'u') return true;
    int lo = hex_value(s, i + 7);
    if (lo < 0xDC00 || lo > 0xDFFF) return true;
    i += 11;
  }
  return false;
}

bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Any run of number characters, starting where a number token could start,
// whose C-locale strtod overflows. strtod reads at least the JSON number at the
// front of the run, so every literal nlohmann would refuse as too big is found
// (and a few more, such as digits inside a string).
bool has_overflowing_number(std::string_view s) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::size_t i = 0;
  while (i < s.size()) {
    if (!number_char(s[i]) || (i > 0 && number_char(s[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && number_char(s[j])) ++j;
    if (s[i] == '-' || (s[i] >= '0' && s[i] <= '9')) {
      const std::string run(s.substr(i, j - i));
      if (std::isinf(strtod_l(run.c_str(), nullptr, c_locale))) return true;
    }
    i = j;
  }
  return false;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // A NUL byte is never JSON, raw in a string or outside one.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    if (text::json::is_json_text(text)) __builtin_trap();
    text = text.substr(0, nul);
  }
  // Nor is a BOM.
  while (text.starts_with("\xEF\xBB\xBF")) {
    if (text::json::is_json_text(text)) __builtin_trap();
    text.remove_prefix(3);
  }

  const bool ours = text::json::is_json_text(text);
  const bool theirs = nlohmann_accepts(text);
  if (ours != theirs) {
    const bool ours_wider = has_unpaired_surrogate(text) || has_overflowing_number(text);
    if (!ours_wider || theirs) __builtin_trap();
  }

  // The same value as the skipped member of a message.
  if (ours && !blank(text)) {
    std::string frame = "{\"t\":\"Test\",\"x\":";
    frame.append(text);
    frame.push_back('}');
    auto msg = ipc::de::decode_data(frame);
    if (!msg || !std::holds_alternative<ipc::data::Test>(*msg)) __builtin_trap();
  }
  return 0;
}
