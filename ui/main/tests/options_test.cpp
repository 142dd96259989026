// The boolean-option rule over every key class and both builds, the wrappers over the
// core's stores and the build facts, checked in the stand-in's journal.
#include "instance_context_fixture.hpp"
#include "main/options.hpp"

namespace korvane::testing {
namespace {

// Checks how boolean options become stored text and how that text reads back. The key table drives
// the two tests of the plain functions option2bool and bool2option, where each row gives the
// expected reading of seven texts and the text written per build. The OptionsTest cases go through
// the options() object of a bound context instead: they script the core's answers with a scenario,
// call a wrapper, then compare the recorded calls. The scenario has to be in place before the
// first read, because the build facts are kept per context once they are known.
struct KeyCase {
  const char* key;
  // option2bool for "", "Y", "N", "y", "n", " N", "x"
  std::array<bool, 7> reads;
  // bool2option(on), bool2option(off): ordinary build, then custom client
  const char* onOrdinary;
  const char* offOrdinary;
  const char* onCustom;
  const char* offCustom;
};

// The order is shared with every reads array: index i here is judged by index i there. Reordering
// or adding a text means changing kOnUnlessN and kOnlyY in step.
constexpr std::array<const char*, 7> kValues = {"", "Y", "N", "y", "n", " N", "x"};
// Only index 2, the exact "N", reads as off. The empty text, "n" and " N" all read as on, so
// neither case nor blanks are forgiven.
constexpr std::array<bool, 7> kOnUnlessN = {true, true, false, true, true, true, true};
// Only the exact "Y" at index 1 reads as on; the empty text and "y" read as off.
constexpr std::array<bool, 7> kOnlyY = {false, true, false, false, false, false, false};

// A custom client writes "Y" or "N" for every row. The ordinary build may write an empty text, but
// only for the side that empty already reads as: "enable-x" on is stored as "" and kOnUnlessN
// reads that as on, while "allow-x" off is stored as "" and kOnlyY reads that as off.
const KeyCase kKeys[] = {
    {"enable-x", kOnUnlessN, "", "N", "Y", "N"},
    {"enable-", kOnUnlessN, "", "N", "Y", "N"},
    {"enable-udp-punch", kOnUnlessN, "Y", "N", "Y", "N"},
    {"enable-ipv6-punch", kOnUnlessN, "Y", "N", "Y", "N"},
    {"enable-webrtc", kOnUnlessN, "Y", "N", "Y", "N"},
    {"allow-x", kOnlyY, "Y", "", "Y", "N"},
    {"allow-wayland-keyboard", kOnlyY, "Y", "", "Y", "N"},
    {"stop-service", kOnlyY, "Y", "", "Y", "N"},
    {"direct-server", kOnlyY, "Y", "", "Y", "N"},
    {"force-always-relay", kOnlyY, "Y", "", "Y", "N"},
    {"keep-awake-during-outgoing-sessions", kOnUnlessN, "Y", "N", "Y", "N"},
    {"other", kOnUnlessN, "Y", "N", "Y", "N"},
    // Case-sensitive, untrimmed: these fall to the last rule.
    {"Enable-x", kOnUnlessN, "Y", "N", "Y", "N"},
    {" enable-x", kOnUnlessN, "Y", "N", "Y", "N"},
    {"ALLOW-x", kOnUnlessN, "Y", "N", "Y", "N"},
    {"stop-service ", kOnUnlessN, "Y", "N", "Y", "N"},
    {"Stop-service", kOnUnlessN, "Y", "N", "Y", "N"},
    {"enable-udp-punch ", kOnUnlessN, "", "N", "Y", "N"},  // an ordinary enable- key
    // A prefix counts even with trailing blanks.
    {"allow-x ", kOnlyY, "Y", "", "Y", "N"},
};

TEST(OptionRule, EveryKeyClassReadsAndWritesByItsRule) {
  for (const auto& c : kKeys) {
    SCOPED_TRACE(std::string("key '") + c.key + "'");
    for (std::size_t i = 0; i < kValues.size(); ++i)
      EXPECT_EQ(option2bool(c.key, kValues[i]), c.reads[i]) << "value '" << kValues[i] << "'";
    // The last argument chooses the build: false is the ordinary one, true the custom client.
    EXPECT_EQ(bool2option(c.key, true, false), c.onOrdinary);
    EXPECT_EQ(bool2option(c.key, false, false), c.offOrdinary);
    EXPECT_EQ(bool2option(c.key, true, true), c.onCustom);
    EXPECT_EQ(bool2option(c.key, false, true), c.offCustom);
  }
}

// Runs all four combinations of build and value per key. An empty text written for the wrong side,
// such as "" for "allow-x" on, would come back inverted and fail here.
TEST(OptionRule, WhatIsStoredReadsBackAsWhatWasStored) {
  for (const auto& c : kKeys)
    for (bool custom : {false, true})
      for (bool b : {false, true})
        EXPECT_EQ(option2bool(c.key, bool2option(c.key, b, custom)), b)
            << c.key << " custom=" << custom << " b=" << b;
}

TEST(OptionRule, DefaultChoicesDependOnTheBuild) {
  struct D {
    QString (*fn)(bool);
    const char* custom;
  };
  for (auto d : {D{defaultOptionYes, "Y"}, D{defaultOptionNo, "N"}, D{defaultOptionWhitelist, ","},
                 D{defaultOptionApproveMode, "password-click"}, D{defaultOptionAccessMode, "custom"},
                 D{defaultOptionLang, "default"}, D{defaultOptionTheme, "system"}}) {
    EXPECT_EQ(d.fn(true), d.custom);
    EXPECT_EQ(d.fn(false), "");
  }
  EXPECT_FALSE(whitelistValueNotEmpty(""));
  // A lone comma is what defaultOptionWhitelist gives a custom client, so it has to count as an
  // empty list. A single blank, however, counts as content.
  EXPECT_FALSE(whitelistValueNotEmpty(","));
  EXPECT_TRUE(whitelistValueNotEmpty(",1.2.3.4"));
  EXPECT_TRUE(whitelistValueNotEmpty(" "));
}

class OptionsTest : public ContextTest {};

TEST_F(OptionsTest, TheBuildFactsAreAskedOncePerInstance) {
  // The name answers are handed out one per call across both contexts, and the last one repeats:
  // the fourth call, made by b, still gets "Korvane Pro".
  standin::scenario({{"calls",
                      {{"is_custom_client", {{"value", true}}},
                       {"main_get_app_name_sync",
                        {{"sequence", json::array({{{"value", ""}}, {{"value", ""}}, {{"value", "Korvane Pro"}}})}}}}}});
  auto& a = boundContext();
  auto& b = boundContext();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(a.options().isCustomClient());
    EXPECT_TRUE(b.options().isCustomClient());
  }
  // Six reads through two contexts made two calls, so the answer is kept per context and not
  // shared.
  EXPECT_EQ(calls("is_custom_client").size(), 2u);
  // The name is asked again until a non-empty one arrives, then kept.
  EXPECT_EQ(a.options().appName(), "");
  EXPECT_EQ(a.options().appName(), "");
  EXPECT_EQ(a.options().appName(), "Korvane Pro");
  EXPECT_EQ(a.options().appName(), "Korvane Pro");
  EXPECT_EQ(calls("main_get_app_name_sync").size(), 3u);
  EXPECT_EQ(b.options().appName(), "Korvane Pro");
  EXPECT_EQ(calls("main_get_app_name_sync").size(), 4u);
}

TEST_F(OptionsTest, WrappersStoreTheRulesTextsInTheRightStore) {
  struct Build {
    bool custom;
    const char* enableOn;
    const char* allowOff;
  };
  for (Build build : {Build{false, "", ""}, Build{true, "Y", "N"}}) {
    // Each build starts from an empty journal and a newly bound context; a context from the
    // previous round would still hold the other build's answer.
    standin::reset();
    standin::scenario({{"calls", {{"is_custom_client", {{"value", build.custom}}}}}});
    auto& ctx = boundContext();
    auto& o = ctx.options();
    // Waiting for the task makes sure the call is in the journal before it is read below.
    QCoro::waitFor(o.mainSetBoolOption("enable-x", true));
    QCoro::waitFor(o.mainSetBoolOption("allow-x", false));
    QCoro::waitFor(o.mainSetLocalBoolOption("enable-udp-punch", true));
    auto set = calls("main_set_option");
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0], json({{"key", "enable-x"}, {"value", build.enableOn}}));
    EXPECT_EQ(set[1], json({{"key", "allow-x"}, {"value", build.allowOff}}));
    // This key writes "Y" in both builds, unlike "enable-x", whose on is "" in the ordinary build.
    EXPECT_EQ(calls("main_set_local_option").at(0), json({{"key", "enable-udp-punch"}, {"value", "Y"}}));
    // Read back through the same stores.
    EXPECT_TRUE(o.mainGetBoolOptionSync("enable-x"));
    EXPECT_FALSE(QCoro::waitFor(o.mainGetBoolOption("allow-x")));
    EXPECT_TRUE(o.mainGetLocalBoolOptionSync("enable-udp-punch"));
    EXPECT_TRUE(o.mainGetLocalBoolOptionSync("keep-awake-during-outgoing-sessions"));  // unset
    EXPECT_FALSE(o.mainGetBoolOptionSync("stop-service"));                          // unset
  }
}

TEST_F(OptionsTest, LockDownFactsAndWhitelistTests) {
  struct Case {
    const char* whitelist;
    bool notEmpty;
  };
  for (Case c : {Case{"", false}, Case{",", false}, Case{",10.0.0.1", true}, Case{"10.0.0.1", true}}) {
    standin::reset();
    // The three built-in answers are used up in call order: "Y" for the PIN, "y" for the id, ""
    // for the password. Reordering the three getters below would swap their results.
    standin::scenario({{"calls",
                        {{"main_get_buildin_option",
                          {{"sequence", json::array({{{"value", "Y"}}, {{"value", "y"}}, {{"value", ""}}})}}},
                         {"main_is_option_fixed", {{"value", true}}},
                         {"main_get_peer_option_sync", {{"value", "Y"}}},
                         {"main_get_option_sync", {{"value", c.whitelist}}}}}});
    auto& o = boundContext().options();
    EXPECT_TRUE(o.isUnlockPinDisabled());
    EXPECT_FALSE(o.isChangeIdDisabled());  // "y" is not "Y"
    EXPECT_FALSE(o.isChangePermanentPasswordDisabled());
    EXPECT_EQ(calls("main_get_buildin_option"),
              (std::vector<json>{{{"key", "disable-unlock-pin"}}, {{"key", "disable-change-id"}},
                                 {{"key", "disable-change-permanent-password"}}}));
    EXPECT_TRUE(o.isOptionFixed("theme"));
    EXPECT_EQ(calls("main_is_option_fixed").at(0), json({{"key", "theme"}}));
    EXPECT_TRUE(o.mainGetPeerBoolOptionSync("123", "allow-wayland-keyboard"));
    EXPECT_EQ(calls("main_get_peer_option_sync").at(0),
              json({{"id", "123"}, {"key", "allow-wayland-keyboard"}}));
    // Both lists get the same scripted text, so only the recorded keys below show that each getter
    // reads its own option.
    EXPECT_EQ(o.whitelistNotEmpty(), c.notEmpty);
    EXPECT_EQ(o.idWhitelistNotEmpty(), c.notEmpty);
    auto reads = calls("main_get_option_sync");
    EXPECT_EQ(reads.at(0), json({{"key", "whitelist"}}));
    EXPECT_EQ(reads.at(1), json({{"key", "id-whitelist"}}));
  }
}

}  // namespace
}  // namespace korvane::testing
