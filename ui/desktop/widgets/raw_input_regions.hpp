// The views that turn what the local user does over the remote image into session input:
// the key focus scope (every key goes to the input model and stops there), the pointer
// region (mouse, wheel and hover to the input model, and the cursor shown), and the touch
// region (touch and stylus gestures through the gesture arena into mouse actions, pinch
// messages and wheel steps).
#pragma once

#include <QCursor>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "common/gestures/touch_recognizers.hpp"

namespace korvane {

class CursorModel;
class DebugLog;
class FFI;
class FfiModel;
class InputModel;
class TimerService;
struct PointerEvent;

class RawKeyFocusScope : public QWidget {
  Q_OBJECT
 public:
  RawKeyFocusScope(InputModel* inputModel, std::function<void(bool focused)> onFocusChange, QWidget* child,
                   QWidget* parent = nullptr);
  int keysHandled() const { return keysHandled_; }

 protected:
  bool event(QEvent* e) override;
  bool focusNextPrevChild(bool) override { return false; }
  void showEvent(QShowEvent* e) override;

 private:
  InputModel* inputModel_;
  std::function<void(bool)> onFocusChange_;
  int keysHandled_ = 0;
  bool askedFocus_ = false;
};

class RawPointerMouseRegion : public QWidget {
  Q_OBJECT
 public:
  struct Hooks {
    std::optional<QCursor> cursor;
    std::function<void()> onEnter, onExit, onPointerDown;
  };
  // `ffi` is the session whose input model gets the events; it must exist while the
  // region does.
  RawPointerMouseRegion(FFI& ffi, QWidget* child, Hooks hooks, QWidget* parent = nullptr);
  // Chooses the cursor again (the session's view-only flag decides).
  void updateCursor();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  bool handle(QEvent* e);
  PointerEvent pointerOf(const QPointF& local, Qt::MouseButtons buttons, bool fromTouch) const;
  FFI& ffi_;
  QWidget* child_;
  Hooks hooks_;
};

// The session models the touch region drives.
struct TouchRegionModels {
  InputModel* input = nullptr;
  CursorModel* cursor = nullptr;
  FfiModel* ffiModel = nullptr;
  TimerService* timers = nullptr;
  DebugLog* log = nullptr;
  // The session's.
  static TouchRegionModels of(FFI& ffi);
};

// What the touch region takes from its page.
struct TouchRegionEnv {
  TimerService* timers = nullptr;  // the session's when null
  // A point over the toolbar or an overlay: the touch there does not move the cursor.
  std::function<bool(QPointF local)> blocked;
  // The other windows' geometry for the one-finger drag (skipped when unset).
  std::function<void()> setRemoteWindowCoords;
};

// The touch region's gesture handlers and the recognizers that call them.
class RawTouchGestureDetectorRegion : public QWidget {
  Q_OBJECT
 public:
  using Env = TouchRegionEnv;
  RawTouchGestureDetectorRegion(TouchRegionModels models, bool isCamera, QWidget* child, Env env = {},
                                QWidget* parent = nullptr);
  ~RawTouchGestureDetectorRegion() override;

  // The gesture state (read by tests).
  struct State {
    std::optional<gestures::DeviceKind> lastDeviceKind;
    std::optional<gestures::GestureDetails> lastTapDownDetails;
    QPointF lastTouchDownPosition, lastTwoFingerTapDownPosition, longPressPosition;
    int64_t longPressTime = 0;
    double scrollIntegral = 0;
    double lastScale = 1;
    bool panStarted = false;
  };
  const State& state() const { return state_; }
  gestures::GestureBinding& binding() { return binding_; }
  // The two- and three-finger recognizer whose callbacks the region sets (read by tests).
  gestures::CustomTouchGestureRecognizer& customRecognizer() { return custom_; }
  // Feeds one pointer event as the touch events do (tests and the touch path).
  void dispatch(const gestures::PointerEvent& e);
  // Where a pointer of the region (numbered by its presses from 1) was last seen, in the
  // window and in the region.
  std::optional<std::pair<QPointF, QPointF>> positionOf(int pointer) const;
  // Sets the recognizers' callbacks again; the three-finger drag is off for Android peers.
  void makeGestures();

 protected:
  bool event(QEvent* e) override;

 private:
  bool touchBased() const;
  QCoro::Task<bool> moveTo(QPointF p);
  void run(QCoro::Task<> task, const char* what);
  QCoro::Task<> onTapUp(gestures::GestureDetails d);
  QCoro::Task<> onDoubleTap();
  QCoro::Task<> onLongPressDown(gestures::GestureDetails d);
  QCoro::Task<> onLongPress();
  QCoro::Task<> onOneFingerPanStart(gestures::GestureDetails d);
  QCoro::Task<> onOneFingerPanUpdate(gestures::GestureDetails d);
  QCoro::Task<> onOneFingerPanEnd();
  QCoro::Task<> sendScale(int64_t v);

  TouchRegionModels m_;
  bool isCamera_;
  Env env_;
  gestures::GestureBinding binding_;
  gestures::TapGestureRecognizer tap_;
  gestures::DoubleTapGestureRecognizer doubleTap_;
  gestures::LongPressGestureRecognizer longPress_;
  gestures::HoldTapMoveGestureRecognizer holdTapMove_;
  gestures::DoubleFinerTapGestureRecognizer doubleFinerTap_;
  gestures::CustomTouchGestureRecognizer custom_;
  State state_;
  bool lastMoveBlocked_ = false;
  int nextPointer_ = 1;
  std::map<int, int> pointers_;  // touch point id -> pointer id of its press
  std::map<int, QPointF> lastPositions_, lastLocalPositions_;
};

}  // namespace korvane
