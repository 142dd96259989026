// Random pointer timelines (downs, moves, lifts, cancels, waits; up to five touches, other
// buttons and device kinds) through the remote view's six recognizers. Nothing may crash,
// and once every pointer is up and the recognizers' timers have run, every arena has been
// decided and no route is left behind.
#include <cstdint>
#include <cstdlib>
#include <map>

#include "common/gestures/touch_recognizers.hpp"
#include "common/timer_service.hpp"

// Plays the input as a small program: one byte picks an operation, the next ones supply its
// operands, and zeros follow once the input runs out. The downs map holds the pointers now pressed
// and gives later events their position, kind and buttons, so moves, lifts and cancels go only to
// pointers that are down. Events reach the recognizers through dispatchPointer, and time passes
// only when the virtual timers are advanced.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  using namespace korvane::gestures;
  VirtualTimerService timers;
  GestureBinding binding(timers, nullptr);
  binding.log = nullptr;
  TapGestureRecognizer tap(binding, 100);
  DoubleTapGestureRecognizer doubleTap(binding);
  LongPressGestureRecognizer longPress(binding, 500);
  HoldTapMoveGestureRecognizer holdTapMove(binding);
  DoubleFinerTapGestureRecognizer doubleFinerTap(binding);
  CustomTouchGestureRecognizer custom(binding);
  auto any = [](const GestureDetails&) {};
  tap.onTapDown = tap.onTapUp = any;
  tap.onTap = [] {};
  doubleTap.onDoubleTapDown = any;
  doubleTap.onDoubleTap = [] {};
  longPress.onLongPressDown = longPress.onLongPressMoveUpdate = any;
  longPress.onLongPress = longPress.onLongPressUp = [] {};
  holdTapMove.onHoldDragStart = holdTapMove.onHoldDragUpdate = holdTapMove.onHoldDragEnd = any;
  doubleFinerTap.onDoubleFinerTapDown = doubleFinerTap.onDoubleFinerTap = any;
  custom.onOneFingerPanStart = custom.onOneFingerPanUpdate = custom.onOneFingerPanEnd = any;
  custom.onOneFingerPanCancel = [] {};
  custom.onTwoFingerScaleStart = [](const ScaleStartDetails&) {};
  custom.onTwoFingerScaleUpdate = [](const ScaleUpdateDetails&) {};
  custom.onTwoFingerScaleEnd = [](const ScaleEndDetails&) {};
  custom.onThreeFingerVerticalDragUpdate = any;
  GestureRecognizer* all[] = {&tap, &doubleTap, &longPress, &holdTapMove, &doubleFinerTap, &custom};

  struct Down {
    QPointF at;
    DeviceKind kind;
    int buttons;
  };
  std::map<int, Down> downs;  // pointer id -> where it is
  int nextPointer = 1;
  // The pointer must be in downs. The delta is taken before the stored position changes, and the
  // entry is erased last because d refers to it.
  auto send = [&](PointerEvent::Type type, int pointer, QPointF to) {
    Down& d = downs.at(pointer);
    PointerEvent e;
    e.type = type;
    e.pointer = pointer;
    e.kind = d.kind;
    e.buttons = type == PointerEvent::Type::up ? 0 : d.buttons;
    e.delta = to - d.at;
    e.position = e.localPosition = to;
    d.at = to;
    dispatchPointer(binding, all, e);
    if (type == PointerEvent::Type::up || type == PointerEvent::Type::cancel) downs.erase(pointer);
  };
  // Needs a non-empty map, or the modulo divides by zero. With ids 2, 5 and 9 down, b = 7 gives
  // index 1, pointer 5.
  auto nth = [&](std::uint8_t b) {
    auto it = downs.begin();
    std::advance(it, b % downs.size());
    return it->first;
  };
  std::size_t i = 0;
  auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  // An operation that cannot apply, such as a sixth down, still uses up its byte, so the loop
  // ends.
  while (i < size) {
    const std::uint8_t op = next() % 7;
    if ((op == 0 || op == 5) && downs.size() < 5) {
      const QPointF at(next() * 2.0, next() * 2.0);
      // Ids are not reused within a run, so a later pointer cannot hide an arena or route left by
      // an earlier one.
      const int pointer = nextPointer++;
      DeviceKind kind = DeviceKind::touch;
      int buttons = kPrimaryButton;
      if (op == 5) {
        const std::uint8_t k = next();
        kind = static_cast<DeviceKind>(k % 6);
        // For example, k = 29 gives kind 5 and buttons 3; buttons may also be 0.
        buttons = (k >> 3) % 4;
      }
      downs[pointer] = {at, kind, buttons};
      PointerEvent e;
      e.type = PointerEvent::Type::down;
      e.pointer = pointer;
      e.kind = kind;
      e.buttons = buttons;
      e.position = e.localPosition = at;
      dispatchPointer(binding, all, e);
    } else if ((op == 1 || op == 6) && !downs.empty()) {
      const int p = nth(next());
      // Signed bytes let a move go either way, from -64 to 63.5 per axis.
      const QPointF by(static_cast<std::int8_t>(next()) / 2.0, static_cast<std::int8_t>(next()) / 2.0);
      send(PointerEvent::Type::move, p, downs.at(p).at + by);
    } else if (op == 2 && !downs.empty()) {
      const int p = nth(next());
      send(PointerEvent::Type::up, p, downs.at(p).at);
    } else if (op == 3 && !downs.empty()) {
      const int p = nth(next());
      send(PointerEvent::Type::cancel, p, downs.at(p).at);
    } else if (op == 4) {
      timers.advance(next() * 4);
    }
  }
  while (!downs.empty()) send(PointerEvent::Type::up, downs.begin()->first, downs.begin()->second.at);
  timers.advance(5000);
  if (binding.arena.size() != 0) std::abort();
  if (binding.router.routeCount() != 0) std::abort();
  return 0;
}
