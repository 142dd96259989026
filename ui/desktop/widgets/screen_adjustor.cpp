/*
 * Resizes the window so that the remote picture fits it at its current scale, and tells beforehand
 * whether that is possible. Both isWindowCanBeAdjusted() and doAdjustWindow() refresh screen_
 * through updateScreen() and then let adjustedWindowFrame() gather the sizes for fitWindowFrame(),
 * which does the arithmetic. The window is reached only through the services, which may be unset
 * or give no answer; a missing measurement ends the attempt. The tasks can outlast this object, so
 * they watch alive_ across their waits.
 */
#include "desktop/widgets/screen_adjustor.hpp"

#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>

#include "generated_bridge/korvane_impl.hpp"
#include "main/instance_context.hpp"
#include "main/platform_channel.hpp"
#include "main/shared_state/shared_state.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"

namespace korvane {

// Keeps what surrounds the content, swaps the content for the display plus `extra`, and grows or
// shrinks around the old centre. With a frame at (100,100) of 816x639, content 800x600, a display
// of 1024x768, no extra and a 1920x1080 screen at (0,0), the surroundings are 16x39 and the new
// size 1040x807. The centred position (-12,16) is then moved to (0,16), provided kMinSide is not
// above 807.
std::optional<QRectF> fitWindowFrame(const QRectF& frame, const QSizeF& content, const QSizeF& display,
                                     const QSizeF& extra, const QRectF& screen) {
  const double dw = frame.width() - content.width(), dh = frame.height() - content.height();
  // Content larger than its frame means the two measurements do not belong together; the tolerance
  // lets tiny fractional differences pass.
  if (dw < -0.1 || dh < -0.1) return std::nullopt;
  const double w = display.width() + extra.width() + dw;
  const double h = display.height() + extra.height() + dh;
  if (w < ScreenAdjustor::kMinSide || h < ScreenAdjustor::kMinSide) return std::nullopt;
  // A window that would not fit is refused, not shrunk. This also guarantees that the shifts from
  // the right and bottom edges below cannot push it past the left or top edge.
  if (w > screen.width() || h > screen.height()) return std::nullopt;
  double left = frame.left() + (frame.width() - w) / 2;
  double top = frame.top() + (frame.height() - h) / 2;
  left = std::max(left, screen.left());
  top = std::max(top, screen.top());
  const double right = screen.left() + screen.width(), bottom = screen.top() + screen.height();
  if (left + w > right) left = right - w;
  if (top + h > bottom) top = bottom - h;
  return QRectF(left, top, w, h);
}

ScreenAdjustor::ScreenAdjustor(InstanceContext& ctx, FFI& ffi, std::function<void()> exitFullscreen,
                               ScreenAdjustorServices services)
    : ctx_(ctx), ffi_(ffi), exitFullscreen_(std::move(exitFullscreen)), services_(std::move(services)) {}

// Each service holds a guarded pointer to the view and looks up its window at the call, so it
// follows the view into another window and notices when the view has been deleted.
ScreenAdjustorServices ScreenAdjustor::windowServices(QWidget* view, std::shared_ptr<MethodChannel> host) {
  QPointer<QWidget> v = view;
  ScreenAdjustorServices s;
  s.currentScreen = [v]() -> QCoro::Task<ScreenRecord> {
    QScreen* screen = v ? v->window()->screen() : nullptr;
    // updateScreen() catches this and logs it, leaving no screen.
    if (!screen) throw std::runtime_error("the window has no screen");
    co_return ScreenRecord{screen->geometry(), screen->availableGeometry(), screen->devicePixelRatio()};
  };
  s.windowFrame = [v]() -> std::optional<QRectF> {
    if (!v || !v->window()->isVisible()) return std::nullopt;
    return QRectF(v->window()->frameGeometry());
  };
  s.setWindowFrame = [v](const QRectF& frame) {
    if (!v) return false;
    QWidget* w = v->window();
    // The frame includes the window manager's decoration; the geometry is inside it.
    const QRect outer = w->frameGeometry(), inner = w->geometry();
    const QRect r = frame.toRect();
    // setGeometry() takes the inner rectangle, so each side moves by the present decoration. If
    // the outer left is 100 and the inner left 108, the requested left edge moves 8 to the right.
    w->setGeometry(r.adjusted(inner.left() - outer.left(), inner.top() - outer.top(), inner.right() - outer.right(),
                              inner.bottom() - outer.bottom()));
    return true;
  };
  s.isMaximized = [v]() -> std::optional<bool> {
    if (!v) return std::nullopt;
    return v->window()->isMaximized();
  };
  s.contentSize = [v]() -> std::optional<QSizeF> {
    if (!v) return std::nullopt;
    // This is the view's own size and not the window's, so tab bars or other widgets around it
    // count as surroundings in fitWindowFrame().
    return QSizeF(v->size());
  };
  s.host = std::move(host);
  return s;
}

bool ScreenAdjustor::fullscreen() const { return ctx_.stateGlobal().fullscreen.value(); }

QCoro::Task<> ScreenAdjustor::updateScreen() {
  // Cleared first, so that a failed query leaves no screen instead of an outdated one.
  screen_.reset();
  if (!services_.currentScreen) co_return;
  try {
    auto call = services_.currentScreen();
    screen_ = co_await std::move(call);
  } catch (const std::exception& e) {
    ctx_.log().print(std::string("Failed to get current window screen: ") + e.what());
  }
}

// True only for the "original" view style, a remote count of exactly 1 and a computed frame that
// fits the screen. Nothing is moved here; doAdjustWindow() measures again by itself.
QCoro::Task<bool> ScreenAdjustor::isWindowCanBeAdjusted() {
  const std::optional<QSizeF> content = services_.contentSize ? services_.contentSize() : std::nullopt;
  if (!content) co_return false;
  std::weak_ptr<bool> alive = alive_;
  auto styleCall = ctx_.bind().sessionGetViewStyle(ffi_.sessionId());
  const std::string style = (co_await std::move(styleCall)).value_or("");
  if (alive.expired()) co_return false;
  auto count = ctx_.registry().tryFind<Rx<int>>(RemoteCountState::tag());
  if (style != "original" || !count || count->value() != 1) co_return false;
  auto update = updateScreen();
  co_await std::move(update);
  if (alive.expired() || !screen_) co_return false;
  auto frame = adjustedWindowFrame(*content, true);
  const bool fits = (co_await std::move(frame)).has_value();
  co_return !alive.expired() && fits;
}

QCoro::Task<std::optional<QRectF>> ScreenAdjustor::adjustedWindowFrame(QSizeF content, bool forMenu) {
  if (!screen_) co_return std::nullopt;
  // A copy, because another updateScreen() may replace or clear screen_ while this task waits.
  const ScreenRecord screen = *screen_;
  const std::optional<QRectF> frame = services_.windowFrame ? services_.windowFrame() : std::nullopt;
  if (!frame) {
    ctx_.log().print("Failed to get frame of window " + std::to_string(ctx_.stateGlobal().windowId) +
                     ", it may be hidden");
    co_return std::nullopt;
  }
  CanvasModel& canvas = ffi_.canvasModel();
  QSizeF extra;
  // For the menu in full screen, a fixed allowance replaces the window border and canvas edges.
  if (forMenu && fullscreen()) {
    extra = QSizeF(2, 30);
  } else {
    extra = QSizeF(ctx_.stateGlobal().windowBorderWidth.value() + canvas.rightToEdge(),
                   canvas.topToEdge() + canvas.bottomToEdge());
  }
  auto effective = effectiveScreenFrame(forMenu, screen);
  const std::optional<QRectF> s = co_await std::move(effective);
  if (!s) co_return std::nullopt;
  // The picture's size as drawn: a display of 1920x1080 at a canvas scale of 0.5 needs 960x540.
  const QSizeF display(canvas.getDisplayWidth() * canvas.scale, canvas.getDisplayHeight() * canvas.scale);
  co_return fitWindowFrame(*frame, content, display, extra, *s);
}

// Normally the screen's available area. For the menu in full screen the host's work area limits it
// further, and without a usable answer there is no frame, so the window counts as not adjustable.
QCoro::Task<std::optional<QRectF>> ScreenAdjustor::effectiveScreenFrame(bool forMenu, ScreenRecord screen) {
  QRectF frame = screen.visibleFrame;
  if (!(forMenu && fullscreen())) co_return frame;
  if (!services_.host) co_return std::nullopt;
  nlohmann::ordered_json answer;
  try {
    auto call = services_.host->invokeMethod("getMacOSWorkAreaSize", nullptr);
    answer = co_await std::move(call);
  } catch (const std::exception& e) {
    ctx_.log().print(std::string("getMacOSWorkAreaSize failed: ") + e.what());
    co_return std::nullopt;
  }
  // Two numbers, width and height; anything else is no answer.
  if (!answer.is_array() || answer.size() != 2 || !answer[0].is_number() || !answer[1].is_number()) {
    // A null answer is treated as having nothing to say and is not logged.
    if (!answer.is_null()) ctx_.log().print("getMacOSWorkAreaSize answered " + answer.dump());
    co_return std::nullopt;
  }
  // The smaller value wins on each axis and the top left corner stays: 1920x1080 with an answer of
  // [1920, 1055] becomes 1920x1055.
  frame.setWidth(std::min(frame.width(), answer[0].get<double>()));
  frame.setHeight(std::min(frame.height(), answer[1].get<double>()));
  co_return frame;
}

QCoro::Task<> ScreenAdjustor::doAdjustWindow() {
  if (!services_.contentSize || !services_.contentSize()) co_return;
  std::weak_ptr<bool> alive = alive_;
  auto update = updateScreen();
  co_await std::move(update);
  if (alive.expired() || !screen_) co_return;
  // Read before leaving full screen, since afterwards the state could no longer tell whether the
  // wait is needed.
  const bool wasFullscreen = fullscreen();
  if (exitFullscreen_) exitFullscreen_();
  if (wasFullscreen) {
    auto wait = sleepFor(ctx_.timers(), kFullscreenExitWaitMs);
    co_await wait;
    if (alive.expired()) co_return;
    // The screen is queried again because its available area may differ once full screen has
    // ended; the content is measured after that for the same reason.
    auto again = updateScreen();
    co_await std::move(again);
  }
  const std::optional<QSizeF> content = services_.contentSize();
  if (!content) co_return;
  auto computed = adjustedWindowFrame(*content);
  const std::optional<QRectF> frame = co_await std::move(computed);
  if (alive.expired() || !frame || !services_.setWindowFrame) co_return;
  if (!services_.setWindowFrame(*frame)) co_return;
  // Recorded only after the new frame was accepted, so a failed attempt leaves the stored state
  // untouched.
  ctx_.stateGlobal().setMaximized(false);
}

// None means unknown and must not be read as false: changeResolution() re-fits only on a definite
// false.
std::optional<bool> ScreenAdjustor::isWindowMaximized() {
  return services_.isMaximized ? services_.isMaximized() : std::nullopt;
}

}  // namespace korvane
