/*
 * Sends mouse movement to the remote session as differences instead of positions while the mode is
 * on. The host's native capture delivers differences through onHostMethod and onDelta straight to
 * postMove; without it, handleRelativeMouseMove derives them from pointer positions, and they pass
 * through the accumulator and the pending sums until flush posts them. Turning on waits for the
 * capture, with enableGeneration and wantOn_ deciding what a late answer may still do. The ways of
 * turning off share the off marker, the release of the capture and resetState. Since the model may
 * be destroyed during a wait, coroutines test a QPointer before touching it again.
 */
#include "models/session_model/relative_mouse_model.hpp"

#include <QPointer>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

void RelativeMouseHost::onHostMethod(const QString& method, const Json& args) {
  // The owner is the model that holds the capture; without one, or with deltas that are not
  // integers, the call is ignored.
  if (method != QStringLiteral("onMouseDelta") || !owner || !args.is_object()) return;
  auto dx = args.find("dx"), dy = args.find("dy");
  if (dx == args.end() || dy == args.end() || !dx->is_number_integer() || !dy->is_number_integer()) return;
  owner->onDelta(dx->get<int64_t>(), dy->get<int64_t>());
}

RelativeMouseModel::RelativeMouseModel(QUuid sessionId, Rx<bool>& enabled, RelativeMouseHost& host, PlatformFFI& core,
                                       DebugLog* log, RelativeMouseHooks hooks)
    : sessionId_(sessionId),
      enabled_(enabled),
      host_(host),
      hostAlive_(host.alive),
      core_(core),
      log_(log),
      hooks_(std::move(hooks)) {}

RelativeMouseModel::~RelativeMouseModel() {
  // The host may be destroyed first, so its life token is tested before the reference is used.
  // Another model may hold the capture by now, and its ownership must stay.
  if (!hostAlive_.expired() && host_.owner == this) host_.owner = nullptr;
}

void RelativeMouseModel::print(const std::string& line, SourceLocation where) const {
  if (log_) log_->print(line, where);
}

// An unknown platform does not rule the peer out, but an unknown version does.
bool RelativeMouseModel::isSupported() const {
  auto platform = hooks_.peerPlatform ? hooks_.peerPlatform() : std::nullopt;
  if (platform && *platform == "Linux") return false;
  std::string version = hooks_.peerVersion ? hooks_.peerVersion() : std::string();
  return !version.empty() && compareVersions(version, "1.4.5") >= 0;
}

// For on, true means only that the capture was requested: enabled_ is set later, in complete().
// Off works without any permission check, so the mode can be left after the keyboard permission is
// withdrawn.
bool RelativeMouseModel::setRelativeMouseMode(bool on) {
  if (!on) {
    // A capture still on its way for an older request is released when it arrives.
    ++enableGeneration;
    wantOn_ = false;
    sendOffMarker();
    detach(disableNative(), log_, "[RelMouse] disable");
    enabled_.set(false);
    resetState();
    if (cancelDebounce) cancelDebounce();
    return true;
  }
  if (!hooks_.keyboardPerm() || hooks_.isViewCamera()) return false;
  if (!imageSize) {
    if (hooks_.toast) hooks_.toast("rel-mouse-not-ready-tip");
    return false;
  }
  if (!isSupported()) {
    if (hooks_.toast) hooks_.toast("rel-mouse-not-supported-peer-tip");
    return false;
  }
  // Each request takes a new number, so an answer that belongs to an older request can be told
  // apart when it arrives.
  int generation = ++enableGeneration;
  wantOn_ = true;
  if (!host_.invoke) {
    disableWithCleanup();
    return false;
  }
  detach(requestCapture(generation), log_, "[RelMouse] enable");
  return true;
}

QCoro::Task<> RelativeMouseModel::requestCapture(int generation) {
  QPointer<RelativeMouseModel> self(this);
  bool captured = co_await enableNative();
  if (!self || !captured) co_return;
  // On (1) then off (2): the answer to 1 finds a newer number and wantOn_ false, so the capture is
  // released. On (1), off (2), on (3): wantOn_ is true again, so the answer to 1 leaves the
  // capture in place for request 3.
  if (generation == enableGeneration) {
    complete();
  } else if (!wantOn_) {
    co_await disableNative();
  }
}

QCoro::Task<bool> RelativeMouseModel::enableNative() {
  host_.handlerInstalled = true;
  // One host serves several models but has a single owner, so a capture held by another model is
  // refused, not taken over.
  if (host_.owner && host_.owner != this) {
    print("[RelMouse] Another model already has native relative mouse mode active");
    co_return false;
  }
  QPointer<RelativeMouseModel> self(this);
  try {
    Json answer = co_await host_.invoke(QStringLiteral("enableNativeRelativeMouseMode"));
    if (!self) co_return false;
    // Anything but a JSON true counts as a refusal, and ownership is taken only after the host has
    // agreed.
    if (answer.is_boolean() && answer.get<bool>()) {
      host_.owner = this;
      co_return true;
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (self) print(std::string("[RelMouse] Failed to enable native relative mouse mode: ") + e.what());
  }
  co_return false;
}

QCoro::Task<> RelativeMouseModel::disableNative() {
  if (!host_.invoke || host_.owner != this) co_return;
  // The host is bound to a local reference because the member cannot be reached once the model is
  // gone.
  RelativeMouseHost& host = host_;
  QPointer<RelativeMouseModel> self(this);
  try {
    co_await host.invoke(QStringLiteral("disableNativeRelativeMouseMode"));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (self) print(std::string("[RelMouse] Failed to disable native relative mouse mode: ") + e.what());
  }
  // Ownership is given up even when the host's call failed, since otherwise no other model could
  // take the capture.
  if (self && host.owner == self.data()) host.owner = nullptr;
}

void RelativeMouseModel::complete() {
  enabled_.set(true);
  if (hooks_.toast) hooks_.toast("rel-mouse-exit-{Cmd+G}-tip");
  QPointer<RelativeMouseModel> self(this);
  Json marker{{"relative_mouse_mode", "1"}, {"type", "move_relative"}, {"x", "0"}, {"y", "0"}};
  spawn([self, marker]() -> QCoro::Task<> {
    if (!self) co_return;
    // A lost enable marker is only logged; the mode stays on.
    bool sent = co_await self->sendMouseMessageToSession(marker, false);
    if (!sent && self) self->print("[RelMouse] Failed to send enable marker: not sent");
  });
}

void RelativeMouseModel::sendOffMarker() {
  // The keyboard permission is bypassed so that the peer is told even after the permission was
  // withdrawn. A failure must not lead to disableWithCleanup, which sends this marker itself.
  detachAwait(sendMouseMessageToSession(Json{{"relative_mouse_mode", "0"}}, false, true), log_, "[RelMouse] off marker");
}

void RelativeMouseModel::disableWithCleanup() {
  ++enableGeneration;
  wantOn_ = false;
  sendOffMarker();
  detach(disableNative(), log_, "[RelMouse] disable");
  resetState();
  enabled_.set(false);
  if (cancelDebounce) cancelDebounce();
}

// Whole steps still pending are posted directly, not through flush(), which could move the cursor
// back to the centre while the mode is ending. Fractions left in the accumulator are dropped.
void RelativeMouseModel::resetState() {
  flushTimer_.cancel();
  if (pendingDeltaX != 0 || pendingDeltaY != 0) {
    int64_t dx = pendingDeltaX, dy = pendingDeltaY;
    pendingDeltaX = pendingDeltaY = 0;
    postMove(dx, dy);
  }
  accumulator.reset();
  localCenter.reset();
  screenCenter.reset();
  pointerRegionTopLeft.reset();
  lastPosition.reset();
  skipNextMove = false;
  if (hooks_.setPointerInsideImage) hooks_.setPointerInsideImage(false);
}

void RelativeMouseModel::updateImageWidgetSize(QSizeF size) {
  imageSize = size;
  if (enabled()) localCenter = QPointF(size.width() / 2, size.height() / 2);
}

bool RelativeMouseModel::handleKeyEvent(const KeyEvent& e, bool, bool command, bool) {
  if (!hooks_.keyboardPerm() || hooks_.isViewCamera() || !enabled()) return false;
  if (e.kind == KeyEvent::Kind::down && e.logical == LogicalKey::keyG && command) {
    setRelativeMouseMode(false);
    return true;
  }
  return false;
}

void RelativeMouseModel::onEnterOrLeaveImage(bool enter) {
  if (enabled() && hooks_.setPointerInsideImage) hooks_.setPointerInsideImage(enter);
}

void RelativeMouseModel::onDelta(int64_t dx, int64_t dy) {
  if (!enabled()) return;
  postMove(dx, dy);
}

// Returns true once the message is posted, not when the core has accepted it; failures arrive
// later through the answers callback. The text is built by hand in a reused buffer, as this runs
// for every movement: 5 and -3 give {"type":"move_relative","x":"5","y":"-3"}.
bool RelativeMouseModel::postMove(int64_t dx, int64_t dy) {
  if (!hooks_.keyboardPerm() || hooks_.isViewCamera()) return false;
  // The text the map form dumps: {"type", "x", "y"} with decimal texts, no blanks, the
  // modifiers after them.
  std::string& s = moveText_;
  if (s.capacity() < 160) s.reserve(160);
  s.assign(R"({"type":"move_relative","x":")");
  // The longest int64_t has 20 characters with its sign, so to_chars cannot run out of room.
  char digits[24];
  s.append(digits, std::to_chars(digits, digits + sizeof digits, dx).ptr);
  s += R"(","y":")";
  s.append(digits, std::to_chars(digits, digits + sizeof digits, dy).ptr);
  s += '"';
  // The text ends right after the y value here, so the hook has to bring its own leading comma.
  if (hooks_.appendModifiers) hooks_.appendModifiers(s);
  s += '}';
  bridge::KorvaneImpl& core = core_.ffiBind();
  // One port for the answers of every move; a failed move ends the mode as an awaited one does.
  if (!moveAnswers_) {
    QPointer<RelativeMouseModel> self(this);
    moveAnswers_ = core.sessionSendMouseAnswers([self](std::exception_ptr e) {
      if (!self) return;
      std::string error;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        error = ex.what();
      } catch (...) {
        error = "unknown error";
      }
      self->print("[RelMouse] Error sending mouse message: " + error);
      // Several posted moves may fail in a row; the first failure ends the mode and the later ones
      // are only logged.
      if (self->enabled()) self->disableWithCleanup();
    });
  }
  core.sessionSendMousePosted(moveAnswers_, sessionId_, s);
  return true;
}

// False covers a message that was held back as well as one that failed. The session and permission
// tests come before the modify hook, so a held-back message is not altered.
QCoro::Task<bool> RelativeMouseModel::sendMouseMessageToSession(Json message, bool disableRelativeOnError,
                                                                bool bypassKeyboardPerm) {
  if (!bypassKeyboardPerm && !hooks_.keyboardPerm()) co_return false;
  if (hooks_.isViewCamera()) co_return false;
  if (hooks_.modify) hooks_.modify(message);
  QPointer<RelativeMouseModel> self(this);
  std::string error;
  try {
    co_await core_.ffiBind().sessionSendMouse(sessionId_, message.dump());
    co_return true;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!self) co_return false;
  print("[RelMouse] Error sending mouse message: " + error);
  if (disableRelativeOnError && enabled()) disableWithCleanup();
  co_return false;
}

// Carries fractions over so that slow movement is not lost: 0.6 gives nothing, another 0.6 gives 1
// and keeps 0.2. Truncation goes toward zero, so -1.5 gives -1 and keeps -0.5.
std::optional<std::pair<int64_t, int64_t>> RelativeMouseAccumulator::add(double dx, double dy) {
  x += dx;
  y += dy;
  if (!std::isfinite(x) || !std::isfinite(y)) {
    // Not a movement at all: start again rather than carry it.
    reset();
    return std::nullopt;
  }
  double ix = std::trunc(x), iy = std::trunc(y);
  if (ix == 0 && iy == 0) return std::nullopt;
  // What exceeds the limit stays in the sum for the next call: 12500 gives 10000 and keeps 2500.
  // The limit also keeps the conversion to int64_t in range.
  ix = std::clamp(ix, -10000.0, 10000.0);
  iy = std::clamp(iy, -10000.0, 10000.0);
  x -= ix;
  y -= iy;
  return std::make_pair(static_cast<int64_t>(ix), static_cast<int64_t>(iy));
}

QCoro::Task<> RelativeMouseModel::updatePointerLockCenter() {
  QPointer<RelativeMouseModel> self(this);
  auto fail = [this] {
    if (enabled()) disableWithCleanup();
  };
  if (!hooks_.hasWindowId || !hooks_.hasWindowId() || !hooks_.windowFrame) {
    fail();
    co_return;
  }
  RemoteRect frame;
  bool read = false;
  try {
    frame = co_await hooks_.windowFrame();
    read = true;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
  }
  if (!self) co_return;
  if (!read) {
    if (enabled()) {
      disableWithCleanup();
    } else {
      localCenter.reset();
      screenCenter.reset();
    }
    co_return;
  }
  // The negated comparisons also refuse a NaN size, which a plain <= 0 test would let through.
  if (!(frame.width() > 0) || !(frame.height() > 0) || !imageSize) {
    fail();
    co_return;
  }
  localCenter = QPointF(imageSize->width() / 2, imageSize->height() / 2);
  auto view = hooks_.view ? hooks_.view() : std::nullopt;
  if (!view) {
    print("[RelMouse] No view available for coordinate calculation");
    fail();
    co_return;
  }
  if (pointerRegionTopLeft && view->second > 0) {
    // The frame is taller than the view by the window's title bar.
    double titleBar = frame.height() - view->first / view->second;
    // With a frame height of 828 and a view of 1600 at ratio 2, the view is 800 high and the title
    // bar 28, which is added to the vertical offset only.
    screenCenter = QPointF(frame.left + pointerRegionTopLeft->x() + localCenter->x(),
                           frame.top + titleBar + pointerRegionTopLeft->y() + localCenter->y());
  } else {
    // Without a known image position or a usable ratio, the centre of the window stands in.
    screenCenter = QPointF(frame.left + frame.width() / 2, frame.top + frame.height() / 2);
  }
}

// Makes up to three attempts, 100 ms apart when timers are available. It stops without counting a
// failure when the mode is off, the pointer is outside the image or no centre is known; only a
// third failed attempt ends the mode. The flag keeps a second loop from starting during the wait.
QCoro::Task<> RelativeMouseModel::recenterMouse() {
  if (recentering) co_return;
  recentering = true;
  QPointer<RelativeMouseModel> self(this);
  auto inside = [this] { return hooks_.pointerInsideImage && hooks_.pointerInsideImage(); };
  bool failed = false;
  try {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!enabled() || !inside() || !screenCenter) break;
      auto x = truncToInt(screenCenter->x()), y = truncToInt(screenCenter->y());
      if (x && y && core_.ffiBind().mainSetCursorPosition(*x, *y)) {
        // The jump to the centre comes back as a pointer move. Sent on, a jump from x 950 to 500
        // would move the remote pointer by -450, so that move only sets the new baseline.
        skipNextMove = true;
        break;
      }
      if (attempt == 2) {
        failed = true;
      } else if (hooks_.timers) {
        co_await sleepFor(*hooks_.timers, 100);
        if (!self) co_return;
      }
    }
  } catch (const Cancelled&) {
    // The window is going: the wait ends here, not in a log line and a reset.
    throw;
  } catch (const std::exception& e) {
    if (!self) co_return;
    print(std::string("[RelMouse] Unexpected error in _recenterMouse: ") + e.what() + "\n");
  }
  recentering = false;
  if (failed) {
    disableWithCleanup();
    if (hooks_.toast) hooks_.toast("rel-mouse-lock-failed-tip");
  }
}

QCoro::Task<> RelativeMouseModel::ensurePointerLockEngaged() {
  if (!enabled()) co_return;
  if (hooks_.setPointerInsideImage) hooks_.setPointerInsideImage(true);
  if (localCenter && screenCenter) co_return;
  QPointer<RelativeMouseModel> self(this);
  std::string error;
  try {
    // This may end the mode by itself when no centre can be found; recenterMouse then sees it off
    // and does nothing.
    co_await updatePointerLockCenter();
    if (!self) co_return;
    co_await recenterMouse();
    co_return;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!self) co_return;
  print("[RelMouse] updatePointerLockCenter failed: " + error + "\n");
  disableWithCleanup();
}

// True means that the mode took the move, even if nothing is sent for it.
bool RelativeMouseModel::handleRelativeMouseMove(QPointF localPosition) {
  if (!enabled()) return false;
  // With the host's capture the host reports the movement itself.
  if (host_.owner == this) return true;
  // Engaged already (both centres known): no task per move.
  if (localCenter && screenCenter) {
    if (hooks_.setPointerInsideImage) hooks_.setPointerInsideImage(true);
  } else {
    detach(ensurePointerLockEngaged(), log_, "[RelMouse] pointer lock");
  }
  if (skipNextMove) {
    skipNextMove = false;
    lastPosition = localPosition;
    return true;
  }
  auto previous = lastPosition;
  lastPosition = localPosition;
  // The first position after a reset has nothing to be compared with and serves only as the
  // baseline.
  if (!previous) return true;
  QPointF d = localPosition - *previous;
  if (d.x() != 0 || d.y() != 0) sendRelativeMouseMove(d.x(), d.y());
  return true;
}

// Moves of 3, 4 and -2 within one 16 ms period leave as a single 5. The timer is not restarted by
// later moves, so steady movement cannot hold the message back.
void RelativeMouseModel::sendRelativeMouseMove(double dx, double dy) {
  auto d = accumulator.add(dx, dy);
  if (!d) return;
  pendingDeltaX += d->first;
  pendingDeltaY += d->second;
  if (!hooks_.timers) {
    flush();
  } else if (!flushTimer_.isActive()) {
    // Moves within one period travel in one message.
    flushTimer_ = singleShot(*hooks_.timers, 16, [this] { flush(); });
  }
}

void RelativeMouseModel::flush() {
  if (pendingDeltaX == 0 && pendingDeltaY == 0) return;
  int64_t dx = pendingDeltaX, dy = pendingDeltaY;
  pendingDeltaX = pendingDeltaY = 0;
  // The cursor is recentred only after a post that went out, not when permission is missing.
  if (postMove(dx, dy)) recenterIfNearEdge();
}

void RelativeMouseModel::recenterIfNearEdge() {
  if (!lastPosition || !imageSize) return;
  double w = imageSize->width(), h = imageSize->height();
  // The margin is a tenth of the shorter side, held between 20 and 100: an image of 1280 x 720 has
  // 72, so x below 72 or above 1208 recentres. This happens before the cursor is stopped by an
  // edge and yields no more movement.
  double t = std::clamp(std::min(w, h) * 0.1, 20.0, 100.0);
  double x = lastPosition->x(), y = lastPosition->y();
  if (x < t || x > w - t || y < t || y > h - t) detach(recenterMouse(), log_, "[RelMouse] recentre");
}

QCoro::Task<> RelativeMouseModel::sendRelativeMouseButton(Json record) {
  if (!enabled()) co_return;
  QPointer<RelativeMouseModel> self(this);
  co_await ensurePointerLockEngaged();
  if (!self) co_return;
  auto type = record.find("type"), buttons = record.find("buttons");
  if (type == record.end() || !type->is_string() || buttons == record.end() || !buttons->is_number_integer())
    co_return;
  // Other event types and masks without a button name give an empty text and are dropped below.
  std::string kind = *type == "mousedown" ? "down" : (*type == "mouseup" ? "up" : "");
  std::string name = buttonNameOfMask(buttons->get<int64_t>());
  if (kind.empty() || name.empty()) co_return;
  Json message{{"type", kind}, {"buttons", name}};
  co_await sendMouseMessageToSession(message);
}

void RelativeMouseModel::updatePointerRegionTopLeftGlobal(QPointF windowPosition, QPointF localPosition) {
  // The difference is the image's corner within the window: (310, 240) in the window and (300,
  // 200) in the image give (10, 40).
  pointerRegionTopLeft = windowPosition - localPosition;
}

void RelativeMouseModel::onWindowBlur() {
  if (enabled() && hooks_.setPointerInsideImage) hooks_.setPointerInsideImage(false);
}

void RelativeMouseModel::onWindowFocus() {
  if (!enabled()) return;
  if (host_.owner != this && !imageSize) {
    disableWithCleanup();
    return;
  }
  if (hooks_.setPointerInsideImage) hooks_.setPointerInsideImage(false);
  // The window may have moved or changed size while unfocused, so the centre is computed again;
  // with the host's capture no centre is needed.
  if (host_.owner != this) detach(updatePointerLockCenter(), log_, "[RelMouse] focus");
}

// Runs once; a second call would send another off marker and ask for another release.
void RelativeMouseModel::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // A capture still on its way is released when it arrives.
  ++enableGeneration;
  wantOn_ = false;
  sendOffMarker();
  detach(disableNative(), log_, "[RelMouse] disable");
  resetState();
  imageSize.reset();
  enabled_.set(false);
  if (cancelDebounce) {
    // The hook is moved out and cleared before it runs, so it cannot be called a second time
    // through this member.
    auto hook = std::move(cancelDebounce);
    cancelDebounce = nullptr;
    hook();
  }
}

}  // namespace korvane
