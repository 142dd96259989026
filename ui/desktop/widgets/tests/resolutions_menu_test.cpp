// The resolutions submenu over a session of the stand-in core: when it is shown, the
// scaled rectangle, what a choice sends, the remembered custom choice, the four-digit
// inputs, fit local and the re-fit three seconds after a change.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include "desktop/widgets/resolutions_menu.hpp"
#include "desktop/widgets/screen_adjustor.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "instance_context_fixture.hpp"
#include "main/shared_state/shared_state.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"

namespace korvane::testing {
namespace {

// Two kinds of missing size are told apart. An empty text or an absent side gives no resolution
// and no log line; a text that cannot be parsed, or a side that is not a whole non-negative
// number, gives none either but is logged.
TEST(ParseMainDisplay, SizesAndBadTexts) {
  DebugLog log;
  DebugLog::Capture lines(log);
  EXPECT_EQ(parseMainDisplay(R"({"w":2560,"h":1440})", log), (Resolution{2560, 1440}));
  EXPECT_EQ(parseMainDisplay("", log), std::nullopt);
  EXPECT_EQ(parseMainDisplay(R"({"w":2560})", log), std::nullopt);
  // Covers all three calls above: neither the good text nor the two incomplete ones may log.
  EXPECT_TRUE(lines.lines().empty());
  // "[1,2]" is valid JSON but no object; the last three are objects whose width has the wrong
  // type, sign or form.
  for (const char* bad : {"{", "[1,2]", R"({"w":"2560","h":1440})", R"({"w":-1,"h":1440})", R"({"w":1.5,"h":2})"}) {
    // Without this the line logged for the previous text would still be in the capture.
    lines.clear();
    EXPECT_EQ(parseMainDisplay(bad, log), std::nullopt) << bad;
    EXPECT_TRUE(lines.contains(std::string("Failed to decode ") + bad + ", ")) << bad;
  }
}

// Runs the menu against a window made only of the fields frame and maximized: the adjustor reads
// and moves it through the services given in SetUp. What the menu sends is read back from the
// recorded bridge calls.
class ResolutionsMenuTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ctx = &boundContext(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    sid = QUuid::createUuid();
    ASSERT_EQ(b().sessionAddSync(sid, "peer1", false, false, false, false, false, "", false, "", false, std::nullopt),
              "");
    SessionEnv env;
    env.canvas.state = &ctx->stateGlobal();
    ffi = std::make_unique<FFI>(ctx->platformFFI(), sid, "peer1", env);
    ffi->ffiModel().pi.isSet = true;
    // Registered here because the re-fit test looks it up and sets the number of tabs.
    RemoteCountState::init(ctx->registry());
    // The re-fit depends on this style; with "adaptive" the window is left alone.
    await(b().sessionSetViewStyle(sid, "original"));
    ScreenAdjustorServices s;
    // A screen of 3000 by 2000 at scale 1 leaves ample room for the 1282 by 750 window expected
    // after a re-fit.
    s.currentScreen = []() -> QCoro::Task<ScreenRecord> { co_return ScreenRecord{{0, 0, 3000, 2000}, {0, 0, 3000, 2000}, 1}; };
    s.windowFrame = [this] { return std::optional<QRectF>(frame); };
    // Notes each requested frame and also applies it, so later questions about the window see the
    // new one.
    s.setWindowFrame = [this](const QRectF& f) {
      frames.push_back(f);
      frame = f;
      return true;
    };
    s.contentSize = [this] { return std::optional<QSizeF>(frame.size()); };
    s.isMaximized = [this] { return maximized; };
    adjustor = std::make_unique<ScreenAdjustor>(*ctx, *ffi, [] {}, s);
    menu = std::make_unique<ResolutionsMenu>(*ctx, "peer1", *ffi, *adjustor);
  }
  void TearDown() override {
    // Reverse of the order in which they were built: the menu refers to the adjustor and the FFI,
    // and the adjustor to the FFI.
    menu.reset();
    adjustor.reset();
    ffi.reset();
    ContextTest::TearDown();
  }
  bridge::KorvaneImpl& b() { return ctx->bind(); }
  FfiModel& m() { return ffi->ffiModel(); }
  // One display in view: its size, scale and original size; the supported resolutions.
  void display(int w, int h, double scale, int ow, int oh, std::vector<Resolution> supported) {
    Display d;
    d.width = w;
    d.height = h;
    d.scale = scale;
    d.originalWidth = ow;
    d.originalHeight = oh;
    m().pi.displays = {d};
    m().pi.currentDisplay = 0;
    m().pi.resolutions = std::move(supported);
    QCoro::waitFor(m().updateCurDisplay(sid));
  }
  // The list grows through a whole test, so the tests compare its length to prove that nothing
  // more was sent.
  std::vector<json> changes() { return calls("session_change_resolution"); }
  // A choice to its end: a change waits three seconds on the virtual clock before it looks
  // at the window again.
  void choose(std::optional<QString> value) {
    bool done = false;
    // The lambda captures nothing and gets everything as parameters. Parameters are kept in the
    // coroutine's frame, whereas captures would live in the temporary lambda, which is gone after
    // this statement while the coroutine is still waiting.
    detach([](ResolutionsMenu& r, std::optional<QString> v, bool& d) -> QCoro::Task<> {
      auto t = r.onChanged(std::move(v));
      co_await std::move(t);
      d = true;
    }(*menu, std::move(value), done));
    EXPECT_TRUE(pumpUntil([&] {
      // Advanced on each poll, not once beforehand: the wait begins only after the request has
      // gone out, and an earlier advance would pass without effect.
      clockOf(*ctx).advance(ResolutionsMenu::kRefitDelayMs);
      return done;
    }));
  }

  InstanceContext* ctx = nullptr;
  QUuid sid;
  std::unique_ptr<FFI> ffi;
  std::unique_ptr<ScreenAdjustor> adjustor;
  std::unique_ptr<ResolutionsMenu> menu;
  QRectF frame{100, 100, 600, 400};
  std::vector<QRectF> frames;
  // nullopt stands for a window that cannot tell; the re-fit then does not happen, just as for
  // true.
  std::optional<bool> maximized = false;
};

const std::vector<Resolution> kTwo{{1920, 1080}, {1280, 720}};

// The menu needs keyboard permission and a single display in view, and that display must be
// virtual or have more than one resolution. Each row after the first changes what decides the
// outcome.
TEST_F(ResolutionsMenuTest, ShownForVirtualDisplaysOrSeveralResolutions) {
  struct Case {
    const char* name;
    int ow, oh;
    std::vector<Resolution> supported;
    int current;
    bool keyboard;
    bool present;
  } cases[] = {
      {"two resolutions", 1920, 1080, kTwo, 0, true, true},
      {"one resolution", 1920, 1080, {{1920, 1080}}, 0, true, false},
      {"virtual display without resolutions", 0, 0, {}, 0, true, true},
      {"all displays in view", 1920, 1080, kTwo, -1, true, false},
      {"no keyboard", 1920, 1080, kTwo, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    display(1920, 1080, 1, c.ow, c.oh, c.supported);
    // Set after display(), which always selects display 0; -1 stands for all displays.
    m().pi.currentDisplay = c.current;
    m().permissions.clear();
    // A permission that is not listed counts as given, so only the explicit false takes the
    // keyboard away.
    if (!c.keyboard) m().permissions["keyboard"] = false;
    EXPECT_EQ(menu->present(), c.present);
    QMenu parent;
    // addTo() follows the same rule as present() and returns null instead of an empty submenu.
    EXPECT_EQ(menu->addTo(&parent, ffi->parent(), nullptr) != nullptr, c.present);
  }
}

// The display has 3840 by 2160 pixels at scale 2, and the menu compares sizes after dividing by
// the scale: 3840 / 2 = 1920. So 1920x1080 is the current entry.
TEST_F(ResolutionsMenuTest, TwiceScaledDisplayCountsInItsOwnPixels) {
  display(3840, 2160, 2, 3840, 2160, {{3840, 2160}, {1920, 1080}});
  ASSERT_TRUE(menu->scaledRect());
  EXPECT_EQ(menu->scaledRect()->width(), 1920);
  EXPECT_EQ(menu->groupValue(), "1920x1080");
  QMenu parent;
  QMenu* sub = menu->addTo(&parent, ffi->parent(), nullptr);
  ASSERT_TRUE(sub);
  auto* entry = sub->findChild<QAction*>("Resolution:1920x1080");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->isChecked());
  EXPECT_FALSE(sub->findChild<QAction*>("Resolution:3840x2160")->isChecked());
  // Choosing the size it has sends nothing.
  choose(QString("1920x1080"));
  EXPECT_TRUE(changes().empty());
  // Sent although it equals the display's raw pixel size, because the comparison uses the scaled
  // 1920 by 1080.
  choose(QString("3840x2160"));
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0]["width"], 3840);
  EXPECT_EQ(changes()[0]["display"], 0);
  // Values that are not two integers change nothing but are remembered.
  for (const char* bad : {"1920", "axb", "1920x1080x2", "x"}) {
    choose(QString(bad));
    EXPECT_EQ(ctx->stateGlobal().getLastResolutionGroupValue("peer1", 0), std::optional<QString>(bad));
  }
  choose(std::nullopt);
  EXPECT_EQ(ctx->stateGlobal().getLastResolutionGroupValue("peer1", 0), std::nullopt);
  // Still the one request from before: neither the four bad texts nor the missing value sent
  // anything.
  EXPECT_EQ(changes().size(), 1u);
}

// The original entry shows when the original size is known, listed and not the current one. Fit
// local shows when this machine's size is listed and not current. The rows break these conditions
// one at a time.
TEST_F(ResolutionsMenuTest, OriginalAndFitLocalEntries) {
  standin::scenario({{"system", {{"main_display", {{"w", 1280}, {"h", 720}}}}}});
  menu->findLocalResolution();
  EXPECT_EQ(menu->localResolution(), (Resolution{1280, 720}));
  struct Case {
    const char* name;
    int w, h, ow, oh;
    std::vector<Resolution> supported;
    bool original, fitLocal;
  } cases[] = {
      {"not at original, local listed", 1920, 1080, 2560, 1440, {{2560, 1440}, {1920, 1080}, {1280, 720}}, true, true},
      {"at original", 2560, 1440, 2560, 1440, {{2560, 1440}, {1280, 720}}, false, true},
      {"original unknown", 1920, 1080, -1, -1, {{2560, 1440}, {1280, 720}}, false, true},
      {"original not listed", 1920, 1080, 2560, 1440, {{1920, 1080}, {1280, 720}}, false, true},
      {"already local", 1280, 720, 2560, 1440, {{2560, 1440}, {1280, 720}}, true, false},
      {"local not listed", 1920, 1080, 2560, 1440, {{2560, 1440}, {1920, 1080}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    display(c.w, c.h, 1, c.ow, c.oh, c.supported);
    QMenu parent;
    QMenu* sub = menu->addTo(&parent, ffi->parent(), nullptr);
    ASSERT_TRUE(sub);
    auto* original = sub->findChild<QAction*>("OriginalResolution");
    // The original entry may be absent or merely hidden; both count as not shown. Fit local is
    // expected to exist in each row and is only hidden.
    EXPECT_EQ(original && original->isVisible(), c.original);
    auto* fit = sub->findChild<QAction*>("FitLocalResolution");
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->isVisible(), c.fitLocal);
    EXPECT_EQ(fit->text().toStdString(), "Fit local 1280x720");
  }
  // Fit local asks for the local size.
  display(1920, 1080, 1, 2560, 1440, {{2560, 1440}, {1280, 720}});
  QMenu parent;
  QMenu* sub = menu->addTo(&parent, ffi->parent(), nullptr);
  sub->findChild<QAction*>("FitLocalResolution")->trigger();
  // Only the request is awaited. The clock is not moved, so the delayed re-fit plays no part here.
  EXPECT_TRUE(pumpUntil([&] { return changes().size() == 1; }));
  EXPECT_EQ(changes()[0]["width"], 1280);
  EXPECT_EQ(changes()[0]["height"], 720);

  // A bad main-display text hides fit local.
  standin::scenario({{"system", {{"main_display", "{"}}}});
  DebugLog::Capture log(ctx->log());
  menu->findLocalResolution();
  // The 1280 by 720 found earlier is dropped, not kept, when the new text cannot be read.
  EXPECT_EQ(menu->localResolution(), std::nullopt);
  EXPECT_TRUE(log.contains("Failed to decode {, "));
  EXPECT_FALSE(menu->showFitLocal());
}

// An original size of 0 by 0 makes the display virtual, which adds the two inputs, filled with its
// current size.
TEST_F(ResolutionsMenuTest, CustomSizeOfAVirtualDisplay) {
  display(1920, 1080, 1, 0, 0, {});
  QMenu parent;
  QMenu* sub = menu->addTo(&parent, ffi->parent(), nullptr);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(menu->customWidth() && menu->customHeight());
  EXPECT_EQ(menu->customWidth()->text(), "1920");
  EXPECT_EQ(menu->customHeight()->text(), "1080");
  // The inputs take four digits and nothing else.
  struct Typed {
    const char* keys;
    const char* text;
  } typed[] = {{"12345", "1234"}, {"12a3", "123"}, {"-7", "7"}, {"0", "0"}};
  for (const auto& t : typed) {
    menu->customWidth()->clear();
    // Typed key by key, so the input's own filter acts on each one: the fifth digit, the letter
    // and the minus sign are dropped. "0" can be typed and is refused only when chosen.
    QTest::keyClicks(menu->customWidth(), t.keys);
    EXPECT_EQ(menu->customWidth()->text(), t.text) << t.keys;
  }
  // A side of 0 is refused.
  for (const char* zero : {"0", "0000"}) {
    // "0000" also reads as 0, so both rounds log the same 0x1080; the height still holds the
    // display's 1080.
    menu->customWidth()->setText(zero);
    DebugLog::Capture log(ctx->log());
    choose(QString("custom"));
    EXPECT_TRUE(changes().empty()) << zero;
    EXPECT_TRUE(log.contains("Refused resolution 0x1080"));
  }
  menu->customWidth()->setText("1600");
  menu->customHeight()->setText("900");
  // The value carries no size of its own; width and height are taken from the inputs at this
  // moment.
  choose(QString("custom"));
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0]["width"], 1600);
  EXPECT_EQ(changes()[0]["height"], 900);

  // "custom" stays chosen, though the display now has the typed size; the typed text stays.
  display(1600, 900, 1, 0, 0, {});
  // Judged by size alone this would be "1600x900"; the remembered choice comes first.
  EXPECT_EQ(menu->groupValue(), "custom");
  QMenu again;
  QMenu* sub2 = menu->addTo(&again, ffi->parent(), nullptr);
  EXPECT_TRUE(sub2->findChild<QWidgetAction*>("CustomResolution")->isChecked());
  EXPECT_EQ(menu->customWidth()->text(), "1600");
  // Another display of the peer has no remembered choice.
  EXPECT_EQ(ctx->stateGlobal().getLastResolutionGroupValue("peer1", 1), std::nullopt);
}

// Each case asks for 1280 by 720 and then changes one condition while the delay is running. This
// shows that the conditions are judged at the end of the wait, not when the request is sent.
TEST_F(ResolutionsMenuTest, RefitsThreeSecondsLaterOnlyWhenItCan) {
  auto& clock = clockOf(*ctx);
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool refit;
  };
  std::vector<Case> cases = {
      {"one tab, original, fits", [] {}, true},
      {"adaptive", [&] { await(b().sessionSetViewStyle(sid, "adaptive")); }, false},
      {"two tabs", [&] { RemoteCountState::find(ctx->registry())->set(2); }, false},
      {"full screen", [&] { ctx->stateGlobal().fullscreen.set(true); }, false},
      {"maximised", [&] { maximized = true; }, false},
      {"maximised unknown", [&] { maximized = std::nullopt; }, false},
      {"display still at the old size", [&] { display(1920, 1080, 1, 1920, 1080, kTwo); }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so whatever an earlier setup changed is put back before each
    // request.
    await(b().sessionSetViewStyle(sid, "original"));
    RemoteCountState::find(ctx->registry())->set(1);
    ctx->stateGlobal().fullscreen.set(false);
    maximized = false;
    frames.clear();
    display(1920, 1080, 1, 1920, 1080, kTwo);
    bool done = false;
    // Started directly and not through choose(), which would advance the clock itself and hide the
    // exact moment of the re-fit.
    detach([](ResolutionsMenu& r, bool& d) -> QCoro::Task<> {
      auto t = r.changeResolution(1280, 720);
      co_await std::move(t);
      d = true;
    }(*menu, done));
    EXPECT_TRUE(pumpUntil([&] { return !changes().empty() && changes().back()["width"] == 1280; }));
    // The peer takes the new size.
    display(1280, 720, 1, 1920, 1080, kTwo);
    c.setup();
    // One millisecond before the end neither the window nor the coroutine may have moved on.
    clock.advance(ResolutionsMenu::kRefitDelayMs - 1);
    pump();
    EXPECT_TRUE(frames.empty());
    EXPECT_FALSE(done);
    clock.advance(1);
    // The coroutine finishes in every case; a skipped re-fit still completes the change.
    EXPECT_TRUE(pumpUntil([&] { return done; }));
    EXPECT_EQ(frames.size(), c.refit ? 1u : 0u);
    if (c.refit) {
      // The new display size plus 2 in width and 30 in height: 1280 + 2 and 720 + 30.
      EXPECT_EQ(frames[0].size(), QSizeF(1282, 750));
    }
  }
}

}  // namespace
}  // namespace korvane::testing
