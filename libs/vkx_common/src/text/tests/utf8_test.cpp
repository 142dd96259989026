// The UTF-8 rules every text from outside goes through, against Python's codec.
#include "text/utf8.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Utf8, ValidityAndLossyDecodingAgreeWithPython) {
  // Mixes valid text with overlong forms, a surrogate, a value above the range, stray bytes and
  // sequences cut short, in the middle and at the end.
  const std::vector<std::string> cases = {
      "", "plain", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
      "\xF4\x90\x80\x80", "\xF0\x9F\x98", "a\xFF" "b", "\xE2\x82", "\xE2\x82\xAC\x80", "\xC2", "\xF8\x88\x80\x80\x80"};
  std::string input, script =
      "import sys\n"
      "for line in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
      "    b = bytes.fromhex(line.decode())\n"
      "    try:\n"
      "        b.decode('utf-8'); ok = '1'\n"
      "    except UnicodeDecodeError:\n"
      "        ok = '0'\n"
      "    print(ok + b.decode('utf-8', 'replace').encode().hex())\n";
  // Each case travels as one line of hex, so no byte in it can be taken for a line break. The
  // empty case is a blank line, which the script keeps; it drops only the piece after the last
  // newline.
  for (const auto& c : cases) {
    static const char* hex = "0123456789abcdef";
    for (unsigned char ch : c) input += hex[ch >> 4], input += hex[ch & 15];
    input += '\n';
  }
  std::string out = korvane::testing::run_python(script, input);
  std::size_t pos = 0;
  for (const auto& c : cases) {
    std::size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    std::string lossy_hex;
    for (unsigned char ch : text::utf8::lossy(c)) {
      static const char* hex = "0123456789abcdef";
      lossy_hex += hex[ch >> 4], lossy_hex += hex[ch & 15];
    }
    // An answer line is one digit for validity, then the hex of the text decoded with
    // replacements.
    EXPECT_EQ(text::utf8::valid(c) ? '1' : '0', line[0]) << line;
    // This also fixes how many replacement characters come out: the cut-short "\xE2\x82" gives
    // one, while "\xC0\xAF" gives two.
    EXPECT_EQ(lossy_hex, line.substr(1)) << line;
  }
}

TEST(Utf8, TrimTakesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::utf8::trim_space(" \t\r\n abc \n"), "abc");
  // The literal is split because a hex escape takes in every hex digit after it, so "\xA0a" would
  // be read as one escape.
  EXPECT_EQ(text::utf8::trim_space("\xC2\xA0" "a b\xE3\x80\x80"), "a b");  // NBSP, ideographic space
  EXPECT_EQ(text::utf8::trim_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero width: not space
  EXPECT_EQ(text::utf8::trim_space("   "), "");
  // The last character takes two bytes and must stay whole, so trimming has to go by characters
  // rather than bytes.
  EXPECT_EQ(text::utf8::trim_space("a\xC3\xA9"), "a\xC3\xA9");
}

TEST(Utf8, WellFormedOnly) {
  struct C {
    std::string text;
    bool ok;
  };
  for (const auto& c : std::vector<C>{{"", true},
                                      {"info", true},
                                      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
                                      {"\xc0\xaf", false},          // overlong
                                      {"\xed\xa0\x80", false},      // surrogate
                                      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
                                      {"\xe2\x82", false},          // cut short
                                      {"\x80", false}})
    EXPECT_EQ(text::utf8::valid(c.text), c.ok) << ::testing::PrintToString(c.text);
}

TEST(Utf8, ProtobufStringRules) {
  // The last entry is U+10FFFF, the highest code point; "\xF4\x90\x80\x80" in the list below is
  // the value just after it.
  for (const char* good : {"", "abc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
    EXPECT_TRUE(text::utf8::valid(good)) << good;
  // Among these, "\xE0\x80\x80" is overlong, "\xED\xBF\xBF" is the surrogate U+DFFF, and "\x80" is
  // a continuation byte with no lead.
  for (const char* bad : {"\xFF", "\xC3", "\xE0\x80\x80", "\xED\xBF\xBF", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\x80"})
    EXPECT_FALSE(text::utf8::valid(bad)) << ::testing::PrintToString(std::string(bad));
}

}  // namespace
