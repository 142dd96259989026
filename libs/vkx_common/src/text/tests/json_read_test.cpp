// What the skipper's rules add to the grammar: a depth limit counted from the
// skipped value, and strings checked as the string reader checks them.
#include "text/json_read.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using text::json::Fault;
using text::json::SkipRules;

// The fault of skipping one value of `text` to its end, or nullopt when it passes.
std::optional<Fault> skip(const std::string& text, SkipRules rules) {
  try {
    text::json::Reader r(text);
    r.skip_value(rules);
    r.expect_end();
    return std::nullopt;
  } catch (const text::json::Refusal& f) {
    return f.fault;
  }
}

std::string nested(int levels, const std::string& inner) {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonSkip, DepthLimitCountsFromTheSkippedValue) {
  const SkipRules three{.max_depth = 3};
  struct Case {
    std::string text;
    std::optional<Fault> want;
  };
  for (const auto& c : std::vector<Case>{
           {"1", std::nullopt},
           {nested(2, "1"), std::nullopt},          // the number at level 3
           {nested(3, ""), std::nullopt},           // an empty third level
           {nested(3, "1"), Fault::Budget},         // the number at level 4
           {nested(4, ""), Fault::Budget},
           {R"({"a":{"b":[]}})", std::nullopt},
           {R"({"a":{"b":[0]}})", Fault::Budget},
           {R"([[1],[2],[[]]])", std::nullopt},
       })
    EXPECT_EQ(skip(c.text, three), c.want) << c.text;
  EXPECT_EQ(skip(nested(100000, "1"), {}), std::nullopt);  // no limit by default
}

TEST(JsonSkip, FullStringsPairSurrogateEscapes) {
  const SkipRules full{.full_strings = true};
  struct Case {
    std::string text;
    bool plain_ok, full_ok;
  };
  for (const auto& c : std::vector<Case>{
           {R"("\ud83d\ude00")", true, true},
           {R"("\ude00")", true, false},
           {R"("\ud83d")", true, false},
           {R"("\ud83d\u0041")", true, false},
           {R"({"\udc00":1})", true, false},
           {R"(["a\u00e9",{"k":"\n"}])", true, true},
           {R"("\x")", false, false},
           {"\"a\x01\"", false, false},
       }) {
    EXPECT_EQ(!skip(c.text, {}), c.plain_ok) << c.text;
    EXPECT_EQ(!skip(c.text, full), c.full_ok) << c.text;
  }
}

}  // namespace
