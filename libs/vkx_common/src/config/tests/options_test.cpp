// Option layers, the storable rule, the general and local option setters, the
// built-in switches and the routing of the custom client configuration.
#include "config_fixture.hpp"

#include <nlohmann/json.hpp>

namespace config_tests {
namespace {

using config::Config;
using config::Config2;
using config::LocalConfig;
using config::StringMap;
using ojson = nlohmann::ordered_json;

// Every case compares differences of stores(), because the counter keeps running across the
// operations of a test.
class OptionsTest : public ConfigTest {
 protected:
  // Adds to what the map already holds and clears nothing. Loops that call it once per case
  // therefore depend on reset_process_state() to get rid of the previous case's entries.
  static void fill(const config::OptionMap& map, const StringMap& entries) {
    for (const auto& [k, v] : entries) map.insert(k, v);
  }
  std::uint64_t stores() const { return config::test_support::stores_written(); }
};

// One operation on the general options and what must follow from it.
struct LayerCase {
  const char* name;
  // An empty stored map means that no file is written at all, so such a case starts from a missing
  // record.
  StringMap defaults, overrides, stored;  // stored: the file before first use
  // Cases with an empty lambda only check reading, so they expect 0 writes.
  std::function<void()> op;
  const char* key;
  std::string want_value;     // get_option(key) afterwards
  StringMap want_stored;      // Config2.options in the file afterwards
  std::uint64_t want_writes;  // stores made by op
};

// Each row runs one operation against its own set of layers and checks four results: number of
// stores, value read back, file and memory. Value and file differ on purpose in some rows: with
// the override allow-websocket = "Y", setting "N" reads back "Y" and leaves the file without the
// key.
TEST_F(OptionsTest, GeneralOptionLayers) {
  using C = Config;
  const LayerCase cases[] = {
      {"no layers: set stores", {}, {}, {}, [] { C::set_option("lang", "fr"); }, "lang", "fr",
       {{"lang", "fr"}}, 1},
      {"no layers: empty removes", {}, {}, {{"lang", "fr"}, {"x", "1"}},
       [] { C::set_option("lang", ""); }, "lang", "", {{"x", "1"}}, 1},
      {"empty removes nothing: no write", {}, {}, {{"x", "1"}}, [] { C::set_option("lang", ""); },
       "lang", "", {{"x", "1"}}, 0},
      {"same value: no write", {}, {}, {{"lang", "fr"}}, [] { C::set_option("lang", "fr"); },
       "lang", "fr", {{"lang", "fr"}}, 0},
      {"value equal to the default deletes", {{"approve-mode", "password"}}, {},
       {{"approve-mode", "click"}}, [] { C::set_option("approve-mode", "password"); },
       "approve-mode", "password", {}, 1},
      {"other value than the default stores", {{"approve-mode", "password"}}, {}, {},
       [] { C::set_option("approve-mode", "click"); }, "approve-mode", "click",
       {{"approve-mode", "click"}}, 1},
      {"overridden key deletes the stored one", {}, {{"allow-websocket", "Y"}},
       {{"allow-websocket", "N"}}, [] { C::set_option("allow-websocket", "N"); },
       "allow-websocket", "Y", {}, 1},
      {"overridden key, nothing stored: no write", {}, {{"allow-websocket", "Y"}}, {},
       [] { C::set_option("allow-websocket", "N"); }, "allow-websocket", "Y", {}, 0},
      {"set_options drops overridden keys", {}, {{"allow-websocket", "Y"}}, {},
       [] { C::set_options({{"allow-websocket", "N"}, {"a", "1"}}); }, "allow-websocket", "Y",
       {{"a", "1"}}, 1},
      {"empty override hides stored and default", {{"k", "d"}}, {{"k", ""}}, {{"k", "s"}},
       [] {}, "k", "", {{"k", "s"}}, 0},
      {"empty stored hides the default", {{"k", "d"}}, {}, {{"k", ""}}, [] {}, "k", "",
       {{"k", ""}}, 0},
      {"default shows when nothing is stored", {{"k", "d"}}, {}, {}, [] {}, "k", "d", {}, 0},
      {"set_options keeps empty values", {{"k", "d"}}, {}, {},
       [] { C::set_options({{"k", ""}, {"e", ""}}); }, "k", "", {{"k", ""}, {"e", ""}}, 1},
      {"set_options drops an empty value equal to an empty default", {{"k", ""}}, {}, {},
       [] { C::set_options({{"k", ""}, {"e", "1"}}); }, "k", "", {{"e", "1"}}, 1},
      {"set_options replaces the whole map", {}, {}, {{"a", "1"}, {"b", "2"}},
       [] { C::set_options({{"c", "3"}}); }, "a", "", {{"c", "3"}}, 1},
      {"set_options with the same map: no write", {}, {}, {{"a", "1"}, {"b", "2"}},
       [] { C::set_options({{"b", "2"}, {"a", "1"}}); }, "a", "1", {{"a", "1"}, {"b", "2"}}, 0},
  };
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Memory and disk both have to be cleared. The row "default shows when nothing is stored"
    // expects "d" for k, which an override or a file left from the rows before it would hide.
    config::test_support::reset_process_state();
    fs::remove_all(prefs());
    fill(config::DEFAULT_OPTIONS, c.defaults);
    fill(config::OVERRIDE_OPTIONS, c.overrides);
    if (!c.stored.empty()) {
      Config2 r;
      r.options = c.stored;
      // Seeding goes through store_record and not through set_option, since the setter would
      // refuse or delete entries that some rows need, such as a stored "N" under an overridden
      // key.
      ASSERT_EQ(config::store_record(r, "2"), std::nullopt);
    }
    // Loads the seeded record into memory, so that whatever first use does stays out of the
    // difference taken below.
    Config2::get();  // first use before counting
    const auto before = stores();
    c.op();
    EXPECT_EQ(stores() - before, c.want_writes);
    EXPECT_EQ(Config::get_option(c.key), c.want_value);
    // load() reads the file again, while get() in the next check returns the record held in
    // memory. A setter that changed just one of the two would pass one check and fail the other.
    EXPECT_EQ(Config2::load().options, c.want_stored);
    EXPECT_EQ(Config2::get().options, c.want_stored);  // memory and file agree
  }
}

// The letters of a key name the layers that hold it: d default, s stored, o override. Override
// beats stored and stored beats default, so "ds" gives "2" and "dso" gives "3". The "2" for "dso"
// does not even reach the record, because set_options drops overridden keys.
TEST_F(OptionsTest, GetOptionsMergesTheLayers) {
  fill(config::DEFAULT_OPTIONS, {{"d", "1"}, {"ds", "1"}, {"dso", "1"}});
  fill(config::OVERRIDE_OPTIONS, {{"dso", "3"}, {"o", "3"}});
  Config::set_options({{"ds", "2"}, {"dso", "2"}, {"s", "2"}});
  EXPECT_EQ(Config::get_options(),
            (StringMap{{"d", "1"}, {"ds", "2"}, {"dso", "3"}, {"o", "3"}, {"s", "2"}}));
}

TEST_F(OptionsTest, LayeredLookupAndStorableRule) {
  fill(config::DEFAULT_OPTIONS, {{"a", "d"}, {"e", ""}});
  fill(config::OVERRIDE_OPTIONS, {{"b", "o"}});
  // The stored layer is passed in as a plain map, so this test needs no record file.
  const StringMap stored{{"a", "s"}, {"c", "s"}};
  auto lookup = [&](const char* key) {
    return config::layered_lookup(config::OVERRIDE_OPTIONS, stored, config::DEFAULT_OPTIONS, key);
  };
  EXPECT_EQ(lookup("a"), "s");
  EXPECT_EQ(lookup("b"), "o");
  // A key present with an empty text yields that empty text, while an unknown key yields nullopt.
  // Callers can tell the two apart.
  EXPECT_EQ(lookup("e"), "");
  EXPECT_EQ(lookup("none"), std::nullopt);
  auto storable = [](const char* key, const char* value) {
    return config::is_option_storable(config::OVERRIDE_OPTIONS, key, config::DEFAULT_OPTIONS,
                                      value);
  };
  EXPECT_FALSE(storable("b", "x"));
  EXPECT_FALSE(storable("a", "d"));
  // The comparison with the default is exact: one trailing space makes it a different value, which
  // may be stored.
  EXPECT_TRUE(storable("a", "d "));
  EXPECT_FALSE(storable("e", ""));
  // An empty value is refused for "e" only because its default is empty too. "z" has neither a
  // default nor an override, so even an empty text is storable.
  EXPECT_TRUE(storable("z", ""));
}

TEST_F(OptionsTest, BuiltInSwitchesAreExactTexts) {
  struct Case {
    std::optional<std::string> value;
    // on_for_y is expected of the two "disable-" switches, off_for_n of device registration, which
    // is turned off by "N".
    bool on_for_y, off_for_n;
  };
  const Case cases[] = {
      {"Y", true, false}, {"N", false, true}, {"y", false, false}, {"n", false, false},
      {"Y ", false, false}, {" N", false, false}, {"", false, false}, {"YES", false, false},
      {std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    // Needed above all for the last case: it inserts nothing and would otherwise see the keys of
    // the case before it.
    config::test_support::reset_process_state();
    if (c.value) {
      fill(config::BUILTIN_OPTIONS, {{"register-device", *c.value},
                                     {"disable-change-permanent-password", *c.value},
                                     {"disable-unlock-pin", *c.value}});
    }
    EXPECT_EQ(config::is_device_registration_off(), c.off_for_n);
    EXPECT_EQ(config::is_permanent_password_locked(), c.on_for_y);
    EXPECT_EQ(config::is_unlock_pin_disabled(), c.on_for_y);
  }
}

// Sends two sections through the key tables, first as defaults and then as overrides, and compares
// whole maps so that a stray entry also fails. A known key lands under the table's own spelling:
// "view-only" arrives as "view_only", while "touch-mode" keeps its dash.
TEST_F(OptionsTest, SettingsSectionsAreRoutedByTheKeyTables) {
  config::apply_settings_section(ojson::parse(R"({
    "view-only": "Y", "touch-mode": "1", "hideAbTagsPanel": "Y", "lang": "fr",
    "approve-mode": "password", "approve_mode": "click", "register-device": "N",
    "display-name": "d", "num": 5, "flag": true, "obj": {}, "allow-hide-cm": "Y"
  })"),
                                 false);
  // "register-device" goes to the built-in map in this section as well, so its "Y" replaces the
  // earlier "N". The other two keys go to the override maps of their tables.
  config::apply_settings_section(ojson::parse(R"({
    "register-device": "Y", "allow-websocket": "Y", "custom-fps": "30"
  })"),
                                 true);
  // A section that is not a JSON object changes nothing, whichever way the flag is set.
  config::apply_settings_section(ojson::parse(R"(["not", "an", "object"])"), true);
  config::apply_settings_section(ojson::parse(R"("text")"), false);

  // "allow-hide-cm" is in no table either, so it too is expected in both spellings in the four
  // maps. The number, the boolean and the object of the first section appear nowhere, since only
  // texts are taken.
  const StringMap unknown{{"approve-mode", "click"}, {"approve_mode", "click"},
                          {"allow-hide-cm", "Y"}, {"allow_hide_cm", "Y"}};
  auto with = [&](StringMap m) {
    for (const auto& e : unknown) m.insert(e);
    return m;
  };
  // "approve_mode" is no table key: both spellings in all four maps, replacing the
  // general table's "approve-mode" = "password" given earlier in the same section.
  EXPECT_EQ(config::DEFAULT_DISPLAY_OPTIONS.snapshot(), with({{"view_only", "Y"}, {"touch-mode", "1"}}));
  EXPECT_EQ(config::DEFAULT_LOCAL_OPTIONS.snapshot(),
            with({{"hideAbTagsPanel", "Y"}, {"lang", "fr"}}));
  EXPECT_EQ(config::DEFAULT_OPTIONS.snapshot(), with({}));
  EXPECT_EQ(config::BUILTIN_OPTIONS.snapshot(),
            with({{"register-device", "Y"}, {"display-name", "d"}}));
  EXPECT_EQ(config::OVERRIDE_OPTIONS.snapshot(), (StringMap{{"allow-websocket", "Y"}}));
  EXPECT_EQ(config::OVERRIDE_DISPLAY_OPTIONS.snapshot(), (StringMap{{"custom-fps", "30"}}));
  // Neither the override section nor the default section may leave anything here: no local key was
  // given as an override.
  EXPECT_TRUE(config::OVERRIDE_LOCAL_OPTIONS.snapshot().empty());
  EXPECT_FALSE(config::is_device_registration_off());  // the override came last

  config::apply_preset_settings(ojson::parse(R"({
    "app-name": "X", "password": "p", "salt": "s", "default-settings": {"a": "b"}, "n": 1
  })"));
  // Only top-level texts are kept. The nested object is skipped as a whole, so its "a" does not
  // appear either.
  EXPECT_EQ(config::PRESET_SETTINGS.snapshot(),
            (StringMap{{"app-name", "X"}, {"password", "p"}, {"salt", "s"}}));
}

TEST_F(OptionsTest, RoutedDefaultsAndOverridesReachTheGetters) {
  config::apply_settings_section(ojson::parse(R"({"approve-mode": "password", "theme": "dark"})"),
                                 false);
  config::apply_settings_section(ojson::parse(R"({"lang": "de"})"), true);
  EXPECT_EQ(Config::get_option("approve-mode"), "password");
  EXPECT_EQ(LocalConfig::get_option("theme"), "dark");
  // The key is overridden, so this value is dropped: the getter still gives "de" and no local file
  // is created.
  LocalConfig::set_option("lang", "fr");
  EXPECT_EQ(LocalConfig::get_option("lang"), "de");
  EXPECT_FALSE(fs::exists(file("_local")));
}

// Choosing "default" as the language stores an empty text, and it writes on each call even if
// nothing changed, hence 2 stores for 2 equal calls.
TEST_F(OptionsTest, LocalLanguageDefaultIsStoredEmptyEveryTime) {
  auto before = stores();
  LocalConfig::set_option("lang", "default");
  LocalConfig::set_option("lang", "default");
  EXPECT_EQ(stores() - before, 2u);
  EXPECT_EQ(LocalConfig::load().options, (StringMap{{"lang", ""}}));
  EXPECT_EQ(LocalConfig::get_option("lang"), "");

  // An empty value removes the entry, unlike "default", which leaves an entry with an empty text
  // behind.
  LocalConfig::set_option("lang", "");
  EXPECT_TRUE(LocalConfig::load().options.empty());

  before = stores();
  LocalConfig::set_option("theme", "dark");
  LocalConfig::set_option("theme", "dark");
  // Keys other than the language skip the write when the value is unchanged.
  EXPECT_EQ(stores() - before, 1u);
  const FileIdentity id = identity(file("_local"));
  LocalConfig::set_option("theme", "dark");
  // An unchanged identity shows that the file was not replaced by the repeated call.
  EXPECT_EQ(identity(file("_local")), id);
}

// Here the default itself is the text "default", so the rule that a value equal to the default is
// deleted wins over the conversion to an empty text. The getter then answers from the default
// layer.
TEST_F(OptionsTest, LocalLanguageDefaultEqualToTheDefaultRemovesInstead) {
  fill(config::DEFAULT_LOCAL_OPTIONS, {{"lang", "default"}});
  LocalConfig r;
  r.options = {{"lang", "fr"}, {"theme", "x"}};
  ASSERT_EQ(config::store_record(r, "_local"), std::nullopt);
  LocalConfig::set_option("lang", "default");
  EXPECT_EQ(LocalConfig::load().options, (StringMap{{"theme", "x"}}));
  EXPECT_EQ(LocalConfig::get_option("lang"), "default");
}

TEST_F(OptionsTest, LocalRecordKeepsItsOtherFields) {
  LocalConfig r;
  r.remote_id = "42";
  r.size = {1, 2, 3, 4};
  r.fav = {"a"};
  r.ui_vantile = {{"wm_Main", "{}"}};
  ASSERT_EQ(config::store_record(r, "_local"), std::nullopt);
  LocalConfig::set_option("theme", "dark");
  // The seeded record plus this one option is the full expectation, so a setter that lost any of
  // the other fields would fail both comparisons.
  r.options = {{"theme", "dark"}};
  EXPECT_EQ(LocalConfig::load(), r);
  EXPECT_EQ(config::LOCAL_CONFIG.get(), r);
}

}  // namespace
}  // namespace config_tests
