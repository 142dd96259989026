// The gesture arena and pointer router of one touch region, and the base of the gesture
// recognizers that compete in it. Everything is a plain state machine over pointer events
// (pointer, positions, buttons, device kind) on an injected clock, so timelines are tested
// without a window and without real time.
//
// A pointer's arena opens at its down, when every recognizer that allows the pointer joins
// it; it closes once the down has been delivered. A member wins by accepting, or by being
// the last one left once the arena is closed; at the pointer's up the arena is swept (the
// first member wins) unless a member holds it, in which case the sweep waits until every
// holder has released it or left.
#pragma once

#include <QPointF>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace korvane {

class DebugLog;
class TimerService;

namespace gestures {

enum class DeviceKind { touch, mouse, stylus, invertedStylus, trackpad, unknown };
// Touch, stylus and inverted stylus.
bool isTouchBased(DeviceKind kind);

inline constexpr int kPrimaryButton = 1;
inline constexpr int kSecondaryButton = 2;
// Distances in logical pixels, times in milliseconds.
inline constexpr double kTouchSlop = 18;
inline constexpr double kDoubleTapSlop = 100;
inline constexpr double kScaleSlop = 18;
inline constexpr int64_t kDoubleTapTimeout = 300;
inline constexpr int64_t kDoubleTapMinTime = 40;
// How far a pointer of this kind moves before it counts as a pan.
double panSlop(DeviceKind kind);

struct PointerEvent {
  enum class Type { down, move, up, cancel };
  Type type = Type::down;
  // Unique per press: a pointer id is never used again after its up or cancel.
  int pointer = 0;
  DeviceKind kind = DeviceKind::touch;
  int buttons = kPrimaryButton;
  QPointF position;       // in the window
  QPointF localPosition;  // in the region
  QPointF delta;          // since this pointer's previous event
};

enum class Disposition { accepted, rejected };

class ArenaMember {
 public:
  virtual ~ArenaMember() = default;
  virtual void acceptGesture(int pointer) = 0;
  virtual void rejectGesture(int pointer) = 0;
};

class GestureArena;

// A member's place in one pointer's arena.
class ArenaEntry {
 public:
  ArenaEntry() = default;
  ArenaEntry(GestureArena* arena, int pointer, ArenaMember* member)
      : arena_(arena), pointer_(pointer), member_(member) {}
  // Nothing once the arena has been decided.
  void resolve(Disposition d) const;
  int pointer() const { return pointer_; }

 private:
  GestureArena* arena_ = nullptr;
  int pointer_ = 0;
  ArenaMember* member_ = nullptr;
};

class GestureArena {
 public:
  ArenaEntry add(int pointer, ArenaMember* member);
  void close(int pointer);
  void sweep(int pointer);
  void hold(int pointer, ArenaMember* by);
  void release(int pointer, ArenaMember* by);
  void resolve(int pointer, ArenaMember* member, Disposition d);
  bool isOpen(int pointer) const { return arenas_.count(pointer) != 0; }
  bool isMember(int pointer, const ArenaMember* member) const;
  bool isHeld(int pointer) const;
  // Arenas not decided yet.
  std::size_t size() const { return arenas_.size(); }
  std::vector<int> pointers() const;

 private:
  struct State {
    std::vector<ArenaMember*> members;
    std::set<ArenaMember*> holders;
    bool open = true;
    bool pendingSweep = false;
    ArenaMember* eagerWinner = nullptr;
  };
  void tryResolve(int pointer);
  void resolveInFavour(int pointer, ArenaMember* winner);
  std::map<int, State> arenas_;
};

// Delivers a pointer's events to every route registered for it, in registration order.
class PointerRouter {
 public:
  using Route = std::function<void(const PointerEvent&)>;
  void addRoute(int pointer, const void* owner, Route route);
  void removeRoute(int pointer, const void* owner);
  bool hasRoute(int pointer, const void* owner) const;
  void route(const PointerEvent& e);
  std::size_t routeCount() const;

 private:
  std::map<int, std::vector<std::pair<const void*, std::shared_ptr<Route>>>> routes_;
};

// The arena, the router, the clock and the console shared by the recognizers of one region.
class GestureBinding {
 public:
  GestureBinding(TimerService& t, DebugLog* console) : timers(t), log(console) {}
  GestureArena arena;
  PointerRouter router;
  TimerService& timers;
  DebugLog* log;
  void print(const std::string& line) const;
};

class GestureRecognizer;

// Hands one pointer event to the recognizers, the router and the arena in the toolkit's
// order: a down first goes to every recognizer that allows it, then to the routes, then its
// arena closes; an up or cancel goes to the routes, then its arena is swept.
void dispatchPointer(GestureBinding& binding, std::span<GestureRecognizer* const> recognizers,
                     const PointerEvent& e);

class GestureRecognizer : public ArenaMember {
 public:
  explicit GestureRecognizer(GestureBinding& binding) : binding_(binding) {}
  // The standard device and button filters: a known device kind with a button held.
  virtual bool isPointerAllowed(const PointerEvent& down) const;
  virtual void addAllowedPointer(const PointerEvent& down) = 0;
  void addPointer(const PointerEvent& down) {
    if (isPointerAllowed(down)) addAllowedPointer(down);
  }
  virtual void dispose() {}

 protected:
  GestureBinding& binding_;
};

// A recognizer that follows every pointer it took until that pointer goes up.
class OneSequenceGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  ~OneSequenceGestureRecognizer() override;
  void acceptGesture(int) override {}
  void rejectGesture(int) override {}
  void dispose() override;

 protected:
  virtual void handleEvent(const PointerEvent& e) = 0;
  virtual void didStopTrackingLastPointer(int pointer) = 0;
  void startTrackingPointer(int pointer);
  void stopTrackingPointer(int pointer);
  void stopTrackingIfPointerNoLongerDown(const PointerEvent& e);
  // Every pointer's entry, then the entries are forgotten.
  void resolve(Disposition d);
  void resolvePointer(int pointer, Disposition d);
  const std::set<int>& trackedPointers() const { return tracked_; }

 private:
  std::map<int, ArenaEntry> entries_;
  std::set<int> tracked_;
};

}  // namespace gestures
}  // namespace korvane
