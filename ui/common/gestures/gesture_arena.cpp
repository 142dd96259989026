/*
 * Decides which recognizer gets a pointer's gesture and delivers the pointer's events to those
 * that follow it. dispatchPointer drives both parts: recognizers join the arena and add their
 * routes at the down, may resolve their entries while later events are routed, and the sweep
 * settles what is still undecided at the end. Callbacks may call back into the arena or the
 * router, so a deciding step takes the arena out of the map before it tells the members.
 */
#include "common/gestures/gesture_arena.hpp"

#include <algorithm>

#include "common/debug_log.hpp"

namespace korvane::gestures {

bool isTouchBased(DeviceKind kind) {
  return kind == DeviceKind::touch || kind == DeviceKind::stylus || kind == DeviceKind::invertedStylus;
}

// A mouse or trackpad pans after 1 pixel; the other kinds, unknown included, need 2 * 18 = 36.
double panSlop(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::mouse:
    case DeviceKind::trackpad: return 1;
    default: return kTouchSlop * 2;
  }
}

void ArenaEntry::resolve(Disposition d) const {
  if (arena_) arena_->resolve(pointer_, member_, d);
}

ArenaEntry GestureArena::add(int pointer, ArenaMember* member) {
  State& s = arenas_[pointer];
  // A member is listed once even if it is added twice; a duplicate would keep tryResolve from
  // seeing that only one is left. The order of joining matters, as sweep favours the first.
  if (std::find(s.members.begin(), s.members.end(), member) == s.members.end()) s.members.push_back(member);
  return ArenaEntry(this, pointer, member);
}

void GestureArena::close(int pointer) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  it->second.open = false;
  // With two or more members and no early acceptance, nothing is decided here and the arena waits
  // for a resolve or the sweep.
  tryResolve(pointer);
}

void GestureArena::sweep(int pointer) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  // A hold delays only the sweep: a member can still win by accepting or by being the last one
  // left.
  if (!it->second.holders.empty()) {
    it->second.pendingSweep = true;
    return;
  }
  std::vector<ArenaMember*> members = std::move(it->second.members);
  arenas_.erase(it);
  if (members.empty()) return;
  // Here the winner hears first and the losers after it, the reverse of resolveInFavour.
  members.front()->acceptGesture(pointer);
  for (std::size_t i = 1; i < members.size(); ++i) members[i]->rejectGesture(pointer);
}

void GestureArena::hold(int pointer, ArenaMember* by) {
  auto it = arenas_.find(pointer);
  // A hold by a non-member is ignored. As a member that leaves also loses its hold, every holder
  // is a member.
  if (it != arenas_.end() && isMember(pointer, by)) it->second.holders.insert(by);
}

void GestureArena::release(int pointer, ArenaMember* by) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  it->second.holders.erase(by);
  // If the up has not come yet, no sweep is pending and the arena just goes on.
  if (it->second.holders.empty() && it->second.pendingSweep) sweep(pointer);
}

bool GestureArena::isMember(int pointer, const ArenaMember* member) const {
  auto it = arenas_.find(pointer);
  return it != arenas_.end() &&
         std::find(it->second.members.begin(), it->second.members.end(), member) != it->second.members.end();
}

bool GestureArena::isHeld(int pointer) const {
  auto it = arenas_.find(pointer);
  return it != arenas_.end() && !it->second.holders.empty();
}

std::vector<int> GestureArena::pointers() const {
  std::vector<int> out;
  for (const auto& [p, s] : arenas_) out.push_back(p);
  return out;
}

void GestureArena::resolve(int pointer, ArenaMember* member, Disposition d) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  State& s = it->second;
  auto m = std::find(s.members.begin(), s.members.end(), member);
  if (m == s.members.end()) return;
  if (d == Disposition::rejected) {
    s.members.erase(m);
    // A member that leaves no longer holds the arena back.
    s.holders.erase(member);
    // An early acceptance is void once its member withdraws, so closing cannot pick a member that
    // has left.
    if (s.eagerWinner == member) s.eagerWinner = nullptr;
    member->rejectGesture(pointer);
    // rejectGesture may have decided this arena, which would leave s and it dangling, so the arena
    // is looked up anew. While it is open others may still join, so even a single remaining member
    // does not win yet.
    if (!arenas_.count(pointer) || arenas_.at(pointer).open) return;
    tryResolve(pointer);
    auto again = arenas_.find(pointer);
    // Runs the sweep that the leaving member held back. If A held the arena past the up and now
    // leaves B and C, tryResolve decides nothing and B wins here.
    if (again != arenas_.end() && again->second.holders.empty() && again->second.pendingSweep) sweep(pointer);
    return;
  }
  if (s.open) {
    // The first to accept before the close is remembered; later acceptances do not replace it.
    if (!s.eagerWinner) s.eagerWinner = member;
    return;
  }
  resolveInFavour(pointer, member);
}

void GestureArena::tryResolve(int pointer) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  State& s = it->second;
  if (s.members.size() == 1) {
    // Copied out first, because s goes away with the erased arena.
    ArenaMember* only = s.members.front();
    arenas_.erase(it);
    only->acceptGesture(pointer);
  } else if (s.members.empty()) {
    arenas_.erase(it);
  } else if (s.eagerWinner) {
    resolveInFavour(pointer, s.eagerWinner);
  }
}

void GestureArena::resolveInFavour(int pointer, ArenaMember* winner) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  std::vector<ArenaMember*> members = std::move(it->second.members);
  arenas_.erase(it);
  for (ArenaMember* m : members)
    if (m != winner) m->rejectGesture(pointer);
  winner->acceptGesture(pointer);
}

void PointerRouter::addRoute(int pointer, const void* owner, Route route) {
  auto& list = routes_[pointer];
  for (auto& [o, r] : list)
    if (o == owner) {
      // The owner keeps its place in the order. The new shared_ptr lets route() tell the new route
      // from the old one, so a replacement made during an event is not called for that event.
      r = std::make_shared<Route>(std::move(route));
      return;
    }
  list.emplace_back(owner, std::make_shared<Route>(std::move(route)));
}

void PointerRouter::removeRoute(int pointer, const void* owner) {
  auto it = routes_.find(pointer);
  if (it == routes_.end()) return;
  auto& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(), [owner](const auto& e) { return e.first == owner; }),
             list.end());
  if (list.empty()) routes_.erase(it);
}

bool PointerRouter::hasRoute(int pointer, const void* owner) const {
  auto it = routes_.find(pointer);
  if (it == routes_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [owner](const auto& e) { return e.first == owner; });
}

void PointerRouter::route(const PointerEvent& e) {
  auto it = routes_.find(e.pointer);
  if (it == routes_.end()) return;
  // A route removed by an earlier one during this event is not called.
  auto copy = it->second;
  for (const auto& entry : copy) {
    auto now = routes_.find(e.pointer);
    if (now == routes_.end()) return;
    bool still = std::any_of(now->second.begin(), now->second.end(),
                             [&entry](const auto& r) { return r.first == entry.first && r.second == entry.second; });
    if (still) (*entry.second)(e);
  }
}

std::size_t PointerRouter::routeCount() const {
  std::size_t n = 0;
  for (const auto& [p, list] : routes_) n += list.size();
  return n;
}

void GestureBinding::print(const std::string& line) const { printTo(log, line); }

void dispatchPointer(GestureBinding& binding, std::span<GestureRecognizer* const> recognizers,
                     const PointerEvent& e) {
  switch (e.type) {
    case PointerEvent::Type::down:
      for (GestureRecognizer* r : recognizers)
        if (r) r->addPointer(e);
      binding.router.route(e);
      binding.arena.close(e.pointer);
      break;
    case PointerEvent::Type::move: binding.router.route(e); break;
    case PointerEvent::Type::up:
    case PointerEvent::Type::cancel:
      // The routes run before the sweep, so a recognizer can still accept, leave or hold at the up
      // before the first member wins by default.
      binding.router.route(e);
      binding.arena.sweep(e.pointer);
      break;
  }
}

bool GestureRecognizer::isPointerAllowed(const PointerEvent& down) const {
  return down.kind != DeviceKind::unknown && down.buttons != 0;
}

OneSequenceGestureRecognizer::~OneSequenceGestureRecognizer() {
  for (int p : std::set<int>(tracked_)) binding_.router.removeRoute(p, this);
}

void OneSequenceGestureRecognizer::dispose() {
  // Undecided arenas keep plain pointers to their members, so the recognizer has to leave them
  // through this before it is destroyed.
  resolve(Disposition::rejected);
  for (int p : std::set<int>(tracked_)) binding_.router.removeRoute(p, this);
  tracked_.clear();
}

void OneSequenceGestureRecognizer::startTrackingPointer(int pointer) {
  binding_.router.addRoute(pointer, this, [this](const PointerEvent& e) { handleEvent(e); });
  tracked_.insert(pointer);
  entries_[pointer] = binding_.arena.add(pointer, this);
}

// Ends only the delivery of events; the arena entry stays, so the recognizer can still win this
// pointer at the sweep. An untracked pointer is ignored, which keeps didStopTrackingLastPointer
// from running twice.
void OneSequenceGestureRecognizer::stopTrackingPointer(int pointer) {
  if (!tracked_.count(pointer)) return;
  binding_.router.removeRoute(pointer, this);
  tracked_.erase(pointer);
  if (tracked_.empty()) didStopTrackingLastPointer(pointer);
}

void OneSequenceGestureRecognizer::stopTrackingIfPointerNoLongerDown(const PointerEvent& e) {
  if (e.type == PointerEvent::Type::up || e.type == PointerEvent::Type::cancel) stopTrackingPointer(e.pointer);
}

void OneSequenceGestureRecognizer::resolve(Disposition d) {
  // Emptied before the loop because resolving can call acceptGesture or rejectGesture, which may
  // come back here and would otherwise change the map being walked.
  auto entries = std::move(entries_);
  entries_.clear();
  for (auto& [p, entry] : entries) entry.resolve(d);
}

void OneSequenceGestureRecognizer::resolvePointer(int pointer, Disposition d) {
  auto it = entries_.find(pointer);
  if (it == entries_.end()) return;
  ArenaEntry entry = it->second;
  entries_.erase(it);
  entry.resolve(d);
}

}  // namespace korvane::gestures
