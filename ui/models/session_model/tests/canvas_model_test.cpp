// The session's display facts and the canvas: display unions, permissions, reconnect, the
// view styles with their scales and offsets, and the frame painter.
#include <QPainter>

#include <cmath>
#include <limits>

#include "geometry_fixture.hpp"

namespace korvane::testing {
namespace {

// These two stand for input that has no integer value. The cases feed them in as ratios, window
// sizes, offsets and style widths to check that each falls back to a defined result instead of
// reaching an integer conversion.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using SessionUtilsTest = GeometryTest;

// One display list and the rectangle expected from it. A `current` of -1 puts every display in
// view, and an empty `rect` means that no rectangle exists.
struct RectCase {
  const char* name;
  std::vector<Display> displays;
  int current;
  std::string platform;
  std::optional<RemoteRect> rect;
};

// RemoteRect holds left, top, right and bottom, not a size. The first case joins x 0..1920 with
// 1920..3200 and y 0..1080 with -200..824, giving {0, -200, 3200, 1080}. In the odd-size case 1001
// / 2 = 500.5 is cut to 500 and added to the unscaled origin 10, so right is 510; 501 / 2 gives
// 250 in the same way.
TEST_F(SessionUtilsTest, RectangleOfTheDisplaysInView) {
  const RectCase cases[] = {
      {"two displays shown together", {display(0, 0, 1920, 1080), display(1920, -200, 1280, 1024)}, -1, "Windows",
       RemoteRect{0, -200, 3200, 1080}},
      {"Linux applies the scale", {display(0, 0, 3840, 2160, 2)}, 0, "Linux", RemoteRect{0, 0, 1920, 1080}},
      {"Windows does not", {display(0, 0, 3840, 2160, 2)}, 0, "Windows", RemoteRect{0, 0, 3840, 2160}},
      {"scale below 1 counts as 1", {display(0, 0, 1000, 500, 0.5)}, 0, "Linux", RemoteRect{0, 0, 1000, 500}},
      {"odd size truncates", {display(10, 0, 1001, 501, 2)}, 0, "Linux", RemoteRect{10, 0, 510, 250}},
      {"index outside the list", {display(0, 0, 1920, 1080), display(1920, 0, 1920, 1080)}, 5, "Windows",
       std::nullopt},
      {"second display only", {display(0, 0, 1920, 1080), display(1920, 0, 1280, 720)}, 1, "Windows",
       RemoteRect{1920, 0, 3200, 720}},
      {"no displays", {}, -1, "Windows", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    showDisplays(c.displays, c.current, c.platform);
    EXPECT_EQ(parent->ffiModel.displaysRect(), c.rect);
  }
  // With scales applied for every peer (the global variant).
  showDisplays({display(0, 0, 3840, 2160, 2)}, 0, "Windows");
  // The `true` argument overrides the platform check: the same Windows display that kept its 3840
  // x 2160 above is now divided by its scale of 2.
  EXPECT_EQ(parent->ffiModel.getDisplaysRect(parent->ffiModel.pi.displays, true), (RemoteRect{0, 0, 1920, 1080}));
}

// Only the first display embeds the cursor, so the flag shows which display was consulted. An
// index outside the list (5 or -7) leaves nothing in view, yet tryGetDisplay still falls back to
// the first display, and cursorEmbedded is true with it.
TEST_F(SessionUtilsTest, CurrentDisplayAndCursorEmbedded) {
  auto embedded = display(0, 0, 1920, 1080);
  embedded.cursorEmbedded = true;
  struct Case {
    int current;
    std::size_t inView;
    std::optional<double> tried;  // x of tryGetDisplay
    bool cursorEmbedded;
  } cases[] = {{-1, 2, 0, true}, {0, 1, 0, true}, {1, 1, 1920, false}, {5, 0, 0, true}, {-7, 0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    showDisplays({embedded, display(1920, 0, 1280, 720)}, c.current);
    const PeerInfo& pi = parent->ffiModel.pi;
    EXPECT_EQ(pi.getCurDisplays().size(), c.inView);
    // Stops the test before the dereference below if there is no display.
    ASSERT_TRUE(pi.tryGetDisplay());
    EXPECT_EQ(pi.tryGetDisplay()->x, *c.tried);
    EXPECT_EQ(pi.cursorEmbedded(), c.cursorEmbedded);
  }
  // With an empty list there is no first display to fall back to, so the lookup gives nothing and
  // the cursor counts as not embedded.
  showDisplays({}, 0);
  EXPECT_FALSE(parent->ffiModel.pi.tryGetDisplay());
  EXPECT_FALSE(parent->ffiModel.pi.cursorEmbedded());
}

// A permission without an entry counts as granted: only an explicit false takes the keyboard away,
// and clearing the map gives it back. The platform checks compare the exact, case-sensitive name,
// so "linux" matches none of the three.
TEST_F(SessionUtilsTest, PermissionsAndPlatforms) {
  FfiModel& m = parent->ffiModel;
  EXPECT_TRUE(m.keyboard());
  m.permissions = {{"keyboard", false}};
  EXPECT_FALSE(m.keyboard());
  m.permissions = {{"keyboard", true}, {"clipboard", false}};
  EXPECT_TRUE(m.keyboard());
  m.permissions = {{"keyboard", false}};
  m.clearPermissions();
  EXPECT_TRUE(m.keyboard());
  const std::pair<const char*, std::array<bool, 3>> platforms[] = {
      {"Android", {true, false, false}}, {"Linux", {false, true, false}}, {"Windows", {false, false, true}},
      {"Mac OS", {false, false, false}}, {"linux", {false, false, false}}};
  for (const auto& [name, expected] : platforms) {
    m.pi.platform = name;
    EXPECT_EQ((std::array<bool, 3>{m.isPeerAndroid(), m.isPeerLinux(), m.isPeerWindows()}), expected) << name;
  }
}

// Writes dialog calls into a list owned by the test, which must outlive this object. The other
// callbacks of the test write to the same list, so the order between dialogs and callbacks can be
// checked as well.
struct RecordingDialogs : SessionDialogs {
  std::vector<std::string>* steps;
  explicit RecordingDialogs(std::vector<std::string>* s) : steps(s) {}
  void dismissAll() override { steps->push_back("dismissAll"); }
  void showLoading(const QString& text) override { steps->push_back("showLoading " + text.toStdString()); }
};

TEST_F(SessionUtilsTest, ReconnectRunsItsStepsInOrder) {
  std::vector<std::string> steps;
  FfiModel& m = parent->ffiModel;
  m.permissions = {{"keyboard", false}};
  // The timer and the pending monitor number are separate state, and reconnect has to drop both.
  // Should the timer survive, its callback would add a step to the list.
  m.pendingMonitorRestoreTimer = singleShot(timers, 1000, [&] { steps.push_back("restore ran"); });
  m.pendingMonitorRestore = 1;
  m.relativeMouseModeOff = [&] {
    steps.push_back("relative mouse off");
    // Relative mouse mode has to be switched off before the pending restore is cleared, so the
    // value must still be there at this point.
    EXPECT_TRUE(m.pendingMonitorRestore.has_value());
  };
  // The prefix shows that the loading text went through translation.
  m.translate = [](const QString& t) { return "T:" + t; };
  RecordingDialogs dialogs(&steps);
  QUuid sid = QUuid::createUuid();
  m.reconnect(*core, dialogs, sid, true);
  EXPECT_EQ(steps, (std::vector<std::string>{"relative mouse off", "dismissAll", "showLoading T:Connecting..."}));
  EXPECT_FALSE(m.pendingMonitorRestore);
  EXPECT_EQ(timers.activeCount(), 0u);
  EXPECT_TRUE(m.permissions.empty());
  // The call to the core arrives asynchronously, so the event loop has to run before its arguments
  // can be read.
  ASSERT_TRUE(pumpUntil([] { return !lastCall("session_reconnect").is_null(); }));
  json call = lastCall("session_reconnect");
  EXPECT_EQ(call["args"]["sessionId"], sid.toString(QUuid::WithoutBraces).toStdString()) << call.dump();
  EXPECT_EQ(call["args"]["forceRelay"], true) << call.dump();
  // Moves the clock well past the 1000 ms of the cancelled timer; a fourth step would mean that
  // the restore still ran.
  timers.advance(2000);
  EXPECT_EQ(steps.size(), 3u);
}

TEST_F(SessionUtilsTest, CheckedConversions) {
  EXPECT_EQ(truncToInt(10.7), 10);
  EXPECT_EQ(truncToInt(-3.5), -3);
  EXPECT_EQ(truncToInt(kNaN), std::nullopt);
  EXPECT_EQ(truncToInt(kInf), std::nullopt);
  EXPECT_EQ(truncToInt(3e9), std::nullopt);
  // The range is checked after the fraction is dropped: -2147483648.9 becomes -2147483648, which
  // still fits. The expected value is written as a subtraction because 2147483648 itself does not
  // fit in an int literal.
  EXPECT_EQ(truncToInt(-2147483648.9), -2147483647 - 1);
  // Halves round away from zero in both directions, so 2.5 gives 3 and -2.5 gives -3.
  EXPECT_EQ(roundToInt64(2.5), 3);
  EXPECT_EQ(roundToInt64(-2.5), -3);
  EXPECT_EQ(roundToInt64(1e19), std::nullopt);
  EXPECT_EQ(roundToInt64(-kInf), std::nullopt);
  // Whole numbers keep a ".0" in the text.
  EXPECT_EQ(realText(200), "200.0");
  EXPECT_EQ(realText(-0.5), "-0.5");
  EXPECT_EQ(realText(0.1), "0.1");
  EXPECT_EQ(realText(kNaN), "NaN");
}

using CanvasTest = GeometryTest;

// One view style with its inputs and the resulting scale, offset and overflow flag. The offset
// centres the image, (view - display * scale) / 2, and turns negative when the image is larger
// than the view.
struct ViewStyleCase {
  const char* name;
  const char* style;
  std::vector<Display> displays;
  double viewW, viewH, ratio;
  const char* customPercent;  // the session's "custom_scale_percent", or none
  double scale, x, y;
  bool overflow;
};

// Adaptive takes the smaller of the two fits: min(960 / 1920, 600 / 1080) = 0.5, so y is (600 -
// 540) / 2 = 30. Original is 1 / ratio, and custom is percent / 100 / ratio: 150 at ratio 2 gives
// 0.75, and x is (1600 - 1440) / 2 = 80. The percentage is clamped to 5..1000, but text that is
// not a whole number within 64 bits counts as 100 instead of being clamped.
TEST_F(CanvasTest, ViewStylesGiveScaleAndCentredOffset) {
  const ViewStyleCase cases[] = {
      {"adaptive fits", "adaptive", {display(0, 0, 1920, 1080)}, 960, 600, 1, nullptr, 0.5, 0, 30, false},
      {"original at ratio 2", "original", {display(0, 0, 3840, 2160)}, 1600, 900, 2, nullptr, 0.5, -160, -90, true},
      {"custom 150 at ratio 2", "custom", {display(0, 0, 1920, 1080)}, 1600, 900, 2, "150", 0.75, 80, 45, false},
      {"custom unset is 100", "custom", {display(0, 0, 800, 600)}, 800, 600, 1, nullptr, 1, 0, 0, false},
      {"custom clamps to 1000", "custom", {display(0, 0, 100, 100)}, 800, 600, 1, "5000", 10, -100, -200, true},
      {"custom clamps to 5", "custom", {display(0, 0, 100, 100)}, 800, 600, 1, "1", 0.05, 397.5, 297.5, false},
      {"custom not a number is 100", "custom", {display(0, 0, 100, 100)}, 800, 600, 1, "abc", 1, 350, 250, false},
      {"custom beyond an int clamps to 1000", "custom", {display(0, 0, 100, 100)}, 800, 600, 1, "99999999999", 10,
       -100, -200, true},
      {"custom below an int clamps to 5", "custom", {display(0, 0, 100, 100)}, 800, 600, 1, "-99999999999", 0.05,
       397.5, 297.5, false},
      {"custom beyond 64 bits is 100", "custom", {display(0, 0, 100, 100)}, 800, 600, 1,
       "99999999999999999999999", 1, 350, 250, false},
      {"custom with a fraction is 100", "custom", {display(0, 0, 100, 100)}, 800, 600, 1, "150.5", 1, 350, 250,
       false},
      {"custom in exponent form is 100", "custom", {display(0, 0, 100, 100)}, 800, 600, 1, "1e3", 1, 350, 250, false},
      {"no rectangle yet: 1080 x 720", "adaptive", {}, 1080, 720, 1, nullptr, 1, 0, 0, false},
      {"window smaller than its edges", "adaptive", {display(0, 0, 1920, 1080)}, -10, -20, 1, nullptr, 1, -960,
       -540, true},
      {"original at ratio 1", "original", {display(0, 0, 640, 480)}, 800, 600, 1, nullptr, 1, 80, 60, false},
      {"ratio not a number counts as 1", "original", {display(0, 0, 640, 480)}, 800, 600, kNaN, nullptr, 1, 80, 60,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json calls = {{"session_get_view_style", {{"value", c.style}}}};
    // A null answer stands for an option that was not set, which is different from text that
    // cannot be read as a number.
    calls["session_get_vantile_option"] = {{"value", c.customPercent ? json(c.customPercent) : json(nullptr)}};
    answer(calls);
    showDisplays(c.displays);
    ratio = c.ratio;
    auto& m = canvas(c.viewW, c.viewH);
    int refreshes = 0;
    parent->refreshMousePos = [&] { ++refreshes; };
    QCoro::waitFor(m.updateViewStyle());
    EXPECT_DOUBLE_EQ(m.scale, c.scale);
    EXPECT_DOUBLE_EQ(m.x, c.x);
    EXPECT_DOUBLE_EQ(m.y, c.y);
    EXPECT_EQ(m.imageOverflow.value(), c.overflow);
    EXPECT_EQ(m.lastViewStyle.style, c.style);
    EXPECT_EQ(refreshes, 1);
    // A negative view size is stored as zero, which is why the offset in that case is half the
    // display size, -960 and -540.
    if (c.viewW < 0) {
      EXPECT_EQ(m.size, QSizeF(0, 0));
    }
  }
}

// The second update has unchanged inputs. Adaptive and original then return before touching
// anything, while custom computes and notifies again, because its percentage can change without
// the other inputs changing.
TEST_F(CanvasTest, CustomIsAlwaysReappliedOthersReturnEarly) {
  showDisplays({display(0, 0, 1920, 1080)});
  ratio = 2;
  struct Case {
    const char* style;
    int secondNotifications;
  } cases[] = {{"custom", 1}, {"adaptive", 0}, {"original", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    answer({{"session_get_view_style", {{"value", c.style}}}, {"session_get_vantile_option", {{"value", "150"}}}});
    auto& m = canvas(1600, 900);
    QCoro::waitFor(m.updateViewStyle(false));
    int notifications = 0;
    m.addListener([&] { ++notifications; });
    // A marker value that survives only if the update returns early; a real update overwrites it
    // with the centred offset.
    m.x = 12345;
    QCoro::waitFor(m.updateViewStyle(false));
    EXPECT_EQ(notifications, c.secondNotifications);
    EXPECT_EQ(m.x == 12345, c.secondNotifications == 0);
    // A new ratio re-applies every style.
    ratio = 1;
    QCoro::waitFor(m.updateViewStyle(false));
    EXPECT_NE(m.x, 12345);
    // Puts the ratio back for the next style. Otherwise setting it to 1 there would be no change,
    // and the styles that return early would keep the marker.
    ratio = 2;
  }
}

// The fractions are reset when the style's name differs from the last one applied, not each time
// the style is evaluated. The first adaptive step resets too, since no style had been applied
// before it.
TEST_F(CanvasTest, ChangingTheStyleResetsScrollFractions) {
  showDisplays({display(0, 0, 1920, 1080)});
  auto& m = canvas(800, 600);
  struct Step {
    const char* style;
    bool reset;
  } steps[] = {{"adaptive", true}, {"adaptive", false}, {"original", true}, {"original", false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.style);
    answer({{"session_get_view_style", {{"value", s.style}}}});
    m.setScrollPercent(0.25, 0.75);
    QCoro::waitFor(m.updateViewStyle(false));
    EXPECT_EQ(m.scrollX, s.reset ? 0 : 0.25);
    EXPECT_EQ(m.scrollY, s.reset ? 0 : 0.75);
    // Makes the stored style differ in width, so that the next update cannot return early. A
    // repeated step therefore runs the whole update and shows that the fractions are still kept.
    m.lastViewStyle.width = 1;  // the same style, re-evaluated
  }
}

TEST_F(CanvasTest, NoViewStyleChangesNothingAndUnreadableCustomScaleLogs) {
  showDisplays({display(0, 0, 1920, 1080)});
  answer({{"session_get_view_style", {{"value", nullptr}}}});
  auto& m = canvas(800, 600);
  m.x = 7;
  QCoro::waitFor(m.updateViewStyle());
  EXPECT_EQ(m.x, 7);
  EXPECT_EQ(m.lastViewStyle, ViewStyle::defaultViewStyle());

  DebugLog::Capture capture(log);
  // The option call fails instead of answering. The percentage falls back to 100, so the scale is
  // 1 / 2 = 0.5 at ratio 2, and the failure is logged once.
  answer({{"session_get_view_style", {{"value", "custom"}}},
          {"session_get_vantile_option", {{"error", {"E1", "no such option", nullptr}}}}});
  ratio = 2;
  QCoro::waitFor(m.updateViewStyle());
  EXPECT_DOUBLE_EQ(m.scale, 0.5);
  ASSERT_EQ(capture.matching("Error in getSessionCustomScale: ").size(), 1u);
}

// The canvas can outlive its session. Before the reset it reports the real display; afterwards
// each access has to notice that the session is gone and use a fallback.
TEST_F(CanvasTest, ExpiredSessionGivesTheFallbacks) {
  auto embedded = display(0, 0, 3000, 2000);
  embedded.cursorEmbedded = true;
  showDisplays({embedded});
  auto& m = canvas(800, 600);
  EXPECT_EQ(m.getDisplayWidth(), 3000);
  EXPECT_TRUE(m.cursorEmbedded());
  m.updateLocalCursor();
  EXPECT_EQ(cursorMoved, (std::map<std::string, bool>{{"123456789", false}}));
  cursorMoved.clear();
  int refreshes = 0;
  parent->refreshMousePos = [&] { ++refreshes; };
  // Ends the session while the canvas is still in use through `m`.
  parent.reset();
  EXPECT_EQ(m.getDisplayWidth(), 1080);
  EXPECT_EQ(m.getDisplayHeight(), 720);
  EXPECT_FALSE(m.cursorEmbedded());
  m.updateLocalCursor();
  EXPECT_TRUE(cursorMoved.empty());
  answer({{"session_get_view_style", {{"value", "adaptive"}}}});
  QCoro::waitFor(m.updateViewStyle());
  EXPECT_EQ(refreshes, 0);
  // The fallback display is 1080 x 720, so the scale is the smaller of 800 / 1080 (about 0.74) and
  // 600 / 720 (about 0.83).
  EXPECT_DOUBLE_EQ(m.scale, std::min(800.0 / 1080, 600.0 / 720));
}

// The mark is written only if the session is not view-only, the keyboard is not denied and the
// shared state is registered. An empty `keyboard` leaves the permission without an entry, which
// counts as granted.
TEST_F(CanvasTest, LocalCursorMarkNeedsControl) {
  struct Case {
    bool viewOnly;
    std::optional<bool> keyboard;
    bool registered;
    bool marked;
  } cases[] = {{false, std::nullopt, true, true}, {false, true, true, true}, {true, std::nullopt, true, false},
               {false, false, true, false}, {false, std::nullopt, false, false}};
  auto& m = canvas();
  for (const auto& c : cases) {
    cursorMoved.clear();
    parent->ffiModel.viewOnly = c.viewOnly;
    parent->ffiModel.permissions.clear();
    if (c.keyboard) parent->ffiModel.permissions["keyboard"] = *c.keyboard;
    sharedStateRegistered = c.registered;
    m.updateLocalCursor();
    EXPECT_EQ(cursorMoved.count("123456789") == 1, c.marked);
  }
}

// Width and height fall back separately. The union is about 2e300 wide, which does not fit in an
// int, so the width becomes 1080; the height is the displays' real 1080, not the fallback of 720.
TEST_F(CanvasTest, HugeDisplayRectangleFallsBack) {
  showDisplays({display(-1e300, 0, 1920, 1080), display(1e300, 0, 1920, 1080)});
  auto& m = canvas();
  EXPECT_EQ(m.getDisplayWidth(), 1080);
  EXPECT_EQ(m.getDisplayHeight(), 1080);
  // A window size that is not finite gives an empty canvas rather than passing NaN or infinity on
  // to the scale.
  window = QSizeF(kNaN, kInf);
  EXPECT_EQ(m.getSize(), QSizeF(0, 0));
}

// The top edge is wider than the other three, and getSize still returns exactly the 800 x 600
// given to canvas().
TEST_F(CanvasTest, EdgesFollowTheWindowState) {
  auto& m = canvas(800, 600);
  EXPECT_EQ(m.leftToEdge(), 1);
  EXPECT_EQ(m.rightToEdge(), 1);
  EXPECT_EQ(m.bottomToEdge(), 1);
  EXPECT_EQ(m.topToEdge(), 29);
  EXPECT_EQ(m.getSize(), QSizeF(800, 600));
}

// Sizes are compared after rounding to hundredths: 1080.004 and 1080.001 both become 108000, while
// 1080.006 becomes 108001. NaN and infinity have no such value and compare equal to each other,
// unlike ordinary doubles, where NaN differs even from itself.
TEST(ViewStyleTest, EqualityInHundredths) {
  struct Case {
    ViewStyle a, b;
    bool equal;
  } cases[] = {
      {{"adaptive", 1080.004, 720, 1920, 1080}, {"adaptive", 1080.001, 720, 1920, 1080}, true},
      {{"adaptive", 1080.004, 720, 1920, 1080}, {"adaptive", 1080.006, 720, 1920, 1080}, false},
      {{"adaptive", 1080, 720, 1920, 1080}, {"original", 1080, 720, 1920, 1080}, false},
      {{"adaptive", 1080, 720, 1920, 1080}, {"adaptive", 1080, 720, 1920, 1081}, false},
      {{"adaptive", kNaN, 720, 1920, 1080}, {"adaptive", kInf, 720, 1920, 1080}, true},
      {{"adaptive", 1e300, 720, 1920, 1080}, {"adaptive", 1080, 720, 1920, 1080}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.width << " " << c.b.width;
    // Equal styles must share a hash to work as keys. Unequal ones may collide, so nothing is
    // checked for them.
    if (c.equal) {
      EXPECT_EQ(c.a.hash(), c.b.hash());
    }
  }
  EXPECT_EQ(ViewStyle::defaultViewStyle(), (ViewStyle{"", 1080, 720, 1080, 720}));
  // Only adaptive computes a scale here; the other styles give 1, and so does a zero view or
  // display width. The last case takes the smaller of 3840 / 1920 = 2 and 1000 / 1080.
  struct ScaleCase {
    ViewStyle v;
    double scale;
  } scales[] = {{{"adaptive", 960, 600, 1920, 1080}, 0.5}, {{"adaptive", 0, 600, 1920, 1080}, 1},
                {{"adaptive", 960, 600, 0, 1080}, 1},     {{"original", 960, 600, 1920, 1080}, 1},
                {{"custom", 960, 600, 1920, 1080}, 1},    {{"adaptive", 3840, 1000, 1920, 1080}, 1000.0 / 1080}};
  for (const auto& s : scales) EXPECT_DOUBLE_EQ(s.v.scale(), s.scale) << s.v.style;
}

// Offsets are cut toward zero, so 10.7 gives 10 and -3.5 gives -3, and an offset that does not fit
// an int gives no origin at all. A scale of 1.0005 is close enough to 1 to need no filter; 10
// still gets the medium filter and 10.5 the high one.
TEST(ImagePainterTest, WholePixelOffsetsAndFilters) {
  struct Case {
    double x, y, scale;
    std::optional<std::array<int32_t, 2>> origin;
    ImagePainter::Filter filter;
  } cases[] = {
      {10.7, 0, 1, std::array<int32_t, 2>{10, 0}, ImagePainter::Filter::none},
      {-3.5, 2.2, 1.0005, std::array<int32_t, 2>{-3, 2}, ImagePainter::Filter::none},
      {0, 0, 0.5, std::array<int32_t, 2>{0, 0}, ImagePainter::Filter::medium},
      {0, 0, 10, std::array<int32_t, 2>{0, 0}, ImagePainter::Filter::medium},
      {0, 0, 10.5, std::array<int32_t, 2>{0, 0}, ImagePainter::Filter::high},
      {kNaN, 0, 1, std::nullopt, ImagePainter::Filter::none},
      {0, 1e300, 1, std::nullopt, ImagePainter::Filter::none},
  };
  for (const auto& c : cases) {
    ImagePainter p{nullptr, c.x, c.y, c.scale};
    EXPECT_EQ(p.origin(), c.origin) << c.x;
    EXPECT_EQ(p.filter(), c.filter) << c.scale;
  }
  // Drawn for real: a 4-pixel red row at x 10.7 and at -3.5 on a white 20 x 1 canvas.
  QImage frame(4, 1, QImage::Format_ARGB32);
  // A new QImage has uninitialised pixels, so both the frame and the target are filled before use.
  frame.fill(Qt::red);
  // The columns expected to be red. At -3.5 the row starts at -3 and covers -3..0, so only column
  // 0 is visible. A range of -1..-1 matches no column, meaning that nothing is drawn.
  struct Draw {
    double x;
    int first, last;
  } draws[] = {{10.7, 10, 13}, {-3.5, 0, 0}, {kNaN, -1, -1}, {1e300, -1, -1}};
  for (const auto& d : draws) {
    QImage target(20, 1, QImage::Format_ARGB32);
    target.fill(Qt::white);
    {
      // The inner block destroys the painter, which ends the painting before the target's pixels
      // are read.
      QPainter painter(&target);
      ImagePainter p{&frame, d.x, 0, 1};
      p.paint(painter, QSizeF(20, 1));
    }
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(target.pixelColor(i, 0) == QColor(Qt::red), i >= d.first && i <= d.last) << d.x << " at " << i;
  }
  // Two separately created painters ask for a repaint although both are default-constructed; only
  // a painter compared with itself does not.
  ImagePainter a, b;
  EXPECT_FALSE(a.shouldRepaint(a));
  EXPECT_TRUE(a.shouldRepaint(b));
}

}  // namespace
}  // namespace korvane::testing
