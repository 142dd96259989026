// Which texts are JSON at all: the skipper and the buffered-value builder against
// Python's json (and nlohmann-json where the two libraries agree by design).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "ipc/de/buffered_value.hpp"
#include "ipc/de/decode.hpp"
#include "ipc/de/json.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace ipc::de;

struct Case {
  std::string text;
  // nlohmann differs on purpose for a leading BOM, surrogate escapes, numbers
  // beyond a double and a NUL after the value (it stops there); those cases are
  // compared with Python only.
  bool nlohmann = true;
};

std::vector<Case> cases() {
  std::vector<Case> v = {
      {"null"}, {"true"}, {"false"}, {"nul"}, {"nulll"}, {"True"}, {"NaN"}, {"Infinity"},
      {"-Infinity"}, {"0"}, {"-0"}, {"00"}, {"01"}, {"-01"}, {"+1"}, {".5"}, {"5."}, {"1.5"},
      {"1e5"}, {"1E+5"}, {"1e-5"}, {"1e"}, {"1e+"}, {"-"}, {"--1"}, {"1.0e-3"}, {"0x10"},
      {"18446744073709551615"}, {"18446744073709551616"}, {"-9223372036854775808"},
      {"-9223372036854775809"}, {"1e308"}, {"1e309", false}, {"-1e400", false},
      {"1.7976931348623157e308"}, {"1.7976931348623159e308", false}, {"2.4e-324"},
      {"123e-10000000"}, {"1" + std::string(400, '0'), false},
      {"\"\""}, {"\"abc\""}, {"\"a"}, {"\""}, {"\"\\\""}, {"\"\\\\\""}, {"\"\\/\""},
      {"\"\\b\\f\\n\\r\\t\""}, {"\"\\q\""}, {"\"\\x41\""}, {"\"\\u0041\""}, {"\"\\u004\""},
      {"\"\\u00G1\""}, {"\"\\U0041\""}, {"\"\\u0000\""}, {"\"\\ud83d\\ude00\""},
      {"\"\\ud800\"", false}, {"\"\\udc00\"", false}, {"\"\\ud800\\ud800\"", false},
      {"\"\\ud800x\"", false}, {"\"\\ud800\\n\"", false}, {"\"\\udbff\\udfff\""},
      {std::string("\"a\0b\"", 5)}, {"\"a\tb\""}, {"\"a\nb\""}, {"\"\x1f\""}, {"\"\x7f\""},
      {"\"\xc3\xa9\""}, {"\"\xe2\x82\xac\""}, {"\"\xf0\x9f\x98\x80\""}, {"\"\xc3\""},
      {"\"\xc0\xaf\""}, {"\"\xe0\x80\xaf\""}, {"\"\xed\xa0\x80\""}, {"\"\xf4\x90\x80\x80\""},
      {"\"\xf8\x88\x80\x80\x80\""}, {"\"\x80\""}, {"\"\xfe\""}, {"\"\xff\""},
      {"\"\xe2\x82\""}, {"\xc3\xa9"}, {"[]"}, {"[ ]"}, {"[1]"}, {"[1,2]"}, {"[1,]"}, {"[,1]"},
      {"[1 2]"}, {"[1,,2]"}, {"["}, {"]"}, {"[[]]"}, {"[[],[[]]]"}, {"[1]]"}, {"[[1]"},
      {"{}"}, {"{ }"}, {"{\"a\":1}"}, {"{\"a\":1,}"}, {"{,}"}, {"{\"a\"}"}, {"{\"a\":}"},
      {"{\"a\" 1}"}, {"{a:1}"}, {"{1:1}"}, {"{\"a\":1 \"b\":2}"}, {"{\"a\":1,\"a\":2}"},
      {"{\"\":null}"}, {"{\"a\":{\"b\":[{}]}}"}, {"{"}, {"}"}, {"{\"a\":1}}"},
      {"{\"\\ud800\":1}", false}, {" [1] "}, {"\t\r\n[1]\n"}, {"\f[1]"}, {"\v[1]"},
      {"\xc2\xa0[1]"}, {"\xef\xbb\xbf[1]", false}, {"[1]x"}, {"[1] [2]"}, {"1 2"}, {""},
      {" "}, {std::string("[1]\0", 4), false}, {"/*c*/[1]"}, {"[1]//"}, {"['a']"}, {"[\"a\"\"b\"]"},
      {"[1e400]", false}, {"{\"a\":[1,{\"b\":\"\\ud800\"}]}", false}, {"[true,false,null]"},
      {"[-0.0e-0]"}, {"[1.]"}, {"[1.e1]"}, {"[.1]"}, {"[1e01]"}, {"[0.0000001]"},
  };
  // 127 arrays are the deepest both modes take. At 128 the skipper still says yes and the builder
  // refuses; with 128 opened and 127 closed the text is unfinished, so both refuse.
  v.push_back({std::string(127, '[') + std::string(127, ']')});
  v.push_back({std::string(128, '[') + std::string(128, ']')});
  v.push_back({std::string(128, '[') + std::string(127, ']')});
  return v;
}

// Two lower-case digits per byte, so that a text with newlines, NULs or broken UTF-8 still travels
// as one line: "[1]" becomes 5b315d.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  // Unsigned, because a plain char can be negative for bytes from 0x80 and c >> 4 would then index
  // before the digits.
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

// Per case: "skip" mode (any JSON value; lone surrogates and huge numbers are
// fine) and "build" mode (also no lone surrogate, no number beyond a double, at
// most 127 open containers).
constexpr const char* kOracle = R"(
import json, math, sys
class Bad(Exception):
    pass
def const(_):
    raise Bad()
def pf(t):
    v = float(t)
    if math.isinf(v):
        raise Bad()
    return v
def pi(t):
    if math.isinf(float(t)):
        raise Bad()
    return int(t)
def walk(x, depth):
    if isinstance(x, str):
        x.encode('utf-8')
    elif isinstance(x, (list, tuple)):
        if isinstance(x, list):
            depth += 1
            if depth > 127:
                raise Bad()
        for e in x:
            walk(e, depth)
def obj(pairs):
    return [tuple(p) for p in pairs]
for line in sys.stdin.read().split('\n')[:-1]:
    raw = bytes.fromhex(line)
    skip = build = True
    try:
        s = raw.decode('utf-8')
        json.loads(s, parse_constant=const, object_pairs_hook=obj)
    except Exception:
        skip = build = False
    if build:
        try:
            v = json.loads(s, parse_constant=const, parse_float=pf, parse_int=pi,
                           object_pairs_hook=obj)
            walk(v, 0)
        except Exception:
            build = False
    print(int(skip), int(build))
)";

// The oracle reads one hex line per case and answers with one line of two digits, skip and build.
// For build it turns each object into a list of pairs, which keeps repeated keys in view and lets
// walk count objects and arrays alike: {"a":{"b":[{}]}} is four levels deep. A case accepted for
// build has passed skip first.
TEST(IpcGrammar, SkipperAndBufferedValueAgreeWithPython) {
  const auto table = cases();
  std::string input;
  // The newline ends even an empty case, which must reach the oracle as an empty line; the oracle
  // drops just the piece after the last newline, so the answers stay in step with the table.
  for (const auto& c : table) input += hex(c.text) + "\n";
  std::istringstream out(korvane::testing::run_python(kOracle, input));
  for (const auto& c : table) {
    // Once the output is used up, extraction leaves the variables untouched, so -1 tells a script
    // that stopped early from a real 0.
    int skip = -1, build = -1;
    out >> skip >> build;
    ASSERT_NE(skip, -1) << "oracle output ended early";
    EXPECT_EQ(is_json_text(c.text), skip == 1) << "skip: " << c.text;
    EXPECT_EQ(parse_buffered(c.text).has_value(), build == 1) << "build: " << c.text;
    // The same value as the skipped value of an unknown key of a message.
    if (c.text.find_first_not_of(" \t\r\n") != std::string::npos) {
      // Trailing text such as in "[1]x" now breaks the enclosing object, while " [1] " still
      // passes, since blanks are allowed around a member's value. The 128 arrays pass too, as
      // skipped levels are not counted.
      EXPECT_EQ(decode_data("{\"t\":\"Test\",\"x\":" + c.text + "}").has_value(), skip == 1)
          << "in a message: " << c.text;
    }
    if (c.nlohmann) {
      EXPECT_EQ(is_json_text(c.text), nlohmann::json::accept(c.text)) << "nlohmann: " << c.text;
    }
  }
}

// The inverse of hex: "5b5d" gives "[]". An odd last digit is left out, and std::stoi throws on a
// pair it cannot read, such as "zz".
std::string unhex(const std::string& h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return s;
}

// The JSONTestSuite cases: y_ must be JSON and n_ must not; every case, i_ ones
// included, as Python's json decides in both modes.
TEST(IpcGrammar, JsonTestSuiteAgreesWithPython) {
  std::ifstream in(std::string(KORVANE_TEST_DIR) + "/data/json_test_suite.txt");
  ASSERT_TRUE(in);
  std::vector<std::pair<std::string, std::string>> suite;
  std::string line, input;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // A line is a case name, a space and the text in hex. The name goes up to the first space;
    // with nothing after that space the case is an empty text.
    auto sp = line.find(' ');
    suite.emplace_back(line.substr(0, sp), unhex(line.substr(sp + 1)));
    input += line.substr(sp + 1) + "\n";
  }
  ASSERT_GT(suite.size(), 250u);
  std::istringstream out(korvane::testing::run_python(kOracle, input));
  for (const auto& [name, text] : suite) {
    int skip = -1, build = -1;
    out >> skip >> build;
    ASSERT_NE(skip, -1) << "oracle output ended early";
    const bool skipped = is_json_text(text);
    EXPECT_EQ(skipped, skip == 1) << "skip: " << name;
    EXPECT_EQ(parse_buffered(text).has_value(), build == 1) << "build: " << name;
    if (name[0] != 'i') {
      EXPECT_EQ(skipped, name[0] == 'y') << name;
    }
  }
}

TEST(IpcGrammar, NumbersAreClassifiedByTheirLiteral) {
  struct Row {
    const char* text;
    BufferedValue want;
  };
  // An integer without a minus sign is a std::uint64_t up to 2^64 - 1, a negative one a
  // std::int64_t down to -2^63. One step past either end, or with a fraction or exponent, it is a
  // double, and so is -0, since an integer zero has no sign. Too small a number, like 2.4e-324,
  // becomes 0.0 and is not refused.
  const Row rows[] = {
      {"0", std::uint64_t{0}},
      {"18446744073709551615", std::uint64_t{18446744073709551615u}},
      {"18446744073709551616", 18446744073709551616.0},
      {"-1", std::int64_t{-1}},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", -9223372036854775809.0},
      {"-0", -0.0},
      {"1.0", 1.0},
      {"1e2", 100.0},
      {"2.4e-324", 0.0},
      {"123e-10000000", 0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& r : rows) {
    auto v = parse_buffered(r.text);
    ASSERT_TRUE(v) << r.text;
    // The alternative is checked as well as the value: 1e2 must be held as the double 100.0, not
    // as an integer 100.
    EXPECT_EQ(v->get().index(), r.want.get().index()) << r.text;
    EXPECT_EQ(*v, r.want) << r.text;
  }
  // -0.0 == 0.0 holds for doubles, so the table row cannot show a lost sign; the sign bit can.
  auto neg_zero = parse_buffered("-0");
  ASSERT_TRUE(neg_zero && neg_zero->as<double>());
  EXPECT_TRUE(std::signbit(*neg_zero->as<double>()));
}

TEST(IpcGrammar, BufferedValueKeepsOrderAndDuplicates) {
  auto v = parse_buffered(R"( {"b":[1,-2,"x\n"],"a":{},"b":null} )");
  ASSERT_TRUE(v);
  // A list of pairs, not a map: both "b" entries stay, with "a" between them, as written. Within
  // the list 1 is unsigned and -2 signed.
  const Entries want = {
      {"b", List{std::uint64_t{1}, std::int64_t{-2}, std::string("x\n")}},
      {"a", Entries{}},
      {"b", Null{}},
  };
  EXPECT_EQ(*v, BufferedValue(want));
}

}  // namespace
