// The remote view's own touch recognizers: tap-then-hold-and-move, the two-finger tap, and
// the scale recognizer that splits one gesture by its pointer count into a one-finger pan, a
// two-finger pinch and a three-finger vertical drag.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "common/gestures/standard_recognizers.hpp"

namespace korvane::gestures {

// A tracker can be held by the map and by a tap slot at once. Ownership is shared, so erasing the
// map entry does not destroy a tracker that a slot still points to; both have to let go.
class HoldTapMoveGestureRecognizer : public GestureRecognizer {
 public:
  explicit HoldTapMoveGestureRecognizer(GestureBinding& b) : GestureRecognizer(b) {}
  ~HoldTapMoveGestureRecognizer() override;
  DetailsCallback onHoldDragStart, onHoldDragUpdate, onHoldDragEnd;

  bool isPointerAllowed(const PointerEvent& down) const override;
  void addAllowedPointer(const PointerEvent& down) override;
  // Being accepted for a pointer changes nothing here; progress is read from started_ and the tap
  // slots instead.
  void acceptGesture(int) override {}
  void rejectGesture(int pointer) override;
  // Disposal is exactly reset(), so state that must not outlive the gesture has to be dropped
  // there.
  void dispose() override { reset(); }

  bool started() const { return started_; }
  bool hasFirstTap() const { return bool(firstTap_); }
  bool hasSecondTap() const { return bool(secondTap_); }
  std::size_t trackerCount() const { return trackers_.size(); }

 private:
  void trackTap(const PointerEvent& e);
  void handleEvent(const PointerEvent& e);
  void registerFirstTap(std::shared_ptr<TapTracker> t);
  void registerSecondTap(std::shared_ptr<TapTracker> t);
  void resolve();
  // Taken by value: the parameter keeps the tracker alive even if the map entry and tap slot it
  // came from are cleared during the call.
  void reject(std::shared_ptr<TapTracker> t);
  void reset();

  bool started_ = false;
  Timer firstTapUpTimer_, secondTapDownTimer_;
  std::shared_ptr<TapTracker> firstTap_, secondTap_;
  std::optional<PointerEvent> lastDown_;
  std::map<int, std::shared_ptr<TapTracker>> trackers_;
};

// Keeps no separate slots for a first and second tap, unlike the hold recognizer. One timer, one
// remembered down event and a set of pointer ids serve the whole gesture.
class DoubleFinerTapGestureRecognizer : public GestureRecognizer {
 public:
  explicit DoubleFinerTapGestureRecognizer(GestureBinding& b) : GestureRecognizer(b) {}
  ~DoubleFinerTapGestureRecognizer() override;
  DetailsCallback onDoubleFinerTapDown, onDoubleFinerTap;

  bool isPointerAllowed(const PointerEvent& down) const override;
  void addAllowedPointer(const PointerEvent& down) override;
  void acceptGesture(int) override {}
  void rejectGesture(int pointer) override;
  void dispose() override { reset(); }

  bool started() const { return started_; }
  std::size_t trackerCount() const { return trackers_.size(); }

 private:
  void registerTap(const PointerEvent& e);
  void handleEvent(const PointerEvent& e);
  void timeoutCheck();
  void resolve();
  void reject(std::shared_ptr<TapTracker> t);
  void reset();

  Timer timer_;
  bool started_ = false;
  std::optional<PointerEvent> firstDown_;
  // A set, so the same pointer id inserted twice still counts once.
  std::set<int> upPointers_;
  std::map<int, std::shared_ptr<TapTracker>> trackers_;
};

// A recognizer holds one of these values at a time, so pan, scale and drag exclude each other.
enum class GestureState { none, oneFingerPan, twoFingerScale, threeFingerVerticalDrag };

class CustomTouchGestureRecognizer : public ScaleGestureRecognizer {
 public:
  explicit CustomTouchGestureRecognizer(GestureBinding& b);
  DetailsCallback onOneFingerPanStart, onOneFingerPanUpdate, onOneFingerPanEnd;
  std::function<void()> onOneFingerPanCancel;
  std::function<void(const ScaleStartDetails&)> onTwoFingerScaleStart;
  std::function<void(const ScaleUpdateDetails&)> onTwoFingerScaleUpdate;
  std::function<void(const ScaleEndDetails&)> onTwoFingerScaleEnd;
  // The three-finger drag has no start, end or cancel callback, so its listener must work from
  // updates alone.
  DetailsCallback onThreeFingerVerticalDragUpdate;

  void rejectGesture(int pointer) override;
  GestureState state() const { return state_; }

 private:
  void onUpdateScale(const ScaleUpdateDetails& d);
  void onEndScale(const ScaleEndDetails& d);
  // Takes the details of an update, not of a start, so a mode can be entered from an update of a
  // scale gesture already running.
  void startOneFinger(const ScaleUpdateDetails& d);
  void startTwoFinger(const ScaleUpdateDetails& d);
  GestureState state_ = GestureState::none;
  Timer debounce_;
  int loggedCount_ = 0;
};

}  // namespace korvane::gestures
