/*
 * Turns the pointer events of a touch into taps, long presses, double taps and scales. A
 * recognizer takes a press in addAllowedPointer, follows it through handleEvent, and claims or
 * gives up the arena by resolving; the arena's answer comes back through acceptGesture and
 * rejectGesture. Tap and long press share the slop, deadline and state logic of
 * PrimaryPointerGestureRecognizer, double tap keeps a TapTracker for each pointer, and scale
 * derives a focal point and span from the fingers that are down. A win can arrive after the lift,
 * so the tap recognizer stores both and reports once it has them.
 */
#include "common/gestures/standard_recognizers.hpp"

#include <QLineF>

#include <cmath>
#include <vector>

namespace korvane::gestures {

namespace {
double distance(QPointF a, QPointF b) { return QLineF(a, b).length(); }
}  // namespace

// ---- primary pointer ----

void PrimaryPointerGestureRecognizer::addAllowedPointer(const PointerEvent& down) {
  // Later pointers are tracked too, but the one that finds the state ready becomes primary; the
  // others skip the slop test and handlePrimaryPointer.
  startTrackingPointer(down.pointer);
  if (state_ != State::ready) return;
  state_ = State::possible;
  primaryPointer_ = down.pointer;
  initialPosition_ = down.position;
  if (deadline_) timer_ = singleShot(binding_.timers, *deadline_, [this] { didExceedDeadline(); });
}

void PrimaryPointerGestureRecognizer::handleEvent(const PointerEvent& e) {
  if (state_ == State::possible && primaryPointer_ && e.pointer == *primaryPointer_) {
    const double d = distance(e.position, initialPosition_);
    // Before acceptance the limit is kTouchSlop; afterwards it is postAcceptSlop_, and an empty
    // one means no limit. With a slop of 18 px, a move ending 20 px from the press rejects a tap
    // before or after its win, but leaves an accepted long press alone.
    const bool prePast = !accepted_ && d > kTouchSlop;
    const bool postPast = accepted_ && postAcceptSlop_ && d > *postAcceptSlop_;
    if (e.type == PointerEvent::Type::move && (prePast || postPast)) {
      resolve(Disposition::rejected);
      stopTrackingPointer(*primaryPointer_);
    } else {
      handlePrimaryPointer(e);
    }
  }
  // Runs for secondary pointers and in the defunct state as well, so that the last lift can bring
  // the recognizer back to ready.
  stopTrackingIfPointerNoLongerDown(e);
}

void PrimaryPointerGestureRecognizer::acceptGesture(int pointer) {
  if (primaryPointer_ && pointer == *primaryPointer_) accepted_ = true;
}

void PrimaryPointerGestureRecognizer::rejectGesture(int pointer) {
  if (primaryPointer_ && pointer == *primaryPointer_ && state_ == State::possible) {
    timer_.cancel();
    // Defunct mutes the rest of the touch: handleEvent asks for possible and addAllowedPointer for
    // ready, which returns when the last pointer is no longer tracked.
    state_ = State::defunct;
  }
}

void PrimaryPointerGestureRecognizer::didStopTrackingLastPointer(int) {
  timer_.cancel();
  // primaryPointer_ keeps its value, because an arena win may come after the lift and
  // acceptGesture must still match it.
  state_ = State::ready;
  accepted_ = false;
}

// ---- tap ----

bool TapGestureRecognizer::isPointerAllowed(const PointerEvent& down) const {
  return down.buttons == kPrimaryButton && (onTapDown || onTapUp || onTap || onTapCancel) &&
         GestureRecognizer::isPointerAllowed(down);
}

void TapGestureRecognizer::addAllowedPointer(const PointerEvent& down) {
  if (state_ == State::ready) {
    // A tap whose arena never answered is given up for the new one.
    if (down_ && up_) reset();
    down_ = down;
  }
  // After a rejection down_ is empty. If another finger still keeps the state from ready, the new
  // pointer is not tracked.
  if (down_) PrimaryPointerGestureRecognizer::addAllowedPointer(down);
}

void TapGestureRecognizer::handlePrimaryPointer(const PointerEvent& e) {
  if (e.type == PointerEvent::Type::up) {
    up_ = e;
    // The lift alone is not a tap: checkUp does nothing until the arena is won, and acceptGesture
    // calls it again then.
    checkUp();
  } else if (e.type == PointerEvent::Type::cancel) {
    resolve(Disposition::rejected);
    // If resolve has already led to rejectGesture, the cancel was reported there and reset cleared
    // sentTapDown_, so this test prevents a second onTapCancel.
    if (sentTapDown_) checkCancel();
    reset();
  } else if (down_ && e.buttons != down_->buttons) {
    resolve(Disposition::rejected);
    if (primaryPointer_) stopTrackingPointer(*primaryPointer_);
  }
}

void TapGestureRecognizer::acceptGesture(int pointer) {
  PrimaryPointerGestureRecognizer::acceptGesture(pointer);
  if (primaryPointer_ && pointer == *primaryPointer_) {
    // A quick tap may win before its press deadline. Lifted after 60 ms with a 100 ms deadline, it
    // has sent no onTapDown yet; calling checkDown first keeps the order down, up, tap.
    checkDown();
    wonArena_ = true;
    checkUp();
  }
}

void TapGestureRecognizer::rejectGesture(int pointer) {
  PrimaryPointerGestureRecognizer::rejectGesture(pointer);
  if (primaryPointer_ && pointer == *primaryPointer_) {
    if (sentTapDown_) checkCancel();
    reset();
  }
}

void TapGestureRecognizer::checkDown() {
  // Both the deadline and the arena win call this; the first of them reports and the other finds
  // sentTapDown_ set.
  if (sentTapDown_ || !down_) return;
  sentTapDown_ = true;
  if (onTapDown) onTapDown({down_->position, down_->localPosition, {}, down_->kind, {}});
}

void TapGestureRecognizer::checkUp() {
  if (!wonArena_ || !up_) return;
  // reset empties up_, so the lift is copied first. Resetting before the callbacks means that they
  // run with the recognizer already cleared for another tap.
  PointerEvent up = *up_;
  reset();
  if (onTapUp) onTapUp({up.position, up.localPosition, {}, up.kind, {}});
  if (onTap) onTap();
}

void TapGestureRecognizer::checkCancel() {
  if (onTapCancel) onTapCancel();
}

void TapGestureRecognizer::reset() {
  sentTapDown_ = false;
  wonArena_ = false;
  up_.reset();
  down_.reset();
}

// ---- long press ----

bool LongPressGestureRecognizer::isPointerAllowed(const PointerEvent& down) const {
  return down.buttons == kPrimaryButton &&
         (onLongPressDown || onLongPressMoveUpdate || onLongPress || onLongPressUp || onLongPressCancel) &&
         GestureRecognizer::isPointerAllowed(down);
}

void LongPressGestureRecognizer::handlePrimaryPointer(const PointerEvent& e) {
  switch (e.type) {
    case PointerEvent::Type::down:
      sentDown_ = true;
      if (onLongPressDown) onLongPressDown({e.position, e.localPosition, {}, e.kind, {}});
      break;
    case PointerEvent::Type::move:
      if (longPressAccepted_ && onLongPressMoveUpdate)
        onLongPressMoveUpdate({e.position, e.localPosition, e.delta, e.kind, {}});
      break;
    case PointerEvent::Type::up:
      if (longPressAccepted_) {
        longPressAccepted_ = false;
        if (onLongPressUp) onLongPressUp();
      } else {
        // A lift before the deadline gives up the arena, and rejectGesture then reports the
        // cancel. This happens before tracking ends, while sentDown_ is still set.
        resolve(Disposition::rejected);
      }
      break;
    case PointerEvent::Type::cancel: resolve(Disposition::rejected); break;
  }
}

void LongPressGestureRecognizer::didExceedDeadline() {
  if (!primaryPointer_) return;
  resolve(Disposition::accepted);
  longPressAccepted_ = true;
  // Named explicitly because this class overrides acceptGesture with an empty body. It sets
  // accepted_, which switches off the touch slop; with no post-accept slop, the held finger may
  // then move any distance.
  PrimaryPointerGestureRecognizer::acceptGesture(*primaryPointer_);
  if (onLongPress) onLongPress();
}

void LongPressGestureRecognizer::rejectGesture(int pointer) {
  if (primaryPointer_ && pointer == *primaryPointer_) {
    // A cancel answers a press that was announced but did not become a long press; once accepted,
    // the ending is reported by onLongPressUp instead.
    if (sentDown_ && !longPressAccepted_ && onLongPressCancel) onLongPressCancel();
    sentDown_ = false;
    longPressAccepted_ = false;
  }
  PrimaryPointerGestureRecognizer::rejectGesture(pointer);
}

void LongPressGestureRecognizer::didStopTrackingLastPointer(int pointer) {
  longPressAccepted_ = false;
  sentDown_ = false;
  PrimaryPointerGestureRecognizer::didStopTrackingLastPointer(pointer);
}

// ---- tap trackers ----

CountdownZoned::CountdownZoned(TimerService& timers, int64_t ms)
    : timer_(singleShot(timers, ms, [this] { timeout_ = true; })) {}

// The minimum-time countdown starts here, at the press, not at the lift.
TapTracker::TapTracker(GestureBinding& b, const PointerEvent& down, ArenaEntry e, int64_t minTimeMs)
    : pointer(down.pointer),
      entry(e),
      initialGlobalPosition(down.position),
      initialButtons(down.buttons),
      binding_(b),
      countdown_(b.timers, minTimeMs) {}

// Removes the route, whose handler refers to the recognizer, so that it does not outlast the
// tracker.
TapTracker::~TapTracker() { stopTrackingPointer(); }

void TapTracker::startTrackingPointer(PointerRouter::Route route) {
  // The flag makes starting and stopping repeatable: one route is added, and a second stop, such
  // as the one from the destructor, does nothing.
  if (tracking_) return;
  tracking_ = true;
  binding_.router.addRoute(pointer, this, std::move(route));
}

void TapTracker::stopTrackingPointer() {
  if (!tracking_) return;
  tracking_ = false;
  binding_.router.removeRoute(pointer, this);
}

bool TapTracker::isWithinGlobalTolerance(const PointerEvent& e, double tolerance) const {
  return distance(e.position, initialGlobalPosition) <= tolerance;
}

// ---- double tap ----

DoubleTapGestureRecognizer::~DoubleTapGestureRecognizer() {
  // Dropping the trackers removes their routes through their destructors, without running any
  // cancel callback.
  firstTap_.reset();
  trackers_.clear();
}

bool DoubleTapGestureRecognizer::isPointerAllowed(const PointerEvent& down) const {
  if (!firstTap_) {
    if (down.buttons != kPrimaryButton || !(onDoubleTapDown || onDoubleTap || onDoubleTapCancel)) return false;
  }
  return GestureRecognizer::isPointerAllowed(down);
}

void DoubleTapGestureRecognizer::addAllowedPointer(const PointerEvent& down) {
  if (firstTap_) {
    // A press too far from the first tap is ignored, and the first tap goes on waiting for a
    // nearer one until its timer runs out.
    if (!firstTap_->isWithinGlobalTolerance(down, kDoubleTapSlop)) return;
    // The minimum time runs from the first press. With 40 ms, a first press at 0 and a second at
    // 30 ms do not pair, even if the first was lifted in between: the old tap is reset and the new
    // press becomes a first tap.
    if (!firstTap_->hasElapsedMinTime() || !firstTap_->hasSameButton(down)) {
      reset();
      trackTap(down);
      return;
    }
    if (onDoubleTapDown) onDoubleTapDown({down.position, down.localPosition, {}, down.kind, {}});
  }
  trackTap(down);
}

void DoubleTapGestureRecognizer::trackTap(const PointerEvent& e) {
  // Stops the wait for a second press. The timeout therefore limits the gap from first lift to
  // second press, and not how long the second press lasts.
  timer_.cancel();
  auto t = std::make_shared<TapTracker>(binding_, e, binding_.arena.add(e.pointer, this), kDoubleTapMinTime);
  trackers_[e.pointer] = t;
  t->startTrackingPointer([this](const PointerEvent& ev) { handleEvent(ev); });
}

void DoubleTapGestureRecognizer::handleEvent(const PointerEvent& e) {
  auto it = trackers_.find(e.pointer);
  if (it == trackers_.end()) return;
  // This copy keeps the tracker alive while the handlers below erase it from the table.
  auto t = it->second;
  if (e.type == PointerEvent::Type::up) {
    if (!firstTap_) registerFirstTap(t);
    else registerSecondTap(t);
  } else if (e.type == PointerEvent::Type::move) {
    if (!t->isWithinGlobalTolerance(e, kTouchSlop)) reject(t);
  } else if (e.type == PointerEvent::Type::cancel) {
    reject(t);
  }
}

void DoubleTapGestureRecognizer::rejectGesture(int pointer) {
  std::shared_ptr<TapTracker> t;
  if (auto it = trackers_.find(pointer); it != trackers_.end()) t = it->second;
  else if (firstTap_ && firstTap_->pointer == pointer) t = firstTap_;
  if (t) reject(t);
}

void DoubleTapGestureRecognizer::reject(std::shared_ptr<TapTracker> t) {
  // Erased before the arena is told, so that a rejectGesture call made in response no longer finds
  // this tracker in the table.
  trackers_.erase(t->pointer);
  t->entry.resolve(Disposition::rejected);
  t->stopTrackingPointer();
  if (firstTap_) {
    if (t == firstTap_) {
      reset();
    } else {
      if (onDoubleTapCancel) onDoubleTapCancel();
      // With the table empty, reset sends no second cancel; it just gives up the waiting first
      // tap.
      if (trackers_.empty()) reset();
    }
  }
}

void DoubleTapGestureRecognizer::reset() {
  timer_.cancel();
  if (firstTap_) {
    if (!trackers_.empty() && onDoubleTapCancel) onDoubleTapCancel();
    // Cleared before reject, which would otherwise see the first tap still pending and call reset
    // again.
    auto t = std::exchange(firstTap_, nullptr);
    reject(t);
    // Released after the rejection, so that this recognizer has already withdrawn when the held
    // arena is free to decide among the others.
    binding_.arena.release(t->pointer, this);
  }
  clearTrackers();
}

void DoubleTapGestureRecognizer::registerFirstTap(std::shared_ptr<TapTracker> t) {
  if (!timer_.isActive()) timer_ = singleShot(binding_.timers, kDoubleTapTimeout, [this] { reset(); });
  // Keeps the first touch's arena undecided after the lift, while a second press may still follow.
  binding_.arena.hold(t->pointer, this);
  t->stopTrackingPointer();
  trackers_.erase(t->pointer);
  // Must run before firstTap_ is set. With it empty, reject drops the other fingers without
  // onDoubleTapCancel and without a reset that would stop the timer just started.
  clearTrackers();
  firstTap_ = t;
}

void DoubleTapGestureRecognizer::registerSecondTap(std::shared_ptr<TapTracker> t) {
  firstTap_->entry.resolve(Disposition::accepted);
  t->entry.resolve(Disposition::accepted);
  t->stopTrackingPointer();
  // Leaves the table before reset, which reports a cancel when it finds a pending first tap
  // together with tracked pointers.
  trackers_.erase(t->pointer);
  if (onDoubleTap) onDoubleTap();
  reset();
}

void DoubleTapGestureRecognizer::clearTrackers() {
  // reject erases from trackers_, which would invalidate an iterator over the map, so the loop
  // walks a copy.
  std::vector<std::shared_ptr<TapTracker>> copy;
  for (auto& [p, t] : trackers_) copy.push_back(t);
  for (auto& t : copy) reject(t);
}

// ---- scale ----

void ScaleGestureRecognizer::addAllowedPointer(const PointerEvent& down) {
  startTrackingPointer(down.pointer);
  if (state_ == State::ready) {
    state_ = State::possible;
    initialSpan_ = currentSpan_ = 0;
    haveFocal_ = false;
  }
}

void ScaleGestureRecognizer::handleEvent(const PointerEvent& e) {
  bool changed = false;
  bool shouldStart = false;
  switch (e.type) {
    case PointerEvent::Type::down:
      points_[e.pointer] = {e.position, e.localPosition};
      changed = true;
      break;
    case PointerEvent::Type::move:
      if (points_.count(e.pointer)) {
        points_[e.pointer] = {e.position, e.localPosition};
        shouldStart = true;
      }
      break;
    case PointerEvent::Type::up:
    case PointerEvent::Type::cancel:
      changed = points_.erase(e.pointer) != 0;
      break;
  }
  update();
  // A move goes straight to advance. A change of the finger count first takes new baselines, and
  // if that ended a running gesture, advance is skipped until a later event.
  if (!changed || reconfigure()) advance(shouldStart);
  stopTrackingIfPointerNoLongerDown(e);
}

void ScaleGestureRecognizer::update() {
  const QPointF previous = focal_;
  QPointF sum, localSum;
  for (const auto& [p, pt] : points_) {
    sum += pt.global;
    localSum += pt.local;
  }
  // The divisor 1 avoids dividing by zero when the last finger has left; the focal point then
  // becomes the origin.
  const double n = points_.empty() ? 1.0 : static_cast<double>(points_.size());
  focal_ = sum / n;
  localFocal_ = localSum / n;
  delta_ = haveFocal_ ? focal_ - previous : QPointF();
  haveFocal_ = !points_.empty();
  double spread = 0;
  for (const auto& [p, pt] : points_) spread += distance(focal_, pt.global);
  // The span is the mean distance to the focal point. Fingers at x = 0 and 100 give focal 50 and
  // span 50; moved to 0 and 200 they give 100 and 100, a scale of 2.
  currentSpan_ = points_.empty() ? 0 : spread / n;
}

bool ScaleGestureRecognizer::reconfigure() {
  // Scale and slop are measured from the last change of the finger count, so a joining or leaving
  // finger causes no jump in scale.
  initialFocal_ = focal_;
  initialSpan_ = currentSpan_;
  if (state_ == State::started) {
    // The count is the one after the change: 1 when one of two fingers lifts, 3 when a third
    // joins, 0 after the last lift.
    if (onEnd) onEnd({{}, pointerCount()});
    state_ = State::accepted;
    return false;
  }
  return true;
}

void ScaleGestureRecognizer::advance(bool shouldStartIfAccepted) {
  if (state_ == State::ready) state_ = State::possible;
  if (state_ == State::possible) {
    const double spanDelta = std::abs(currentSpan_ - initialSpan_);
    const double focalDelta = distance(focal_, initialFocal_);
    if (spanDelta > kScaleSlop || focalDelta > panSlop(DeviceKind::touch)) resolve(Disposition::accepted);
  } else if (state_ == State::accepted || state_ == State::started) {
    // Claims again while the gesture lasts, since fingers may have joined after the first win.
    resolve(Disposition::accepted);
  }
  // Tested after the claim and separately from it, so one move can send both onStart and the first
  // onUpdate. Presses and lifts pass false, which keeps the focal jump they cause out of the
  // updates.
  if (state_ == State::accepted && shouldStartIfAccepted) {
    state_ = State::started;
    dispatchStart();
  }
  if (state_ == State::started && onUpdate && shouldStartIfAccepted)
    onUpdate({focal_, localFocal_, delta_, scaleFactor(), pointerCount()});
}

void ScaleGestureRecognizer::dispatchStart() {
  if (onStart) onStart({focal_, localFocal_, pointerCount()});
}

void ScaleGestureRecognizer::acceptGesture(int) {
  // A win can come without any slop being passed. In the accepted and started states it is
  // ignored, so a joining finger's win sends no second onStart.
  if (state_ == State::possible) {
    state_ = State::started;
    dispatchStart();
  }
}

void ScaleGestureRecognizer::rejectGesture(int pointer) {
  points_.erase(pointer);
  stopTrackingPointer(pointer);
}

void ScaleGestureRecognizer::didStopTrackingLastPointer(int) {
  // No onEnd is needed here for a normal lift: handleEvent has already sent it through reconfigure
  // before tracking stops.
  if (state_ == State::possible) resolve(Disposition::rejected);
  state_ = State::ready;
  points_.clear();
  haveFocal_ = false;
}

}  // namespace korvane::gestures
