// The settings helper controls on the virtual clock over the stand-in core's real store:
// the one-second debouncer, the quality and frame-rate sliders with "More", the trackpad
// speed control, the slider texts, the default session toggles and the import and export
// of the server configuration.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "common/widgets/setting_widgets.hpp"
#include "dialog_fixture.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "instance_context_fixture.hpp"
#include "main/dialogs/toast.hpp"
#include "main/server_config.hpp"
#include "main/translate.hpp"
#include "toml_options.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// Checks what the settings controls show and when they write, by moving a virtual clock instead of
// waiting. A control takes its starting values from the store when it is built, so tests store
// defaults or set a scenario first. Input changes the control at once, while the write starts only
// after a quiet second and then needs the event loop to reach the store. Tests therefore step to
// 999 ms, then one more, and compare stored options or journal counts. The server configuration
// buttons have their own fixture, where results are read from the clipboard and from toasts in the
// window.
class SettingWidgetsTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    host = std::make_unique<QWidget>();
  }
  void TearDown() override {
    // The controls under the host use the context, so they are destroyed before the base class
    // takes it down.
    host.reset();
    ContextTest::TearDown();
  }
  // Counts over the whole journal, including calls made by setDefault. Tests therefore take a
  // baseline after their setup and compare against that, not against zero.
  static int count(const std::string& call) {
    int n = 0;
    for (auto& e : standin::journal()) n += e["call"] == call;
    return n;
  }
  // Advances the clock and lets the writes it started reach the store.
  void advance(InstanceContext& ctx, int64_t ms) {
    clockOf(ctx).advance(ms);
    pump();
  }
  void setDefault(InstanceContext& ctx, const std::string& key, const std::string& value) {
    // The coroutine lambda captures by reference, which holds because run blocks until the task is
    // done, before the lambda and the arguments go away.
    run([&]() -> QCoro::Task<> {
      auto w = ctx.bind().mainSetUserDefaultOption(key, value);
      co_await w;
    }());
  }
  template <typename T>
  T run(QCoro::Task<T> t) {
    return QCoro::waitFor(std::move(t));
  }
  void run(QCoro::Task<> t) { QCoro::waitFor(std::move(t)); }
  std::unique_ptr<QWidget> host;
};

TEST_F(SettingWidgetsTest, TheDebouncerDeliversTheLastOfASeriesOneSecondAfterIt) {
  VirtualTimerService clock;
  std::vector<int> got;
  Debouncer<int> d(clock, 100, [&](int v) { got.push_back(v); });
  d.setValue(100);  // equal to the kept value: nothing
  EXPECT_FALSE(d.pending());
  d.setValue(120);
  clock.advance(600);
  // The second value restarts the wait: 120 at 0 ms, 130 at 600 ms, so delivery is due at 1600 ms.
  // At 1599 ms nothing has arrived, and 120 is never delivered.
  d.setValue(130);
  clock.advance(999);
  EXPECT_TRUE(got.empty());
  clock.advance(1);
  EXPECT_EQ(got, std::vector<int>{130});
  // Away and back within the second: still one delivery, of the starting value.
  d.setValue(140);
  clock.advance(300);
  // Set at 300 ms, so due at 1300 ms. The value equals the one last delivered, yet the callback
  // still runs; only setting the value currently kept is ignored.
  d.setValue(130);
  clock.advance(1000);
  EXPECT_EQ(got, (std::vector<int>{130, 130}));
  // Without a callback nothing is called.
  Debouncer<int> silent(clock, 1);
  silent.setValue(2);
  clock.advance(1000);
  EXPECT_EQ(silent.value(), 2);
}

TEST_F(SettingWidgetsTest, SliderTextsAreTheShortestDecimalWithAPointZero) {
  // Whole numbers get ".0" added, while 33.333333333333336 needs all 17 significant digits to read
  // back as the same double.
  const std::pair<double, const char*> cases[] = {
      {50, "50.0"}, {2000, "2000.0"}, {12.5, "12.5"}, {0.1, "0.1"}, {33.333333333333336, "33.333333333333336"}};
  for (auto& [v, text] : cases) EXPECT_EQ(sliderValueText(v), text) << v;
  // Python reads each back as the same number.
  for (auto& [v, text] : cases)
    EXPECT_EQ(run_python("import sys; print(repr(float(sys.stdin.read())))", text), std::string(text) + "\n");
  EXPECT_EQ(decimalNumber("abc"), std::nullopt);
  EXPECT_EQ(decimalNumber(""), std::nullopt);
  // Many number parsers accept "nan", but it compares false with any limit, so it is rejected here
  // rather than left to a range check.
  EXPECT_EQ(decimalNumber("nan"), std::nullopt);
  // Spaces around the number are ignored.
  EXPECT_EQ(decimalNumber(" 42.5 "), 42.5);
}

TEST_F(SettingWidgetsTest, QualityAbove100StartsWithMoreAndUncheckingWrites100ASecondLater) {
  InstanceContext& ctx = boundContext();
  // Stored before the widget is built, because the widget takes its starting quality from there.
  // 1500 is above 100, so "More" starts ticked and the slider reaches 2000.
  setDefault(ctx, "custom_image_quality", "1500");
  CustomImageQualityWidget* w = customImageQualitySetting(ctx);
  w->setParent(host.get());
  ASSERT_NE(w->moreBox(), nullptr);
  EXPECT_TRUE(w->moreBox()->isChecked());
  EXPECT_EQ(w->qualitySlider()->maximum(), 2000);
  EXPECT_EQ(w->qualitySlider()->value(), 1500);
  EXPECT_EQ(w->qualityText()->text(), "1500%");
  EXPECT_EQ(w->fpsSlider()->value(), 30) << "no stored frame rate";
  saveShot(host.get(), "setting-custom-quality-more");
  // Unticking lowers the maximum from 2000 to 100, which pulls 1500 down to 100 at once. The store
  // still holds 1500 until the second is over.
  w->moreBox()->click();
  EXPECT_EQ(w->quality(), 100);
  EXPECT_EQ(w->qualitySlider()->maximum(), 100);
  advance(ctx, 999);
  EXPECT_EQ(tomlOption("_default", "custom_image_quality"), "1500");
  advance(ctx, 1);
  // Written in the slider's decimal form, so 100 is stored as "100.0".
  ASSERT_TRUE(pumpUntil([] { return tomlOption("_default", "custom_image_quality") == "100.0"; }));
  // A "More" change that leaves the quality as it was starts no write.
  const int writes = count("main_set_user_default_option");
  // Ticking "More" again only widens the range; the quality stays at 100, so there is nothing to
  // deliver.
  w->moreBox()->click();
  advance(ctx, 2000);
  EXPECT_EQ(count("main_set_user_default_option"), writes);
}

TEST_F(SettingWidgetsTest, MovingAwayAndBackWritesOnceTheStartingValue) {
  InstanceContext& ctx = boundContext();
  setDefault(ctx, "custom-fps", "60");
  CustomImageQualityWidget* w = customImageQualitySetting(ctx);
  w->setParent(host.get());
  // Taken after setDefault, whose own call is journaled under the same name.
  const int writes = count("main_set_user_default_option");
  w->fpsSlider()->setValue(90);
  advance(ctx, 500);
  // The move back at 500 ms restarts the wait, so the write is due at 1500 ms. At 1499 ms the
  // count must be unchanged.
  w->fpsSlider()->setValue(60);
  advance(ctx, 999);
  EXPECT_EQ(count("main_set_user_default_option"), writes);
  advance(ctx, 1);
  ASSERT_TRUE(pumpUntil([&] { return count("main_set_user_default_option") == writes + 1; }));
  // The stored "60" is rewritten as "60.0": returning to the starting value is still a change to
  // be written, in the slider's own form.
  EXPECT_EQ(lastCall("main_set_user_default_option")["args"], json({{"key", "custom-fps"}, {"value", "60.0"}}));
  // A move between steps lands on the nearest step.
  w->qualitySlider()->setValue(47);
  // 47 is two away from 45 and three away from 50, so it settles on 45.
  EXPECT_EQ(w->qualitySlider()->value(), 45);
  EXPECT_EQ(w->quality(), 45);
}

struct StoredCase {
  const char* quality;
  const char* fps;
  double shownQuality, shownFps;
};

TEST_F(SettingWidgetsTest, UnreadableOrOutOfRangeValuesShowTheDefaultsAndWriteNothing) {
  // In the first four rows neither value is usable, so both fall back: 50 for quality, 30 for
  // frame rate. The last row is in range and is shown as stored; 42 is not moved to a slider step,
  // unlike a value set by sliding.
  const StoredCase cases[] = {{"abc", "3", 50, 30}, {"5", "abc", 50, 30}, {"2001", "121", 50, 30},
                              {"", "", 50, 30},     {"42", "24", 42, 24}};
  InstanceContext& ctx = boundContext();
  for (const StoredCase& c : cases) {
    setDefault(ctx, "custom_image_quality", c.quality);
    setDefault(ctx, "custom-fps", c.fps);
    const int writes = count("main_set_user_default_option");
    CustomImageQualityWidget* w = customImageQualitySetting(ctx);
    w->setParent(host.get());
    EXPECT_EQ(w->quality(), c.shownQuality) << c.quality;
    EXPECT_EQ(w->fps(), c.shownFps) << c.fps;
    advance(ctx, 2000);
    // Falling back changes only what is shown. The unusable text stays in the store until the user
    // moves something.
    EXPECT_EQ(count("main_set_user_default_option"), writes);
    // Removed before the next round, so that only one widget at a time works on these options.
    delete w;
  }
  // Without "More", 1500 is out of range.
  auto* plain = new CustomImageQualityWidget(ctx, {}, [](double) {}, false, false, 30, 1500, host.get());
  EXPECT_EQ(plain->quality(), 50);
  EXPECT_EQ(plain->moreBox(), nullptr);
  EXPECT_EQ(plain->fpsSlider(), nullptr);
}

TEST_F(SettingWidgetsTest, AFixedOptionDisablesItsSliderOnly) {
  // The scenario comes before the context is bound, so the fixed value is in place when the widget
  // asks for it.
  standin::scenario({{"custom_config", {{"override-settings", {{"custom-fps", "24"}}}}}});
  InstanceContext& ctx = boundContext();
  CustomImageQualityWidget* w = customImageQualitySetting(ctx);
  w->setParent(host.get());
  EXPECT_FALSE(w->fpsSlider()->isEnabled());
  EXPECT_TRUE(w->qualitySlider()->isEnabled());
  EXPECT_EQ(w->fps(), 24);
  // This widget belongs to the first context, so it goes before a second context is bound under a
  // new scenario.
  delete w;
  standin::scenario({{"custom_config", {{"override-settings", {{"custom_image_quality", "1500"}}}}}});
  InstanceContext& fixedQuality = boundContext();
  w = customImageQualitySetting(fixedQuality);
  w->setParent(host.get());
  EXPECT_FALSE(w->qualitySlider()->isEnabled());
  // Fixing the quality disables its slider but not the box beside it.
  EXPECT_TRUE(w->moreBox()->isEnabled());
  const int writes = count("main_set_user_default_option");
  w->moreBox()->click();  // may still narrow the slider and lower the shown quality
  EXPECT_EQ(w->quality(), 100);
  advance(fixedQuality, 2000);
  EXPECT_EQ(count("main_set_user_default_option"), writes) << "nothing is written";
}

TEST_F(SettingWidgetsTest, TrackpadTypingMovesTheSliderAndEnterOrASlideStores) {
  InstanceContext& ctx = boundContext();
  // The holder is shared with the widget, so the test can see the current speed apart from what is
  // stored.
  auto holder = std::make_shared<SimpleWrapper<int>>(SimpleWrapper<int>{100});
  InstanceContext* c = &ctx;
  auto* w = new TrackpadSpeedWidget(
      ctx, holder,
      [c](int v) {
        // The write is started and not waited for, which is why the stored speed is polled after
        // the clock has moved.
        detachAwait(c->bind().mainSetUserDefaultOption("trackpad-speed", std::to_string(v)), &c->log(), "speed");
      },
      {}, {}, host.get());
  EXPECT_EQ(w->field()->text(), "100");
  EXPECT_EQ(w->slider()->value(), 100);
  QTest::keyClicks(w->field(), "5", Qt::NoModifier);  // "1005": out of range
  w->field()->clear();
  QTest::keyClicks(w->field(), "5");
  EXPECT_EQ(w->slider()->value(), 100) << "5 is below the range";
  // Enter brings the typed 5 up to the lower limit of 10; holder, field and slider all take that
  // value. The write follows a second later.
  QTest::keyClick(w->field(), Qt::Key_Return);
  EXPECT_EQ(holder->value, 10);
  EXPECT_EQ(w->field()->text(), "10");
  EXPECT_EQ(w->slider()->value(), 10);
  advance(ctx, 999);
  // Null rather than an old number, because no speed has been stored yet in this test.
  EXPECT_TRUE(tomlOption("_default", "trackpad-speed").is_null());
  advance(ctx, 1);
  ASSERT_TRUE(pumpUntil([] { return tomlOption("_default", "trackpad-speed") == "10"; }));
  w->field()->clear();
  QTest::keyClicks(w->field(), "250");
  // Once the typed text is in range, slider and holder follow without Enter.
  EXPECT_EQ(w->slider()->value(), 250);
  EXPECT_EQ(holder->value, 250);
  advance(ctx, 2000);
  EXPECT_EQ(tomlOption("_default", "trackpad-speed"), "10") << "typing alone stores nothing";
  // Enter on the same text now starts the write that typing did not.
  QTest::keyClick(w->field(), Qt::Key_Return);
  advance(ctx, 1000);
  ASSERT_TRUE(pumpUntil([] { return tomlOption("_default", "trackpad-speed") == "250"; }));
  // A slide needs no Enter: 504 settles on the step at 500, the field shows it, and the write
  // follows a second later.
  w->slider()->setValue(504);
  EXPECT_EQ(holder->value, 500);
  EXPECT_EQ(w->field()->text(), "500");
  advance(ctx, 1000);
  ASSERT_TRUE(pumpUntil([] { return tomlOption("_default", "trackpad-speed") == "500"; }));
  saveShot(host.get(), "setting-trackpad-speed");
}

TEST_F(SettingWidgetsTest, TrackpadWithChangeAndSubmitCallbacksLeavesTheValueToTheCaller) {
  InstanceContext& ctx = boundContext();
  auto holder = std::make_shared<SimpleWrapper<int>>(SimpleWrapper<int>{300});
  std::vector<QString> changes, submits;
  int debounced = 0;
  auto* w = new TrackpadSpeedWidget(
      ctx, holder, [&](int) { ++debounced; }, [&](const QString& t) { changes.push_back(t); },
      [&](const QString& t) { submits.push_back(t); }, host.get());
  w->field()->clear();
  // The keys arrive one at a time, so the change callback may see partial text; only its last
  // value is checked.
  QTest::keyClicks(w->field(), "40");
  QTest::keyClick(w->field(), Qt::Key_Return);
  // With a submit callback Enter hands over the typed text, once.
  EXPECT_EQ(submits, std::vector<QString>{"40"});
  EXPECT_EQ(changes.back(), "40");
  EXPECT_EQ(holder->value, 40) << "typing a valid speed sets the holder";
  w->slider()->setValue(700);
  // A slide is reported through the same change callback as typing, as text.
  EXPECT_EQ(changes.back(), "700");
  clockOf(ctx).advance(1000);
  // The clock does not move between Enter and the slide, so whatever they started falls within one
  // second and ends in a single call.
  EXPECT_EQ(debounced, 1);
}

TEST_F(SettingWidgetsTest, DefaultTogglesReadWriteAndReadOnlyRules) {
  // The count and the entries at positions 0, 9, 15 and 19 pin the order of the list; inserting or
  // moving a toggle has to be matched here.
  ASSERT_EQ(otherDefaultSettings().size(), 20u);
  EXPECT_EQ(otherDefaultSettings().front().key, "view_only");
  EXPECT_EQ(otherDefaultSettings()[9].key, "enable-file-copy-paste");
  EXPECT_EQ(otherDefaultSettings().back().key, kTerminalClipboardWriteKey);
  EXPECT_EQ(otherDefaultSettings()[15].label, "swap-left-right-mouse");
  InstanceContext& ctx = boundContext();
  // The terminal clipboard is a local option: only exactly "Y" stores "Y".
  const std::pair<const char*, const char*> clip[] = {{"Y", "Y"}, {"y", "N"}, {"", "N"}, {"yes", "N"}};
  for (auto& [given, stored] : clip) {
    // The value is normalised on writing, not on reading: "y" and "yes" are already stored as "N",
    // and reading returns just that.
    run(setOtherDefaultSettingOption(ctx, kTerminalClipboardWriteKey, given));
    EXPECT_EQ(tomlOption("_local", kTerminalClipboardWriteKey), stored) << given;
    EXPECT_EQ(getOtherDefaultSettingOption(ctx, kTerminalClipboardWriteKey), stored);
  }
  // The others are session defaults, written unchanged.
  run(setOtherDefaultSettingOption(ctx, "view_only", "Y"));
  EXPECT_EQ(tomlOption("_default", "view_only"), "Y");
  EXPECT_EQ(getOtherDefaultSettingOption(ctx, "view_only"), "Y");
  run(setOtherDefaultSettingOption(ctx, "view_only", ""));
  // Writing an empty text removes the session default instead of storing an empty one.
  EXPECT_TRUE(tomlOption("_default", "view_only").is_null());
  EXPECT_FALSE(isOtherDefaultSettingReadOnly(ctx, kTerminalClipboardWriteKey));
  EXPECT_FALSE(isOtherDefaultSettingReadOnly(ctx, "i444"));
}

TEST_F(SettingWidgetsTest, DefaultTogglesAreReadOnlyWhenFixedOrTheClipboardWithSettingsDisabled) {
  // Two separate causes are set up together: disabled settings lock the terminal clipboard, and
  // the override locks "i444". Neither touches "view_only", so a session default stays editable
  // even when settings are disabled.
  standin::scenario({{"build", {{"disable_settings", true}}},
                     {"custom_config", {{"override-settings", {{"i444", "Y"}}}}}});
  InstanceContext& ctx = boundContext();
  EXPECT_TRUE(isOtherDefaultSettingReadOnly(ctx, kTerminalClipboardWriteKey));
  EXPECT_TRUE(isOtherDefaultSettingReadOnly(ctx, "i444"));
  EXPECT_FALSE(isOtherDefaultSettingReadOnly(ctx, "view_only"));
}

// ---- server configuration, in a main window for the toasts ----

class ServerConfigButtonsTest : public DialogTest {
 protected:
  // The toast shown last, or the empty text.
  QString toastText() {
    QString text;
    // Earlier toasts may still be children of the window, so the loop runs through and keeps the
    // text of the last one.
    for (QLabel* l : window->findChildren<QLabel*>("Toast")) text = l->text();
    return text;
  }
  void SetUp() override {
    DialogTest::SetUp();
    for (int i = 0; i < 4; ++i) {
      fields[i] = new QLineEdit(window);
      // The controllers point at the same line edits the test types into; the window owns them.
      controllers[i] = fields[i];
    }
    for (int i = 0; i < 3; ++i) {
      errors[i] = std::make_unique<Rx<QString>>();
      // The error references are plain pointers; the fixture keeps the ownership in errors.
      errorRefs[i] = errors[i].get();
    }
    // Comes after both loops, because the buttons are given the filled controllers and error
    // references.
    buttons = ServerConfigImportExportWidgets(*ctx, controllers, errorRefs);
    for (QPushButton* b : buttons) b->setParent(window);
  }
  QLineEdit* fields[4] = {};
  ServerConfigControllers controllers;
  std::unique_ptr<Rx<QString>> errors[3];
  ServerConfigErrors errorRefs;
  std::vector<QPushButton*> buttons;
};

TEST_F(ServerConfigButtonsTest, ExportTakesTheTypedFieldsAndImportChecksTheClipboard) {
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0]->objectName(), "Import server config");
  EXPECT_EQ(buttons[1]->objectName(), "Export Server Config");
  EXPECT_EQ(buttons[1]->toolTip(), ctx->translator().translate("Export Server Config"));
  // The spaces are there on purpose: the exported server must come back trimmed. Field 2 is left
  // empty, which does not stop the export.
  fields[0]->setText("  id.example.test ");
  fields[1]->setText("relay.example.test");
  fields[3]->setText("KEY=");
  buttons[1]->click();
  pump();
  const QString exported = QApplication::clipboard()->text();
  // Decodes the clipboard instead of comparing the encoded text, so the check does not depend on
  // how the encoding looks.
  auto decoded = ServerConfig::decode(exported);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->idServer, "id.example.test");
  EXPECT_EQ(decoded->relayServer, "relay.example.test");
  EXPECT_EQ(decoded->key, "KEY=");
  EXPECT_EQ(toastText(), ctx->translator().translate("Export server configuration successfully"));

  QApplication::clipboard()->clear();
  buttons[0]->click();
  pump();
  // An empty clipboard has its own message, apart from the one for content that cannot be used.
  EXPECT_EQ(toastText(), ctx->translator().translate("Clipboard is empty"));
  // This text decodes properly but names no ID server, and it is refused with the same message as
  // text that is no configuration at all.
  QApplication::clipboard()->setText(ServerConfig::make("", "relay.example.test", "", "K").encode());
  buttons[0]->click();
  pump();
  EXPECT_EQ(toastText(), ctx->translator().translate("Invalid server configuration"));
  QApplication::clipboard()->setText("not a configuration");
  buttons[0]->click();
  pump();
  EXPECT_EQ(toastText(), ctx->translator().translate("Invalid server configuration"));
}

}  // namespace
}  // namespace korvane::testing
