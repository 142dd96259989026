// A session's geometry models against the stand-in core: a parent aggregate that can be
// dropped, a canvas in a window of a chosen size and ratio, and a debug log to read.
#pragma once

#include "bridge_fixture.hpp"
#include "common/debug_log.hpp"
#include "common/timer_service.hpp"
#include "consts/consts.hpp"
#include "models/session_model/canvas_model.hpp"
#include "models/session_model/cursor_model.hpp"

namespace korvane::testing {

class GeometryTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    core = &boundFFI();
    parent = std::make_shared<SessionParent>();
  }

  // The core answers these calls with these values from now on.
  static void answer(json calls) { standin::scenario({{"calls", std::move(calls)}}); }

  // A canvas whose view area is viewW x viewH (the window adds the border and tab bar).
  CanvasModel& canvas(double viewW = 800, double viewH = 600) {
    window = QSizeF(viewW + 2 * kWindowBorderWidth, viewH + kTabBarHeight + 2 * kWindowBorderWidth);
    CanvasEnv env;
    env.core = core;
    env.log = &log;
    env.timers = &timers;
    env.windowSize = [this] { return window; };
    env.devicePixelRatio = [this] { return ratio; };
    env.afterNextFrame = [this](std::function<void()> fn) { frameCallbacks.push_back(std::move(fn)); };
    env.bumpMouse = [this](int64_t dx, int64_t dy) -> QCoro::Task<bool> {
      bumps.push_back({dx, dy});
      co_return bumpAnswer;
    };
    env.setRemoteCursorMoved = [this](const std::string& peer, bool moved) {
      if (!sharedStateRegistered) return false;
      cursorMoved[peer] = moved;
      return true;
    };
    model = std::make_unique<CanvasModel>(parent, QUuid::createUuid(), std::move(env));
    model->id = "123456789";
    parent->canvasModel = model.get();
    model->updateSize();
    return *model;
  }

  void showDisplays(std::vector<Display> displays, int current = -1, std::string platform = "Mac OS") {
    parent->ffiModel.pi.displays = std::move(displays);
    parent->ffiModel.pi.currentDisplay = current;
    parent->ffiModel.pi.platform = std::move(platform);
  }

  static Display display(double x, double y, int w, int h, double scale = 1) {
    Display d;
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    d.scale = scale;
    return d;
  }

  PlatformFFI* core = nullptr;
  std::shared_ptr<SessionParent> parent;
  std::unique_ptr<CanvasModel> model;
  DebugLog log;
  VirtualTimerService timers;
  QSizeF window;
  double ratio = 1;
  std::vector<std::function<void()>> frameCallbacks;
  std::vector<std::pair<int64_t, int64_t>> bumps;
  bool bumpAnswer = true;
  bool sharedStateRegistered = true;
  std::map<std::string, bool> cursorMoved;
};

// One axis of a scrolling view with a content and a viewport extent.
struct FakeAxis : ScrollAxis {
  double content = 0, viewport = 0, pos = 0;
  FakeAxis(double c, double v, double p = 0) : content(c), viewport(v), pos(p) {}
  double position() const override { return pos; }
  double maxScrollExtent() const override { return std::max(0.0, content - viewport); }
  double extentBefore() const override { return pos; }
  double extentInside() const override { return viewport; }
  double extentAfter() const override { return std::max(0.0, content - viewport - pos); }
  void jumpTo(double p) override { pos = p; }
};

}  // namespace korvane::testing
