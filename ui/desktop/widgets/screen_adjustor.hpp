// Fitting a session window to the remote display shown at its original size: whether it
// can be done on the window's screen, the frame it takes, and applying it.
#pragma once

#include <QRectF>
#include <QSizeF>

#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace korvane {

class FFI;
class InstanceContext;
class MethodChannel;

// A screen as windows see it: all of it, the part windows may use, and its scale.
struct ScreenRecord {
  QRectF frame;
  QRectF visibleFrame;
  double scaleFactor = 1;
};

// What the adjustor reads and changes of its window; every part is replaceable.
struct ScreenAdjustorServices {
  // The screen the window is on; throws when it cannot be found.
  std::function<QCoro::Task<ScreenRecord>()> currentScreen;
  // The window's frame; none when it cannot be read.
  std::function<std::optional<QRectF>()> windowFrame;
  // Sets the window's frame; false when that failed.
  std::function<bool(const QRectF&)> setWindowFrame;
  // The window's maximised state; none when it cannot be read.
  std::function<std::optional<bool>()> isMaximized;
  // The size of the window's view; none when there is no view.
  std::function<std::optional<QSizeF>()> contentSize;
  // The host of the process, asked "getMacOSWorkAreaSize" in full screen; none: no answer.
  std::shared_ptr<MethodChannel> host;
};

// The window frame that holds `display` (the remote image at its scale) plus `extra` room,
// keeping the centre of `frame` around content of size `content`, moved to lie on
// `screen`; none when it is smaller than 300 either way, larger than the screen, or the
// frame is smaller than its content.
std::optional<QRectF> fitWindowFrame(const QRectF& frame, const QSizeF& content, const QSizeF& display,
                                     const QSizeF& extra, const QRectF& screen);

class ScreenAdjustor {
 public:
  static constexpr int kFullscreenExitWaitMs = 700;
  static constexpr double kMinSide = 300;
  ScreenAdjustor(InstanceContext& ctx, FFI& ffi, std::function<void()> exitFullscreen,
                 ScreenAdjustorServices services);
  // The services of a real window: its screen from QScreen, its frame and state from the
  // top-level widget of `view`.
  static ScreenAdjustorServices windowServices(QWidget* view, std::shared_ptr<MethodChannel> host);

  QCoro::Task<> updateScreen();
  const std::optional<ScreenRecord>& screen() const { return screen_; }
  QCoro::Task<bool> isWindowCanBeAdjusted();
  QCoro::Task<std::optional<QRectF>> adjustedWindowFrame(QSizeF content, bool forMenu = false);
  QCoro::Task<std::optional<QRectF>> effectiveScreenFrame(bool forMenu, ScreenRecord screen);
  QCoro::Task<> doAdjustWindow();
  std::optional<bool> isWindowMaximized();

 private:
  bool fullscreen() const;
  InstanceContext& ctx_;
  FFI& ffi_;
  std::function<void()> exitFullscreen_;
  ScreenAdjustorServices services_;
  std::optional<ScreenRecord> screen_;
  // Seen by the steps that wait: the adjustor may go meanwhile.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
