/*
 * Turns Qt's key, mouse, wheel and touch events into calls on a session's input and cursor models.
 * Three wrapper widgets share the work: one holds the keyboard focus, one watches the mouse over
 * itself and its child, and one reads touches. For touches, event() gives each finger a pointer
 * number, dispatch() shows the event to six gesture recognisers, and their callbacks start
 * coroutines that move the cursor and press buttons. Those callbacks depend on order through
 * state_: down callbacks record the device kind and position that later ones read, and pan updates
 * count only after an accepted pan start.
 */
#include "desktop/widgets/raw_input_regions.hpp"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTouchEvent>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

#include "common/tasks.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

using gestures::DeviceKind;
using gestures::GestureDetails;

namespace {

void fill(QWidget* self, QWidget* child) {
  auto* layout = new QVBoxLayout(self);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child) layout->addWidget(child);
}

// One bit for each known button, so left and middle together give 1 + 4 = 5. Other buttons are
// left out.
int64_t buttonBits(Qt::MouseButtons b) {
  int64_t bits = 0;
  if (b & Qt::LeftButton) bits |= 1;
  if (b & Qt::RightButton) bits |= 2;
  if (b & Qt::MiddleButton) bits |= 4;
  if (b & Qt::BackButton) bits |= 8;
  if (b & Qt::ForwardButton) bits |= 16;
  return bits;
}

DeviceKind kindOf(const QPointingDevice* d) {
  if (!d) return DeviceKind::touch;
  switch (d->type()) {
    case QInputDevice::DeviceType::TouchScreen: return DeviceKind::touch;
    case QInputDevice::DeviceType::Stylus:
    case QInputDevice::DeviceType::Airbrush: return DeviceKind::stylus;
    case QInputDevice::DeviceType::TouchPad: return DeviceKind::trackpad;
    case QInputDevice::DeviceType::Mouse: return DeviceKind::mouse;
    default: return DeviceKind::unknown;
  }
}

}  // namespace

// ---- key focus scope ----

RawKeyFocusScope::RawKeyFocusScope(InputModel* inputModel, std::function<void(bool)> onFocusChange, QWidget* child,
                                   QWidget* parent)
    : QWidget(parent), inputModel_(inputModel), onFocusChange_(std::move(onFocusChange)) {
  setObjectName("RawKeyFocusScope");
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  fill(this, child);
}

// Keys are taken here, before QWidget::event(), which would use Tab to move the focus away. Focus
// changes are only reported, then go on to the base class.
bool RawKeyFocusScope::event(QEvent* e) {
  switch (e->type()) {
    // Once this event is accepted, Qt sends the key on as an ordinary KeyPress, which the next
    // case forwards.
    case QEvent::ShortcutOverride:
      // The remote side gets the key, not a shortcut of this window.
      e->accept();
      return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* k = static_cast<QKeyEvent*>(e);
      if (inputModel_) inputModel_->handleKeyEvent(keyEventFromQt(*k));
      ++keysHandled_;
      e->accept();
      return true;
    }
    case QEvent::FocusIn:
      if (onFocusChange_) onFocusChange_(true);
      break;
    case QEvent::FocusOut:
      if (onFocusChange_) onFocusChange_(false);
      break;
    default: break;
  }
  return QWidget::event(e);
}

void RawKeyFocusScope::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Focus is asked for at the first show only, so showing the widget again does not take it from
  // another one.
  if (askedFocus_) return;
  askedFocus_ = true;
  setFocus(Qt::OtherFocusReason);
}

// ---- pointer region ----

RawPointerMouseRegion::RawPointerMouseRegion(FFI& ffi, QWidget* child, Hooks hooks, QWidget* parent)
    : QWidget(parent), ffi_(ffi), child_(child), hooks_(std::move(hooks)) {
  setObjectName("RawPointerMouseRegion");
  // Without tracking, Qt reports moves only while a button is held, and hovering would never reach
  // the model. The child needs it as well, since moves over it go to it.
  setMouseTracking(true);
  fill(this, child);
  if (child_) {
    child_->setMouseTracking(true);
    child_->installEventFilter(this);
  }
  installEventFilter(this);
  ffi_.ffiModel().listen(this, [this] { updateCursor(); });
  updateCursor();
}

void RawPointerMouseRegion::updateCursor() {
  // A view-only session leaves the cursor to the views below.
  if (ffi_.ffiModel().viewOnly || !hooks_.cursor) unsetCursor();
  else setCursor(*hooks_.cursor);
}

PointerEvent RawPointerMouseRegion::pointerOf(const QPointF& local, Qt::MouseButtons buttons, bool fromTouch) const {
  PointerEvent p;
  p.localPosition = local;
  // toPoint() rounds, so the rounding error is added back: 10.6 becomes 11, and with the widget at
  // 100 in the window 111 + (10.6 - 11) = 110.6.
  p.position = window() ? QPointF(mapTo(window(), local.toPoint())) + (local - local.toPoint()) : local;
  p.buttons = buttonBits(buttons);
  p.kind = fromTouch ? "touch" : "mouse";
  return p;
}

bool RawPointerMouseRegion::eventFilter(QObject* watched, QEvent* e) {
  // True ends the event here, so the child's own handlers do not see it.
  if ((watched == this || watched == child_) && handle(e)) return true;
  return QWidget::eventFilter(watched, e);
}

bool RawPointerMouseRegion::handle(QEvent* e) {
  InputModel& input = ffi_.inputModel();
  switch (e->type()) {
    case QEvent::MouseButtonPress: {
      auto* m = static_cast<QMouseEvent*>(e);
      if (hooks_.onPointerDown) hooks_.onPointerDown();
      // Mapped from the global position, because the event may belong to the child and have its
      // coordinates. A mouse event that was synthesised, as from a touch, is passed on as "touch".
      input.onPointDownImage(pointerOf(mapFromGlobal(m->globalPosition()), m->buttons(),
                                       m->source() != Qt::MouseEventNotSynthesized));
      return true;
    }
    case QEvent::MouseButtonRelease: {
      auto* m = static_cast<QMouseEvent*>(e);
      input.onPointUpImage(pointerOf(mapFromGlobal(m->globalPosition()), m->buttons(),
                                     m->source() != Qt::MouseEventNotSynthesized));
      return true;
    }
    case QEvent::MouseMove: {
      auto* m = static_cast<QMouseEvent*>(e);
      auto p = pointerOf(mapFromGlobal(m->globalPosition()), m->buttons(), m->source() != Qt::MouseEventNotSynthesized);
      if (m->buttons() != Qt::NoButton) input.onPointMoveImage(p);
      else input.onPointHoverImage(p);
      return true;
    }
    case QEvent::Wheel: {
      auto* w = static_cast<QWheelEvent*>(e);
      if (w->phase() != Qt::NoScrollPhase) {
        // A trackpad's pan.
        const QPointF at = mapFromGlobal(w->globalPosition());
        // Every phase but begin and end, momentum included, goes out as an update. The scale of
        // 1.0 means a pan without zoom.
        if (w->phase() == Qt::ScrollBegin) input.onPointerPanZoomStart(at);
        else if (w->phase() == Qt::ScrollEnd) input.onPointerPanZoomEnd(at);
        else input.onPointerPanZoomUpdate(QPointF(w->pixelDelta()), 1.0);
        return true;
      }
      // Scroll deltas point the way the content moves: down is positive. A wheel notch
      // (120 eighths of a degree) counts as 20 pixels.
      const QPointF delta = !w->pixelDelta().isNull() ? -QPointF(w->pixelDelta())
                                                        : -QPointF(w->angleDelta()) / 120.0 * 20.0;
      // A notch away from the user has angleDelta 120 and gives -20. The timestamp, in
      // milliseconds, goes out as microseconds.
      input.onPointerSignalImage(delta, static_cast<int64_t>(w->timestamp()) * 1000);
      return true;
    }
    case QEvent::Enter:
      if (hooks_.onEnter) hooks_.onEnter();
      return false;
    case QEvent::Leave:
      if (hooks_.onExit) hooks_.onExit();
      return false;
    default: return false;
  }
}

// ---- touch region ----

TouchRegionModels TouchRegionModels::of(FFI& ffi) {
  // Holds addresses of the session's own models, so the FFI must outlive a region built from it.
  return {&ffi.inputModel(), &ffi.cursorModel(), &ffi.ffiModel(), ffi.parent()->timers, ffi.parent()->log};
}

// binding_ is built from env_ and m_, and the recognisers from binding_, so the class has to
// declare them in that order. Timers given in env_ take the place of the models' own.
RawTouchGestureDetectorRegion::RawTouchGestureDetectorRegion(TouchRegionModels models, bool isCamera, QWidget* child,
                                                             Env env, QWidget* parent)
    : QWidget(parent),
      m_(models),
      isCamera_(isCamera),
      env_(std::move(env)),
      binding_(env_.timers ? *env_.timers : *m_.timers, m_.log),
      tap_(binding_, 100),
      doubleTap_(binding_),
      longPress_(binding_, 500),
      holdTapMove_(binding_),
      doubleFinerTap_(binding_),
      custom_(binding_) {
  setObjectName("RawTouchGestureDetectorRegion");
  setAttribute(Qt::WA_AcceptTouchEvents);
  fill(this, child);
  if (child) child->setAttribute(Qt::WA_AcceptTouchEvents);
  makeGestures();
  // The callbacks depend on the peer's platform, so they are set again at each change of the
  // model.
  m_.ffiModel->listen(this, [this] { makeGestures(); });
}

RawTouchGestureDetectorRegion::~RawTouchGestureDetectorRegion() = default;

bool RawTouchGestureDetectorRegion::touchBased() const {
  return state_.lastDeviceKind && gestures::isTouchBased(*state_.lastDeviceKind);
}

void RawTouchGestureDetectorRegion::run(QCoro::Task<> task, const char* what) {
  detach(std::move(task), m_.log, what);
}

// False means that the place is blocked and the cursor was left alone, or that the model's own
// move gave false. onDoubleTap() reads lastMoveBlocked_, so the block is remembered beyond this
// call.
QCoro::Task<bool> RawTouchGestureDetectorRegion::moveTo(QPointF p) {
  if (env_.blocked && env_.blocked(p)) {
    lastMoveBlocked_ = true;
    co_return false;
  }
  lastMoveBlocked_ = false;
  auto moving = m_.cursor->move(p.x(), p.y());
  co_return co_await std::move(moving);
}

// Can run any number of times: each callback is replaced and not added to, and state_ is left
// alone, so a gesture in progress keeps its data.
void RawTouchGestureDetectorRegion::makeGestures() {
  auto kindFrom = [this](const GestureDetails& d) {
    if (d.kind) state_.lastDeviceKind = d.kind;
  };
  tap_.onTapDown = [this, kindFrom](const GestureDetails& d) {
    kindFrom(d);
    if (!touchBased()) return;
    state_.lastTouchDownPosition = d.localPosition;
    // Marks a tap that is still open. onTapUp() or a pan start takes it, and the start of a
    // two-finger scale clears it.
    state_.lastTapDownDetails = d;
  };
  tap_.onTapUp = [this](const GestureDetails& d) { run(onTapUp(d), "onTapUp"); };
  tap_.onTap = [] {};
  doubleTap_.onDoubleTapDown = [this, kindFrom](const GestureDetails& d) {
    kindFrom(d);
    if (!touchBased()) return;
    state_.lastTouchDownPosition = d.localPosition;
    // The lambda captures nothing and gets its values as parameters, which live in the coroutine's
    // own frame. Captures would die with the lambda at the end of this statement, while the
    // coroutine may still be waiting.
    run([](RawTouchGestureDetectorRegion* self, QPointF p) -> QCoro::Task<> {
      auto moving = self->moveTo(p);
      (void)co_await std::move(moving);
    }(this, d.localPosition), "onDoubleTapDown");
  };
  doubleTap_.onDoubleTap = [this] { run(onDoubleTap(), "onDoubleTap"); };
  longPress_.onLongPressDown = [this, kindFrom](const GestureDetails& d) {
    kindFrom(d);
    run(onLongPressDown(d), "onLongPressDown");
  };
  longPress_.onLongPress = [this] { run(onLongPress(), "onLongPress"); };
  // Against an Android peer onLongPressDown() has already pressed the left button, so these moves
  // drag.
  longPress_.onLongPressMoveUpdate = [this](const GestureDetails& d) {
    if (!touchBased() || !m_.ffiModel->isPeerAndroid()) return;
    if (!m_.cursor->isInRemoteRect(d.localPosition.x(), d.localPosition.y())) return;
    run([](RawTouchGestureDetectorRegion* self, QPointF p) -> QCoro::Task<> {
      auto moving = self->moveTo(p);
      (void)co_await std::move(moving);
    }(this, d.localPosition), "onLongPressMoveUpdate");
  };
  longPress_.onLongPressUp = [this] {
    if (touchBased()) run(m_.input->tapUp(MouseButtons::left), "onLongPressUp");
  };
  holdTapMove_.onHoldDragStart = [kindFrom](const GestureDetails& d) { kindFrom(d); };
  holdTapMove_.onHoldDragUpdate = [](const GestureDetails&) {};
  holdTapMove_.onHoldDragEnd = [](const GestureDetails&) {};
  doubleFinerTap_.onDoubleFinerTapDown = [this, kindFrom](const GestureDetails& d) {
    kindFrom(d);
    if (touchBased()) state_.lastTwoFingerTapDownPosition = d.localPosition;
  };
  doubleFinerTap_.onDoubleFinerTap = [this, kindFrom](const GestureDetails& d) {
    kindFrom(d);
    if (!touchBased()) return;
    const QPointF p = state_.lastTwoFingerTapDownPosition;
    if (m_.cursor->isInRemoteRect(p.x(), p.y())) run(m_.input->tap(MouseButtons::right), "onDoubleFinerTap");
  };
  custom_.onOneFingerPanStart = [this](const GestureDetails& d) { run(onOneFingerPanStart(d), "onOneFingerPanStart"); };
  custom_.onOneFingerPanUpdate = [this](const GestureDetails& d) {
    run(onOneFingerPanUpdate(d), "onOneFingerPanUpdate");
  };
  custom_.onOneFingerPanEnd = [this](const GestureDetails&) { run(onOneFingerPanEnd(), "onOneFingerPanEnd"); };
  custom_.onOneFingerPanCancel = [this] { state_.panStarted = false; };
  custom_.onTwoFingerScaleStart = [this](const gestures::ScaleStartDetails&) { state_.lastTapDownDetails.reset(); };
  custom_.onTwoFingerScaleUpdate = [this](const gestures::ScaleUpdateDetails& d) {
    if (!touchBased()) return;
    // A scale that is not a number, or a step too large to be an integer on the wire, is
    // dropped and the last good scale kept, as the trackpad's pinch does.
    const auto step = truncToInt((d.scale - state_.lastScale) * 1000);
    if (!step) return;
    state_.lastScale = d.scale;
    if (*step != 0 && !isCamera_) run(sendScale(*step), "onTwoFingerScaleUpdate");
  };
  custom_.onTwoFingerScaleEnd = [this](const gestures::ScaleEndDetails&) {
    if (!touchBased() || isCamera_) return;
    run([](RawTouchGestureDetectorRegion* self) -> QCoro::Task<> {
      // Updates never send a step of 0, so here it marks the end of the scaling.
      auto ending = self->sendScale(0);
      co_await std::move(ending);
      auto up = self->m_.input->sendMouse("up", MouseButtons::left);
      co_await std::move(up);
    }(this), "onTwoFingerScaleEnd");
  };
  // Three-finger drags scroll, except against an Android peer.
  if (m_.ffiModel->isPeerAndroid()) {
    // Cleared explicitly, since an earlier run may have set it before the peer was known to be
    // Android.
    custom_.onThreeFingerVerticalDragUpdate = nullptr;
  } else {
    custom_.onThreeFingerVerticalDragUpdate = [this](const GestureDetails& d) {
      // A quarter of the finger's travel is summed. Moves of 3 and 3 give 0.75, then 1.5, which
      // sends one step and starts again at 0; exactly 1 is not yet enough.
      state_.scrollIntegral += d.delta.y() / 4;
      if (state_.scrollIntegral > 1) {
        state_.scrollIntegral = 0;
        run(m_.input->scroll(1), "onThreeFingerVerticalDragUpdate");
      } else if (state_.scrollIntegral < -1) {
        state_.scrollIntegral = 0;
        run(m_.input->scroll(-1), "onThreeFingerVerticalDragUpdate");
      }
    };
  }
}

QCoro::Task<> RawTouchGestureDetectorRegion::onTapUp(GestureDetails d) {
  // Taken before the first wait, so a gesture starting meanwhile cannot use the same tap again.
  auto taken = std::exchange(state_.lastTapDownDetails, std::nullopt);
  if (!touchBased()) co_return;
  auto moving = moveTo(d.localPosition);
  if (!co_await std::move(moving)) co_return;
  // No press is sent if a pan or a second finger has already used up the tap; the release goes out
  // either way.
  if (taken && !state_.panStarted) {
    auto down = m_.input->tapDown(MouseButtons::left);
    co_await std::move(down);
  }
  auto up = m_.input->tapUp(MouseButtons::left);
  co_await std::move(up);
}

QCoro::Task<> RawTouchGestureDetectorRegion::onDoubleTap() {
  if (!touchBased()) co_return;
  // The double-tap down has already tried the move and left its outcome in lastMoveBlocked_.
  if (m_.ffiModel->touchMode && lastMoveBlocked_) co_return;
  const QPointF p = state_.lastTouchDownPosition;
  if (!m_.cursor->isInRemoteRect(p.x(), p.y())) co_return;
  auto first = m_.input->tap(MouseButtons::left);
  co_await std::move(first);
  auto second = m_.input->tap(MouseButtons::left);
  co_await std::move(second);
}

QCoro::Task<> RawTouchGestureDetectorRegion::onLongPressDown(GestureDetails d) {
  if (!touchBased()) co_return;
  state_.lastTouchDownPosition = state_.longPressPosition = d.localPosition;
  if (!m_.cursor->isInRemoteRect(d.localPosition.x(), d.localPosition.y())) co_return;
  // onOneFingerPanStart() compares this time with its own to tell whether the pan grew out of this
  // press.
  state_.longPressTime = binding_.timers.wallMs();
  // Only an Android peer gets the left button now, held until onLongPressUp; for others
  // onLongPress() sends a right click.
  if (!m_.ffiModel->isPeerAndroid()) co_return;
  auto moving = moveTo(state_.longPressPosition);
  (void)co_await std::move(moving);
  auto down = m_.input->tapDown(MouseButtons::left);
  co_await std::move(down);
}

QCoro::Task<> RawTouchGestureDetectorRegion::onLongPress() {
  if (!touchBased() || m_.ffiModel->isPeerAndroid()) co_return;
  auto moving = moveTo(state_.longPressPosition);
  if (!co_await std::move(moving)) co_return;
  auto tap = m_.input->tap(MouseButtons::right);
  co_await std::move(tap);
}

QCoro::Task<> RawTouchGestureDetectorRegion::onOneFingerPanStart(GestureDetails d) {
  auto taken = std::exchange(state_.lastTapDownDetails, std::nullopt);
  if (d.kind) state_.lastDeviceKind = d.kind;
  if (!touchBased()) co_return;
  if (taken) {
    // The finger has already travelled when the pan is recognised, so the cursor first goes back
    // to where the finger came down.
    auto moving = moveTo(taken->localPosition);
    (void)co_await std::move(moving);
  }
  const QPointF p = d.localPosition;
  if ((env_.blocked && env_.blocked(p)) || !m_.cursor->isInRemoteRect(p.x(), p.y())) co_return;
  // Set before the waits below, so updates that come in meanwhile are not dropped. A start refused
  // above does not set it, and its updates are ignored.
  state_.panStarted = true;
  if (env_.setRemoteWindowCoords) env_.setRemoteWindowCoords();
  // If the press was 300 ms ago, the cursor goes to where it began, so the button goes down there
  // and the move to `p` after it drags. At 500 ms or more this is skipped.
  if (binding_.timers.wallMs() - state_.longPressTime < 500) {
    auto moving = moveTo(state_.longPressPosition);
    (void)co_await std::move(moving);
  }
  // In relative mode no button is pressed; onOneFingerPanEnd() leaves out the release in the same
  // case.
  if (!m_.input->relativeMouseMode.value()) {
    auto down = m_.input->sendMouse("down", MouseButtons::left);
    co_await std::move(down);
  }
  auto moving = moveTo(p);
  (void)co_await std::move(moving);
}

QCoro::Task<> RawTouchGestureDetectorRegion::onOneFingerPanUpdate(GestureDetails d) {
  if (!touchBased()) co_return;
  const QPointF p = d.localPosition;
  if ((env_.blocked && env_.blocked(p)) || !state_.panStarted) co_return;
  if (m_.input->relativeMouseMode.value()) {
    m_.input->sendMobileRelativeMouseMove(d.delta.x(), d.delta.y());
  } else {
    auto panning = m_.cursor->updatePan(d.delta.x(), d.delta.y(), p.x(), p.y(), true);
    co_await std::move(panning);
  }
}

QCoro::Task<> RawTouchGestureDetectorRegion::onOneFingerPanEnd() {
  // Cleared before the device check, so a later update cannot carry on an ended pan.
  state_.panStarted = false;
  if (!touchBased()) co_return;
  m_.cursor->clearRemoteWindowCoords();
  if (!m_.input->relativeMouseMode.value()) {
    auto up = m_.input->sendMouse("up", MouseButtons::left);
    co_await std::move(up);
  }
}

QCoro::Task<> RawTouchGestureDetectorRegion::sendScale(int64_t v) {
  m_.input->sendPointer(TouchRecord::scaleStep(v));
  co_return;
}

std::optional<std::pair<QPointF, QPointF>> RawTouchGestureDetectorRegion::positionOf(int pointer) const {
  auto g = lastPositions_.find(pointer);
  auto l = lastLocalPositions_.find(pointer);
  if (g == lastPositions_.end() || l == lastLocalPositions_.end()) return std::nullopt;
  return std::pair{g->second, l->second};
}

void RawTouchGestureDetectorRegion::dispatch(const gestures::PointerEvent& e) {
  gestures::GestureRecognizer* all[] = {&tap_, &doubleTap_, &longPress_, &holdTapMove_, &doubleFinerTap_, &custom_};
  gestures::dispatchPointer(binding_, all, e);
}

bool RawTouchGestureDetectorRegion::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
      auto* t = static_cast<QTouchEvent*>(e);
      const DeviceKind kind = kindOf(t->pointingDevice());
      if (e->type() == QEvent::TouchCancel) {
        // Loops over a copy, so a callback that changes pointers_ cannot break the loop. The maps
        // are emptied only afterwards, since each cancel needs its last position.
        for (auto [id, pointer] : std::map<int, int>(pointers_)) {
          gestures::PointerEvent c;
          c.type = gestures::PointerEvent::Type::cancel;
          c.pointer = pointer;
          c.kind = kind;
          c.buttons = 0;
          c.position = c.localPosition = lastPositions_[pointer];
          dispatch(c);
        }
        pointers_.clear();
        lastPositions_.clear();
        lastLocalPositions_.clear();
        e->accept();
        return true;
      }
      for (const QEventPoint& p : t->points()) {
        gestures::PointerEvent pe;
        pe.kind = kind;
        pe.position = p.scenePosition();
        pe.localPosition = p.position();
        switch (p.state()) {
          case QEventPoint::Pressed:
            pe.type = gestures::PointerEvent::Type::down;
            // A new number for each press, because Qt may use the same point id again for a later
            // finger.
            pe.pointer = pointers_[p.id()] = nextPointer_++;
            break;
          case QEventPoint::Updated:
            // A point whose press was not seen here has no number and is skipped.
            if (!pointers_.count(p.id())) continue;
            pe.type = gestures::PointerEvent::Type::move;
            pe.pointer = pointers_[p.id()];
            break;
          case QEventPoint::Released:
            if (!pointers_.count(p.id())) continue;
            pe.type = gestures::PointerEvent::Type::up;
            pe.pointer = pointers_[p.id()];
            pe.buttons = 0;
            pointers_.erase(p.id());
            break;
          default: continue;
        }
        // From 100 to 104 gives a delta of 4; a down has nothing to compare with and gives 0.
        pe.delta = pe.type == gestures::PointerEvent::Type::down ? QPointF() : pe.position - lastPositions_[pe.pointer];
        if (pe.type == gestures::PointerEvent::Type::up) {
          lastPositions_.erase(pe.pointer);
          lastLocalPositions_.erase(pe.pointer);
        } else {
          lastPositions_[pe.pointer] = pe.position;
          lastLocalPositions_[pe.pointer] = pe.localPosition;
        }
        // Sent after the maps are updated: during a move positionOf() gives the new place, during
        // an up nothing.
        dispatch(pe);
      }
      // The gestures answer for touches; no mouse events are made of them.
      e->accept();
      return true;
    }
    default: return QWidget::event(e);
  }
}

}  // namespace korvane
