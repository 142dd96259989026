// The direct value readers on their own: widths, floats, characters, byte
// buffers, maps, element protocol and nesting budget.
#include "ipc/de/values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace ipc::de;

// The value `read` gives for the whole of `text`, or nothing when it fails.
template <class F>
auto read_all(const std::string& text, F read) -> std::optional<decltype(read(std::declval<Reader&>()))> {
  Reader r(text);
  try {
    auto v = read(r);
    r.expect_end();
    return v;
  } catch (const Failure&) {
    return std::nullopt;
  }
}

// An empty second member, written {} in the tables, means that reading the text must fail.
template <class T>
using Rows = std::vector<std::pair<std::string, std::optional<T>>>;

// Equality of the two optionals covers both outcomes, so one table can mix accepted and rejected
// texts. The trace names the text of the row that failed.
template <class T, class F>
void check(const Rows<T>& rows, F read) {
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_all(text, read), want);
  }
}

TEST(DirectValues, IntegerWidths) {
  // The limits are tried on both sides: 4294967295 is 2^32 - 1 and fits, one more does not. 7.0,
  // 7e0 and -0 are read as floats, so they are refused even though their values are whole.
  check<std::uint32_t>({{"4294967295", 4294967295u}, {"0", 0u}, {" 7 ", 7u}, {"4294967296", {}}, {"-1", {}},
                        {"7.0", {}}, {"7e0", {}}, {"-0", {}}, {"\"7\"", {}}, {"null", {}}, {"07", {}}, {"", {}}},
                       u32_value);
  check<std::uint16_t>({{"65535", 65535}, {"65536", {}}}, u16_value);
  check<std::uint8_t>({{"255", 255}, {"256", {}}, {"-0", {}}}, u8_value);
  check<std::uint64_t>({{"18446744073709551615", UINT64_MAX}, {"18446744073709551616", {}}, {"-1", {}}},
                       u64_value);
  // The signed range is lopsided, so each end gets its own pair of rows: -2147483648 is accepted
  // while 2147483648 is not.
  check<std::int32_t>({{"-2147483648", INT32_MIN}, {"2147483647", INT32_MAX}, {"2147483648", {}},
                       {"-2147483649", {}}, {"1.5", {}}, {"true", {}}},
                      i32_value);
  check<std::int64_t>({{"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX},
                       {"9223372036854775808", {}}, {"-9223372036854775809", {}}},
                      i64_value);
}

TEST(DirectValues, Floats) {
  // 1e39 is finite as a double but lies beyond the largest float, so it takes the overflow branch
  // and keeps its sign.
  EXPECT_EQ(read_all("1e39", f32_value), std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_all("-1e39", f32_value), -std::numeric_limits<float>::infinity());
  // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218; the tie goes to the
  // even one, 16777216.
  EXPECT_EQ(read_all("16777217", f32_value), 16777216.0f);
  EXPECT_EQ(read_all("2", f32_value), 2.0f);
  EXPECT_EQ(read_all("3.4028235e38", f32_value), std::numeric_limits<float>::max());
  EXPECT_EQ(read_all("0.1", f32_value), 0.1f);
  auto negative_zero = read_all("-0", f32_value);
  ASSERT_TRUE(negative_zero);
  // -0.0 compares equal to 0.0, so only the sign bit can show that the minus was kept.
  EXPECT_TRUE(std::signbit(*negative_zero));
  EXPECT_EQ(read_all("\"1\"", f32_value), std::nullopt);
  EXPECT_EQ(read_all("null", f32_value), std::nullopt);
}

TEST(DirectValues, Characters) {
  // The rows cover UTF-8 lengths of one to four bytes, then an escaped surrogate pair that must
  // join into a single character. "ab" fails because its first byte announces one byte while the
  // string has two.
  check<char32_t>({{R"("a")", U'a'}, {"\"\xc3\xa9\"", U'\u00e9'}, {"\"\xe2\x82\xac\"", U'\u20ac'},
                   {"\"\xf0\x9f\x98\x80\"", U'\U0001F600'}, {R"("\ud83d\ude00")", U'\U0001F600'},
                   {R"("")", {}}, {R"("ab")", {}}, {"97", {}}},
                  char_value);
}

TEST(DirectValues, ByteBuffersAndLists) {
  using B = ipc::Bytes;
  // Both spellings of a buffer give the same bytes: the string "AB" and the array [65,66].
  check<B>({{R"("AB")", B{65, 66}}, {"[65,66]", B{65, 66}}, {"[]", B{}}, {R"("")", B{}}, {"[1,]", {}},
            {"true", {}}, {"[256]", {}}, {"[1 2]", {}}, {"[,1]", {}}, {"[1", {}}},
           byte_buffer);
  check<B>({{"[65,66]", B{65, 66}}, {R"("AB")", {}}}, byte_list);
  using P = std::pair<B, B>;
  // One inner list fails when the second is asked for, and three fail at the closing check, since
  // a comma stands where ] is required.
  check<P>({{"[[1,2],[3]]", P{{1, 2}, {3}}}, {"[[],[]]", P{{}, {}}}, {"[[1,2]]", {}}, {"[[1],[2],[3]]", {}},
            {R"(["ab",[1]])", {}}, {R"({"a":[1]})", {}}, {"[[1],[2],]", {}}},
           byte_list_pair);
}

TEST(DirectValues, Maps) {
  // A repeated key is no error here: the later value replaces the earlier one, so a ends up as 2.
  check<ipc::StringMap>({{R"({"a":"1","a":"2"})", ipc::StringMap{{"a", "2"}}}, {"{}", ipc::StringMap{}},
                         {"[]", {}}, {R"({"a":1})", {}}, {R"({1:"a"})", {}}, {R"({"a":"1",})", {}},
                         {R"({"a" "1"})", {}}, {R"({,"a":"1"})", {}}},
                        text_map);
  check<config::BoolMap>({{R"({"k":true,"j":false})", config::BoolMap{{"k", true}, {"j", false}}},
                          {R"({"k":"true"})", {}}, {R"({"k":null})", {}}},
                         bool_map);
}

TEST(DirectValues, ArrayElements) {
  // The outer optional ends the loop and the inner one is the element, so null is stored as an
  // empty entry and does not stop the reading.
  const auto options = [](Reader& r) {
    open_array(r);
    Seq seq;
    std::vector<std::optional<std::string>> out;
    while (auto e = next_option_text_element(r, seq)) out.push_back(*e);
    close_array(r);
    return out;
  };
  using V = std::vector<std::optional<std::string>>;
  check<V>({{R"([null,"x"])", V{std::nullopt, "x"}}, {"[]", V{}}, {"[nul]", {}}, {R"(["x",])", {}},
            {R"(["x" "y"])", {}}, {"[1]", {}}},
           options);
  const auto proxies = [](Reader& r) {
    open_array(r);
    Seq seq;
    std::vector<std::optional<ipc::Socks5Server>> out;
    while (auto e = option_socks5_server(r, seq)) out.push_back(*e);
    close_array(r);
    return out;
  };
  auto got = read_all(R"([null,{"proxy":"p"}])", proxies);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);  // null is an element whose setting is absent
  EXPECT_FALSE((*got)[0]);
  EXPECT_EQ((*got)[1], (ipc::Socks5Server{"p", "", ""}));
  EXPECT_EQ(read_all("[]", proxies), std::vector<std::optional<ipc::Socks5Server>>{});
}

TEST(DirectValues, NestingBudget) {
  // byte_list enters one level itself. After 126 levels it takes the 127th and succeeds; after 127
  // it would need a 128th and must fail with a budget fault.
  for (int used : {126, 127}) {
    SCOPED_TRACE(used);
    Reader r("[1]");
    for (int k = 0; k < used; ++k) r.enter();
    bool ok = true;
    try {
      byte_list(r);
    } catch (const Failure& f) {
      ok = false;
      EXPECT_EQ(f.fault, Fault::Budget);
    }
    EXPECT_EQ(ok, used == 126);
  }
}

}  // namespace
