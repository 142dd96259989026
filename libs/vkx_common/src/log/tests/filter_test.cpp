/*
 * Checks how a log filter text is parsed and which records the resulting filter lets through. A
 * table pairs each spec with level and target combinations that must pass or be dropped, and one
 * parameterised test walks it. Separate tests cover rejected texts, the message pattern after the
 * slash and the most verbose level. The last part reads the filter from the process environment,
 * which outlives a single test, so its fixture saves the variable and puts it back.
 */
#include "log/filter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using klog::Filter;
using klog::Level;

struct Decision {
  Level level;
  const char* target;
  bool passes;
};

struct FilterCase {
  const char* spec;  // nullptr: the built-in default
  std::vector<Decision> decisions;
};

// GoogleTest finds this by argument-dependent lookup, so a failing row shows its spec instead of a
// dump of the struct's bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << (c.spec ? c.spec : "<default>"); }

class FilterDecisions : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterDecisions, PassOrDropByLevelAndTarget) {
  const auto& c = GetParam();
  // A null spec selects the built-in default, which needs no parsing; for the other rows the parse
  // must succeed before the optional is dereferenced below.
  std::optional<Filter> f = c.spec ? Filter::parse(c.spec) : Filter::builtin_default();
  ASSERT_TRUE(f) << c.spec;
  // EXPECT rather than ASSERT lets one run report each wrong decision of a row, and the streamed
  // spec, level and target identify it.
  for (const auto& d : c.decisions)
    EXPECT_EQ(f->enabled(d.level, d.target), d.passes)
        << (c.spec ? c.spec : "<default>") << " / " << klog::level_name(d.level) << " "
        << d.target;
}

// In the row "trace,a=info,a::b=off,a::b::c=error,a=warn", target a::x matches only the name a,
// whose later level warn replaces info, so Info is dropped and Warn passes. Target a::b::c::d
// matches three names and takes the longest, so Error passes although a::b is off. Target z
// matches no name and falls back to trace. Cases are named by position, the "info" row being
// case1, so inserting a row renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterDecisions,
    ::testing::Values(
        FilterCase{nullptr,
                   {{Level::Debug, "vkx_common::config", true},
                    {Level::Trace, "vkx_common::config", false},
                    {Level::Info, "curl", false},
                    {Level::Warn, "curl", true},
                    {Level::Info, "curl::conncache", false},
                    {Level::Warn, "curl::conncache", true},
                    {Level::Info, "openssl", false},
                    {Level::Warn, "openssl", true},
                    {Level::Info, "webrtc::sctp", false},
                    {Level::Warn, "webrtc::data_channel", true},
                    {Level::Warn, "webrtc::peer_connection", false},
                    {Level::Error, "webrtc::peer_connection", true},
                    {Level::Warn, "webrtc::ice::agent::internal", false},
                    {Level::Error, "webrtc::ice::agent::internal", true},
                    {Level::Warn, "webrtc::ice::candidate", true},
                    // Our own WebRTC module is not the stack.
                    {Level::Debug, "vkx_common::webrtc", true}}},
        FilterCase{"info",
                   {{Level::Info, "vkx_common::config", true},
                    {Level::Error, "curl", true},
                    {Level::Debug, "vkx_common::config", false},
                    {Level::Trace, "anything", false}}},
        FilterCase{"  WARN , , vkx_common::config=Trace ",
                   {{Level::Trace, "vkx_common::config", true},
                    // A plain prefix, not a module boundary.
                    {Level::Trace, "vkx_common::configuration", true},
                    {Level::Trace, "vkx_common::conf", false},
                    {Level::Info, "vkx_common", false},
                    {Level::Warn, "vkx_common", true}}},
        // A bare module name (or "name=") enables it at every level; with no default,
        // records of other targets are dropped.
        FilterCase{"vkx_common",
                   {{Level::Trace, "vkx_common::config", true}, {Level::Error, "ipc", false}}},
        FilterCase{"ipc=", {{Level::Trace, "ipc::server", true}, {Level::Error, "x", false}}},
        // Longest name decides, off lets nothing through, the later repeat wins.
        FilterCase{"trace,a=info,a::b=off,a::b::c=error,a=warn",
                   {{Level::Info, "a::x", false},
                    {Level::Warn, "a::x", true},
                    {Level::Error, "a::b::x", false},
                    {Level::Error, "a::b::c::d", true},
                    {Level::Warn, "a::b::c", false},
                    {Level::Trace, "z", true}}},
        FilterCase{"", {{Level::Error, "x", false}}},
        FilterCase{"off", {{Level::Error, "x", false}}}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

TEST(Filter, AnyErrorRejectsTheWholeText) {
  // The texts cover an unknown level, a blank inside a name or beside "=", a second "=" or "/",
  // and malformed regular expressions. The valid "info" in front of many of them shows that good
  // directives are not kept when another part fails.
  for (const char* bad : {"info,x=verbose", "info,my module", "info,my module=debug", "a=b=c",
                          "x= info", "x =info", "info/a/b", "//", "info/(", "info/a{1", "info/[z-a]"})
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  // Empty parts are no error: a pattern, a level, a name or whole directives may be missing
  // between the separators.
  for (const char* good : {"info/", "info/^Update .*", "a::b=,c=DEBUG", ",,,", "=info"})
    EXPECT_TRUE(Filter::parse(good)) << good;
}

// Level and target are judged by enabled, the text by message_passes, so a caller needs both
// answers. The pattern may match anywhere in the message unless it is anchored.
TEST(Filter, MessagePatternIsSearchedInTheMessage) {
  auto f = Filter::parse("info/rendezvous_server [0-9]+");
  ASSERT_TRUE(f);
  // The pattern plays no part here: a record can be enabled and still fail on its message.
  EXPECT_TRUE(f->enabled(Level::Info, "x"));
  EXPECT_TRUE(f->message_passes("Update rendezvous_server 12 in config"));
  // Without a number after the name, "[0-9]+" has nothing to match.
  EXPECT_FALSE(f->message_passes("Update rendezvous_server in config"));
  // A filter without a pattern accepts the message.
  EXPECT_TRUE(Filter::parse("info")->message_passes("anything"));
  auto anchored = Filter::parse("debug/^Upd");
  EXPECT_TRUE(anchored->message_passes("Update"));
  EXPECT_FALSE(anchored->message_passes("x Update"));
}

TEST(Filter, MaxLevelIsTheMostVerboseDirective) {
  // The expected values are cast because max_level returns a plain number: "off" yields 0, which
  // the last check compares directly.
  EXPECT_EQ(Filter::builtin_default().max_level(), static_cast<int>(Level::Debug));
  EXPECT_EQ(Filter::parse("info,x=trace")->max_level(), static_cast<int>(Level::Trace));
  EXPECT_EQ(Filter::parse("off")->max_level(), 0);
}

class FilterEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the pointer from getenv may become invalid once setenv or
    // unsetenv runs.
    if (const char* v = std::getenv(klog::kFilterVariable)) saved_ = v;
  }
  void TearDown() override {
    if (saved_) setenv(klog::kFilterVariable, saved_->c_str(), 1);
    else unsetenv(klog::kFilterVariable);
  }
  // Recognises the built-in default by four probes on both sides of its two thresholds: Debug but
  // not Trace for our own target, Warn but not Info for curl. A plain "info" filter fails the
  // first probe.
  static bool is_default(const Filter& f) {
    return f.enabled(Level::Debug, "vkx_common::config") &&
           !f.enabled(Level::Trace, "vkx_common::config") && !f.enabled(Level::Info, "curl") &&
           f.enabled(Level::Warn, "curl");
  }
  // Empty when the variable was unset at the start, so TearDown can tell that from a variable set
  // to an empty text.
  std::optional<std::string> saved_;
};

TEST_F(FilterEnvironment, UnsetOrFaultyVariableGivesTheDefault) {
  unsetenv(klog::kFilterVariable);
  EXPECT_TRUE(is_default(Filter::from_environment()));
  // One text for each kind of fault: unknown level, blank in a name, second slash, broken pattern,
  // and a byte that is not valid UTF-8.
  for (const char* bad : {"info,x=loud", "info,bad name", "info/a/b", "info/(", "info,\xff"}) {
    setenv(klog::kFilterVariable, bad, 1);
    EXPECT_TRUE(is_default(Filter::from_environment())) << bad;
  }
  // Without a good value as a counter-check, a from_environment that ignored the variable would
  // pass everything above.
  setenv(klog::kFilterVariable, "info", 1);
  auto f = Filter::from_environment();
  EXPECT_FALSE(is_default(f));
  EXPECT_TRUE(f.enabled(Level::Info, "curl"));
  EXPECT_FALSE(f.enabled(Level::Debug, "vkx_common::config"));
}

}  // namespace
