// The picture of a session: the layout, scale, texture-placement, cursor and cursor-scale
// choices as tables; the widget's painted pixels (grab) at the canvas position and scale,
// its cursor over the picture, the remote cursor overlay, and the view-style updater's one
// update per frame.
#include <QImage>
#include <QScrollBar>

#include <limits>

#include "desktop/pages/shell_pages.hpp"
#include "desktop/widgets/remote_image/image_paint.hpp"
#include "dialog_fixture.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "models/desktop_render_texture.hpp"
#include "main/theme.hpp"
#include "models/native_model/custom_cursor.hpp"
#include "models/session_model/cursor_data.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {
namespace {

// Checks the session picture at two levels. The choice functions are called directly with small
// hand-built models, and their results are compared with tables. The widget tests drive a session
// through a fixture: they load one solid-coloured frame, set the canvas fields, notify, grab the
// widget and read single pixels just inside and just outside the expected edges. The models and
// the observables are shared with the view, so a test changes them and then looks at the view
// again. The texture test builds its own session for each layout and waits for frames to arrive
// before it looks at pixels.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Display display(double x, double y, int w, int h, double scale = 1) {
  Display d;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.scale = scale;
  return d;
}

// A `current` of -1 stands for the view of all displays at once; 0 and up is the index of the one
// display shown.
PeerInfo peer(std::string platform, std::vector<Display> displays, int current = 0) {
  PeerInfo pi;
  pi.platform = std::move(platform);
  pi.displays = std::move(displays);
  pi.currentDisplay = current;
  return pi;
}

// Position stays at 0, 0 and scale at 1 unless a test changes them, so `dw` x `dh` is also the
// content size in view pixels.
CanvasView canvasView(double w, double h, bool overflow, bool scrollAuto, int dw = 100, int dh = 100) {
  CanvasView c;
  c.size = QSizeF(w, h);
  c.imageOverflow = overflow;
  c.scrollAuto = scrollAuto;
  c.displayWidth = dw;
  c.displayHeight = dh;
  return c;
}

TEST(ImagePaintChoices, LayoutByOverflowScrollStyleTextureAndAllDisplays) {
  // The two peers differ only in the current display. With the texture flag off, `all` must still
  // be drawn from textures, because one decoded frame holds a single display.
  const PeerInfo one = peer("Mac OS", {display(0, 0, 100, 100)});
  const PeerInfo all = peer("Mac OS", {display(0, 0, 100, 100)}, -1);
  struct Row {
    const char* name;
    CanvasView canvas;
    const PeerInfo* pi;
    bool useTexture;
    ImageLayoutKind kind;
    bool texture;
  } rows[] = {
      {"fits, scrollbar style", canvasView(200, 200, false, false), &one, false, ImageLayoutKind::autoLayout, false},
      {"overflows, scrollauto", canvasView(50, 50, true, true), &one, false, ImageLayoutKind::autoLayout, false},
      {"overflows, scrollbar", canvasView(50, 50, true, false), &one, false, ImageLayoutKind::scrollbar, false},
      {"texture flag", canvasView(200, 200, false, true), &one, true, ImageLayoutKind::autoLayout, true},
      {"all displays, flag off", canvasView(200, 200, false, true), &all, false, ImageLayoutKind::autoLayout, true},
      {"all displays, bars", canvasView(50, 50, true, false), &all, false, ImageLayoutKind::scrollbar, true},
      {"zero width", canvasView(0, 50, false, true), &one, false, ImageLayoutKind::none, false},
      {"negative height", canvasView(50, -1, true, false), &one, false, ImageLayoutKind::none, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ImageLayout l = chooseImageLayout(r.canvas, *r.pi, r.useTexture);
    EXPECT_EQ(l.kind, r.kind);
    // When nothing is laid out the texture flag has no meaning, so the value in those rows is only
    // a filler and is not compared.
    if (r.kind != ImageLayoutKind::none) {
      EXPECT_EQ(l.texture, r.texture);
    }
  }
  // Values that are not numbers, or beyond any screen, paint nothing.
  for (auto bad : {kNan, kInf, -kInf, 1e12}) {
    for (int field = 0; field < 4; ++field) {
      CanvasView c = canvasView(200, 200, false, true);
      (field == 0 ? c.x : field == 1 ? c.y : c.scale) = bad;
      if (field == 3) c.size = QSizeF(bad, 100);
      EXPECT_EQ(chooseImageLayout(c, one, false).kind, ImageLayoutKind::none) << bad << " in " << field;
    }
  }
  // Zero is a finite number and passes a plain not-a-number check, yet it leaves no picture to
  // draw, so it needs its own case.
  CanvasView zeroScale = canvasView(200, 200, false, true);
  zeroScale.scale = 0;
  EXPECT_EQ(chooseImageLayout(zeroScale, one, false).kind, ImageLayoutKind::none);
}

TEST(ImagePaintChoices, SpacersAndScrollingAxesOfTheScrollbarLayout) {
  // The peer's display size plays no part here: the content size comes from the canvas view's
  // display width and height times its scale.
  const PeerInfo one = peer("Mac OS", {display(0, 0, 100, 100)});
  struct Row {
    double viewW, viewH;
    int contentW, contentH;
    double scale;
    int spacerX, spacerY;
    bool scrollsX, scrollsY;
  } rows[] = {
      {301, 50, 100, 200, 1, 100, 0, false, true},   // 100.5 truncated
      {100, 50, 100, 200, 1, 0, 0, false, true},     // equal width: no bar, no spacer
      {50, 301, 200, 100, 1, 0, 100, true, false},
      {50, 50, 100, 100, 2, 0, 0, true, true},
      {500, 50, 100, 100, 2, 150, 0, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.viewW) + "x" + std::to_string(r.viewH));
    CanvasView c = canvasView(r.viewW, r.viewH, true, false, r.contentW, r.contentH);
    // With scale 2 the content of the last row is 200 x 200 in a view 500 x 50. The spacer before
    // it is (500 - 200) / 2 = 150 across, and only the height scrolls.
    c.scale = r.scale;
    ImageLayout l = chooseImageLayout(c, one, false);
    ASSERT_EQ(l.kind, ImageLayoutKind::scrollbar);
    // The content size is already scaled, so the scrollbars and spacers must not apply the scale a
    // second time.
    EXPECT_EQ(l.content, QSizeF(r.contentW * r.scale, r.contentH * r.scale));
    EXPECT_EQ(l.spacerX, r.spacerX);
    EXPECT_EQ(l.spacerY, r.spacerY);
    EXPECT_EQ(l.scrollsX, r.scrollsX);
    EXPECT_EQ(l.scrollsY, r.scrollsY);
  }
}

TEST(ImagePaintChoices, ImageScaleAndTexturePlacements) {
  // A Linux display of scale 2 gives 1 / 2 = 0.5, while a Windows one keeps the canvas scale. A
  // display scale below 1 must not enlarge the picture, and a peer with no displays falls back to
  // the canvas scale instead of reading a missing entry.
  EXPECT_DOUBLE_EQ(imageScaleFor(peer("Linux", {display(0, 0, 100, 100, 2)}), 1), 0.5);
  EXPECT_DOUBLE_EQ(imageScaleFor(peer("Windows", {display(0, 0, 100, 100, 2)}), 1), 1);
  EXPECT_DOUBLE_EQ(imageScaleFor(peer("Linux", {display(0, 0, 100, 100, 0.5)}), 1), 1);
  EXPECT_DOUBLE_EQ(imageScaleFor(peer("Linux", {}), 1.5), 1.5);

  // Four displays in view: each at its place in the rectangle around them, in order.
  PeerInfo four = peer("Mac OS",
                       {display(-100, 0, 100, 50), display(0, 0, 200, 100), display(200, 20, 100, 50),
                        display(0, 100, 50, 50)},
                       -1);
  // The rectangle is given by its edges, left, top, right and bottom, not by a size: it runs from
  // -100 to 300, so it is 400 wide.
  RemoteRect rect{-100, 0, 300, 150};
  auto placed = texturePlacements(four, rect, QPointF(10, 5), 0.5, false);
  ASSERT_EQ(placed.size(), 4u);
  // Each place is (display position - rectangle's left or top) x scale + offset. For the third
  // display that is (200 + 100) x 0.5 + 10 = 160 across and 20 x 0.5 + 5 = 15 down, and its 100 x
  // 50 becomes 50 x 25.
  const QRectF expected[] = {{10, 5, 50, 25}, {60, 5, 100, 50}, {160, 15, 50, 25}, {60, 55, 25, 25}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(placed[i].display, i);
    EXPECT_EQ(placed[i].rect, expected[i]) << i;
    EXPECT_TRUE(placed[i].smooth);
  }
  // One display in view: its own index; a Linux peer's scaled display shrinks; the
  // original view draws unfiltered; no rectangle, nothing.
  PeerInfo lin = peer("Linux", {display(0, 0, 100, 100), display(100, 0, 200, 100, 2)}, 1);
  // The rectangle starts at this display's own left edge, 100, so it lands at 0. Its 200 x 100 is
  // divided by the display scale 2, giving 100 x 50.
  placed = texturePlacements(lin, RemoteRect{100, 0, 300, 100}, {}, 1, true);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].display, 1);
  EXPECT_EQ(placed[0].rect, QRectF(0, 0, 100, 50));
  EXPECT_FALSE(placed[0].smooth);
  EXPECT_TRUE(texturePlacements(lin, std::nullopt, {}, 1, true).empty());
}

TEST(ImagePaintChoices, CursorOverThePicture) {
  struct Row {
    bool over, embedded, relative, keyboard, moved;
    CursorChoice choice;
  } rows[] = {
      {false, true, true, true, true, CursorChoice::inherit},
      {true, true, false, true, false, CursorChoice::hidden},
      {true, false, true, true, false, CursorChoice::hidden},
      {true, false, false, true, true, CursorChoice::hidden},
      {true, false, false, true, false, CursorChoice::custom},
      {true, false, false, false, true, CursorChoice::forbidden},
      {true, false, false, false, false, CursorChoice::forbidden},
  };
  // Leaving the picture wins over the other flags, as the first row shows with all of them set.
  // With the keyboard disabled the forbidden cursor stays even when the remote cursor has moved,
  // so the keyboard has to be looked at before the movement.
  for (const Row& r : rows)
    EXPECT_EQ(chooseCursor(r.over, r.embedded, r.relative, r.keyboard, r.moved), r.choice)
        << r.over << r.embedded << r.relative << r.keyboard << r.moved;
}

TEST(ImagePaintChoices, CursorScale) {
  // All four peers have a display of scale 2, so differences between the rows come from the
  // platform, the view and the options. The Mac rows stay at 1 whatever the ratio, style or zoom.
  const PeerInfo mac = peer("Mac OS", {display(0, 0, 100, 100, 2)});
  const PeerInfo lin = peer("Linux", {display(0, 0, 100, 100, 2)});
  const PeerInfo linAll = peer("Linux", {display(0, 0, 100, 100, 2)}, -1);
  const PeerInfo windows = peer("Windows", {display(0, 0, 100, 100, 2)});
  struct Row {
    const char* name;
    const PeerInfo* pi;
    const char* style;
    double scale, ratio;
    bool zoom;
    double hovered, expected;
  } rows[] = {
      {"mac adaptive, ratio 1", &mac, "adaptive", 0.7, 1, false, 1, 1.0},
      {"mac adaptive, ratio 2", &mac, "adaptive", 0.7, 2, false, 1, 1.0},
      {"mac custom", &mac, "custom", 3, 2, false, 1, 1.0},
      {"mac original", &mac, "original", 0.7, 2, false, 1, 2 / 2.0},
      {"mac zoom", &mac, "adaptive", 0.5, 2, true, 1, 1.0},
      {"lin one display", &lin, "adaptive", 0.5, 1, false, 1, 0.5},
      {"lin one display zoom", &lin, "adaptive", 0.5, 1, true, 1, 0.25},
      {"lin all displays", &linAll, "adaptive", 0.5, 2, false, 2, 0.25},
      {"lin all displays zoom", &linAll, "adaptive", 0.5, 2, true, 2, 0.25},
      {"windows", &windows, "adaptive", 0.5, 2, false, 1, 0.5},
      {"windows zoom original", &windows, "original", 0.5, 2, true, 1, 0.5},
  };
  // For one Linux display at ratio 1, zooming multiplies the result by the canvas scale: 0.5
  // becomes 0.25. With all displays shown, both rows expect 0.25, zoomed or not.
  for (const Row& r : rows)
    EXPECT_DOUBLE_EQ(desktopCursorScale(*r.pi, r.style, r.scale, r.ratio, r.zoom, r.hovered), r.expected) << r.name;
  // A ratio or hovered scale that is not a number counts as 1.
  EXPECT_DOUBLE_EQ(desktopCursorScale(windows, "adaptive", 1, kNan, false, 1), 1);
  EXPECT_DOUBLE_EQ(desktopCursorScale(linAll, "adaptive", 1, 1, false, kInf), 1);
}

TEST(ImagePaintChoices, RemoteCursorPlacement) {
  RemoteRect rect{0, 0, 1000, 500};
  struct Row {
    const char* name;
    const char* style;
    bool scrollAuto, zoom;
    double cx, cy, scale, scrollX, scrollY;
    QPointF position;
    double paintScale;
  } rows[] = {
      {"adaptive", "adaptive", true, false, 10, 20, 0.5, 0, 0, {(100 - 5 - 2) * 0.5 + 10, (50 - 0 - 3) * 0.5 + 20}, 1},
      {"adaptive zoom", "adaptive", true, true, 10, 20, 0.5, 0, 0, {93 + 20, 47 + 40}, 0.5},
      {"original", "original", true, false, 10, 20, 2, 0, 0, {93 + 5, 47 + 10}, 2},
      // Negative offsets in the original view with scrollbars come from the scroll fractions.
      {"original scrollbar", "original", false, false, -300, -100, 2, 0.25, 0.5, {93 - 250, 47 - 250}, 2},
      {"original scrollbar, positive", "original", false, false, 40, 20, 2, 0.25, 0.5, {93 + 20, 47 + 10}, 2},
  };
  // The cursor's top-left in remote pixels is the same in all rows: 100 - 5 - 2 = 93 and 50 - 0 -
  // 3 = 47, which is cursor minus display origin minus hotspot.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CanvasView c = canvasView(800, 600, true, r.scrollAuto);
    c.viewStyle = r.style;
    c.x = r.cx;
    c.y = r.cy;
    c.scale = r.scale;
    c.scrollX = r.scrollX;
    c.scrollY = r.scrollY;
    // Positions are in units of `paintScale`, so the canvas offset is divided by it when the
    // painter is scaled. Adaptive with zoom gives 93 + 10 / 0.5 = 113, which painted at 0.5 lands
    // at 56.5, the same point as the unzoomed 93 x 0.5 + 10. In the scrollbar row the offset is
    // the scroll fraction of the rectangle: 0.25 x 1000 = 250 to the left.
    auto p = cursorPaintPlacement(c, rect, QPointF(100, 50), QPointF(5, 0), QPointF(2, 3), r.zoom);
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->position.x(), r.position.x());
    EXPECT_DOUBLE_EQ(p->position.y(), r.position.y());
    EXPECT_DOUBLE_EQ(p->paintScale, r.paintScale);
  }
  // The missing rectangle matters only where the offset is worked out from it, so the same call
  // gives a placement once `scrollAuto` is on.
  CanvasView c = canvasView(800, 600, true, false);
  c.viewStyle = "original";
  EXPECT_FALSE(cursorPaintPlacement(c, std::nullopt, {}, {}, {}, false));
  c.scrollAuto = true;
  EXPECT_TRUE(cursorPaintPlacement(c, std::nullopt, {}, {}, {}, false));
  EXPECT_FALSE(cursorPaintPlacement(c, rect, QPointF(kNan, 0), {}, {}, false));
}

// ---- the widgets ----

class ImagePaintTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    ffi = sessionFfi("123456789");
  }
  void TearDown() override {
    // The view goes first. It keeps raw pointers to the observables below, which are declared
    // after it and would be destroyed before it if it were left to the destructor.
    view.reset();
    ffi.reset();
    DialogTest::TearDown();
  }
  // One display w x h of `platform`, a frame of it decoded from B, G, R, A bytes, and the
  // canvas at (x, y) with `scale` in a view of the widget's size.
  void frame(const std::string& platform, int w, int h, uint32_t bgra, double displayScale = 1) {
    PeerInfo& pi = ffi->ffiModel().pi;
    pi.platform = platform;
    pi.displays = {display(0, 0, w, h, displayScale)};
    pi.currentDisplay = 0;
    // The buffer must be exactly w x h x 4 bytes, matching the display size set above. The colour
    // is written from its highest byte down, so 0x112233FF becomes 11, 22, 33, FF in memory.
    std::vector<uint8_t> bytes(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 4)
      for (int k = 0; k < 4; ++k) bytes[i + k] = uint8_t(bgra >> (8 * (3 - k)));
    ffi->imageModel().onRgba(ffi->sessionId(), 0, bytes.data(), bytes.size());
  }
  // Works before and after `make`. With no view yet it only fills the model, and `make` takes its
  // size from there. With a view it also resizes the widget and notifies, because plain
  // assignments to the canvas fields tell nobody.
  void place(double x, double y, double scale, QSize size = {200, 150}) {
    CanvasModel& c = ffi->canvasModel();
    c.x = x;
    c.y = y;
    c.scale = scale;
    c.size = QSizeF(size);
    if (view) {
      view->resize(size);
      c.notifyListeners();
    }
  }
  // Options left null are pointed at the fixture's observables, so a test can drive the cursor
  // with `over.set(true)` and the like. On a second call the new view is built before the old one
  // is destroyed.
  ImagePaint& make(ImagePaintOptions o = {}) {
    if (!o.cursorOverImage) o.cursorOverImage = &over;
    if (!o.keyboardEnabled) o.keyboardEnabled = &keyboard;
    if (!o.remoteCursorMoved) o.remoteCursorMoved = &moved;
    if (!o.zoomCursor) o.zoomCursor = &zoom;
    view = std::make_unique<ImagePaint>(*ffi, std::move(o));
    view->resize(ffi->canvasModel().size.toSize());
    return *view;
  }
  // Grabbing renders the widget into an image at once, so no window has to be shown and no paint
  // event waited for.
  QImage shot() { return view->grab().toImage(); }

  std::unique_ptr<FFI> ffi;
  std::unique_ptr<ImagePaint> view;
  Rx<bool> over{false}, keyboard{true}, moved{false}, zoom{false};
};

constexpr uint32_t kBgra = 0x112233FF;  // B 0x11, G 0x22, R 0x33
// The colour bytes arrive as B, G, R while `qRgb` takes R, G, B. The three values differ, so
// swapped channels would show as a mismatch.
const QRgb kPainted = qRgb(0x33, 0x22, 0x11);

TEST_F(ImagePaintTest, TheFrameLandsAtTheCanvasPositionAndScale) {
  frame("Mac OS", 40, 30, kBgra);
  place(20, 10, 1);
  make();
  struct Row {
    double x, y, scale;
  } rows[] = {{20, 10, 1}, {0, 0, 2}, {50, 40, 0.5}, {-10, -5, 1}};
  // One view is moved through all the rows, so this also checks that a canvas notification
  // replaces the earlier placement.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y) + " x" + std::to_string(r.scale));
    place(r.x, r.y, r.scale);
    QImage got = shot();
    // The right and bottom edges are exclusive. For 50, 40 at scale 0.5 the picture covers columns
    // 50 to 69 and rows 40 to 54, so pixel 69, 54 is painted and column 70 is not.
    const int left = int(r.x), top = int(r.y), right = int(r.x + 40 * r.scale), bottom = int(r.y + 30 * r.scale);
    EXPECT_EQ(view->layout().kind, ImageLayoutKind::autoLayout);
    // A negative position puts the picture's corner outside the grabbed image, where no pixel can
    // be read, so the first visible pixel is taken instead.
    EXPECT_EQ(got.pixel(std::max(left, 0), std::max(top, 0)), kPainted);
    EXPECT_EQ(got.pixel(right - 1, bottom - 1), kPainted);
    // At column 0 there is nothing to the left to compare with.
    if (left > 0) {
      EXPECT_NE(got.pixel(left - 1, top), kPainted);
    }
    EXPECT_NE(got.pixel(right, bottom - 1), kPainted);
    EXPECT_NE(got.pixel(right - 1, bottom), kPainted);
  }
  applyTheme(window, false);
  place(20, 10, 1);
  saveShot(view.get(), "image-paint-adaptive");
}

TEST_F(ImagePaintTest, ALinuxPeersScaledDisplayIsDrawnAtHalfTheScaleAWindowsOneIsNot) {
  for (const char* platform : {"Linux", "Windows"}) {
    SCOPED_TRACE(platform);
    frame(platform, 40, 30, kBgra, 2);
    place(0, 0, 1);
    make();
    QImage got = shot();
    // Divided by the display scale 2, the 40 x 30 frame becomes 20 x 15, so 19, 14 is its last
    // pixel on Linux. On Windows the picture still reaches 39, 29.
    const bool half = std::string(platform) == "Linux";
    EXPECT_EQ(got.pixel(19, 14), kPainted);
    EXPECT_EQ(got.pixel(20, 14) == kPainted, !half);
    EXPECT_EQ(got.pixel(39, 29) == kPainted, !half);
    EXPECT_NE(got.pixel(40, 29), kPainted);
  }
}

TEST_F(ImagePaintTest, AnOverflowingFrameScrollsWithBarsAndANarrowOneSitsBehindASpacer) {
  frame("Mac OS", 300, 100, kBgra);
  // Both settings are needed: an overflow alone keeps the automatic layout, and so does the
  // scrollbar style when the picture fits.
  ffi->canvasModel().scrollStyle = ScrollStyle::scrollbar;
  ffi->canvasModel().imageOverflow.set(true);
  place(-50, 0, 1, QSize(200, 150));
  make();
  ASSERT_EQ(view->layout().kind, ImageLayoutKind::scrollbar);
  EXPECT_TRUE(view->layout().scrollsX);
  EXPECT_FALSE(view->layout().scrollsY);
  // The bar's range is the part that does not fit: 300 - 200 = 100.
  EXPECT_EQ(view->horizontalScrollBar()->maximum(), 100);
  EXPECT_FALSE(view->verticalScrollBar()->isVisibleTo(view.get()));
  // Vertically the frame sits behind a spacer of 25. At the start its left edge is the
  // view's; scrolled by 100 its right edge is.
  EXPECT_EQ(view->layout().spacerY, 25);
  QImage got = shot();
  // The canvas x of -50 has no effect here, since in this layout the position comes from the
  // spacers and the bars. Content column 0 is at the view's left edge.
  EXPECT_EQ(got.pixel(0, 25), kPainted);
  EXPECT_NE(got.pixel(0, 24), kPainted);
  view->horizontalScrollBar()->setValue(100);
  // The fraction is of the whole content width, not of the bar's range, so the end of the scroll
  // is 100 / 300 and not 1.
  EXPECT_DOUBLE_EQ(ffi->canvasModel().scrollX, 100.0 / 300.0);
  got = shot();
  // View column 199 now shows content column 299, the last one, and row 124 is the spacer of 25
  // plus the last content row, 99.
  EXPECT_EQ(got.pixel(199, 124), kPainted);
  EXPECT_EQ(got.pixel(0, 25), kPainted);
  EXPECT_NE(got.pixel(199, 125), kPainted);
  applyTheme(window, false);
  saveShot(view.get(), "image-paint-original-scrollbars");
  // Content 100 wide in a view 301 wide: a spacer of 100 before it, no bar.
  frame("Mac OS", 100, 200, kBgra);
  // The bar was left at 100, but the new content is narrower than the view, so the range must
  // shrink to 0 and the picture must not stay shifted.
  place(0, -50, 1, QSize(301, 150));
  EXPECT_EQ(view->layout().spacerX, 100);
  EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0);
  got = shot();
  EXPECT_EQ(view->layout().spacerY, 0);
  // The picture covers columns 100 to 199. The odd pixel of 301 - 100 = 201 goes to the right of
  // it.
  EXPECT_NE(got.pixel(99, 10), kPainted);
  EXPECT_EQ(got.pixel(100, 10), kPainted);
  EXPECT_EQ(got.pixel(199, 10), kPainted);
  EXPECT_NE(got.pixel(200, 10), kPainted);
}

// The all-displays view of a peer streaming into pixel-buffer textures: the stand-in writes
// R = frame number + 64 × display index, G = y, B = x into each display's texture, so a
// pixel of the picture tells which display it shows and where in that display it lies.
TEST_F(ImagePaintTest, TheAllDisplaysViewPaintsEachDisplaysTextureAtItsPlace) {
  struct Layout {
    const char* shot;
    std::vector<Display> displays;
    QSize view;
  } layouts[] = {
      {"image-paint-two-displays", {display(0, 0, 160, 90), display(160, 0, 80, 60)}, {240, 90}},
      {"image-paint-four-textures",
       {display(-100, 0, 100, 50), display(0, 0, 200, 100), display(200, 20, 100, 50), display(0, 100, 50, 50)},
       {400, 150}},
  };
  // Set before the sessions below are created, so each starts with texture rendering on.
  QCoro::waitFor(ctx->bind().mainSetLocalOption("use-texture-render", "Y"));
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.shot);
    json list = json::array();
    for (const Display& d : l.displays)
      list.push_back({{"x", int(d.x)}, {"y", int(d.y)}, {"width", d.width}, {"height", d.height}});
    // The scenario has to be in place before the session is added and started. Its displays are
    // the same list that is later put into the model, so the textures and the layout agree.
    standin::scenario({{"session",
                        {{"displays", list},
                         {"fps", 60},
                         {"frames", 3},
                         {"peer_info", {{"platform", "Mac OS"}, {"current_display", "-1"}}}}}});
    // The session keeps a pointer to this local, so the session has to be gone before the loop
    // body ends.
    PixelbufferTextureRenderers renderers;
    SessionEnv env;
    wireSessionEnv(*ctx, *manager, env);
    env.textureRenderers = &renderers;
    view.reset();
    ffi = std::make_unique<FFI>(ctx->platformFFI(), QUuid::createUuid(), "123456789", std::move(env));
    ASSERT_EQ(ctx->bind().sessionAddSync(ffi->sessionId(), "123456789", false, false, false, false, false, "",
                                         false, "", false, std::nullopt),
              "");
    // The displays and the all-displays choice are set before the start, so that the session opens
    // with one texture per display.
    ffi->ffiModel().pi.displays = l.displays;
    ffi->ffiModel().pi.currentDisplay = -1;
    ffi->start(std::nullopt, -1);
    ASSERT_NE(ffi->textureModel(), nullptr);
    TextureModel& textures = *ffi->textureModel();
    // A display counts as ready once it has a control, that control's texture is registered and
    // three frames, as many as the scenario sends, have been presented. Until then each missing
    // step just means not yet.
    auto presented = [&](int i) {
      auto c = textures.controls().find(i);
      if (c == textures.controls().end()) return false;
      PixelbufferTexture* t = renderers.texture(c->second->rgbaTextureId);
      return t && t->presented() >= 3;
    };
    ASSERT_TRUE(pumpUntil([&] {
      for (int i = 0; i < int(l.displays.size()); ++i)
        if (!presented(i)) return false;
      // The peer info arrives on its own, so frames alone do not prove that the model has the
      // peer's platform.
      return ffi->ffiModel().pi.platform == "Mac OS";
    }));
    ASSERT_EQ(ffi->ffiModel().pi.currentDisplay, -1);
    ImagePaintOptions o;
    // An unknown texture id gives null, which the picture takes as no new frame.
    o.takeTexture = [&renderers](int64_t id) -> const QImage* {
      PixelbufferTexture* t = renderers.texture(id);
      return t ? t->take() : nullptr;
    };
    place(0, 0, 1, l.view);
    make(std::move(o));
    // The first call gave `make` its size. This one runs with the view in place, so it also
    // notifies and the view reads the models again.
    place(0, 0, 1, l.view);
    ASSERT_TRUE(view->layout().texture);
    QImage got = shot();
    // Each display's own pixels at its place in the rectangle around them (left -100 for four).
    const int left = l.displays.size() == 4 ? -100 : 0;
    for (int i = 0; i < int(l.displays.size()); ++i) {
      const Display& d = l.displays[i];
      // One point near each end of the display, with different offsets across and down, so swapped
      // axes or a stretched texture would show. Displays are at most 200 wide, so a column number
      // fits in one colour channel.
      for (QPoint local : {QPoint(5, 3), QPoint(d.width - 7, d.height - 9)}) {
        SCOPED_TRACE("display " + std::to_string(i) + " at " + std::to_string(local.x()) + "," +
                     std::to_string(local.y()));
        // With a left edge of -100, the second display at x 0 starts at picture column 100, so its
        // local column 5 is read at 105.
        QColor c = got.pixelColor(int(d.x) - left + local.x(), int(d.y) + local.y());
        EXPECT_EQ(c.blue(), local.x());
        EXPECT_EQ(c.green(), local.y());
        // The integer division drops the frame number, which is far below 64, and leaves the
        // display index.
        EXPECT_EQ(c.red() / 64, i);
      }
    }
    applyTheme(window, false);
    saveShot(view.get(), l.shot);
    // The order matters: the view stops using the textures, then they are disposed of, then the
    // session closes. Both waits finish before the renderers go out of scope.
    view.reset();
    QCoro::waitFor(textures.onRemotePageDispose(true));
    QCoro::waitFor(ffi->close());
    ffi.reset();
  }
}

TEST_F(ImagePaintTest, ZeroSizedOrUnreadableCanvasesPaintNothing) {
  frame("Mac OS", 40, 30, kBgra);
  place(0, 0, 1);
  make();
  // Shows that this pixel is painted with a good canvas, so that its absence below comes from the
  // bad value and not from a missing frame.
  ASSERT_EQ(shot().pixel(5, 5), kPainted);
  // The last value is finite but far beyond any screen, so a check for NaN and infinity alone
  // would let it through.
  for (double bad : {kNan, kInf, 1e12}) {
    ffi->canvasModel().x = bad;
    ffi->canvasModel().notifyListeners();
    EXPECT_EQ(view->layout().kind, ImageLayoutKind::none);
    EXPECT_NE(shot().pixel(5, 5), kPainted) << bad;
  }
  // This also puts x back to 0, which leaves the empty size as the only reason for painting
  // nothing.
  place(0, 0, 1, QSize(0, 0));
  EXPECT_EQ(view->layout().kind, ImageLayoutKind::none);
  // The session closing leaves a picture of nothing, not a crash.
  place(0, 0, 1);
  // The reverse of the order in `TearDown`: the view outlives its session. It must find through
  // its weak reference that the session is gone before it uses the raw pointer.
  ffi.reset();
  view->refresh();
  EXPECT_EQ(view->layout().kind, ImageLayoutKind::none);
  shot();
}

TEST_F(ImagePaintTest, TheCursorOverThePictureFollowsKeyboardAndRelativeMode) {
  frame("Mac OS", 40, 30, kBgra);
  place(0, 0, 1);
  // In the adaptive style a Mac peer's cursor scale is 1, which the expected cursors below are
  // built with.
  ffi->canvasModel().lastViewStyle.style = "adaptive";
  make();
  QWidget* surface = view->viewport();
  EXPECT_EQ(view->cursorChoice(), CursorChoice::inherit);
  // Qt sets this attribute when a widget gets a cursor of its own and clears it when the cursor is
  // unset, so it tells inheriting apart from an explicit arrow.
  EXPECT_FALSE(surface->testAttribute(Qt::WA_SetCursor));
  // No refresh is called from here on: the view has to follow the observables by itself.
  over.set(true);
  EXPECT_EQ(view->cursorChoice(), CursorChoice::custom);
  EXPECT_DOUBLE_EQ(view->cursorScale(), 1.0);
  auto expected = buildCursorOfCache(ffi->cursorModel(), preDefaultCursor().data.get(), 1.0);
  ASSERT_TRUE(expected);
  // The pixels are compared, so the test does not depend on both sides holding the same cursor
  // object.
  EXPECT_EQ(surface->cursor().pixmap().toImage(), expected->pixmap().toImage());
  keyboard.set(false);
  EXPECT_EQ(view->cursorChoice(), CursorChoice::forbidden);
  auto forbidden = buildCursorOfCache(ffi->cursorModel(), preForbiddenCursor().data.get(), 1.0);
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(surface->cursor().pixmap().toImage(), forbidden->pixmap().toImage());
  applyTheme(window, true);
  saveShot(view.get(), "image-paint-forbidden-cursor");
  // The keyboard has to be enabled again first, or the forbidden cursor would hide the effect of
  // relative mode.
  keyboard.set(true);
  ffi->inputModel().relativeMouseMode.set(true);
  EXPECT_EQ(view->cursorChoice(), CursorChoice::hidden);
  EXPECT_EQ(surface->cursor().shape(), Qt::BlankCursor);
  // Relative mode is switched off before the remote cursor moves, so the blank cursor that follows
  // is due to the movement alone.
  ffi->inputModel().relativeMouseMode.set(false);
  moved.set(true);
  EXPECT_EQ(surface->cursor().shape(), Qt::BlankCursor);
  // `moved` is still true here, so this also checks that leaving the picture beats hiding the
  // cursor.
  over.set(false);
  EXPECT_FALSE(surface->testAttribute(Qt::WA_SetCursor));
}

TEST_F(ImagePaintTest, TheViewStyleUpdaterMakesOneUpdatePerFrameWhateverTheChanges) {
  auto area = std::make_unique<QWidget>();
  std::vector<std::function<void()>> frames;
  // Stands in for the end of a frame: callbacks are collected and run by hand. The list is not
  // cleared, so its size counts all updates scheduled so far.
  auto afterFrame = [&](std::function<void()> fn) { frames.push_back(std::move(fn)); };
  auto* updater = new ViewStyleUpdater(area.get(), ffi->canvasModel(), ffi->inputModel(), afterFrame);
  // An unbounded or infinite size gives the canvas nothing to fit the picture to, so neither call
  // may schedule an update.
  updater->layoutChanged(std::nullopt, 1);
  updater->layoutChanged(QSizeF(kInf, 100), 1);
  EXPECT_TRUE(frames.empty());
  // Ten different widths, 100 to 109, arrive before the frame ends. The first one schedules the
  // update and the others find it pending.
  for (int w = 100; w < 110; ++w) updater->layoutChanged(QSizeF(w, 100), 1);
  ASSERT_EQ(frames.size(), 1u);
  // Running the callback counts the update and clears the pending flag. Were the flag to stay set,
  // later changes would be ignored.
  frames.front()();
  EXPECT_EQ(updater->updates(), 1);
  EXPECT_FALSE(updater->scheduled());
  // The same size and ratio again: nothing; the ratio alone: one more.
  updater->layoutChanged(QSizeF(109, 100), 1);
  EXPECT_EQ(frames.size(), 1u);
  // The size is unchanged, so this passes only if the ratio is remembered and compared separately.
  updater->layoutChanged(QSizeF(109, 100), 2);
  ASSERT_EQ(frames.size(), 2u);
  frames.back()();
  EXPECT_EQ(updater->updates(), 2);
  // An updater gone before its frame ends calls nothing.
  updater->layoutChanged(QSizeF(50, 50), 2);
  ASSERT_EQ(frames.size(), 3u);
  // The callback is already queued and outlives the updater, so it has to check that the updater
  // still exists before touching it.
  delete updater;
  frames.back()();
}

}  // namespace
}  // namespace korvane::testing
