// The picture of a camera session: its painted pixels (grab) at the canvas position and
// scale whatever the peer's platform, scrollbars when it overflows, and frames that change
// size while the camera runs.
#include <QImage>
#include <QScrollBar>

#include <log/capture.hpp>

#include "desktop/widgets/remote_image/camera_image_paint.hpp"
#include "dialog_fixture.hpp"
#include "main/theme.hpp"
#include "models/session_model/canvas_model.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {
namespace {

constexpr uint32_t kBgra = 0x112233FF;  // B 0x11, G 0x22, R 0x33
const QRgb kPainted = qRgb(0x33, 0x22, 0x11);
constexpr uint32_t kOtherBgra = 0x445566FF;
const QRgb kOtherPainted = qRgb(0x66, 0x55, 0x44);

class CameraImagePaintTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    ffi = sessionFfi("123456789");
  }
  void TearDown() override {
    view.reset();
    ffi.reset();
    DialogTest::TearDown();
  }
  // One camera w x h (its display of `scale`) of a `platform` peer.
  void camera(const std::string& platform, int w, int h, double scale = 1) {
    PeerInfo& pi = ffi->ffiModel().pi;
    pi.platform = platform;
    Display d;
    d.width = w;
    d.height = h;
    d.scale = scale;
    pi.displays = {d};
    pi.currentDisplay = 0;
  }
  // A frame of w x h pixels of one colour given as B, G, R, A bytes; `bytes` overrides its length.
  void frame(int w, int h, uint32_t bgra, std::optional<std::size_t> bytes = std::nullopt) {
    std::vector<uint8_t> data(bytes.value_or(std::size_t(w) * h * 4));
    for (std::size_t i = 0; i + 3 < data.size(); i += 4)
      for (int k = 0; k < 4; ++k) data[i + k] = uint8_t(bgra >> (8 * (3 - k)));
    ffi->imageModel().onRgba(ffi->sessionId(), 0, data.data(), data.size());
  }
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
  camera::ImagePaint& make(camera::ImagePaintOptions o = {}) {
    if (!o.cursorOverImage) o.cursorOverImage = &over;
    view = std::make_unique<camera::ImagePaint>(*ffi, std::move(o));
    view->resize(ffi->canvasModel().size.toSize());
    return *view;
  }
  QImage shot() { return view->grab().toImage(); }

  std::unique_ptr<FFI> ffi;
  std::unique_ptr<camera::ImagePaint> view;
  Rx<bool> over{false};
};

TEST_F(CameraImagePaintTest, TheFrameLandsAtTheCanvasPositionAndScaleOnEveryPlatform) {
  struct Row {
    const char* platform;
    double displayScale, x, y, scale;
  } rows[] = {{"Windows", 1, 20, 10, 1}, {"Linux", 2, 0, 0, 1}, {"Mac OS", 2, 10, 6, 2}, {"Android", 1, -10, -5, 0.5}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.platform) + " x" + std::to_string(r.scale));
    camera(r.platform, 40, 30, r.displayScale);
    frame(40, 30, kBgra);
    place(r.x, r.y, r.scale);
    make();
    EXPECT_EQ(view->layout().kind, ImageLayoutKind::autoLayout);
    const QImage got = shot();
    // A scaled display's camera is not shrunk as a Linux desktop's frames are.
    const int left = int(r.x), top = int(r.y), right = int(r.x + 40 * r.scale), bottom = int(r.y + 30 * r.scale);
    EXPECT_EQ(got.pixel(std::max(left, 0), std::max(top, 0)), kPainted);
    EXPECT_EQ(got.pixel(right - 1, bottom - 1), kPainted);
    EXPECT_NE(got.pixel(right, bottom - 1), kPainted);
    EXPECT_NE(got.pixel(right - 1, bottom), kPainted);
    if (left > 0) {
      EXPECT_NE(got.pixel(left - 1, top), kPainted);
    }
  }
  applyTheme(window, false);
  camera("Windows", 40, 30);
  frame(40, 30, kBgra);
  place(20, 10, 2);
  saveShot(view.get(), "camera-image-paint");
}

TEST_F(CameraImagePaintTest, AnOverflowingCameraScrollsWithBars) {
  camera("Windows", 300, 100);
  frame(300, 100, kBgra);
  place(0, 0, 1);
  ffi->canvasModel().scrollStyle = ScrollStyle::scrollbar;
  ffi->canvasModel().imageOverflow.set(true);
  make();
  EXPECT_EQ(view->layout().kind, ImageLayoutKind::scrollbar);
  EXPECT_TRUE(view->layout().scrollsX);
  EXPECT_FALSE(view->layout().scrollsY);
  EXPECT_EQ(view->horizontalScrollBar()->maximum(), 100);
  EXPECT_EQ(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // Narrower than the view: centred behind a spacer.
  EXPECT_EQ(view->layout().spacerY, 25);
  const QImage got = shot();
  EXPECT_NE(got.pixel(10, 24), kPainted);
  EXPECT_EQ(got.pixel(10, 25), kPainted);
}

TEST_F(CameraImagePaintTest, FramesThatChangeSizeMidStreamKeepThePictureSound) {
  camera("Windows", 40, 30);
  frame(40, 30, kBgra);
  place(0, 0, 1);
  make();
  ASSERT_EQ(shot().pixel(39, 29), kPainted);
  // The camera switches to a smaller size: the next frame of that size is painted.
  camera("Windows", 20, 10);
  frame(20, 10, kOtherBgra);
  ffi->canvasModel().notifyListeners();
  QImage got = shot();
  EXPECT_EQ(got.pixel(19, 9), kOtherPainted);
  EXPECT_NE(got.pixel(39, 29), kPainted);
  // A frame whose bytes do not match the size is dropped with a log; the last picture stays.
  klog::ScopedCapture log;
  frame(40, 30, kBgra, 40 * 30 * 4);
  frame(20, 10, kBgra, 20 * 10 * 4 - 4);
  got = shot();
  EXPECT_EQ(got.pixel(19, 9), kOtherPainted);
  EXPECT_NE(got.pixel(39, 29), kPainted);
  EXPECT_EQ(log.matching("onRgba error: ").size(), 2u) << "the dropped frames are logged";
}

TEST_F(CameraImagePaintTest, ThePointerAreaAttachesToThePictureOnce) {
  camera("Windows", 40, 30);
  place(0, 0, 1);
  std::vector<QWidget*> given;
  make({.listenerBuilder = [&](QWidget* w) { given.push_back(w); }});
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0], view->viewport());
  view->refresh();
  EXPECT_EQ(given.size(), 1u);
  // No frame yet: nothing painted, nothing crashed.
  EXPECT_EQ(view->framesPainted(), 0);
  shot();
  EXPECT_EQ(view->framesPainted(), 0);
}

}  // namespace
}  // namespace korvane::testing
