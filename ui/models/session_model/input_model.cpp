#include "models/session_model/input_model.hpp"

#include <QKeyEvent>

#include <cmath>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/canvas_model.hpp"
#include "models/session_model/cursor_model.hpp"
#include "models/session_model/key_usage.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

std::optional<ToReleaseKeys::Slot> ToReleaseKeys::slotOf(LogicalKey k) {
  switch (k) {
    case LogicalKey::shiftLeft:
      return shiftLeft;
    case LogicalKey::shiftRight:
      return shiftRight;
    case LogicalKey::controlLeft:
      return controlLeft;
    case LogicalKey::controlRight:
      return controlRight;
    case LogicalKey::altLeft:
      return altLeft;
    case LogicalKey::altRight:
      return altRight;
    case LogicalKey::metaLeft:
      return metaLeft;
    case LogicalKey::metaRight:
      return metaRight;
    case LogicalKey::superKey:
      return superKey;
    default:
      return std::nullopt;
  }
}

void ToReleaseKeys::release(const std::function<void(const KeyEvent&)>& fn) const {
  auto snapshot = slots_;
  for (const auto& s : snapshot)
    if (s) fn(*s);
}

const char* mouseButtonName(MouseButtons b) {
  switch (b) {
    case MouseButtons::left:
      return "left";
    case MouseButtons::right:
      return "right";
    case MouseButtons::wheel:
      return "wheel";
    case MouseButtons::back:
      return "back";
    case MouseButtons::forward:
      return "forward";
  }
  return "";
}

const char* buttonNameOfMask(int64_t mask) {
  switch (mask) {
    case 1:
      return "left";
    case 2:
      return "right";
    case 4:
      return "wheel";
    case 8:
      return "back";
    case 16:
      return "forward";
    default:
      return "";
  }
}

namespace {

std::string intText(double v) { return std::to_string(truncToInt(v).value_or(0)); }

}  // namespace

InputModel::InputModel(std::weak_ptr<SessionParent> parent, QUuid sid, InputEnv env)
    : sessionId(sid), parent_(std::move(parent)), env_(std::move(env)) {}

bool InputModel::keyboardPerm() const {
  auto p = parent_.lock();
  return p && p->ffiModel.keyboard();
}

bool InputModel::isViewOnly() const {
  auto p = parent_.lock();
  return p && p->ffiModel.viewOnly;
}

bool InputModel::showMyCursor() const {
  auto p = parent_.lock();
  return p && p->ffiModel.showMyCursor;
}

bool InputModel::useEdgeScroll() const {
  auto p = parent_.lock();
  return p && p->canvasModel && p->canvasModel->scrollStyle == ScrollStyle::scrolledge;
}

std::optional<std::string> InputModel::peerPlatform() const {
  auto p = parent_.lock();
  if (!p) return std::nullopt;
  return p->ffiModel.pi.platform;
}

std::string InputModel::peerVersion() const {
  auto p = parent_.lock();
  return p ? p->ffiModel.pi.version : std::string();
}

KeyEvent keyEventFromQt(const QKeyEvent& e, int64_t timestampUs) {
  KeyEvent k;
  k.kind = e.type() == QEvent::KeyRelease ? KeyEvent::Kind::up
           : e.isAutoRepeat()             ? KeyEvent::Kind::repeat
                                          : KeyEvent::Kind::down;
  k.usbHid = hidUsageOfX11Keycode(e.nativeScanCode()).value_or(0);
  // Left and right modifiers differ only in their physical key.
  switch (k.usbHid) {
    case 0xE0:
      k.logical = LogicalKey::controlLeft;
      break;
    case 0xE1:
      k.logical = LogicalKey::shiftLeft;
      break;
    case 0xE2:
      k.logical = LogicalKey::altLeft;
      break;
    case 0xE3:
      k.logical = e.key() == Qt::Key_Super_L ? LogicalKey::superKey : LogicalKey::metaLeft;
      break;
    case 0xE4:
      k.logical = LogicalKey::controlRight;
      break;
    case 0xE5:
      k.logical = LogicalKey::shiftRight;
      break;
    case 0xE6:
      k.logical = LogicalKey::altRight;
      break;
    case 0xE7:
      k.logical = LogicalKey::metaRight;
      break;
    case 0x0A:
      k.logical = LogicalKey::keyG;
      break;
    default:
      break;
  }
  if (k.kind != KeyEvent::Kind::up) k.character = e.text();
  k.timestampUs = timestampUs;
  return k;
}

// --- keyboard ---

void InputModel::handleKeyEvent(const KeyEvent& e) {
  if (isViewOnly() || viewCamera()) return;
  if (!env_.inputSource || env_.inputSource() != QStringLiteral("Input source 2")) return;
  if (env_.relativeKeyEvent && env_.relativeKeyEvent(e, alt, command, ctrl)) return;
  if (e.kind != KeyEvent::Kind::repeat) {
    bool down = e.kind == KeyEvent::Kind::down;
    bool* flag = nullptr;
    switch (e.logical) {
      case LogicalKey::altLeft:
      case LogicalKey::altRight:
        flag = &alt;
        break;
      case LogicalKey::controlLeft:
      case LogicalKey::controlRight:
        flag = &ctrl;
        break;
      case LogicalKey::shiftLeft:
      case LogicalKey::shiftRight:
        flag = &shift;
        break;
      case LogicalKey::metaLeft:
      case LogicalKey::metaRight:
      case LogicalKey::superKey:
        flag = &command;
        break;
      default:
        break;
    }
    if (flag) {
      *flag = down;
      auto slot = ToReleaseKeys::slotOf(e.logical);
      if (down) {
        KeyEvent up = e;
        up.kind = KeyEvent::Kind::up;
        up.character.clear();
        toReleaseKeys.set(*slot, up);
      } else {
        toReleaseKeys.clear(*slot);
      }
    }
  }
  QString character = e.kind == KeyEvent::Kind::up ? QString() : e.character;
  int usage = static_cast<int>(e.usbHid & 0xFFFFu);
  int locks = env_.lockModes ? env_.lockModes() & (kCapsLockBit | kNumLockBit | kScrollLockBit) : 0;
  detachAwait(env_.core->ffiBind().sessionHandleVantileKeyEvent(sessionId, character.toStdString(), usage, locks,
                                                                e.kind != KeyEvent::Kind::up),
              env_.log, "[InputModel] key event");
}

void InputModel::enterOrLeave(bool enter) {
  toReleaseKeys.release([this](const KeyEvent& up) { handleKeyEvent(up); });
  pointerMoved = false;
  pointerInsideImage = enter;
  lastWheelTimeUs = 0;
  if (!enter) resetModifiers();
  if (env_.relativeEnterOrLeave) env_.relativeEnterOrLeave(enter);
  flingTimer.cancel();
  if (!env_.inputSource || env_.inputSource() != QStringLiteral("Input source 2"))
    env_.core->ffiBind().sessionEnterOrLeave(sessionId, enter);
  if (enter) detachAwait(env_.core->ffiBind().setCurSessionId(sessionId), env_.log, "[InputModel] focus");
}

void InputModel::inputKey(const std::string& name, bool down, bool press) {
  if (!keyboardPerm() || viewCamera()) return;
  detachAwait(env_.core->ffiBind().sessionInputKey(sessionId, name, down, press, alt, ctrl, shift, command), env_.log,
              "[InputModel] input key");
}

// --- pointer ---

Json& InputModel::modify(Json& m) const {
  if (ctrl) m["ctrl"] = "true";
  if (shift) m["shift"] = "true";
  if (alt) m["alt"] = "true";
  if (command) m["command"] = "true";
  return m;
}

void InputModel::send(const Json& m) {
  Json msg = m;
  modify(msg);
  detachAwait(env_.core->ffiBind().sessionSendMouse(sessionId, msg.dump()), env_.log, "[InputModel] send mouse");
}

QCoro::Task<> InputModel::sendAwaited(Json m) {
  modify(m);
  co_await env_.core->ffiBind().sessionSendMouse(sessionId, m.dump());
}

bool InputModel::checkPeerControlProtected(double x, double y) {
  auto p = parent_.lock();
  CursorModel* cursor = p ? p->cursorModel : nullptr;
  bool passive = isViewOnly() && showMyCursor();
  if (!passive && cursor) {
    if (cursor->isPeerControlProtected()) {
      lastPointerPos = QPointF(x, y);
      return true;
    }
    if (!cursor->gotMouseControl) {
      if (std::abs(x - lastPointerPos.x()) <= 12 && std::abs(y - lastPointerPos.y()) <= 12) {
        lastPointerPos = QPointF(x, y);
        return true;
      }
      cursor->gotMouseControl = true;
    }
  }
  lastPointerPos = QPointF(x, y);
  return false;
}

std::optional<Json> InputModel::processEventToPeer(Json evt, QPointF offset, bool onExit, bool moveCanvas,
                                                   bool edgeScroll) {
  if (viewCamera()) return std::nullopt;
  double x = offset.x();
  double y = offset.y() < 0 ? 0 : offset.y();
  if (checkPeerControlProtected(x, y)) return std::nullopt;
  std::string type = evt.value("type", "");
  if (type == "mousedown") {
    type = "down";
  } else if (type == "mouseup") {
    type = "up";
  } else if (type == "mousemove") {
    type = "";
    pointerMoved = true;
  } else {
    return std::nullopt;
  }
  evt["type"] = type;
  if (type == "down" && !pointerMoved) {
    lastPointerPos = QPointF(x, y);
    refreshMousePos();
  }
  const Json& b = evt.contains("buttons") ? evt["buttons"] : Json();
  int64_t buttons = b.is_number_integer() ? b.get<int64_t>() : 0;
  auto point = handlePointerDevicePos("mouse", type.empty(), type, x, y, onExit, buttons, moveCanvas, edgeScroll);
  if (!point) return std::nullopt;
  if (type.empty()) {
    evt["x"] = intText(point->x());
    evt["y"] = intText(point->y());
  } else {
    evt["x"] = "0";
    evt["y"] = "0";
  }
  evt["buttons"] = buttonNameOfMask(buttons);
  return evt;
}

std::optional<Json> InputModel::handleMouse(Json evt, QPointF offset, bool onExit, bool moveCanvas, bool edgeScroll) {
  auto m = processEventToPeer(std::move(evt), offset, onExit, moveCanvas, edgeScroll);
  if (!m) return std::nullopt;
  modify(*m);
  detachAwait(env_.core->ffiBind().sessionSendMouse(sessionId, m->dump()), env_.log, "[InputModel] send mouse");
  return m;
}

std::optional<QPointF> InputModel::handlePointerDevicePos(const std::string& kind, bool isMove, const std::string& type,
                                                          double x, double y, bool onExit, int64_t buttons,
                                                          bool moveCanvas, bool edgeScroll) {
  auto p = parent_.lock();
  if (!p || !p->canvasModel) return std::nullopt;
  CanvasModel& canvasModel = *p->canvasModel;
  CanvasCoords canvas = CanvasCoords::fromCanvasModel(canvasModel);
  std::optional<RemoteRect> rect = p->ffiModel.displaysRect();
  if (isMove && !remoteWindowCoords.empty() && remoteWindowFrame) {
    bool inside = 0 <= x && x <= remoteWindowFrame->width() && 0 <= y && y <= remoteWindowFrame->height();
    if (!inside)
      if (const RemoteWindowCoords* c = findRemoteCoords(x, y, remoteWindowCoords)) {
        canvas = c->canvas;
        rect = c->remoteRect;
        x -= c->relativeOffsetX;
        y -= c->relativeOffsetY;
        isMove = false;
      }
  }
  x -= canvasModel.leftToEdge();
  y -= canvasModel.topToEdge();
  if (isMove) {
    if (edgeScroll)
      detach(canvasModel.edgeScrollMouse(x, y), env_.log, "[InputModel] edge scroll");
    else if (moveCanvas)
      canvasModel.moveDesktopMouse(x, y);
    canvasModel.updateLocalCursor();
  }
  return viewToRemote(kind, canvas, rect, type, buttons, x, y, onExit);
}

std::optional<QPointF> InputModel::viewToRemote(const std::string& kind, const CanvasCoords& canvas,
                                                const std::optional<RemoteRect>& rect, const std::string& type,
                                                int64_t buttons, double x, double y, bool onExit) {
  if (!rect) return std::nullopt;
  bool nearRight = (canvas.width - x) < 3;
  bool nearBottom = (canvas.height - y) < 3;
  double scale = canvas.scale;
  double imageWidth = rect->width() * scale;
  double imageHeight = rect->height() * scale;
  if (canvas.scrollStyle == ScrollStyle::scrollauto) {
    x -= canvas.x;
    y -= canvas.y;
  } else {
    x += imageWidth * canvas.scrollX;
    y += imageHeight * canvas.scrollY;
    if (canvas.width > imageWidth) x -= (canvas.width - imageWidth) / 2;
    if (canvas.height > imageHeight) y -= (canvas.height - imageHeight) / 2;
  }
  x /= scale;
  y /= scale;
  if (scale > 0 && scale < 1) {
    double step = 1 / scale - 1;
    if (nearRight) x += step;
    if (nearBottom) y += step;
  }
  x += rect->left;
  y += rect->top;
  if (onExit) {
    QPointF e = setNearestEdge(x, y, *rect);
    x = e.x();
    y = e.y();
  }
  // A position that is not a number has no place on the display.
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  return getPointInRemoteRect(true, peerPlatform(), kind, type, *rect, buttons, x, y);
}

QPointF InputModel::setNearestEdge(double x, double y, const RemoteRect& rect) {
  double d[4] = {x - rect.left, rect.right - 1 - x, y - rect.top, rect.bottom - 1 - y};
  for (int i = 0; i < 4; ++i) {
    bool smallest = true;
    for (int j = 0; j < 4; ++j)
      if (j != i && !(d[i] < d[j])) smallest = false;
    if (!smallest) continue;
    switch (i) {
      case 0:
        return {rect.left, y};
      case 1:
        return {rect.right - 1, y};
      case 2:
        return {x, rect.top};
      default:
        return {x, rect.bottom - 1};
    }
  }
  return {x, y};
}

std::optional<QPointF> InputModel::getPointInRemoteRect(bool isLocal, const std::optional<std::string>& platform,
                                                        const std::string& kind, const std::string& type,
                                                        const RemoteRect& rect, int64_t buttons, double x, double y) {
  bool windows = platform && *platform == "Windows";
  double minX = rect.left, maxX = windows ? rect.right : rect.right - 1;
  double minY = rect.top, maxY = windows ? rect.bottom : rect.bottom - 1;
  if (minX - 5 <= x && x < minX) x = minX;
  if (maxX < x && x <= maxX + 5) x = maxX;
  if (minY - 5 <= y && y < minY) y = minY;
  if (maxY < y && y <= maxY + 5) y = maxY;
  bool inX = minX <= x && x <= maxX, inY = minY <= y && y <= maxY;
  if (isLocal && kind == "mouse") {
    if (inX && inY) return QPointF(x, y);
    if (type == "up" && buttons == 1) return QPointF(x, y);
    return std::nullopt;
  }
  if (!inX && !inY) return std::nullopt;
  return QPointF(std::clamp(x, minX, std::max(minX, maxX)), std::clamp(y, minY, std::max(minY, maxY)));
}

void InputModel::tryMoveEdgeOnExit(QPointF pos) { handleMouse(Json{{"buttons", 0}, {"type", "mousemove"}}, pos, true); }

void InputModel::refreshMousePos() {
  handleMouse(Json{{"buttons", 0}, {"type", "mousemove"}}, lastPointerPos, false, true, useEdgeScroll());
}

void InputModel::onPointerDown() {
  remoteWindowCoords.clear();
  remoteWindowFrame.reset();
}

QCoro::Task<> InputModel::fillRemoteCoords() {
  if (!env_.fetchOtherWindows) co_return;
  QPointer<InputModel> self(this);
  std::vector<RemoteWindowCoords> list;
  auto frame = co_await env_.fetchOtherWindows(list);
  if (!self) co_return;
  for (auto& c : list) remoteWindowCoords.push_back(std::move(c));
  remoteWindowFrame = frame;
}

// --- commands ---

namespace {

QCoro::Task<> nothing() { co_return; }

}  // namespace

// The messages are built outside the coroutines: brace-initialised JSON inside a coroutine
// body trips GCC 12.
QCoro::Task<> InputModel::sendMouse(const std::string& type, MouseButtons button) {
  if (!keyboardPerm() || viewCamera()) return nothing();
  return sendAwaited(Json{{"type", type}, {"buttons", mouseButtonName(button)}});
}

QCoro::Task<> InputModel::tap(MouseButtons b) {
  co_await sendMouse("down", b);
  co_await sendMouse("up", b);
}

QCoro::Task<> InputModel::moveMouse(double x, double y) {
  if (!keyboardPerm() || viewCamera()) return nothing();
  return sendAwaited(Json{{"x", intText(x)}, {"y", intText(y)}});
}

QCoro::Task<> InputModel::scroll(int64_t y) {
  if (viewCamera()) return nothing();
  auto p = parent_.lock();
  std::string id = p && p->canvasModel ? p->canvasModel->id : std::string();
  return sendAwaited(Json{{"id", id}, {"type", "wheel"}, {"y", std::to_string(y)}});
}

QCoro::Task<> InputModel::sendMobileRelativeMouseMove(double dx, double dy) {
  if (!keyboardPerm() || viewCamera()) return nothing();
  if (!env_.relativeMouseSupported || !env_.relativeMouseSupported()) return nothing();
  if (!env_.relativeMouseMode || !env_.relativeMouseMode()) return nothing();
  touchRelativeRemainderX += dx;
  touchRelativeRemainderY += dy;
  auto ix = truncToInt(touchRelativeRemainderX), iy = truncToInt(touchRelativeRemainderY);
  if (!ix || !iy) {
    // Not a number: the remainders start again.
    touchRelativeRemainderX = touchRelativeRemainderY = 0;
    return nothing();
  }
  touchRelativeRemainderX -= *ix;
  touchRelativeRemainderY -= *iy;
  if (*ix == 0 && *iy == 0) return nothing();
  return sendAwaited(Json{{"type", "move_relative"}, {"x", std::to_string(*ix)}, {"y", std::to_string(*iy)}});
}

QCoro::Task<> InputModel::onMobileApps() {
  co_await sendMouse("down", MouseButtons::wheel);
  QPointer<InputModel> self(this);
  if (env_.timers) co_await sleepFor(*env_.timers, 500);
  if (self) co_await sendMouse("up", MouseButtons::wheel);
}

void InputModel::onMobileBack() {
  // An unknown version counts as current.
  std::string version = peerVersion();
  if (version.empty()) version = "1.3.8";
  bool old = compareVersions(version, "1.3.8") < 0;
  detach(tap(old ? MouseButtons::right : MouseButtons::back), env_.log, "[InputModel] back");
}

QCoro::Task<> InputModel::sendPointer(const PointerEventToCore& p) {
  if (viewCamera()) co_return;
  std::string text = p.toJson().dump();
  co_await env_.core->ffiBind().sessionSendPointer(sessionId, text);
}

}  // namespace korvane
