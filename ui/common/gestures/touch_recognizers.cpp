/*
 * Builds three composite touch gestures on the standard trackers and the scale recognizer. One
 * waits for a tap followed by a second press that is held or moved, and reports it as a drag; one
 * counts the fingers lifted within a time window and reports a tap for exactly two. The third
 * splits scale updates by finger count into one-finger pan, two-finger scale and three-finger
 * drag, and delays some switches so that fingers leaving one after another do not start a new
 * gesture. The first two hold the arenas of their touches while undecided, and both rely on reject
 * removing a tracker from the table before anything else can look it up.
 */
#include "common/gestures/touch_recognizers.hpp"

#include <exception>
#include <vector>

namespace korvane::gestures {

namespace {
// reject erases from the table while callers loop over it. The copy keeps the iteration valid and
// the trackers alive.
std::vector<std::shared_ptr<TapTracker>> copyOf(const std::map<int, std::shared_ptr<TapTracker>>& table) {
  std::vector<std::shared_ptr<TapTracker>> out;
  for (const auto& [p, t] : table) out.push_back(t);
  return out;
}
}  // namespace

// ---- tap, then hold and move ----

HoldTapMoveGestureRecognizer::~HoldTapMoveGestureRecognizer() {
  firstTap_.reset();
  secondTap_.reset();
  trackers_.clear();
}

bool HoldTapMoveGestureRecognizer::isPointerAllowed(const PointerEvent& down) const {
  // Button and listeners are checked for a first press; a second one is compared with the first in
  // addAllowedPointer.
  if (!firstTap_ && (down.buttons != kPrimaryButton || !(onHoldDragStart || onHoldDragUpdate || onHoldDragEnd)))
    return false;
  return GestureRecognizer::isPointerAllowed(down);
}

void HoldTapMoveGestureRecognizer::addAllowedPointer(const PointerEvent& down) {
  if (firstTap_) {
    // A touch far from the first one is not a second tap, nor a new first one.
    if (!firstTap_->isWithinGlobalTolerance(down, kDoubleTapSlop)) return;
    // Measured from the first press. A press that comes too soon, or with another button, drops
    // the old tap and is then tracked as a new first one.
    if (!firstTap_->hasElapsedMinTime() || !firstTap_->hasSameButton(down)) reset();
  }
  trackTap(down);
}

void HoldTapMoveGestureRecognizer::trackTap(const PointerEvent& e) {
  // A new press ends the wait for the second tap, so the timeout bounds the gap between lift and
  // press.
  firstTapUpTimer_.cancel();
  secondTapDownTimer_.cancel();
  auto t = std::make_shared<TapTracker>(binding_, e, binding_.arena.add(e.pointer, this), kDoubleTapMinTime);
  trackers_[e.pointer] = t;
  // Kept for the device kind, which is all that the drag's start takes from the press.
  lastDown_ = e;
  t->startTrackingPointer([this](const PointerEvent& ev) { handleEvent(ev); });
}

void HoldTapMoveGestureRecognizer::handleEvent(const PointerEvent& e) {
  auto it = trackers_.find(e.pointer);
  if (it == trackers_.end()) return;
  auto t = it->second;
  switch (e.type) {
    case PointerEvent::Type::up:
      if (!firstTap_ && !secondTap_) {
        registerFirstTap(t);
      } else if (firstTap_ && !secondTap_) {
        // The other finger was down before the first tap was registered, so it cannot be the
        // second tap; its lift drops the whole attempt.
        reject(t);
      } else if (secondTap_ && secondTap_->pointer == e.pointer) {
        if (onHoldDragEnd) onHoldDragEnd({{}, {}, {}, {}, {}});
        secondTapDownTimer_.cancel();
        secondTap_.reset();
        started_ = false;
        // The touch is gone: its arena is no longer held back for a drag that cannot come.
        trackers_.erase(t->pointer);
        t->stopTrackingPointer();
        binding_.arena.release(t->pointer, this);
      } else {
        // A touch that joined during the drag is neither tap: it leaves with its lift, its
        // route and arena place with it, and the drag goes on.
        trackers_.erase(t->pointer);
        t->stopTrackingPointer();
        t->entry.resolve(Disposition::rejected);
      }
      break;
    case PointerEvent::Type::down:
      // The second tap counts from its press, unlike the first, which counts from its lift. The
      // hold timer can therefore run while the finger is down.
      if (firstTap_ && !secondTap_) registerSecondTap(t);
      break;
    case PointerEvent::Type::move:
      // Small shifts inside the touch slop do not count as movement, so a finger held almost still
      // is left to the hold timer.
      if (t->isWithinGlobalTolerance(e, kTouchSlop)) break;
      if (secondTap_ && secondTap_->pointer == e.pointer) {
        // Moving past the slop starts the drag at once instead of waiting for the timer. The start
        // is sent before the update that caused it.
        if (!started_) resolve();
        if (onHoldDragUpdate) onHoldDragUpdate({e.position, e.localPosition, e.delta, e.kind, {}});
      } else if (firstTap_ && firstTap_->pointer == e.pointer) {
        reject(firstTap_);
      }
      break;
    case PointerEvent::Type::cancel: reject(t); break;
  }
}

void HoldTapMoveGestureRecognizer::registerFirstTap(std::shared_ptr<TapTracker> t) {
  // If no second press arrives in time, reset gives up the first tap and releases its arena.
  if (!firstTapUpTimer_.isActive()) firstTapUpTimer_ = singleShot(binding_.timers, kDoubleTapTimeout, [this] { reset(); });
  // Holding the arena keeps the lift of the first tap from deciding it while a second press may
  // follow.
  binding_.arena.hold(t->pointer, this);
  t->stopTrackingPointer();
  trackers_.erase(t->pointer);
  firstTap_ = t;
}

void HoldTapMoveGestureRecognizer::registerSecondTap(std::shared_ptr<TapTracker> t) {
  if (firstTap_) {
    firstTapUpTimer_.cancel();
    firstTap_->stopTrackingPointer();
    // Emptied before the entry is resolved: a rejectGesture call for this pointer then finds no
    // first tap, and so does not reset the sequence that is just beginning.
    auto first = std::exchange(firstTap_, nullptr);
    // This recognizer stops following the first touch: it leaves that touch's arena to the
    // others rather than holding it back for good.
    first->entry.resolve(Disposition::rejected);
  }
  if (!secondTapDownTimer_.isActive())
    secondTapDownTimer_ = singleShot(binding_.timers, kDoubleTapTimeout, [this] { resolve(); });
  binding_.arena.hold(t->pointer, this);
  secondTap_ = t;
}

void HoldTapMoveGestureRecognizer::resolve() {
  secondTapDownTimer_.cancel();
  // The second touch may already be gone; without it there is no entry to accept and no drag to
  // start.
  if (!secondTap_) return;
  secondTap_->entry.resolve(Disposition::accepted);
  started_ = true;
  // The start carries no position, just the device kind of the latest tracked press; positions
  // come with the updates.
  if (onHoldDragStart) onHoldDragStart({{}, {}, {}, lastDown_ ? std::optional(lastDown_->kind) : std::nullopt, {}});
}

void HoldTapMoveGestureRecognizer::reject(std::shared_ptr<TapTracker> t) {
  try {
    started_ = false;
    // Removed first, because reset below rejects whatever is still in the table; a tracker left
    // there would be rejected again without end.
    trackers_.erase(t->pointer);
    t->entry.resolve(Disposition::rejected);
    t->stopTrackingPointer();
    // Losing one touch ends the whole sequence, including the other tracked fingers.
    reset();
  } catch (const std::exception& e) {
    binding_.print(std::string("Failed to _reject:") + e.what());
  }
}

void HoldTapMoveGestureRecognizer::reset() {
  started_ = false;
  firstTapUpTimer_.cancel();
  secondTapDownTimer_.cancel();
  if (firstTap_) {
    // Emptied before reject, which calls reset again; the nested call then finds no first tap and
    // goes on to the remaining trackers.
    auto t = std::exchange(firstTap_, nullptr);
    reject(t);
    binding_.arena.release(t->pointer, this);
  }
  secondTap_.reset();
  // Each reject runs a nested reset, so a later entry of this copy may already be out of the
  // table. Erasing it or stopping its route a second time does nothing.
  for (auto& t : copyOf(trackers_)) reject(t);
}

void HoldTapMoveGestureRecognizer::rejectGesture(int pointer) {
  std::shared_ptr<TapTracker> t;
  if (auto it = trackers_.find(pointer); it != trackers_.end()) t = it->second;
  else if (firstTap_ && firstTap_->pointer == pointer) t = firstTap_;
  if (t) reject(t);
}

// ---- two-finger tap ----

DoubleFinerTapGestureRecognizer::~DoubleFinerTapGestureRecognizer() { trackers_.clear(); }

bool DoubleFinerTapGestureRecognizer::isPointerAllowed(const PointerEvent& down) const {
  return down.buttons == kPrimaryButton && (onDoubleFinerTapDown || onDoubleFinerTap) &&
         GestureRecognizer::isPointerAllowed(down);
}

void DoubleFinerTapGestureRecognizer::addAllowedPointer(const PointerEvent& down) {
  binding_.print("addAllowedPointer");
  if (!started_) {
    started_ = true;
    firstDown_ = down;
    // The first finger opens the window, and later fingers do not extend it. The result is decided
    // when the window closes, not at the second lift.
    if (!timer_.isActive()) timer_ = singleShot(binding_.timers, kDoubleTapTimeout, [this] { timeoutCheck(); });
  } else if (onDoubleFinerTapDown) {
    // A failing listener is logged here so that registerTap still runs and the finger gets its
    // tracker.
    try {
      onDoubleFinerTapDown({down.position, down.localPosition, {}, down.kind, {}});
    } catch (const std::exception& e) {
      binding_.print(std::string("onDoubleFinerTapDown: ") + e.what());
    }
  }
  registerTap(down);
}

void DoubleFinerTapGestureRecognizer::registerTap(const PointerEvent& e) {
  auto t = std::make_shared<TapTracker>(binding_, e, binding_.arena.add(e.pointer, this), kDoubleTapMinTime);
  trackers_[e.pointer] = t;
  t->startTrackingPointer([this](const PointerEvent& ev) { handleEvent(ev); });
  // Each finger has its own arena, so each is held until the window closes.
  binding_.arena.hold(e.pointer, this);
}

void DoubleFinerTapGestureRecognizer::handleEvent(const PointerEvent& e) {
  auto it = trackers_.find(e.pointer);
  if (it == trackers_.end()) return;
  auto t = it->second;
  switch (e.type) {
    case PointerEvent::Type::up:
      binding_.print("PointerUpEvent");
      // A lift is just noted. The tracker stays in the table, because resolve still needs its
      // entry to claim the arena.
      upPointers_.insert(e.pointer);
      break;
    case PointerEvent::Type::move:
      if (!t->isWithinGlobalTolerance(e, kTouchSlop)) reject(t);
      break;
    case PointerEvent::Type::cancel: reject(t); break;
    case PointerEvent::Type::down: break;
  }
}

void DoubleFinerTapGestureRecognizer::timeoutCheck() {
  started_ = false;
  // Exactly two lifts make the gesture. Presses at 0 and 30 ms with lifts at 120 and 140 ms give a
  // size of 2 at the end of a 300 ms window; one lift or three lead to reset.
  if (upPointers_.size() == 2) resolve();
  else reset();
  upPointers_.clear();
}

void DoubleFinerTapGestureRecognizer::resolve() {
  if (onDoubleFinerTap)
    onDoubleFinerTap({{}, {}, {}, firstDown_ ? std::optional(firstDown_->kind) : std::nullopt, {}});
  // The arenas are claimed before reset, which rejects and stops the trackers that are left and
  // empties the table.
  for (auto& t : copyOf(trackers_)) t->entry.resolve(Disposition::accepted);
  reset();
}

// Drops this one finger and leaves the others and the window alone, unlike the tap-and-hold
// recognizer, where one rejection resets everything.
void DoubleFinerTapGestureRecognizer::reject(std::shared_ptr<TapTracker> t) {
  trackers_.erase(t->pointer);
  t->entry.resolve(Disposition::rejected);
  t->stopTrackingPointer();
}

void DoubleFinerTapGestureRecognizer::reset() {
  timer_.cancel();
  for (auto& t : copyOf(trackers_)) reject(t);
}

void DoubleFinerTapGestureRecognizer::rejectGesture(int pointer) {
  // Passing the map's pointer by value gives reject its own copy, which stays valid after the
  // entry is erased.
  if (auto it = trackers_.find(pointer); it != trackers_.end()) reject(it->second);
}

// ---- one, two and three fingers ----

CustomTouchGestureRecognizer::CustomTouchGestureRecognizer(GestureBinding& b) : ScaleGestureRecognizer(b) {
  binding_.print("CustomTouchGestureRecognizer init");
  onUpdate = [this](const ScaleUpdateDetails& d) { onUpdateScale(d); };
  onEnd = [this](const ScaleEndDetails& d) { onEndScale(d); };
}

void CustomTouchGestureRecognizer::onUpdateScale(const ScaleUpdateDetails& d) {
  // Cancels a delayed switch or a pending return to none. A delayed start therefore fires after
  // 200 ms without updates, and continued movement keeps postponing it.
  debounce_.cancel();
  if (d.pointerCount == 1 && state_ != GestureState::oneFingerPan) {
    startOneFinger(d);
  } else if (d.pointerCount == 2 && state_ != GestureState::twoFingerScale) {
    startTwoFinger(d);
  } else if (d.pointerCount == 3 && state_ != GestureState::threeFingerVerticalDrag) {
    // Takes effect at once from any other state, since adding a finger is a clear change.
    state_ = GestureState::threeFingerVerticalDrag;
    binding_.print("start threeFingerScale");
  } else if (d.pointerCount >= 4 && loggedCount_ != d.pointerCount) {
    loggedCount_ = d.pointerCount;
    binding_.print("Touch with " + std::to_string(d.pointerCount) + " pointers keeps the gesture state");
  }
  // Allows the message again the next time four or more fingers are down; above that, it is logged
  // once for each change of the count.
  if (d.pointerCount < 4) loggedCount_ = 0;
  const GestureDetails asPan{d.focalPoint, d.localFocalPoint, d.focalPointDelta, {}, {}};
  // Chosen by state, not by finger count. While a switch is delayed, updates still go to the
  // previous gesture: one finger left after a two-finger scale keeps feeding the scale callback.
  switch (state_) {
    case GestureState::none: break;
    case GestureState::oneFingerPan:
      if (onOneFingerPanUpdate) onOneFingerPanUpdate(asPan);
      break;
    case GestureState::twoFingerScale:
      if (onTwoFingerScaleUpdate) onTwoFingerScaleUpdate(d);
      break;
    case GestureState::threeFingerVerticalDrag:
      if (onThreeFingerVerticalDragUpdate) onThreeFingerVerticalDragUpdate(asPan);
      break;
  }
}

void CustomTouchGestureRecognizer::startOneFinger(const ScaleUpdateDetails& d) {
  const GestureDetails start{d.focalPoint, d.localFocalPoint, {}, {}, {}};
  // With no gesture before it, the pan starts right away. After another gesture, a single finger
  // may just be the last one to leave, so the start waits.
  if (state_ == GestureState::none) {
    state_ = GestureState::oneFingerPan;
    if (onOneFingerPanStart) onOneFingerPanStart(start);
    binding_.print("start oneFingerPan");
    return;
  }
  // The details are captured by value because the update they come from is gone when the timer
  // fires. They describe the last move before the pause.
  debounce_ = singleShot(binding_.timers, 200, [this, start] {
    state_ = GestureState::oneFingerPan;
    if (onOneFingerPanStart) onOneFingerPanStart(start);
    binding_.print("debounce start oneFingerPan");
  });
}

void CustomTouchGestureRecognizer::startTwoFinger(const ScaleUpdateDetails& d) {
  const ScaleStartDetails start{d.focalPoint, d.localFocalPoint, d.pointerCount};
  // Going from three fingers to two looks like a staggered lift and is delayed; going from none or
  // one to two is taken as intended and starts at once.
  if (state_ == GestureState::threeFingerVerticalDrag) {
    debounce_ = singleShot(binding_.timers, 200, [this, start] {
      state_ = GestureState::twoFingerScale;
      if (onTwoFingerScaleStart) onTwoFingerScaleStart(start);
      binding_.print("debounce start twoFingerScale");
    });
    return;
  }
  state_ = GestureState::twoFingerScale;
  if (onTwoFingerScaleStart) onTwoFingerScaleStart(start);
  binding_.print("start twoFingerScale");
}

void CustomTouchGestureRecognizer::onEndScale(const ScaleEndDetails& d) {
  binding_.print("ScaleGestureRecognizer onEnd");
  debounce_.cancel();
  switch (state_) {
    case GestureState::twoFingerScale:
      binding_.print("TwoFingerState.scale onEnd");
      if (onTwoFingerScaleEnd) onTwoFingerScaleEnd(d);
      break;
    case GestureState::oneFingerPan:
      binding_.print("OneFingerState.pan onEnd");
      if (onOneFingerPanEnd) onOneFingerPanEnd({{}, {}, {}, {}, d.velocity});
      break;
    case GestureState::threeFingerVerticalDrag: binding_.print("ThreeFingerState.vertical onEnd"); break;
    case GestureState::none: break;
  }
  // The state outlives the end by 200 ms, so that fingers still down are seen as leftovers of this
  // gesture. If two fingers scale and one lifts, a move 50 ms later finds twoFingerScale and
  // delays the pan; a move 250 ms later finds none and starts it directly.
  debounce_ = singleShot(binding_.timers, 200, [this] { state_ = GestureState::none; });
}

void CustomTouchGestureRecognizer::rejectGesture(int pointer) {
  // The base class drops the finger without sending onEnd, so a running pan is told through its
  // cancel callback instead.
  ScaleGestureRecognizer::rejectGesture(pointer);
  if (state_ == GestureState::oneFingerPan && onOneFingerPanCancel) onOneFingerPanCancel();
  state_ = GestureState::none;
}

}  // namespace korvane::gestures
