// The JSON writer's exact texts: escapes by table, floats against Python.
#include "text/json_write.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

namespace {

TEST(JsonWrite, StringEscapes) {
  // The control-character input is given its length, because its leading NUL would otherwise end
  // it at once. The DEL and multi-byte rows expect the same bytes back, as only quotes,
  // backslashes and bytes below 0x20 are escaped.
  const std::pair<std::string, std::string> table[] = {
      {"", R"("")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\""},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
  };
  for (const auto& [in, out] : table) {
    std::string s;
    text::json::write_string(s, in);
    EXPECT_EQ(s, out);
  }
}

// Shortest round-trip f32 text: Python checks that the text reads back to the same
// 32 bits and that no shorter precision does.
TEST(JsonWrite, FloatsAreShortestRoundTrip) {
  // Covers both zeros, the largest finite value, the smallest normal and subnormal ones, and
  // values on either side of the switches between plain and exponent notation.
  const float values[] = {0.0f, -0.0f, 1.0f, -1.5f, 0.1f, 1.0f / 3, 16777216.0f, 3.4028235e38f,
                          1.17549435e-38f, 1e-45f, 123456.78f, 1e16f, 1e17f, 1e-5f, 1e-6f,
                          2.5e-7f, 9.999999e15f};
  std::string input;
  for (float f : values) {
    std::uint32_t bits;
    // Sending the raw bits lets Python rebuild the exact float without relying on the text under
    // test.
    std::memcpy(&bits, &f, 4);
    std::string t;
    text::json::write_f32(t, f);
    input += std::to_string(bits) + " " + t + "\n";
  }
  // best is the fewest significant digits that give the same bits. A text passes if it reads back,
  // has no more digits than that once outer zeros are dropped, and has the form of a JSON number.
  const std::string out = korvane::testing::run_python(R"(
import struct, sys, re
for line in sys.stdin.read().splitlines():
    bits, text = line.split(' ')
    raw = struct.pack('<I', int(bits))
    v = struct.unpack('<f', raw)[0]
    digits = re.sub(r'e.*$', '', text).lstrip('-').replace('.', '').lstrip('0').rstrip('0') or '0'
    def same(t):
        try:
            return struct.pack('<f', float(t)) == raw
        except OverflowError:
            return False
    best = next(p for p in range(1, 10) if same('%.*g' % (p, v)))
    ok = same(text)
    form = re.fullmatch(r'-?(0|[1-9][0-9]*)(\.[0-9]+)?(e-?[1-9][0-9]*)?', text) is not None
    print('ok' if ok and len(digits) <= best and form else 'bad ' + line)
)",
                                                       input);
  std::istringstream lines(out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line, "ok");
    ++n;
  }
  // Without this count, a script that printed nothing would pass the loop above.
  EXPECT_EQ(n, static_cast<int>(std::size(values)));
  std::string s;
  text::json::write_f32(s, std::numeric_limits<float>::infinity());
  text::json::write_f32(s, -std::numeric_limits<float>::infinity());
  // Both calls append to the same string, hence two nulls in a row.
  EXPECT_EQ(s, "nullnull");
}

}  // namespace
