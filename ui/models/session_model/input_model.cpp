/*
 * Turns mouse, touch, trackpad, wheel and key events of the local view into messages for the
 * remote session. A mouse event becomes a record of type and button mask; mapPointer decides
 * whether it may go out, handlePointerDevicePos and viewToRemote turn its view position into a
 * point on the remote display, and sendText posts the JSON to the core. Touch records leave
 * through sendTouch, and key events go to the core directly. The handlers share the last button
 * mask, the modifier flags, the last pointer position and the fling state, so events must reach
 * them in the order they happened.
 */
#include "models/session_model/input_model.hpp"

#include <QKeyEvent>
#include <QTimer>

#include <charconv>
#include <cmath>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/canvas_model.hpp"
#include "models/session_model/cursor_model.hpp"
#include "models/session_model/key_usage.hpp"
#include "models/session_model/relative_mouse_model.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

// Keys other than modifiers have no slot. handleKeyEvent dereferences the result unchecked, which
// holds because the keys its own switch ties to a flag are the ones listed here; a modifier added
// there needs a slot here as well.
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
  // The callback may change the slots: enterOrLeave passes one that runs handleKeyEvent, which
  // clears the slot of the key being released. Walking a copy keeps the loop independent of that.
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

// Takes a mask with a single bit set. A combined mask such as 3 (left and right) or an empty one
// gives an empty name, so mouseEventRecord has to reduce a change of buttons to the bit that
// changed first.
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

// A value that truncToInt refuses is written as 0, so the text is a number in either case.
std::string intText(double v) { return std::to_string(truncToInt(v).value_or(0)); }

// The same digits as intText, appended in place.
void appendIntText(std::string& out, double v) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, truncToInt(v).value_or(0)).ptr;
  out.append(digits, end);
}

void appendInt(std::string& out, int64_t v) {
  // The longest int64_t text is 20 characters, a minus sign and 19 digits, so to_chars cannot run
  // out of room and its error code needs no check.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

// An unknown type gives no value: getMouseEvent then passes it through under its own name, while
// mapPointer drops it.
std::optional<MouseEventRecord::Type> mouseEventType(const std::string& type) {
  if (type == "mousedown") return MouseEventRecord::Type::mousedown;
  if (type == "mouseup") return MouseEventRecord::Type::mouseup;
  if (type == "mousemove") return MouseEventRecord::Type::mousemove;
  return std::nullopt;
}

}  // namespace

const char* MouseEventRecord::typeName(Type t) {
  switch (t) {
    case Type::mousedown:
      return "mousedown";
    case Type::mouseup:
      return "mouseup";
    case Type::mousemove:
      return "mousemove";
  }
  return "";
}

const char* TouchRecord::typeName(Type t) {
  switch (t) {
    case Type::scale:
      return "scale";
    case Type::pan_start:
      return "pan_start";
    case Type::pan_update:
      return "pan_update";
    case Type::pan_end:
      return "pan_end";
  }
  return "";
}

// Leaves the outermost object open, so that sendTouch can append modifiers beside "k" and "v"
// before it adds the last brace. A pan_start at 10, 20 gives
// {"k":"touch","v":{"t":"pan_start","v":{"x":10,"y":20}} with one brace still to come.
void TouchRecord::appendOpenText(std::string& out) const {
  out += R"({"k":"touch","v":{"t":")";
  out += typeName(type);
  out += R"(","v":)";
  if (type == Type::scale) {
    appendInt(out, scale);
  } else {
    out += R"({"x":)";
    appendInt(out, x);
    out += R"(,"y":)";
    appendInt(out, y);
    out += '}';
  }
  out += '}';
}

// The complete form of the record, without modifiers. Key order and content must match what
// appendOpenText writes by hand, so a change to one belongs in the other.
nlohmann::ordered_json TouchRecord::toJson() const {
  nlohmann::ordered_json value = type == Type::scale ? nlohmann::ordered_json(scale)
                                                     : nlohmann::ordered_json{{"x", x}, {"y", y}};
  return {{"k", "touch"}, {"v", {{"t", typeName(type)}, {"v", value}}}};
}

InputModel::InputModel(std::weak_ptr<SessionParent> parent, QUuid sid, InputEnv env)
    : sessionId(sid), parent_(std::move(parent)), env_(std::move(env)) {
  // The longest mouse message (a move with all four modifiers) is about 110 bytes, the
  // longest touch record about 130.
  mouseText_.reserve(160);
  pointerText_.reserve(160);
  // Without a relative host or a core, relativeMouse stays null. The methods below test for that
  // and fall back on the callbacks in env_ or do nothing.
  if (!env_.relativeHost || !env_.core) return;
  // The hooks capture the bare this pointer, so the relative mouse object must not outlive the
  // model that owns it. They read the model's state at the time of the call, not a copy taken now.
  RelativeMouseHooks hooks;
  hooks.keyboardPerm = [this] {
    // Absent permission counts as granted; without a session there is none.
    auto p = parent_.lock();
    return p && p->ffiModel.keyboard();
  };
  hooks.isViewCamera = [this] { return viewCamera(); };
  hooks.peerVersion = [this] { return peerVersion(); };
  hooks.peerPlatform = [this] { return peerPlatform(); };
  hooks.modify = [this](Json& m) { modify(m); };
  hooks.appendModifiers = [this](std::string& s) { appendModifiers(s); };
  hooks.pointerInsideImage = [this] { return pointerInsideImage; };
  hooks.setPointerInsideImage = [this](bool v) { pointerInsideImage = v; };
  hooks.toast = env_.toast;
  hooks.timers = env_.timers;
  hooks.hasWindowId = env_.hasWindowId;
  hooks.windowFrame = env_.windowFrame;
  hooks.view = env_.view;
  relativeMouse = std::make_unique<RelativeMouseModel>(sessionId, relativeMouseMode, *env_.relativeHost, *env_.core,
                                                       env_.log, std::move(hooks));
  relativeMouse->cancelDebounce = [this] {
    if (onRelativeMouseDisabled) onRelativeMouseDisabled();
  };
  // Mirrors each change of the mode into the table kept per peer. With no session the peer id is
  // empty and nothing is written, so no entry appears under an empty key.
  relativeModeWorker_ = relativeMouseMode.addListener([this] {
    std::string peer = sessionPeerId();
    if (!peer.empty() && env_.relativeModeByPeer)
      env_.relativeModeByPeer->set(QString::fromStdString(peer), relativeMouseMode.value());
  });
}

// The listener captures this, so it is cut before the members it reads are destroyed.
InputModel::~InputModel() { QObject::disconnect(relativeModeWorker_); }

// The model's own relative mouse object takes precedence; the callback counts when there is none,
// and with neither the mode is off.
bool InputModel::relativeOn() const {
  if (relativeMouse) return relativeMouseMode.value();
  return env_.relativeMouseMode && env_.relativeMouseMode();
}

std::string InputModel::sessionPeerId() const {
  auto p = parent_.lock();
  return p ? p->peerId : std::string();
}

bool InputModel::isRelativeMouseModeSupported() const {
  if (relativeMouse) return relativeMouse->isSupported();
  return env_.relativeMouseSupported && env_.relativeMouseSupported();
}

// Without a relative mouse object the request is refused with false, even if the callback in env_
// reports the mode as on.
bool InputModel::setRelativeMouseMode(bool on) { return relativeMouse && relativeMouse->setRelativeMouseMode(on); }

void InputModel::updateImageWidgetSize(QSizeF size) {
  if (relativeMouse) relativeMouse->updateImageWidgetSize(size);
}

QCoro::Task<> InputModel::updatePointerLockCenter() {
  if (relativeMouse) co_await relativeMouse->updatePointerLockCenter();
}

void InputModel::onWindowBlur() {
  if (relativeMouse) relativeMouse->onWindowBlur();
}

void InputModel::onWindowFocus() {
  if (relativeMouse) relativeMouse->onWindowFocus();
}

void InputModel::exitRelativeMouseModeWithKeyRelease() {
  if (!relativeOn()) return;
  // The flags alt, ctrl, shift and command do not tell which side is held, so both sides are
  // released by name. The calls carry down, press and all four modifiers as false, and go out
  // before the flags are reset and the mode is turned off.
  for (const char* name : {"Control_L", "Control_R", "Alt_L", "Alt_R", "Shift_L", "Shift_R", "Meta_L", "Meta_R"})
    detachAwait(env_.core->ffiBind().sessionInputKey(sessionId, name, false, false, false, false, false, false),
                env_.log, "[InputModel] key release");
  resetModifiers();
  setRelativeMouseMode(false);
}

void InputModel::disposeRelativeMouseMode() {
  // The order matters: dispose runs while onRelativeMouseDisabled is still set, so a
  // cancelDebounce during it still reaches the callback. The listener is cut before the peer's
  // entry is removed, so a later change of the mode cannot put the entry back.
  if (relativeMouse) relativeMouse->dispose();
  onRelativeMouseDisabled = nullptr;
  QObject::disconnect(relativeModeWorker_);
  std::string peer = sessionPeerId();
  if (!peer.empty() && env_.relativeModeByPeer) env_.relativeModeByPeer->remove(QString::fromStdString(peer));
}

// --- pointer handlers ---

MouseEventRecord InputModel::mouseEventRecord(const PointerEvent& e, MouseEventRecord::Type type) {
  using Type = MouseEventRecord::Type;
  // e.buttons is the mask of the buttons held, not the one that changed, so a move with a
  // different mask is really a press or release of the difference. With lastButtons 1, a move with
  // 3 becomes a mousedown of 2 (right); a following move with 1 becomes a mouseup of 2.
  MouseEventRecord r{e.buttons, type};
  bool releaseOfSame = type == Type::mouseup && e.buttons == lastButtons;
  if (type == Type::mousemove) {
    if (e.buttons == lastButtons) {
      r.buttons = lastButtons;
    } else {
      int64_t d = e.buttons - lastButtons;
      r.type = d >= 1 ? Type::mousedown : Type::mouseup;
      r.buttons = d >= 1 ? d : -d;
    }
  } else if (e.buttons == 0) {
    // A release that leaves nothing held arrives with an empty mask, and the button is then known
    // from the previous event alone: with lastButtons 1 and a mask of 0 the record names 1.
    r.buttons = lastButtons;
  }
  // Some releases still carry the released button in their mask. Storing 0 for them keeps the next
  // move, with mask 0, from being read as a second release.
  lastButtons = releaseOfSame ? 0 : e.buttons;
  return r;
}

// Converting an event updates lastButtons, so each event is to be converted once. A move from mask
// 0 to 1 gives a mousedown the first time; converted again, it finds no difference and comes out
// as a plain move.
Json InputModel::getMouseEvent(const PointerEvent& e, const std::string& type) {
  if (auto t = mouseEventType(type)) return mouseEventRecord(e, *t).toJson();
  // Another type passes through with the non-move rule.
  int64_t buttons = e.buttons == 0 ? lastButtons : e.buttons;
  lastButtons = e.buttons;
  return Json{{"buttons", buttons}, {"type", type}};
}

void InputModel::onPointDownImage(const PointerEvent& e) {
  if (env_.log) env_.log->print("onPointDownImage " + e.kind);
  // This and the next two steps come before the view-only and camera checks, so a touch or click
  // ends a running fling and drops the old window list even where no press is sent.
  stopFling = true;
  // The first mouse move after the press serves this request and a release withdraws it, so a
  // click without a drag does not look up the other windows.
  refreshRemoteCoordsPending = true;
  onPointerDown();
  // A view-only session still sends the pointer when its user's cursor is shown to the peer; a
  // camera view does not.
  if ((isViewOnly() && !showMyCursor()) || viewCamera()) return;
  if (e.kind == "mouse") {
    isPhysicalMouse.set(true);
    if (relativeOn() && relativeMouse) relativeMouse->updatePointerRegionTopLeftGlobal(e.position, e.localPosition);
  } else {
    isPhysicalMouse.set(false);
  }
  // Presses of other kinds end here; marking them as not physical also makes the move and release
  // handlers skip until a mouse presses or hovers again.
  if (!isPhysicalMouse.value()) return;
  MouseEventRecord record = mouseEventRecord(e, MouseEventRecord::Type::mousedown);
  if (relativeOn() && relativeMouse)
    detach(relativeMouse->sendRelativeMouseButton(record.toJson()), env_.log, "[InputModel] relative button");
  else
    handleMouse(record, e.position);
}

void InputModel::onPointUpImage(const PointerEvent& e) {
  // Withdrawn before the permission checks, so that a refused release does not leave a request
  // behind for a later move.
  refreshRemoteCoordsPending = false;
  if ((isViewOnly() && !showMyCursor()) || viewCamera()) return;
  if (relativeOn() && relativeMouse) relativeMouse->updatePointerRegionTopLeftGlobal(e.position, e.localPosition);
  if (e.kind != "mouse" || !isPhysicalMouse.value()) return;
  MouseEventRecord record = mouseEventRecord(e, MouseEventRecord::Type::mouseup);
  if (relativeOn() && relativeMouse)
    detach(relativeMouse->sendRelativeMouseButton(record.toJson()), env_.log, "[InputModel] relative button");
  else
    handleMouse(record, e.position);
}

void InputModel::onPointMoveImage(const PointerEvent& e) {
  if ((isViewOnly() && !showMyCursor()) || viewCamera()) return;
  if (e.kind != "mouse") return;
  if (relativeOn() && relativeMouse) relativeMouse->updatePointerRegionTopLeftGlobal(e.position, e.localPosition);
  if (refreshRemoteCoordsPending) {
    refreshRemoteCoordsPending = false;
    QPointer<InputModel> self(this);
    // The lookup is put off to the next turn of the event loop so that this move is handled first.
    // The model may be gone by then, hence the guarded pointer.
    QTimer::singleShot(0, this, [self] {
      if (self) detach(self->fillRemoteCoords(), self->env_.log, "[InputModel] remote windows");
    });
  }
  if (!isPhysicalMouse.value()) return;
  // A move taken by the relative mode returns before mouseEventRecord, so lastButtons keeps its
  // value from the last event that was converted.
  if (relativeMouse && relativeMouse->handleRelativeMouseMove(e.localPosition)) return;
  handleMouse(mouseEventRecord(e, MouseEventRecord::Type::mousemove), e.position, false, true, useEdgeScroll());
}

void InputModel::onPointHoverImage(const PointerEvent& e) {
  stopFling = true;
  if (isViewOnly() && !showMyCursor()) return;
  if (e.kind != "mouse") return;
  if (relativeOn() && relativeMouse) relativeMouse->updatePointerRegionTopLeftGlobal(e.position, e.localPosition);
  // Hovering is enough to mark the mouse as physical, and it is set before relative mode may take
  // the move and return.
  isPhysicalMouse.set(true);
  if (relativeMouse && relativeMouse->handleRelativeMouseMove(e.localPosition)) return;
  handleMouse(mouseEventRecord(e, MouseEventRecord::Type::mousemove), e.position, false, true, useEdgeScroll());
}

bool InputModel::keyboardPerm() const {
  auto p = parent_.lock();
  return p && p->ffiModel.keyboard();
}

// With the session gone this is false, which does not mean that sending is allowed. An absolute
// mouse event still ends in handlePointerDevicePos, which needs the session's canvas.
bool InputModel::isViewOnly() const {
  auto p = parent_.lock();
  return p && p->ffiModel.viewOnly;
}

bool InputModel::showMyCursor() const {
  auto p = parent_.lock();
  return p && p->ffiModel.showMyCursor;
}

// Read anew for each move and passed down as a flag, so a change of scroll style takes effect with
// the next event.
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
  // The release is tested first, so a release that Qt flags as auto-repeat counts as up and not as
  // a repeat.
  k.kind = e.type() == QEvent::KeyRelease ? KeyEvent::Kind::up
           : e.isAutoRepeat()             ? KeyEvent::Kind::repeat
                                          : KeyEvent::Kind::down;
  // The scan code is taken as an X11 keycode. One without a known usage gives 0, which matches no
  // case below and leaves the logical key at its default.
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
      // Both share the physical key and the command flag but have separate slots in ToReleaseKeys,
      // so press and release must agree on which one it is.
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
  // The order of the checks counts. The relative mode sees the event with the flags as they were
  // before it, and an event it takes changes neither flags nor slots and is not sent.
  if (isViewOnly() || viewCamera()) return;
  if (!env_.inputSource || env_.inputSource() != QStringLiteral("Input source 2")) return;
  if (relativeMouse ? relativeMouse->handleKeyEvent(e, alt, command, ctrl)
                    : env_.relativeKeyEvent && env_.relativeKeyEvent(e, alt, command, ctrl))
    return;
  // A repeat changes nothing about what is held, so flags and slots follow presses and releases;
  // the repeat itself is still sent below as a down.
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
        // The press is kept rewritten as its own release, with the text removed, so that
        // enterOrLeave can replay it if the real release goes to another window.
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
  // Keeps the low 16 bits, the usage without its page: 0x700E1 and 0xE1 both give 0xE1.
  int usage = static_cast<int>(e.usbHid & 0xFFFFu);
  int locks = env_.lockModes ? env_.lockModes() & (kCapsLockBit | kNumLockBit | kScrollLockBit) : 0;
  detachAwait(env_.core->ffiBind().sessionHandleVantileKeyEvent(sessionId, character.toStdString(), usage, locks,
                                                                e.kind != KeyEvent::Kind::up),
              env_.log, "[InputModel] key event");
}

void InputModel::enterOrLeave(bool enter) {
  // Done before the other state changes: each replayed release passes through handleKeyEvent,
  // which clears its flag and slot and sends the key up. Without it a modifier held while the
  // pointer leaves would stay down on the peer.
  toReleaseKeys.release([this](const KeyEvent& up) { handleKeyEvent(up); });
  // Forgetting the last move makes the next press go through refreshMousePos first, in mapPointer.
  pointerMoved = false;
  pointerInsideImage = enter;
  lastWheelTimeUs = 0;
  if (!enter) resetModifiers();
  if (relativeMouse)
    relativeMouse->onEnterOrLeaveImage(enter);
  else if (env_.relativeEnterOrLeave)
    env_.relativeEnterOrLeave(enter);
  flingTimer.cancel();
  // The opposite of the check in handleKeyEvent: with "Input source 2" the keys come through this
  // model, and the core is not told about entering or leaving.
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

// Writes the same members in the same order as modify, so both encoders give the same text. Each
// part starts with a comma, so the open object must already hold at least one member.
void InputModel::appendModifiers(std::string& s) const {
  if (ctrl) s += R"(,"ctrl":"true")";
  if (shift) s += R"(,"shift":"true")";
  if (alt) s += R"(,"alt":"true")";
  if (command) s += R"(,"command":"true")";
}

void InputModel::send(const Json& m) {
  Json msg = m;
  modify(msg);
  sendText(msg.dump());
}

// The message is taken by value, so the coroutine's frame owns it and a caller may pass a
// temporary and return the task at once.
QCoro::Task<> InputModel::sendAwaited(Json m) {
  modify(m);
  co_await env_.core->ffiBind().sessionSendMouse(sessionId, m.dump());
}

// True means the event must be held back. The position is stored on every path, so lastPointerPos
// follows the pointer even when nothing is sent.
bool InputModel::checkPeerControlProtected(double x, double y) {
  auto p = parent_.lock();
  CursorModel* cursor = p ? p->cursorModel : nullptr;
  // A viewer who merely shows a cursor does not compete for control, so neither the protection nor
  // the dead zone applies.
  bool passive = isViewOnly() && showMyCursor();
  if (!passive && cursor) {
    if (cursor->isPeerControlProtected()) {
      lastPointerPos = QPointF(x, y);
      return true;
    }
    if (!cursor->gotMouseControl) {
      // Until control is gained, small movements are ignored. From (100, 100) a move to (110, 95)
      // is held back and becomes the new reference; a jump on to (125, 95) is 15 away and takes
      // control. As the reference follows each event, slow drift does not add up.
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

// The steps that both encoders share. It must run before a caller fills mouseText_, because
// refreshMousePos below sends a message of its own through the same buffer.
std::optional<InputModel::MappedPointer> InputModel::mapPointer(std::optional<MouseEventRecord::Type> t,
                                                                int64_t buttons, QPointF offset, bool onExit,
                                                                bool moveCanvas, bool edgeScroll) {
  using Type = MouseEventRecord::Type;
  if (viewCamera()) return std::nullopt;
  double x = offset.x();
  double y = offset.y() < 0 ? 0 : offset.y();
  if (checkPeerControlProtected(x, y)) return std::nullopt;
  // Tested after the control check, so an event of unknown type still updates lastPointerPos
  // before it is dropped.
  if (!t) return std::nullopt;
  // A move has the empty type in the message, and the callers test its first character to decide
  // whether to write the position.
  const char* type = *t == Type::mousedown ? "down" : (*t == Type::mouseup ? "up" : "");
  if (*t == Type::mousemove) pointerMoved = true;
  // Button messages carry 0, 0 instead of a position, so the peer presses wherever its cursor is.
  // A press with no move since the pointer entered therefore goes through refreshMousePos first,
  // at the point just stored.
  if (*t == Type::mousedown && !pointerMoved) {
    lastPointerPos = QPointF(x, y);
    refreshMousePos();
  }
  // The point is needed for buttons too, although it is not sent with them: a press that maps
  // outside the display gives none and is dropped.
  auto point =
      handlePointerDevicePos("mouse", *t == Type::mousemove, type, x, y, onExit, buttons, moveCanvas, edgeScroll);
  if (!point) return std::nullopt;
  return MappedPointer{type, *point};
}

std::optional<Json> InputModel::processEventToPeer(Json evt, QPointF offset, bool onExit, bool moveCanvas,
                                                   bool edgeScroll) {
  std::optional<MouseEventRecord::Type> t = mouseEventType(evt.value("type", ""));
  const Json& b = evt.contains("buttons") ? evt["buttons"] : Json();
  // A missing mask, or one that is not an integer, counts as 0 and gives an empty button name.
  int64_t buttons = b.is_number_integer() ? b.get<int64_t>() : 0;
  auto m = mapPointer(t, buttons, offset, onExit, moveCanvas, edgeScroll);
  if (!m) return std::nullopt;
  evt["type"] = m->type;
  if (*m->type == '\0') {
    evt["x"] = intText(m->point.x());
    evt["y"] = intText(m->point.y());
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
  sendText(m->dump());
  return m;
}

// A second encoder of the map encoder's text, kept on purpose: moves go out without allocating (tests hold both equal).
const std::string* InputModel::handleMouse(MouseEventRecord evt, QPointF offset, bool onExit, bool moveCanvas,
                                           bool edgeScroll) {
  auto m = mapPointer(evt.type, evt.buttons, offset, onExit, moveCanvas, edgeScroll);
  if (!m) return nullptr;
  // The text the map encoder dumps for {"buttons", "type"} with "x", "y" and the modifiers
  // added: keys in that order, no blanks.
  std::string& s = mouseText_;
  // A move to (640.7, 360.2) with no button or modifier held gives
  // {"buttons":"","type":"","x":"640","y":"360"}.
  s.assign(R"({"buttons":")");
  s += buttonNameOfMask(evt.buttons);
  s += R"(","type":")";
  s += m->type;
  s += R"(","x":")";
  bool isMove = *m->type == '\0';
  appendIntText(s, isMove ? m->point.x() : 0);
  s += R"(","y":")";
  appendIntText(s, isMove ? m->point.y() : 0);
  s += '"';
  appendModifiers(s);
  s += '}';
  sendText(s);
  // Points into the shared buffer, which the next mouse message overwrites; a caller that needs
  // the text longer must copy it.
  return &s;
}

std::optional<QPointF> InputModel::handlePointerDevicePos(const std::string& kind, bool isMove, const std::string& type,
                                                          double x, double y, bool onExit, int64_t buttons,
                                                          bool moveCanvas, bool edgeScroll) {
  auto p = parent_.lock();
  if (!p || !p->canvasModel) return std::nullopt;
  CanvasModel& canvasModel = *p->canvasModel;
  // Taken before the canvas may be moved below, so the point is mapped with the canvas as the user
  // saw it when the event came.
  CanvasCoords canvas = CanvasCoords::fromCanvasModel(canvasModel);
  std::optional<RemoteRect> rect = p->ffiModel.displaysRect();
  // During a drag the pointer may be over another window that shows a different display. A point
  // outside this window's frame is looked up there, and that window's canvas and display then
  // replace this one's.
  if (isMove && !remoteWindowCoords.empty() && remoteWindowFrame) {
    bool inside = 0 <= x && x <= remoteWindowFrame->width() && 0 <= y && y <= remoteWindowFrame->height();
    if (!inside)
      if (const RemoteWindowCoords* c = findRemoteCoords(x, y, remoteWindowCoords)) {
        canvas = c->canvas;
        rect = c->remoteRect;
        x -= c->relativeOffsetX;
        y -= c->relativeOffsetY;
        // The pointer is over another window, so this window's canvas must neither scroll nor move
        // its cursor for it.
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
  // Both tests use the position within the canvas, so they must come before the shifts and the
  // division below change x and y.
  bool nearRight = (canvas.width - x) < 3;
  bool nearBottom = (canvas.height - y) < 3;
  double scale = canvas.scale;
  double imageWidth = rect->width() * scale;
  double imageHeight = rect->height() * scale;
  if (canvas.scrollStyle == ScrollStyle::scrollauto) {
    x -= canvas.x;
    y -= canvas.y;
  } else {
    // scrollX and scrollY are fractions of the scaled image. A display 2000 wide at scale 0.5 is
    // 1000 wide in the view; with an 800 wide canvas and scrollX 0.1, x 300 becomes 300 + 100 =
    // 400, and after the division 800. An image smaller than the canvas is centred, so the margin
    // is taken off.
    x += imageWidth * canvas.scrollX;
    y += imageHeight * canvas.scrollY;
    if (canvas.width > imageWidth) x -= (canvas.width - imageWidth) / 2;
    if (canvas.height > imageHeight) y -= (canvas.height - imageHeight) / 2;
  }
  x /= scale;
  y /= scale;
  // On a shrunken image one view pixel covers several remote ones, and the last column or row
  // could not be reached. At scale 0.4 a 2000 wide display fills 800 pixels: x 799 maps to 1997.5,
  // and the added step of 1.5 gives 1999, the last column.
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

// Moves the point to the edge with the strictly smallest signed distance. In a 1920 by 1080
// display at 0, 0 the point (1900, 500) has distances 1900, 19, 500 and 579 and becomes (1919,
// 500). On a tie, as at (10, 10), it is left as it is.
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
  // For a Windows peer the right and bottom bounds themselves count as inside; elsewhere the last
  // valid position is one less.
  double minX = rect.left, maxX = windows ? rect.right : rect.right - 1;
  double minY = rect.top, maxY = windows ? rect.bottom : rect.bottom - 1;
  // A point up to 5 outside is pulled to the edge, so that a slight overshoot still reaches it.
  // With a right bound of 1920 and a peer other than Windows, 1923 becomes 1919, while 1925 stays
  // outside.
  if (minX - 5 <= x && x < minX) x = minX;
  if (maxX < x && x <= maxX + 5) x = maxX;
  if (minY - 5 <= y && y < minY) y = minY;
  if (maxY < y && y <= maxY + 5) y = maxY;
  bool inX = minX <= x && x <= maxX, inY = minY <= y && y <= maxY;
  if (isLocal && kind == "mouse") {
    if (inX && inY) return QPointF(x, y);
    // A release of the left button passes from anywhere; otherwise a drag that ends outside the
    // display would leave the button held on the peer.
    if (type == "up" && buttons == 1) return QPointF(x, y);
    return std::nullopt;
  }
  if (!inX && !inY) return std::nullopt;
  // Other kinds need one axis inside and have the other clamped. The inner max keeps the bounds in
  // order for an empty rectangle, since std::clamp is undefined when the lower bound exceeds the
  // upper.
  return QPointF(std::clamp(x, minX, std::max(minX, maxX)), std::clamp(y, minY, std::max(minY, maxY)));
}

void InputModel::tryMoveEdgeOnExit(QPointF pos) { handleMouse(MouseEventRecord{}, pos, true); }

void InputModel::refreshMousePos() { handleMouse(MouseEventRecord{}, lastPointerPos, false, true, useEdgeScroll()); }

void InputModel::onPointerDown() {
  stopFling = true;
  // The list of other windows holds for one drag. Resetting the frame as well switches the lookup
  // in handlePointerDevicePos off until fillRemoteCoords has brought a new one.
  remoteWindowCoords.clear();
  remoteWindowFrame.reset();
}

QCoro::Task<> InputModel::fillRemoteCoords() {
  if (!env_.fetchOtherWindows) co_return;
  QPointer<InputModel> self(this);
  std::vector<RemoteWindowCoords> list;
  auto frame = co_await env_.fetchOtherWindows(list);
  // The model may be destroyed during the wait. The list lives in the coroutine's frame until
  // then, so the fetch does not write into the model.
  if (!self) co_return;
  for (auto& c : list) remoteWindowCoords.push_back(std::move(c));
  remoteWindowFrame = frame;
}

// --- commands ---

namespace {

// A finished task for commands that are refused, so that callers can await the result in either
// case.
QCoro::Task<> nothing() { co_return; }

}  // namespace

// The messages are built outside the coroutines: brace-initialised JSON inside a coroutine
// body trips GCC 12.
QCoro::Task<> InputModel::sendMouse(const std::string& type, MouseButtons button) {
  if (!keyboardPerm() || viewCamera()) return nothing();
  return sendAwaited(Json{{"type", type}, {"buttons", mouseButtonName(button)}});
}

QCoro::Task<> InputModel::tap(MouseButtons b) {
  // Waiting for the press before sending the release keeps the two in order.
  co_await sendMouse("down", b);
  co_await sendMouse("up", b);
}

QCoro::Task<> InputModel::moveMouse(double x, double y) {
  if (!keyboardPerm() || viewCamera()) return nothing();
  // A point that is not a number or lies beyond any display is no place to move to.
  auto ix = truncToInt(x), iy = truncToInt(y);
  if (!ix || !iy) return nothing();
  return sendAwaited(Json{{"x", std::to_string(*ix)}, {"y", std::to_string(*iy)}});
}

QCoro::Task<> InputModel::scroll(int64_t y) {
  if (viewCamera()) return nothing();
  auto p = parent_.lock();
  std::string id = p && p->canvasModel ? p->canvasModel->id : std::string();
  return sendAwaited(Json{{"id", id}, {"type", "wheel"}, {"y", std::to_string(y)}});
}

void InputModel::sendMobileRelativeMouseMove(double dx, double dy) {
  if (!keyboardPerm() || viewCamera()) return;
  if (!isRelativeMouseModeSupported() || !relativeOn()) return;
  // Whole steps are sent and the fraction is kept for the next call. Three moves of 0.4 add up to
  // 1.2: the third sends 1 and keeps 0.2, so slow motion is not lost to truncation.
  touchRelativeRemainderX += dx;
  touchRelativeRemainderY += dy;
  auto ix = truncToInt(touchRelativeRemainderX), iy = truncToInt(touchRelativeRemainderY);
  if (!ix || !iy) {
    // Not a number: the remainders start again.
    touchRelativeRemainderX = touchRelativeRemainderY = 0;
    return;
  }
  touchRelativeRemainderX -= *ix;
  touchRelativeRemainderY -= *iy;
  if (*ix == 0 && *iy == 0) return;
  // The map form's text, {"type", "x", "y"} and the modifiers, written into the kept buffer.
  std::string& s = mouseText_;
  s.assign(R"({"type":"move_relative","x":")");
  appendInt(s, *ix);
  s += R"(","y":")";
  appendInt(s, *iy);
  s += '"';
  appendModifiers(s);
  s += '}';
  sendText(s);
}

QCoro::Task<> InputModel::onMobileApps() {
  co_await sendMouse("down", MouseButtons::wheel);
  QPointer<InputModel> self(this);
  if (env_.timers) co_await sleepFor(*env_.timers, 500);
  // The model is checked after the pause, since it may be gone. With no timers the release follows
  // the press directly.
  if (self) co_await sendMouse("up", MouseButtons::wheel);
}

void InputModel::onMobileBack() {
  // An unknown version counts as current.
  std::string version = peerVersion();
  if (version.empty()) version = "1.3.8";
  // Peers older than 1.3.8 get a right click in place of the back button.
  bool old = compareVersions(version, "1.3.8") < 0;
  detach(tap(old ? MouseButtons::right : MouseButtons::back), env_.log, "[InputModel] back");
}

void InputModel::newKeyboardMode(const std::string& character, int usage, bool down) {
  int locks = env_.lockModes ? env_.lockModes() & (kCapsLockBit | kNumLockBit | kScrollLockBit) : 0;
  detachAwait(env_.core->ffiBind().sessionHandleVantileKeyEvent(sessionId, character, usage, locks, down), env_.log,
              "[InputModel] key event");
}

QCoro::Task<> InputModel::tapHidKey(int usage) {
  newKeyboardMode("vantile_key", usage, true);
  QPointer<InputModel> self(this);
  if (env_.timers) {
    auto pause = sleepFor(*env_.timers, 100);
    co_await pause;
  }
  if (self) newKeyboardMode("vantile_key", usage, false);
}

void InputModel::sendPointer(const TouchRecord& r) {
  if (!viewCamera()) sendTouch(r, false);
}

// --- settings ---

QCoro::Task<> InputModel::updateKeyboardMode() {
  QPointer<InputModel> self(this);
  auto mode = co_await env_.core->ffiBind().sessionGetKeyboardMode(sessionId);
  // With no answer from the core the mode becomes "legacy".
  if (self) keyboardMode = mode.value_or("legacy");
}

QCoro::Task<> InputModel::updateTrackpadSpeed() {
  QPointer<InputModel> self(this);
  auto speed = co_await env_.core->ffiBind().sessionGetTrackpadSpeed(sessionId);
  if (!self) co_return;
  // A missing speed or one outside 10 to 1000 becomes 100, a factor of 1; a speed of 250 gives
  // 2.5.
  trackpadSpeed = speed && *speed >= 10 && *speed <= 1000 ? *speed : 100;
  trackpadSpeedFactor = trackpadSpeed / 100.0;
}

// --- wheel and trackpad ---

namespace {

// The sign the peer scrolls by: the local delta inverted.
int64_t invertedSign(int64_t v) { return v > 0 ? -1 : (v < 0 ? 1 : 0); }

// Both parts truncated; none when either is not a number or out of range, so the caller
// drops the command instead of sending a made-up 0.
std::optional<std::pair<int64_t, int64_t>> truncPair(double x, double y) {
  auto ix = truncToInt(x), iy = truncToInt(y);
  if (!ix || !iy) return std::nullopt;
  return std::pair<int64_t, int64_t>(*ix, *iy);
}

}  // namespace

std::string InputModel::wheelOrTrackpadText(const char* type, int64_t x, int64_t y) {
  // Written by hand: the core reads this exact spacing.
  return std::string("{\"type\": \"") + type + "\", \"x\": \"" + std::to_string(x) + "\", \"y\": \"" +
         std::to_string(y) + "\"}";
}

// The failure handler captures the log and not the model, so an answer that arrives late does not
// touch a model that is gone.
void InputModel::sendText(const std::string& text) {
  bridge::KorvaneImpl& core = env_.core->ffiBind();
  // The answers of every mouse message go to one port, opened with the first: a message
  // costs the core's record of its bytes and nothing else.
  if (!mouseAnswers_)
    mouseAnswers_ = core.sessionSendMouseAnswers(
        [log = env_.log](std::exception_ptr e) { reportFailure(e, log, "[InputModel] send mouse"); });
  core.sessionSendMousePosted(mouseAnswers_, sessionId, text);
}

void InputModel::sendTouch(const TouchRecord& r, bool withModifiers) {
  std::string& s = pointerText_;
  s.clear();
  r.appendOpenText(s);
  if (withModifiers) appendModifiers(s);
  s += '}';
  bridge::KorvaneImpl& core = env_.core->ffiBind();
  if (!pointerAnswers_)
    pointerAnswers_ = core.sessionSendPointerAnswers(
        [log = env_.log](std::exception_ptr e) { reportFailure(e, log, "[InputModel] send pointer"); });
  core.sessionSendPointerPosted(pointerAnswers_, sessionId, s);
}

void InputModel::onPointerSignalImage(QPointF d, int64_t timeUs) {
  if (isViewOnly() || viewCamera()) return;
  auto steps = truncPair(d.x(), d.y());
  if (!steps) return;
  int64_t h = 0, v = 0;
  // One axis is sent per event, the larger one, with a tie going to the vertical, and its size is
  // reduced to a sign: (30, -120) gives a vertical step of 1, (0, 120) one of -1.
  if (std::abs(d.x()) > std::abs(d.y()))
    h = invertedSign(steps->first);
  else
    v = invertedSign(steps->second);
  sendText(wheelOrTrackpadText("wheel", h, v));
  lastWheelTimeUs = timeUs;
}

// Keeps a nearly straight swipe from drifting sideways: if one axis is at least 1.6 times the
// other, the smaller is dropped. (10, 4) becomes (10, 0), while (10, 8) stays diagonal. Deltas
// below 0.2 on both axes are too small to judge and pass unchanged.
QPointF InputModel::filterTrackpadDeltaAxis(QPointF d) {
  double a = std::abs(d.x()), b = std::abs(d.y());
  if (a < 0.2 && b < 0.2) return d;
  if (b >= 1.6 * a) return {0, d.y()};
  if (a >= 1.6 * b) return {d.x(), 0};
  return d;
}

void InputModel::onPointerPanZoomStart(QPointF position) {
  // The scale of an update is relative to the start of the gesture, so the reference for the first
  // pinch step goes back to 1.
  lastScale = 1;
  stopFling = true;
  if (isViewOnly() || viewCamera()) return;
  if (peerPlatform() == "Android") handlePointerEvent(TouchRecord::Type::pan_start, position);
}

void InputModel::onPointerPanZoomUpdate(QPointF panDelta, double scale) {
  if (isViewOnly() || viewCamera()) return;
  auto platform = peerPlatform();
  bool android = platform == "Android", windows = platform == "Windows";
  // Checked before anything is stored, so a value that is not a number never reaches lastScale or
  // the remainder.
  if (!std::isfinite(scale) || !truncPair(panDelta.x(), panDelta.y())) return;
  if (!android) {
    // A pinch is sent in thousandths of change: going from 1 to 1.25 sends 250. A change too small
    // for a step goes on as a scroll.
    auto step = truncToInt((scale - lastScale) * 1000);
    if (!step) return;
    const int64_t s = *step;
    lastScale = scale;
    if (s != 0) {
      // A pinching update carries no scroll.
      sendTouch(TouchRecord::scaleStep(s), false);
      return;
    }
  }
  QPointF delta = panDelta * trackpadSpeedFactor;
  if (windows) delta *= 2.5;
  delta = filterTrackpadDeltaAxis(delta);
  // Kept after scaling and filtering, because onPointerPanZoomEnd starts the fling with the last
  // delta in this form.
  trackpadLastDelta = delta;
  int64_t x = 0, y = 0;
  if (platform == "Linux") {
    // A Linux peer gets coarser steps, so fractions are carried over. Two deltas of 10 add 0.6
    // each: the first sends nothing, the second reaches 1.2, sends 1 and keeps 0.2.
    trackpadRemainder += delta * 0.06;
    auto steps = truncPair(trackpadRemainder.x(), trackpadRemainder.y());
    if (!steps) {
      // Remainders out of range start again rather than poison every later step.
      trackpadRemainder = {};
      return;
    }
    x = steps->first;
    y = steps->second;
    trackpadRemainder -= QPointF(static_cast<double>(x), static_cast<double>(y));
  } else {
    auto steps = truncPair(delta.x(), delta.y());
    if (!steps) return;
    x = steps->first;
    y = steps->second;
    if (x == 0 && y == 0) {
      // A slow motion still scrolls one step along its dominant axis.
      double major = std::abs(delta.x()) > std::abs(delta.y()) ? delta.x() : delta.y();
      // Motion of 0.1 or less on the larger axis is treated as rest: 0.5 gives a step of 1, 0.05
      // gives none and nothing is sent.
      int64_t step = major > 0.1 ? 1 : (major < -0.1 ? -1 : 0);
      (std::abs(delta.x()) > std::abs(delta.y()) ? x : y) = step;
    }
  }
  if (x == 0 && y == 0) return;
  if (android) {
    handlePointerEvent(TouchRecord::Type::pan_update, QPointF(static_cast<double>(x), static_cast<double>(y)));
    return;
  }
  sendText(wheelOrTrackpadText("trackpad", x, y));
}

void InputModel::onPointerPanZoomEnd(QPointF position) {
  if (viewCamera()) return;
  auto platform = peerPlatform();
  if (platform == "Android") {
    handlePointerEvent(TouchRecord::Type::pan_end, position);
    return;
  }
  // A step of 0 marks the end of the scaling and is sent even if the gesture had no pinch.
  sendTouch(TouchRecord::scaleStep(0), false);
  // The earlier fling must be over before stopFling is cleared, or its pending step would run on
  // beside the new one.
  waitLastFlingDone();
  stopFling = false;
  // The threshold is scaled by the same factors as the stored delta, so the finger speed needed
  // does not depend on the settings. At factor 1 it is 2, and 5 for a Windows peer.
  double t = 2 * trackpadSpeedFactor * (platform == "Windows" ? 2.5 : 1);
  if (std::abs(trackpadLastDelta.x()) > t || std::abs(trackpadLastDelta.y()) > t) {
    flingActive = true;
    scheduleFling(trackpadLastDelta.x(), trackpadLastDelta.y());
  }
  // Cleared so that a following gesture without any scroll does not start a fling from this one's
  // delta.
  trackpadLastDelta = {};
}

void InputModel::scheduleFling(double dx, double dy) {
  if (viewCamera()) return;
  if ((dx == 0 && dy == 0) || stopFling || !env_.timers) {
    flingActive = false;
    return;
  }
  // One shot per step: flingStep arms the next one, so checking stopFling at both ends of the
  // chain is enough to end it.
  flingTimer = singleShot(*env_.timers, 30, [this, dx, dy] { flingStep(dx, dy); });
}

void InputModel::flingStep(double dx, double dy) {
  if (stopFling) {
    flingActive = false;
    return;
  }
  // The delta shrinks by 3 percent per step, and the fling ends once both axes truncate to 0. On a
  // peer other than Linux a delta of 20 falls below 1 at the 99th step. The fraction stays in dx
  // and dy, so truncation does not speed up the decay.
  dx *= 0.97;
  dy *= 0.97;
  double k = peerPlatform() == "Linux" ? 0.06 : 1;
  auto steps = truncPair(dx * k, dy * k);
  int64_t x = steps ? steps->first : 0, y = steps ? steps->second : 0;
  if (x == 0 && y == 0) {
    flingActive = false;
    return;
  }
  sendText(wheelOrTrackpadText("trackpad", x, y));
  scheduleFling(dx, dy);
}

void InputModel::waitLastFlingDone() {
  // Everything runs on one loop, so no fling step can run while this waits: stopping the
  // fling and cancelling its timer ends it at once.
  if (flingActive) stopFling = true;
  flingTimer.cancel();
  flingActive = false;
}

void InputModel::handlePointerEvent(TouchRecord::Type type, QPointF offset) {
  if (checkPeerControlProtected(offset.x(), offset.y())) return;
  std::optional<std::pair<int64_t, int64_t>> at;
  // An update carries a distance, which is sent as it is; start and end carry a position in the
  // view and are mapped to the display. A scale record has no point here and is dropped below.
  if (type == TouchRecord::Type::pan_update) {
    at = truncPair(offset.x(), offset.y());
  } else if (type == TouchRecord::Type::pan_start || type == TouchRecord::Type::pan_end) {
    auto point = handlePointerDevicePos("touch", true, TouchRecord::typeName(type), offset.x(), offset.y());
    if (!point) return;
    at = truncPair(point->x(), point->y());
  }
  if (!at || viewCamera()) return;
  sendTouch(TouchRecord::pan(type, at->first, at->second), true);
}

}  // namespace korvane
