// The value readers on their own, over the message text: widths, floats,
// characters, byte buffers, maps, element protocol and nesting budget.
#include "ipc/de/source.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace ipc::de;

// The readers over the text at a reader's position.
template <class F>
auto on_text(F read) {
  // Adapts a reader over TextSrc to one over Reader. The source lives just for the call, but the
  // Reader has moved on afterwards, so the caller can check what follows the value.
  return [read](Reader& r) {
    TextSrc s(r);
    return read(s);
  };
}
const auto u8_value = on_text([](TextSrc& s) { return integer<std::uint8_t>(s, "u8"); });
const auto u16_value = on_text([](TextSrc& s) { return integer<std::uint16_t>(s, "u16"); });
const auto u32_value = on_text([](TextSrc& s) { return integer<std::uint32_t>(s, "u32"); });
const auto u64_value = on_text([](TextSrc& s) { return integer<std::uint64_t>(s, "u64"); });
const auto i32_value = on_text([](TextSrc& s) { return integer<std::int32_t>(s, "i32"); });
const auto i64_value = on_text([](TextSrc& s) { return integer<std::int64_t>(s, "i64"); });
const auto f32_value = on_text([](TextSrc& s) { return f32(s); });
const auto char_value = on_text([](TextSrc& s) { return character(s); });
// The call is qualified because the unqualified name would already mean the variable being
// declared here. The wrappers below do the same for the same reason.
const auto byte_buffer = on_text([](TextSrc& s) { return ipc::de::byte_buffer(s); });
const auto byte_list = on_text([](TextSrc& s) { return ipc::de::byte_list(s); });
const auto byte_list_pair = on_text([](TextSrc& s) { return ipc::de::byte_list_pair(s); });
const auto text_map = on_text([](TextSrc& s) { return ipc::de::text_map(s); });
const auto bool_map = on_text([](TextSrc& s) { return ipc::de::bool_map(s); });

// An array whose elements `each` reads.
template <class F>
auto array_of(TextSrc& s, F each) {
  // The type is checked before array_begin, so a text that holds no array is refused as a wrong
  // type. After that the order is array_begin, array_next until it gives false, then array_end.
  if (s.peek() != Tok::Array) wrong_type(s, "a sequence");
  std::vector<decltype(each(s))> out;
  auto c = s.array_begin();
  while (s.array_next(c)) out.push_back(each(s));
  s.array_end(c, "a sequence");
  return out;
}

// The value `read` gives for the whole of `text`, or nothing when it fails.
template <class F>
auto read_all(const std::string& text, F read) -> std::optional<decltype(read(std::declval<Reader&>()))> {
  // The whole text has to be consumed: a good value with something other than whitespace after it
  // fails in expect_end. Exceptions other than Refusal are not caught and fail the test.
  Reader r(text);
  try {
    auto v = read(r);
    r.expect_end();
    return v;
  } catch (const Refusal&) {
    return std::nullopt;
  }
}

// Pairs a text with the value expected from it; an empty optional means that the text has to be
// refused.
template <class T>
using Rows = std::vector<std::pair<std::string, std::optional<T>>>;

// Callers name T themselves, because it cannot be deduced from a braced list of rows.
template <class T, class F>
void check(const Rows<T>& rows, F read) {
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_all(text, read), want);
  }
}

TEST(DirectValues, IntegerWidths) {
  // Whitespace around a number is accepted, but a sign, a fraction, an exponent or a leading zero
  // is not, even where the value would be 7 or 0.
  check<std::uint32_t>({{"4294967295", 4294967295u}, {"0", 0u}, {" 7 ", 7u}, {"4294967296", {}}, {"-1", {}},
                        {"7.0", {}}, {"7e0", {}}, {"-0", {}}, {"\"7\"", {}}, {"null", {}}, {"07", {}}, {"", {}}},
                       u32_value);
  check<std::uint16_t>({{"65535", 65535}, {"65536", {}}}, u16_value);
  check<std::uint8_t>({{"255", 255}, {"256", {}}, {"-0", {}}}, u8_value);
  check<std::uint64_t>({{"18446744073709551615", UINT64_MAX}, {"18446744073709551616", {}}, {"-1", {}}},
                       u64_value);
  check<std::int32_t>({{"-2147483648", INT32_MIN}, {"2147483647", INT32_MAX}, {"2147483648", {}},
                       {"-2147483649", {}}, {"1.5", {}}, {"true", {}}},
                      i32_value);
  check<std::int64_t>({{"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX},
                       {"9223372036854775808", {}}, {"-9223372036854775809", {}}},
                      i64_value);
}

TEST(DirectValues, Floats) {
  // The value is beyond the largest float, about 3.4e38, and has to become infinity; it is not
  // refused as out of range.
  EXPECT_EQ(read_all("1e39", f32_value), std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_all("-1e39", f32_value), -std::numeric_limits<float>::infinity());
  // 16777217 is 2^24 + 1, which a float cannot hold. It lies halfway between 16777216 and
  // 16777218, and the tie goes to the even significand, 16777216.
  EXPECT_EQ(read_all("16777217", f32_value), 16777216.0f);
  EXPECT_EQ(read_all("2", f32_value), 2.0f);
  EXPECT_EQ(read_all("3.4028235e38", f32_value), std::numeric_limits<float>::max());
  EXPECT_EQ(read_all("0.1", f32_value), 0.1f);
  auto negative_zero = read_all("-0", f32_value);
  ASSERT_TRUE(negative_zero);
  // -0.0 compares equal to 0.0, so only the sign bit shows whether the minus survived.
  EXPECT_TRUE(std::signbit(*negative_zero));
  EXPECT_EQ(read_all("\"1\"", f32_value), std::nullopt);
  EXPECT_EQ(read_all("null", f32_value), std::nullopt);
}

TEST(DirectValues, Characters) {
  // Exactly one code point is required, whatever its length in bytes. The escape pair d83d de00 is
  // one character: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
  check<char32_t>({{R"("a")", U'a'}, {"\"\xc3\xa9\"", U'\u00e9'}, {"\"\xe2\x82\xac\"", U'\u20ac'},
                   {"\"\xf0\x9f\x98\x80\"", U'\U0001F600'}, {R"("\ud83d\ude00")", U'\U0001F600'},
                   {R"("")", {}}, {R"("ab")", {}}, {"97", {}}},
                  char_value);
}

TEST(DirectValues, ByteBuffersAndLists) {
  using B = ipc::Bytes;
  // A byte buffer takes a string or a list of numbers: "AB" and [65,66] both give the bytes 65 and
  // 66.
  check<B>({{R"("AB")", B{65, 66}}, {"[65,66]", B{65, 66}}, {"[]", B{}}, {R"("")", B{}}, {"[1,]", {}},
            {"true", {}}, {"[256]", {}}, {"[1 2]", {}}, {"[,1]", {}}, {"[1", {}}},
           byte_buffer);
  // The plain byte list refuses the string form that the buffer accepts.
  check<B>({{"[65,66]", B{65, 66}}, {R"("AB")", {}}}, byte_list);
  using P = std::pair<B, B>;
  check<P>({{"[[1,2],[3]]", P{{1, 2}, {3}}}, {"[[],[]]", P{{}, {}}}, {"[[1,2]]", {}}, {"[[1],[2],[3]]", {}},
            {R"(["ab",[1]])", {}}, {R"({"a":[1]})", {}}, {"[[1],[2],]", {}}},
           byte_list_pair);
}

// What a reader made of a text: the value or the refusal, and where it stopped.
struct Outcome {
  std::optional<ipc::Bytes> value;
  // On success this keeps its default and message stays empty, so two successes are compared by
  // value and position alone.
  Fault fault = Fault::Syntax;
  std::string message;
  std::size_t pos = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Does not ask for the end of the text: "[1]]" gives the list with the position where reading
// stopped. Two readers thus have to agree on how far they went, not just on the bytes.
template <class F>
Outcome outcome(const std::string& text, F read) {
  Reader r(text);
  Outcome o;
  try {
    TextSrc s(r);
    o.value = read(s);
    o.pos = r.pos();
  } catch (const TextRefusal& f) {
    o.fault = f.fault;
    o.message = f.message;
    o.pos = f.pos;
  } catch (const Refusal& f) {
    // A plain Refusal is recorded with its fault alone, so message stays empty and the position is
    // where the reader stood.
    o.fault = f.fault;
    o.pos = r.pos();
  }
  return o;
}

// The byte list read in runs and read element by element: the same bytes, or the
// same refusal text at the same position, whatever the text holds.
TEST(DirectValues, ByteListRunsAgreeWithElements) {
  std::vector<std::string> texts = {
      "[]", "[ ]", "[0]", "[255]", "[0,1,9,10,99,100,199,200,249,250,255]", " \n[\t1 ,\r2\n, 3 ]",
      "[1,2,3] ", "[256]", "[1,256]", "[1000]", "[2550]", "[999]", "[300,1]", "[-1]", "[1,-0]", "[-0]",
      "[00]", "[01]", "[1,007]", "[0.0]", "[1.0]", "[1.5,2]", "[1e2]", "[1E2]", "[1e-2]", "[2,1.]",
      "[1,]", "[1,,2]", "[,1]", "[1 2]", "[1;2]", "[1]]", "[[1]]", "[1,[2]]", "[[]]", "[1,{}]",
      "[\"a\"]", "[1,null]", "[true]", "[1,", "[1", "[", "[12", "[1, ", "[1 ,", "[+1]", "[1x]",
      "[18446744073709551616]", "[1,1e400]", "[ 255 , 0 ]", "[255,\n256]", "{}", "1", "\"ab\"", "",
  };
  // Every cut of a long plain list, and of one with whitespace and a late misfit.
  for (const std::string& whole : {std::string("[0,12,255,7,100,99]"), std::string("[ 1 , 22 ,\t233 , 256 ]")})
    for (std::size_t n = 0; n <= whole.size(); ++n) texts.push_back(whole.substr(0, n));
  // Every misfit at every place of a long list, where the runs look ahead.
  for (const char* misfit : {"256", "2555", "01", "00", "1.0", "1e2", "7E0", "-1", "", " 5", "5 ", "\n",
                             "[1]", "\"a\"", "null", "1]", "9x"})
    for (int lead = 0; lead < 48; ++lead) {
      // The misfit follows 7 and lead further elements, so its offset in the text grows from round
      // to round. With lead = 3 the text starts "[7,0,37,74," and then comes the misfit.
      std::string t = "[7";
      // Steps of 37 modulo 256 mix elements of one, two and three digits: 0, 37, 74, 111, 148,
      // 185, 222, 3 and so on.
      for (int k = 0; k < lead; ++k) t += "," + std::to_string(k * 37 % 256);
      // Plain elements follow the misfit, so a reader that looks ahead finds more digits and
      // commas beyond it. The misfit "1]" closes the list before them.
      t += std::string(",") + misfit + ",1,22,233,4,55,166,7,88,199,0]";
      texts.push_back(t);
    }
  // Ends in a comma after 3000 elements, so each ending below decides the outcome: "255]" gives
  // 3001 elements, "25.5]" a float at the last place, "]" a trailing comma.
  std::string big = "[";
  for (int k = 0; k < 3000; ++k) big += std::to_string(k * 7 % 256) + ",";
  texts.push_back(big + "255]");
  texts.push_back(big + "25.5]");
  texts.push_back(big + "]");
  for (const std::string& text : texts) {
    // Some texts hold thousands of characters, so the trace shows the first 60.
    SCOPED_TRACE(text.substr(0, 60));
    const Outcome runs = outcome(text, [](TextSrc& s) { return ipc::de::byte_list(s); });
    const Outcome elements = outcome(text, [](TextSrc& s) { return byte_list_by_element(s); });
    EXPECT_EQ(runs, elements) << runs.message << " / " << elements.message;
  }
  // Lists of every element length near the end of the text, where a window no longer fits.
  for (const char* tail : {"7", "77", "177", "255]", "7]", "256]", "07]"})
    for (int n = 0; n < 40; ++n) {
      std::string t = "[1";
      for (int k = 0; k < n; ++k) t += "," + std::to_string((k * 53 + 100) % 256);
      texts.push_back(t + "," + tail);
    }
  // The plain list reads whole in runs; one misfit far in gives the element's text.
  EXPECT_EQ(outcome(big + "255]", [](TextSrc& s) { return ipc::de::byte_list(s); }).value->size(), 3001u);
  // The refusal has to name the number as written and the expected type, although 3000 good
  // elements come before it.
  EXPECT_EQ(outcome(big + "25.5]", [](TextSrc& s) { return ipc::de::byte_list(s); }).message,
            "invalid type: floating point `25.5`, expected u8");
}

// Long lists of random elements with misfits, whitespace and cuts made at random places:
// the runs give the same bytes, or the same refusal at the same position, as elements.
TEST(DirectValues, ByteListRunsAgreeWithElementsOnRandomLists) {
  // A fixed seed makes each run test the same lists, so a failure can be repeated.
  std::uint32_t seed = 2026;
  auto next = [&seed](std::uint32_t n) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on; a signed seed would
    // overflow.
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are
    // dropped. n must not be zero; the result lies in 0 to n - 1.
    return (seed >> 8) % n;
  };
  const char* misfits[] = {"256", "1000", "01", "00", "2.5", "3e1", "-4", "", " ", "\t9", "x", "null", "[]", "999"};
  for (int round = 0; round < 3000; ++round) {
    std::string t = "[";
    const std::uint32_t n = next(120);
    for (std::uint32_t k = 0; k < n; ++k) {
      if (k) t += ",";
      // About one element in 60 is a misfit. Of the rest, about one in 80 is a plain number with
      // whitespace around it, which is still valid.
      if (next(60) == 0) t += misfits[next(std::size(misfits))];
      else if (next(80) == 0) t += " " + std::to_string(next(256)) + "\n";
      else t += std::to_string(next(256));
    }
    t += "]";
    // One list in four is cut to a length from 0 to its full size. The + 1 makes the full size
    // possible and keeps the argument of next above zero.
    if (next(4) == 0) t.resize(next(static_cast<std::uint32_t>(t.size()) + 1));
    SCOPED_TRACE(t);
    const Outcome runs = outcome(t, [](TextSrc& s) { return ipc::de::byte_list(s); });
    const Outcome elements = outcome(t, [](TextSrc& s) { return byte_list_by_element(s); });
    ASSERT_EQ(runs, elements) << runs.message << " / " << elements.message;
  }
}

// Of two equal keys the later value wins. Keys have to be strings, and values are not converted: 1
// is no text and "true" is no boolean.
TEST(DirectValues, Maps) {
  check<ipc::StringMap>({{R"({"a":"1","a":"2"})", ipc::StringMap{{"a", "2"}}}, {"{}", ipc::StringMap{}},
                         {"[]", {}}, {R"({"a":1})", {}}, {R"({1:"a"})", {}}, {R"({"a":"1",})", {}},
                         {R"({"a" "1"})", {}}, {R"({,"a":"1"})", {}}},
                        text_map);
  check<config::BoolMap>({{R"({"k":true,"j":false})", config::BoolMap{{"k", true}, {"j", false}}},
                          {R"({"k":"true"})", {}}, {R"({"k":null})", {}}},
                         bool_map);
}

TEST(DirectValues, ArrayElements) {
  // The option is read inside the element, so null adds an element without a value: [null,"x"] has
  // two elements, while [] has none.
  const auto options = on_text([](TextSrc& s) {
    return array_of(s, [](TextSrc& e) { return option(e, [](TextSrc& v) { return ipc::de::text(v); }); });
  });
  using V = std::vector<std::optional<std::string>>;
  check<V>({{R"([null,"x"])", V{std::nullopt, "x"}}, {"[]", V{}}, {"[nul]", {}}, {R"(["x",])", {}},
            {R"(["x" "y"])", {}}, {"[1]", {}}},
           options);
  const auto proxies = on_text([](TextSrc& s) {
    return array_of(s, [](TextSrc& e) { return option(e, [](TextSrc& v) { return socks5_server(v); }); });
  });
  auto got = read_all(R"([null,{"proxy":"p"}])", proxies);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);  // null is an element whose setting is absent
  EXPECT_FALSE((*got)[0]);
  EXPECT_EQ((*got)[1], (ipc::Socks5Server{"p", "", ""}));
  // The empty list is a value of its own; a refusal would give an empty optional and fail here.
  EXPECT_EQ(read_all("[]", proxies), std::vector<std::optional<ipc::Socks5Server>>{});
}

TEST(DirectValues, NestingBudget) {
  // The calls of enter use up levels as if that many containers were open. With 126 used, the
  // array takes level 127 and is read; with 127 used, it would need level 128 and is refused.
  for (int used : {126, 127}) {
    SCOPED_TRACE(used);
    Reader r("[1]");
    for (int k = 0; k < used; ++k) r.enter();
    bool ok = true;
    try {
      byte_list(r);
    } catch (const Refusal& f) {
      ok = false;
      // The refusal has to come from the nesting limit, since "[1]" itself is well formed.
      EXPECT_EQ(f.fault, Fault::Budget);
    }
    EXPECT_EQ(ok, used == 126);
  }
}

}  // namespace
