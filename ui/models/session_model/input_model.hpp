// The encoder of all user input of one session: key events with their HID usage, character
// and lock state, the held-modifier register replayed on enter and leave, pointer events
// mapped from the window to the remote display as mouse messages, and the direct mouse
// commands (buttons, moves, wheel, touch moves).
#pragma once

#include <QPointF>
#include <QSizeF>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "generated_bridge/korvane_platform.hpp"
#include "models/session_model/remote_window_coords.hpp"
#include "models/session_model/session_utils.hpp"

class QKeyEvent;

namespace korvane {

class DebugLog;
class RelativeMouseHost;
class RelativeMouseModel;

// The modifier keys the register knows; every other key is `other`.
enum class LogicalKey { other, altLeft, altRight, controlLeft, controlRight, shiftLeft, shiftRight, metaLeft, metaRight, superKey, keyG };

struct KeyEvent {
  enum class Kind { down, repeat, up };
  Kind kind = Kind::down;
  // The physical key's USB HID usage, possibly with its usage page in the upper 16 bits.
  uint32_t usbHid = 0;
  LogicalKey logical = LogicalKey::other;
  QString character;
  int64_t timestampUs = 0;
};

// A toolkit key event as the key path sees it: the usage from the native scan code (an X11
// key code); a key without a known usage goes out with usage 0.
KeyEvent keyEventFromQt(const QKeyEvent& e, int64_t timestampUs = 0);

// Lock-mode bits sent with every key event.
inline constexpr int kCapsLockBit = 2;
inline constexpr int kNumLockBit = 4;
inline constexpr int kScrollLockBit = 8;

// Nine slots of key-up events to replay, in replay order.
class ToReleaseKeys {
 public:
  enum Slot { shiftLeft, shiftRight, controlLeft, controlRight, altLeft, altRight, metaLeft, metaRight, superKey, kSlots };
  static std::optional<Slot> slotOf(LogicalKey k);
  void set(Slot s, KeyEvent up) { slots_[s] = std::move(up); }
  void clear(Slot s) { slots_[s].reset(); }
  const std::optional<KeyEvent>& at(Slot s) const { return slots_[s]; }
  // Passes every stored key-up, from a snapshot, to fn in slot order.
  void release(const std::function<void(const KeyEvent&)>& fn) const;

 private:
  std::array<std::optional<KeyEvent>, kSlots> slots_;
};

enum class MouseButtons { left, right, wheel, back, forward };
const char* mouseButtonName(MouseButtons b);
// "left" for 1, "right" 2, "wheel" 4, "back" 8, "forward" 16, else "".
const char* buttonNameOfMask(int64_t mask);

// A touch record for session_send_pointer, {"k": "touch", "v": {"t": type, "v": value}}, as a
// value: the value is the pinch step for "scale" and the point {"x", "y"} for the pan types.
struct TouchRecord {
  enum class Type { scale, pan_start, pan_update, pan_end };
  Type type = Type::scale;
  int64_t scale = 0;
  int64_t x = 0, y = 0;
  static TouchRecord scaleStep(int64_t step) { return {Type::scale, step, 0, 0}; }
  static TouchRecord pan(Type t, int64_t x, int64_t y) { return {t, 0, x, y}; }
  static const char* typeName(Type t);
  // The text the map form dumps, without its closing brace (members may follow).
  void appendOpenText(std::string& out) const;
  nlohmann::ordered_json toJson() const;
};

// What the input model takes from its window.
struct InputEnv {
  PlatformFFI* core = nullptr;
  DebugLog* log = nullptr;
  TimerService* timers = nullptr;
  std::function<bool()> isViewCamera;
  // The keyboard input source ("Input source 2": the UI encodes the keys itself).
  std::function<QString()> inputSource;
  // The local keyboard's lock bits (Caps 2, Num 4, Scroll 8).
  std::function<int()> lockModes;
  // Relative mouse mode: on, supported, and its key hook (true: consumed).
  std::function<bool()> relativeMouseMode;
  std::function<bool()> relativeMouseSupported;
  std::function<bool(const KeyEvent&, bool alt, bool command, bool ctrl)> relativeKeyEvent;
  std::function<void(bool enter)> relativeEnterOrLeave;
  // The other remote windows' geometry and this window's frame (none when unreadable).
  std::function<QCoro::Task<std::optional<RemoteRect>>(std::vector<RemoteWindowCoords>&)> fetchOtherWindows;
  // Relative mouse mode of its own: the window's host channel, the toast, the window's
  // frame and view, and the window's per-peer record of the mode. Without a host the
  // relative hooks above stand in.
  RelativeMouseHost* relativeHost = nullptr;
  std::function<void(const QString& key)> toast;
  std::function<bool()> hasWindowId;
  std::function<QCoro::Task<RemoteRect>()> windowFrame;
  std::function<std::optional<std::pair<double, double>>()> view;
  RxMap<QString, bool>* relativeModeByPeer = nullptr;
};

// The input event of a pointer handler, {"buttons": mask, "type": type}, as a value: the
// per-event path encodes it without building a map.
struct MouseEventRecord {
  enum class Type { mousedown, mouseup, mousemove };
  int64_t buttons = 0;
  Type type = Type::mousemove;
  static const char* typeName(Type t);
  nlohmann::ordered_json toJson() const { return {{"buttons", buttons}, {"type", typeName(type)}}; }
};

// A pointer event over the remote image: its position in the window and in the image view.
struct PointerEvent {
  QPointF position, localPosition;
  int64_t buttons = 0;
  // "mouse", "touch", "stylus", ...
  std::string kind = "mouse";
};

class InputModel : public QObject {
 public:
  using Json = nlohmann::ordered_json;
  InputModel(std::weak_ptr<SessionParent> parent, QUuid sessionId, InputEnv env);
  ~InputModel() override;

  const QUuid sessionId;
  bool shift = false, ctrl = false, alt = false, command = false;
  ToReleaseKeys toReleaseKeys;
  bool pointerMoved = false;
  bool pointerInsideImage = false;
  int64_t lastWheelTimeUs = 0;
  Timer flingTimer;
  QPointF lastPointerPos;
  std::vector<RemoteWindowCoords> remoteWindowCoords;
  std::optional<RemoteRect> remoteWindowFrame;
  double touchRelativeRemainderX = 0, touchRelativeRemainderY = 0;
  // "map", "translate" or "legacy" once read.
  std::string keyboardMode;
  // Trackpad: speed in percent (10..1000) and as a factor, the last filtered delta that
  // seeds a fling, the fractions kept for Linux peers, and the previous pinch scale.
  int trackpadSpeed = 100;
  double trackpadSpeedFactor = 1;
  QPointF trackpadLastDelta;
  QPointF trackpadRemainder;
  double lastScale = 1;
  bool stopFling = true;
  bool flingActive = false;
  // The last pointer over the image was a mouse; the button mask of the previous event.
  Rx<bool> isPhysicalMouse{false};
  int64_t lastButtons = 0;
  bool refreshRemoteCoordsPending = false;
  Rx<bool> relativeMouseMode{false};
  std::unique_ptr<RelativeMouseModel> relativeMouse;
  // Set by the page: cancels its pending update of the pointer-lock centre.
  std::function<void()> onRelativeMouseDisabled;

  bool keyboardPerm() const;
  bool isViewOnly() const;
  bool showMyCursor() const;
  bool useEdgeScroll() const;
  std::optional<std::string> peerPlatform() const;
  std::string peerVersion() const;

  // Keyboard.
  void handleKeyEvent(const KeyEvent& e);
  void enterOrLeave(bool enter);
  void inputKey(const std::string& name, bool down = false, bool press = true);
  void resetModifiers() { shift = ctrl = alt = command = false; }

  // Pointer.
  Json& modify(Json& m) const;
  // The members modify adds, appended to a message text before its closing brace.
  void appendModifiers(std::string& text) const;
  std::optional<Json> processEventToPeer(Json evt, QPointF offset, bool onExit = false, bool moveCanvas = true,
                                         bool edgeScroll = false);
  std::optional<Json> handleMouse(Json evt, QPointF offset, bool onExit = false, bool moveCanvas = true,
                                  bool edgeScroll = false);
  // The same for a record: the message is written into one buffer kept by the model and
  // handed to the core from there. The sent text, valid until the next message; none when
  // nothing was sent.
  const std::string* handleMouse(MouseEventRecord evt, QPointF offset, bool onExit = false, bool moveCanvas = true,
                                 bool edgeScroll = false);
  std::optional<QPointF> handlePointerDevicePos(const std::string& kind, bool isMove, const std::string& type, double x,
                                                double y, bool onExit = false, int64_t buttons = 1,
                                                bool moveCanvas = true, bool edgeScroll = false);
  static std::optional<QPointF> getPointInRemoteRect(bool isLocal, const std::optional<std::string>& platform,
                                                     const std::string& kind, const std::string& type,
                                                     const RemoteRect& rect, int64_t buttons, double x, double y);
  static QPointF setNearestEdge(double x, double y, const RemoteRect& rect);
  void tryMoveEdgeOnExit(QPointF pos);
  void refreshMousePos();
  // The pointer-down handler's part: forget the other windows until the next move fills them.
  void onPointerDown();
  QCoro::Task<> fillRemoteCoords();

  // Commands.
  QCoro::Task<> sendMouse(const std::string& type, MouseButtons button);
  QCoro::Task<> tapDown(MouseButtons b) { return sendMouse("down", b); }
  QCoro::Task<> tapUp(MouseButtons b) { return sendMouse("up", b); }
  QCoro::Task<> tap(MouseButtons b);
  QCoro::Task<> moveMouse(double x, double y);
  QCoro::Task<> scroll(int64_t y);
  // Posted from the kept buffer: nothing to await.
  void sendMobileRelativeMouseMove(double dx, double dy);
  QCoro::Task<> onMobileHome() { return tap(MouseButtons::wheel); }
  QCoro::Task<> onMobileApps();
  void onMobileBack();
  // A touch record, handed to the core from one kept text (no modifiers).
  void sendPointer(const TouchRecord& r);
  // A key of the peer by character text and HID usage, with the local lock bits.
  void newKeyboardMode(const std::string& character, int usage, bool down);
  // Down, 100 ms, up, of one HID usage (the mobile peer's power and volume keys).
  QCoro::Task<> tapHidKey(int usage);
  QCoro::Task<> onMobilePower() { return tapHidKey(0x66); }
  QCoro::Task<> onMobileVolumeUp() { return tapHidKey(0x80); }
  QCoro::Task<> onMobileVolumeDown() { return tapHidKey(0x81); }

  // Pointer handlers of the image.
  void onPointDownImage(const PointerEvent& e);
  void onPointUpImage(const PointerEvent& e);
  void onPointMoveImage(const PointerEvent& e);
  void onPointHoverImage(const PointerEvent& e);
  // {"buttons", "type"}: a change of the mask during a move is a press or a release.
  Json getMouseEvent(const PointerEvent& e, const std::string& type);
  MouseEventRecord mouseEventRecord(const PointerEvent& e, MouseEventRecord::Type type);

  // Relative mouse mode.
  bool setRelativeMouseMode(bool on);
  void updateImageWidgetSize(QSizeF size);
  bool isRelativeMouseModeSupported() const;
  QCoro::Task<> updatePointerLockCenter();
  void onWindowBlur();
  void onWindowFocus();
  void exitRelativeMouseModeWithKeyRelease();
  void disposeRelativeMouseMode();

  // Settings read back from the core.
  QCoro::Task<> updateKeyboardMode();
  QCoro::Task<> updateTrackpadSpeed();

  // Wheel and trackpad over the image (scroll deltas and positions as the toolkit gives
  // them); the event time is in microseconds.
  void onPointerSignalImage(QPointF scrollDelta, int64_t timeUs);
  void onPointerPanZoomStart(QPointF position);
  void onPointerPanZoomUpdate(QPointF panDelta, double scale);
  void onPointerPanZoomEnd(QPointF position);
  // Stops a running fling and cancels its timer.
  void waitLastFlingDone();
  // A touch message for Android peers: "pan_start", "pan_update" (offset is the step) or
  // "pan_end" (offset is the window position).
  void handlePointerEvent(TouchRecord::Type type, QPointF offset);

  // Trackpad delta with its minor axis dropped when the motion is clearly along one axis.
  static QPointF filterTrackpadDeltaAxis(QPointF delta);
  // {"type": "wheel", "x": "H", "y": "V"} with one blank after each colon and comma.
  static std::string wheelOrTrackpadText(const char* type, int64_t x, int64_t y);

 private:
  void scheduleFling(double dx, double dy);
  void flingStep(double dx, double dy);
  void sendText(const std::string& text);
  void sendTouch(const TouchRecord& r, bool withModifiers);
  bool checkPeerControlProtected(double x, double y);
  bool relativeOn() const;
  std::string sessionPeerId() const;
  bool viewCamera() const { return env_.isViewCamera && env_.isViewCamera(); }
  void send(const Json& m);
  QCoro::Task<> sendAwaited(Json m);
  // Steps shared by both encoders, from the view-camera gate to the mapped point: the
  // message type ("down", "up" or "" for a move; an unknown input type has none) and the
  // point, or none when nothing goes out.
  struct MappedPointer {
    const char* type;
    QPointF point;
  };
  std::optional<MappedPointer> mapPointer(std::optional<MouseEventRecord::Type> type, int64_t buttons, QPointF offset,
                                          bool onExit, bool moveCanvas, bool edgeScroll);
  std::optional<QPointF> viewToRemote(const std::string& kind, const CanvasCoords& canvas,
                                      const std::optional<RemoteRect>& rect, const std::string& type,
                                      int64_t buttons, double x, double y, bool onExit);

  std::weak_ptr<SessionParent> parent_;
  InputEnv env_;
  // The last mouse message of handleMouse(MouseEventRecord): reserved once, rewritten per event.
  std::string mouseText_;
  bridge::AnswerPort mouseAnswers_;
  // The same for touch records, to session_send_pointer.
  std::string pointerText_;
  bridge::AnswerPort pointerAnswers_;
  QMetaObject::Connection relativeModeWorker_;
};

}  // namespace korvane
