// The camera picture's pointer area over a camera session of the stand-in core: the hover
// keeps the canvas following the pointer (the window's top as its least height), and no
// pointer event reaches the peer; a press hands the focus to the page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>

#include "desktop/widgets/camera_pointer_region.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "instance_context_fixture.hpp"
#include "models/session_model/canvas_model.hpp"
#include "models/session_model/input_model.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {
namespace {

class CameraPointerRegionTest : public ContextTest {
 public:
  void SetUp() override {
    ContextTest::SetUp();
    ctx = &boundContext(parseStartArguments({"multi_window", "1", R"({"type":3})"}));
    sid = QUuid::createUuid();
    ASSERT_EQ(ctx->bind().sessionAddSync(sid, "peer1", false, true, false, false, false, "", false, "", false,
                                         std::nullopt),
              "");
    ffi = std::make_unique<FFI>(ctx->platformFFI(), sid, "peer1");
    auto& pi = ffi->ffiModel().pi;
    pi.isSet = true;
    pi.platform = "Windows";
    pi.version = "1.4.6";
    pi.displays = {Display{.x = 0, .y = 0, .width = 1000, .height = 1000}};
    pi.currentDisplay = 0;
    CanvasModel& canvas = ffi->canvasModel();
    canvas.size = QSizeF(100, 100);
    window = std::make_unique<QWidget>();
    window->resize(100, 100);
    picture = new QWidget;
    region = new CameraRawPointerMouseRegion(
        ffi->inputModel(), picture,
        {.onEnter = [this] { ++entered; }, .onExit = [this] { ++left; }, .onPointerDown = [this] { ++downs; }},
        window.get());
    region->resize(100, 100);
  }
  void TearDown() override {
    window.reset();
    pump();
    ffi.reset();
    ContextTest::TearDown();
  }
  void send(QEvent::Type type, QPointF inWindow, Qt::MouseButtons buttons = Qt::NoButton) {
    const QPointF global = window->mapToGlobal(inWindow);
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, picture->mapFromGlobal(global), global, button, buttons, Qt::NoModifier);
    QApplication::sendEvent(picture, &e);
  }
  void hover(QPointF inWindow) { send(QEvent::MouseMove, inWindow); }
  std::vector<std::string> sentToPeer() {
    std::vector<std::string> out;
    for (auto& e : standin::input(sid.toString(QUuid::WithoutBraces).toStdString()))
      out.push_back(e.value("call", ""));
    return out;
  }
  // The canvas's position after a hover at `at`, from a canvas at the origin.
  QPointF canvasAfterHover(QPointF at) {
    ffi->canvasModel().x = ffi->canvasModel().y = 0;
    hover(at);
    return {ffi->canvasModel().x, ffi->canvasModel().y};
  }

  InstanceContext* ctx = nullptr;
  QUuid sid;
  std::unique_ptr<FFI> ffi;
  std::unique_ptr<QWidget> window;
  QWidget* picture = nullptr;
  CameraRawPointerMouseRegion* region = nullptr;
  int entered = 0, left = 0, downs = 0;
};

TEST_F(CameraPointerRegionTest, HoverMovesTheCanvasWithTheTopAsItsLeastHeight) {
  const QPointF atTop = canvasAfterHover({50, 0});
  const QPointF inside = canvasAfterHover({50, 40});
  EXPECT_NE(atTop.y(), inside.y()) << "the hover moves the canvas at all";
  EXPECT_EQ(canvasAfterHover({50, -20}), atTop);
  EXPECT_EQ(canvasAfterHover({50, -300}), atTop);
  EXPECT_EQ(region->hovers(), 4);
}

TEST_F(CameraPointerRegionTest, NothingReachesThePeerAndAPressGivesTheFocus) {
  hover({10, 10});
  send(QEvent::MouseButtonPress, {20, 20}, Qt::LeftButton);
  send(QEvent::MouseMove, {30, 30}, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, {30, 30});
  send(QEvent::MouseButtonDblClick, {30, 30}, Qt::LeftButton);
  {
    const QPointF global = window->mapToGlobal(QPointF(30, 30));
    QWheelEvent w(picture->mapFromGlobal(global), global, QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(picture, &w);
  }
  EXPECT_EQ(downs, 2) << "the press and the double click's press";
  // A drag is no hover: only the first move counted.
  EXPECT_EQ(region->hovers(), 1);
  // The input journal would hold any mouse message: one sent now comes after them all.
  await(ctx->bind().sessionSendMouse(sid, R"({"type":"move","x":"1","y":"1"})"));
  ASSERT_TRUE(pumpUntil([&] { return !sentToPeer().empty(); }));
  EXPECT_EQ(sentToPeer(), std::vector<std::string>{"session_send_mouse"});
  // Enter and leave go to the page's handlers.
  QEvent enter(QEvent::Enter), leave(QEvent::Leave);
  QApplication::sendEvent(picture, &enter);
  QApplication::sendEvent(picture, &leave);
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(left, 1);
}

}  // namespace
}  // namespace korvane::testing
