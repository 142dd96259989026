// The settings rows over the stand-in core and its real configuration store: the texts the
// option check box writes (read back from the TOML files by Python), reverse, fixed and
// fake values, the radio row and the drop-down's choice rules.
#include <QTest>

#include <gtest/gtest.h>

#include "desktop/pages/setting_controls.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "instance_context_fixture.hpp"
#include "main/options.hpp"
#include "toml_options.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// Builds option boxes under one host widget and counts their read-backs, which is how a test knows
// that an asynchronous write has finished.
class SettingControlsTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    host = std::make_unique<QWidget>();
  }
  void TearDown() override {
    // The rows hang off the host and were given the context, so they are deleted before the base
    // class takes the context down.
    host.reset();
    ContextTest::TearDown();
  }
  // Every box counts its read-backs in `readBack`.
  OptionCheckBox* box(InstanceContext& ctx, const QString& key, OptionCheckBoxOptions o = {}) {
    // The caller's callback is copied out before o.update is replaced; the wrapper counts first
    // and then passes the value on, if there is a callback.
    auto update = o.update;
    o.update = [this, update](bool v) {
      ++readBack;
      if (update) update(v);
    };
    // The host owns the box, so tests keep plain pointers and delete nothing.
    return new OptionCheckBox(ctx, "label of " + key, key, std::move(o), host.get());
  }
  // Taps and waits until the write has been read back.
  void tapAndWait(OptionCheckBox* b) {
    // The count is taken before the tap, so that a read-back arriving during tap() itself is not
    // missed.
    const int before = readBack;
    b->tap();
    ASSERT_TRUE(pumpUntil([&] { return readBack > before; }));
  }
  // One counter serves all boxes of a test, so tapAndWait() is exact only while no other box is
  // being updated.
  int readBack = 0;
  std::unique_ptr<QWidget> host;
};

// One row of the table: a key, the store and build it is tried in, what an untouched box shows,
// and the texts the file must hold after each of two taps.
struct BoxCase {
  const char* name;
  const char* key;
  bool isServer;
  bool customClient;
  bool shownUnset;
  // Texts stored after the first and the second tap (null: the file holds no value).
  json first, second;
};

class OptionCheckBoxWrites : public SettingControlsTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(OptionCheckBoxWrites, WritesTheKeysTextsAndShowsWhatItReadsBack) {
  const BoxCase& c = GetParam();
  // The build kind is set before the context is bound, so that the box is built for that kind of
  // client.
  if (c.customClient) standin::scenario({{"build", {{"custom_client", true}}}});
  InstanceContext& ctx = boundContext();
  std::vector<bool> updates;
  OptionCheckBoxOptions o;
  o.isServer = c.isServer;
  o.update = [&](bool v) { updates.push_back(v); };
  OptionCheckBox* b = box(ctx, c.key, o);
  // Server options are looked for in the file with the suffix "2", the others in the one with
  // "_local".
  const std::string file = c.isServer ? "2" : "_local";
  EXPECT_EQ(b->box()->isChecked(), c.shownUnset);
  EXPECT_TRUE(b->active());
  tapAndWait(b);
  EXPECT_EQ(tomlOption(file, c.key), c.first);
  EXPECT_EQ(b->box()->isChecked(), !c.shownUnset);
  tapAndWait(b);
  EXPECT_EQ(tomlOption(file, c.key), c.second);
  EXPECT_EQ(b->box()->isChecked(), c.shownUnset);
  // Two taps give exactly two updates, the toggled value and then the starting one. For
  // enable-abr, which is on when unset, that is false and then true.
  EXPECT_EQ(updates, (std::vector<bool>{!c.shownUnset, c.shownUnset}));
  // A box built now reads the stored value.
  EXPECT_EQ(box(ctx, c.key, o)->box()->isChecked(), c.shownUnset);
}

// An enable- key is on when unset and an allow- key is off, so the first tap writes "N" or "Y".
// Going back to the default removes the value in an ordinary build but writes it out in a custom
// client: enable-abr ends as null or as "Y". enable-webrtc and enable-udp-punch are the exception,
// writing "Y" even in an ordinary build.
INSTANTIATE_TEST_SUITE_P(
    Keys, OptionCheckBoxWrites,
    ::testing::Values(BoxCase{"enableMain", "enable-abr", true, false, true, "N", nullptr},
                      BoxCase{"enableMainCustom", "enable-abr", true, true, true, "N", "Y"},
                      BoxCase{"allowMain", "allow-auto-record-incoming", true, false, false, "Y", nullptr},
                      BoxCase{"allowMainCustom", "allow-auto-record-incoming", true, true, false, "Y", "N"},
                      BoxCase{"allowLocal", "allow-auto-record-outgoing", false, false, false, "Y", nullptr},
                      BoxCase{"webrtcLocal", "enable-webrtc", false, false, true, "N", "Y"},
                      BoxCase{"udpPunchLocal", "enable-udp-punch", false, false, true, "N", "Y"},
                      BoxCase{"enableLocal", "enable-confirm-closing-tabs", false, false, true, "N", nullptr}),
    [](const ::testing::TestParamInfo<BoxCase>& p) { return std::string(p.param.name); });

TEST_F(SettingControlsTest, AReverseBoxShowsAndWritesTheNegation) {
  InstanceContext& ctx = boundContext();
  OptionCheckBoxOptions o;
  o.reverse = true;
  std::vector<bool> updates;
  o.update = [&](bool v) { updates.push_back(v); };
  OptionCheckBox* b = box(ctx, "enable-abr", o);
  EXPECT_FALSE(b->box()->isChecked()) << "an unset enable- key is on, shown negated";
  // The box goes from unchecked to checked, which negated means off, so "N" is stored and false is
  // read back.
  tapAndWait(b);
  EXPECT_EQ(tomlOption("2", "enable-abr"), "N");
  EXPECT_TRUE(b->box()->isChecked());
  EXPECT_EQ(updates, std::vector<bool>{false}) << "update gets the value read, not negated";
}

TEST_F(SettingControlsTest, AFixedOptionShowsItsValueTakesNoTapsAndKeepsItsLabelColour) {
  // An override fixes the option at "N", so the box must show off although an unset enable-abr
  // would show on.
  standin::scenario({{"custom_config", {{"override-settings", {{"enable-abr", "N"}}}}}});
  InstanceContext& ctx = boundContext();
  ASSERT_TRUE(ctx.options().isOptionFixed("enable-abr"));
  OptionCheckBox* b = box(ctx, "enable-abr");
  EXPECT_FALSE(b->box()->isChecked());
  EXPECT_FALSE(b->active());
  EXPECT_FALSE(b->box()->isEnabled());
  // The label still counts as enabled and has no style of its own, although the box is inactive. A
  // fixed option is thus told apart from a disabled row.
  EXPECT_TRUE(b->label()->property("settingEnabled").toBool());
  EXPECT_TRUE(b->label()->styleSheet().isEmpty());
  // The journal records calls to the core, so an unchanged length shows that neither the direct
  // tap nor the mouse click reached it.
  const std::size_t before = standin::journal().size();
  b->tap();
  QTest::mouseClick(b, Qt::LeftButton);
  pump();
  EXPECT_EQ(standin::journal().size(), before) << "nothing written";
  EXPECT_FALSE(b->box()->isChecked());
  saveShot(host.get(), "setting-checkbox-fixed");
}

TEST_F(SettingControlsTest, AFakeValueOrADisabledRowDimsTheLabel) {
  InstanceContext& ctx = boundContext();
  OptionCheckBoxOptions fake;
  // The key is unset and would show off, so the checked box can only come from the fake value. It
  // also makes the row inactive.
  fake.fakeValue = true;
  OptionCheckBox* b = box(ctx, "allow-auto-record-incoming", fake);
  EXPECT_TRUE(b->box()->isChecked());
  EXPECT_FALSE(b->active());
  EXPECT_FALSE(b->label()->property("settingEnabled").toBool());
  EXPECT_FALSE(b->label()->styleSheet().isEmpty());
  OptionCheckBoxOptions off;
  off.enabled = false;
  EXPECT_FALSE(box(ctx, "enable-abr", off)->active());
}

TEST_F(SettingControlsTest, OwnGetterAndSetterAreUsed) {
  InstanceContext& ctx = boundContext();
  bool stored = true;
  std::vector<std::pair<QString, bool>> written;
  OptionCheckBoxOptions o;
  o.optGetter = [&] { return stored; };
  // The setter only records the call and leaves `stored` alone, so the read-back still gives true
  // and the box must return to checked after the tap.
  o.optSetter = [&](QString key, bool v) -> QCoro::Task<> {
    written.emplace_back(key, v);
    co_return;
  };
  OptionCheckBox* b = box(ctx, "use-texture-render", o);
  EXPECT_TRUE(b->box()->isChecked());
  tapAndWait(b);
  ASSERT_EQ(written.size(), 1u);
  // The shown value was true, so the tap asks for false, under the key the box was built with.
  EXPECT_EQ(written[0], std::make_pair(QString("use-texture-render"), false));
  EXPECT_TRUE(b->box()->isChecked()) << "shows what the getter reads back";
}

TEST_F(SettingControlsTest, RadioRowsCallTheirHandlerOrAreDisabledWithoutOne) {
  InstanceContext& ctx = boundContext();
  std::vector<QString> chosen;
  // The second argument is the row's own value and the third the group's: "light" against "dark"
  // leaves this one unchecked, while the next row matches.
  auto* a = new SettingRadio(ctx, "light", "dark", "Light", [&](const QString& v) { chosen.push_back(v); },
                             host.get());
  // An empty handler disables the row, even though it holds the selected value.
  auto* d = new SettingRadio(ctx, "dark", "dark", "Dark", {}, host.get());
  EXPECT_FALSE(a->radio()->isChecked());
  EXPECT_TRUE(d->radio()->isChecked());
  EXPECT_FALSE(d->radio()->isEnabled());
  EXPECT_FALSE(d->label()->property("settingEnabled").toBool());
  QTest::mouseClick(a, Qt::LeftButton);
  a->radio()->click();
  // The first entry comes from clicking the row and the second from the radio button itself; each
  // way reports exactly once.
  EXPECT_EQ(chosen, (std::vector<QString>{"light", "light"}));
  EXPECT_FALSE(a->radio()->isChecked()) << "the group value decides, not the click";
  QTest::mouseClick(d, Qt::LeftButton);
  EXPECT_EQ(chosen.size(), 2u);
}

TEST_F(SettingControlsTest, ComboBoxShowsTheFirstValueForAMissingKeyAndReportsFirstKeys) {
  std::vector<QString> changed;
  // Keys "a" and "c" share the text "Alpha", and the starting key is not in the list, so the first
  // text is shown.
  ComboBox box({"a", "b", "c"}, {"Alpha", "Beta", "Alpha"}, "missing",
               [&](const QString& k) { changed.push_back(k); });
  EXPECT_EQ(box.shownValue(), "Alpha");
  EXPECT_EQ(box.currentText(), "Alpha");
  box.choose(2);  // the same text as shown
  EXPECT_TRUE(changed.empty());
  box.choose(1);
  box.choose(2);  // "Alpha" again, reported by its first key
  // Choosing index 2 gives the text "Alpha", whose first position is 0, so key "a" is reported and
  // the current index becomes 0, not 2.
  EXPECT_EQ(changed, (std::vector<QString>{"b", "a"}));
  EXPECT_EQ(box.currentIndex(), 0);
  // The last argument disables the drop-down; it still shows the text for its key.
  ComboBox second({"x", "y"}, {"X", "Y"}, "y", [&](const QString& k) { changed.push_back(k); }, false);
  EXPECT_EQ(second.shownValue(), "Y");
  EXPECT_FALSE(second.isEnabled());
  second.choose(0);
  EXPECT_EQ(changed.size(), 2u) << "a disabled drop-down has no action";
}

}  // namespace
}  // namespace korvane::testing
