// The toolkit's standard recognizers: tap, double tap, long press and scale. Their inner
// rules follow the usual touch conventions (18 px slop, 300 ms between the taps of a
// double tap, at least 40 ms); only the settings the touch region passes are fixed.
#pragma once

#include <QPointF>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "common/gestures/gesture_arena.hpp"
#include "common/timer_service.hpp"

namespace korvane::gestures {

// The recognizers fill this by position, as {global, local, delta, kind, velocity}, so reordering
// the fields would silently swap values of the same type.
struct GestureDetails {
  QPointF globalPosition;
  QPointF localPosition;
  QPointF delta;
  // Empty when the sender has no single device to name, as for the pans that are derived from
  // scale updates.
  std::optional<DeviceKind> kind;
  QPointF velocity;
};

struct ScaleUpdateDetails {
  QPointF focalPoint;
  QPointF localFocalPoint;
  // Movement since the previous event, not since the start of the gesture.
  QPointF focalPointDelta;
  // Ratio to the span at the last change of the finger count, so it begins again at 1 when a
  // finger joins or leaves.
  double scale = 1;
  int pointerCount = 0;
};

struct ScaleStartDetails {
  QPointF focalPoint;
  QPointF localFocalPoint;
  int pointerCount = 0;
};

struct ScaleEndDetails {
  QPointF velocity;
  // Fingers still down after the change that ended the gesture; 0 after the last lift.
  int pointerCount = 0;
};

using DetailsCallback = std::function<void(const GestureDetails&)>;

// Follows one primary pointer: rejects when it slides too far, and runs a deadline.
class PrimaryPointerGestureRecognizer : public OneSequenceGestureRecognizer {
 public:
  // An empty deadline starts no timer, and an empty post-accept slop lets the pointer move freely
  // after the win.
  PrimaryPointerGestureRecognizer(GestureBinding& b, std::optional<int64_t> deadlineMs,
                                  std::optional<double> postAcceptSlop)
      : OneSequenceGestureRecognizer(b), deadline_(deadlineMs), postAcceptSlop_(postAcceptSlop) {}
  void addAllowedPointer(const PointerEvent& down) override;
  void acceptGesture(int pointer) override;
  void rejectGesture(int pointer) override;
  // Read when a primary pointer goes down, so a change during a touch takes effect with the next
  // one.
  void setDeadline(std::optional<int64_t> ms) { deadline_ = ms; }

 protected:
  // A press moves ready to possible, a rejection moves possible to defunct, and the end of
  // tracking returns either to ready.
  enum class State { ready, possible, defunct };
  virtual void handlePrimaryPointer(const PointerEvent& e) = 0;
  virtual void didExceedDeadline() {}
  void handleEvent(const PointerEvent& e) override;
  void didStopTrackingLastPointer(int pointer) override;
  State state_ = State::ready;
  // Not cleared when tracking ends; check state_ to learn whether a touch is in progress.
  std::optional<int> primaryPointer_;
  QPointF initialPosition_;
  // Chooses which of the two slop limits applies in handleEvent.
  bool accepted_ = false;

 private:
  std::optional<int64_t> deadline_;
  std::optional<double> postAcceptSlop_;
  Timer timer_;
};

// Reports a tap once the arena is won and the finger is up, in whichever order these happen.
// onTapDown comes at the press deadline or at the win, whichever is first.
class TapGestureRecognizer : public PrimaryPointerGestureRecognizer {
 public:
  explicit TapGestureRecognizer(GestureBinding& b, int64_t pressDeadlineMs = 100)
      : PrimaryPointerGestureRecognizer(b, pressDeadlineMs, kTouchSlop) {}
  DetailsCallback onTapDown, onTapUp;
  std::function<void()> onTap, onTapCancel;
  bool isPointerAllowed(const PointerEvent& down) const override;
  void addAllowedPointer(const PointerEvent& down) override;
  void acceptGesture(int pointer) override;
  void rejectGesture(int pointer) override;

 protected:
  void handlePrimaryPointer(const PointerEvent& e) override;
  void didExceedDeadline() override { checkDown(); }

 private:
  void checkDown();
  void checkUp();
  void checkCancel();
  void reset();
  // Both set means a finished tap whose arena has not answered yet.
  std::optional<PointerEvent> down_, up_;
  // Guards against a second onTapDown, and makes onTapCancel depend on a press that was reported.
  bool sentTapDown_ = false;
  bool wonArena_ = false;
};

// Announces the press at once, claims the arena when the deadline passes, and gives it up if the
// finger lifts or slides too far before that.
class LongPressGestureRecognizer : public PrimaryPointerGestureRecognizer {
 public:
  explicit LongPressGestureRecognizer(GestureBinding& b, int64_t deadlineMs = 500)
      : PrimaryPointerGestureRecognizer(b, deadlineMs, std::nullopt) {}
  DetailsCallback onLongPressDown, onLongPressMoveUpdate;
  std::function<void()> onLongPress, onLongPressUp, onLongPressCancel;
  bool isPointerAllowed(const PointerEvent& down) const override;
  // Wins only by its deadline.
  void acceptGesture(int) override {}
  void rejectGesture(int pointer) override;

 protected:
  void handlePrimaryPointer(const PointerEvent& e) override;
  void didExceedDeadline() override;
  void didStopTrackingLastPointer(int pointer) override;

 private:
  // Set by the deadline; opens the way for move and up reports and suppresses the cancel.
  bool longPressAccepted_ = false;
  bool sentDown_ = false;
};

// Counts how long ago a pointer went down: `timeout` turns true after the duration.
class CountdownZoned {
 public:
  // The timer callback captures this, so the object has to stay where it was built.
  CountdownZoned(TimerService& timers, int64_t ms);
  bool timeout() const { return timeout_; }

 private:
  bool timeout_ = false;
  Timer timer_;
};

// One pointer followed by a tap-sequence recognizer.
class TapTracker {
 public:
  TapTracker(GestureBinding& b, const PointerEvent& down, ArenaEntry entry, int64_t minTimeMs);
  ~TapTracker();
  TapTracker(const TapTracker&) = delete;
  TapTracker& operator=(const TapTracker&) = delete;
  const int pointer;
  // This pointer's own place in its arena; each tap of a sequence is accepted or rejected
  // separately.
  const ArenaEntry entry;
  const QPointF initialGlobalPosition;
  const int initialButtons;
  void startTrackingPointer(PointerRouter::Route route);
  void stopTrackingPointer();
  bool isTracking() const { return tracking_; }
  bool isWithinGlobalTolerance(const PointerEvent& e, double tolerance) const;
  bool hasElapsedMinTime() const { return countdown_.timeout(); }
  bool hasSameButton(const PointerEvent& e) const { return e.buttons == initialButtons; }

 private:
  // Held by reference, and the destructor may still use its router, so the binding must outlive
  // the tracker.
  GestureBinding& binding_;
  CountdownZoned countdown_;
  bool tracking_ = false;
};

// Pairs two taps. The first one, after its lift, waits in firstTap_ with its arena held; fingers
// that are down are in trackers_.
class DoubleTapGestureRecognizer : public GestureRecognizer {
 public:
  explicit DoubleTapGestureRecognizer(GestureBinding& b) : GestureRecognizer(b) {}
  ~DoubleTapGestureRecognizer() override;
  DetailsCallback onDoubleTapDown;
  std::function<void()> onDoubleTap, onDoubleTapCancel;
  bool isPointerAllowed(const PointerEvent& down) const override;
  void addAllowedPointer(const PointerEvent& down) override;
  // Winning one arena is not a double tap; the second lift decides that.
  void acceptGesture(int) override {}
  void rejectGesture(int pointer) override;
  void dispose() override { reset(); }

 private:
  void trackTap(const PointerEvent& e);
  void handleEvent(const PointerEvent& e);
  // Takes the pointer by value, so the tracker survives its own removal from the table.
  void reject(std::shared_ptr<TapTracker> t);
  void reset();
  void registerFirstTap(std::shared_ptr<TapTracker> t);
  void registerSecondTap(std::shared_ptr<TapTracker> t);
  void clearTrackers();
  // Already lifted and taken out of trackers_, which is why rejectGesture looks in both places.
  std::shared_ptr<TapTracker> firstTap_;
  std::map<int, std::shared_ptr<TapTracker>> trackers_;
  // Runs from the first lift to the next tracked press, and resets the recognizer if it expires.
  Timer timer_;
};

// Follows every pointer down: their focal point, spread and count. Updates are reported once
// the recognizer has won; a change of the pointer count ends the current gesture (an end)
// and the next move starts a new one.
class ScaleGestureRecognizer : public OneSequenceGestureRecognizer {
 public:
  explicit ScaleGestureRecognizer(GestureBinding& b) : OneSequenceGestureRecognizer(b) {}
  std::function<void(const ScaleStartDetails&)> onStart;
  std::function<void(const ScaleUpdateDetails&)> onUpdate;
  std::function<void(const ScaleEndDetails&)> onEnd;
  void addAllowedPointer(const PointerEvent& down) override;
  void acceptGesture(int pointer) override;
  void rejectGesture(int pointer) override;
  int pointerCount() const { return static_cast<int>(points_.size()); }

 protected:
  void handleEvent(const PointerEvent& e) override;
  void didStopTrackingLastPointer(int pointer) override;

 private:
  // accepted means that the arena is won but no gesture is running, as between an end caused by a
  // finger change and the next move.
  enum class State { ready, possible, accepted, started };
  struct Point {
    QPointF global, local;
  };
  void update();
  // Returns false when it has just ended a running gesture, which tells handleEvent not to advance
  // on the same event.
  bool reconfigure();
  void advance(bool shouldStartIfAccepted);
  void dispatchStart();
  // A single finger has a span of 0, so the scale stays 1 instead of dividing by zero.
  double scaleFactor() const { return initialSpan_ > 0 ? currentSpan_ / initialSpan_ : 1.0; }
  State state_ = State::ready;
  std::map<int, Point> points_;
  QPointF focal_, localFocal_, delta_, initialFocal_;
  double initialSpan_ = 0, currentSpan_ = 0;
  // False until a first focal point is known, so the first delta is zero rather than a jump from
  // an old position.
  bool haveFocal_ = false;
};

}  // namespace korvane::gestures
