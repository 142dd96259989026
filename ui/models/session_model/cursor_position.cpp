/*
 * Maps points of the local view to remote coordinates by undoing the canvas offset and scale and
 * adding the display origin, then hands accepted points to the session's moveMouse callback. A
 * direct move refuses a point outside the visible area or the known displays, while a pan clamps
 * it back in where it can. The session is held weakly, so without it the mappings fall back to
 * offset 0 and scale 1 and nothing is sent. Geometry of other windows arrives asynchronously and
 * is tied to a generation number.
 */
#include "models/session_model/cursor_position.hpp"

#include <QPointer>
#include <QTimer>

#include <algorithm>

#include "common/tasks.hpp"
#include "models/session_model/canvas_model.hpp"

namespace korvane {

// The last peer move is set 3,000,000 ms in the past, so isPeerControlProtected answers false
// until a real one is recorded.
CursorPosition::CursorPosition(std::weak_ptr<SessionParent> parent, TimerService& timers,
                               std::function<QSizeF()> windowSize)
    : lastPeerMouseMs(timers.nowMs() - 3000 * 1000),
      parent_(std::move(parent)),
      timers_(timers),
      windowSize_(std::move(windowSize)) {}

double CursorPosition::scale() const {
  auto p = parent_.lock();
  return p && p->canvasModel ? p->canvasModel->scale : 1;
}

double CursorPosition::devicePixelRatio() const {
  auto p = parent_.lock();
  return p && p->canvasModel ? p->canvasModel->devicePixelRatio : 1;
}

RemotePoint CursorPosition::remotePoint(double vx, double vy) const {
  auto p = parent_.lock();
  double cx = 0, cy = 0, s = 1;
  if (p && p->canvasModel) {
    cx = p->canvasModel->x;
    cy = p->canvasModel->y;
    s = p->canvasModel->scale;
  }
  // With canvas x 100, scale 0.5 and origin 1920, view x 300 gives (300 - 100) / 0.5 + 1920 =
  // 2320.
  return {(vx - cx) / s + displayOriginX, (vy - cy) / s + displayOriginY};
}

RemoteRect CursorPosition::getVisibleRect() const {
  auto p = parent_.lock();
  QSizeF view = p && p->canvasModel ? p->canvasModel->getSize() : (windowSize_ ? windowSize_() : QSizeF());
  double cx = 0, cy = 0, s = 1;
  if (p && p->canvasModel) {
    cx = p->canvasModel->x;
    cy = p->canvasModel->y;
    s = p->canvasModel->scale;
  }
  double left = displayOriginX - cx / s, top = displayOriginY - cy / s;
  return {left, top, left + view.width() / s, top + view.height() / s};
}

std::optional<RemotePoint> CursorPosition::getRemotePosInRect(double vx, double vy) const {
  RemotePoint r = remotePoint(vx, vy);
  if (!getVisibleRect().contains(r.x, r.y)) return std::nullopt;
  // Without a known displays rectangle only the visible area limits the point.
  if (auto p = parent_.lock())
    if (auto d = p->ffiModel.displaysRect(); d && !d->contains(r.x, r.y)) return std::nullopt;
  return r;
}

QCoro::Task<> CursorPosition::sendMove(double rx, double ry) {
  auto p = parent_.lock();
  if (!p || !p->moveMouse) co_return;
  auto send = p->moveMouse;
  // The callback was copied so that the session can be released here; a slow send then does not
  // keep it alive.
  p.reset();
  co_await send(rx, ry);
}

QCoro::Task<bool> CursorPosition::move(double vx, double vy) {
  auto r = getRemotePosInRect(vx, vy);
  if (!r) co_return false;
  x = r->x;
  y = r->y;
  notifyListeners();
  co_await sendMove(x, y);
  co_return true;
}

void CursorPosition::moveLocal() {
  RemotePoint r = remotePoint(0, 0);
  x = r.x;
  y = r.y;
  notifyListeners();
}

namespace {

// Clamps p into rect when it lies within the rect's horizontal or vertical span; none
// when it lies within neither.
std::optional<RemotePoint> clampIntoSpan(RemotePoint p, const RemoteRect& r) {
  bool inX = r.left <= p.x && p.x <= r.right;
  bool inY = r.top <= p.y && p.y <= r.bottom;
  if (!inX && !inY) return std::nullopt;
  return RemotePoint{std::clamp(p.x, r.left, std::max(r.left, r.right)),
                     std::clamp(p.y, r.top, std::max(r.top, r.bottom))};
}

}  // namespace

QCoro::Task<> CursorPosition::updatePan(double dx, double dy, double px, double py, bool) {
  QPointer<CursorPosition> self(this);
  double dpr = devicePixelRatio();
  if (!remoteWindowCoords.empty() && windowRect) {
    // The frame is divided by the pixel ratio to match px and py: a width of 1600 at ratio 2
    // counts as inside up to 800.
    bool inside = 0 <= px && px <= windowRect->width() / dpr && 0 <= py && py <= windowRect->height() / dpr;
    if (!inside) {
      if (const RemoteWindowCoords* c = findRemoteCoords(px, py, remoteWindowCoords)) {
        double rx = (px - c->relativeOffsetX / dpr) / c->canvas.scale + c->cursor.offsetX;
        double ry = (py - c->relativeOffsetY / dpr) / c->canvas.scale + c->cursor.offsetY;
        co_await sendMove(rx, ry);
        // This object may be destroyed during the wait, so it is checked before use. x and y stay
        // unchanged on this path.
        if (self) notifyListeners();
        co_return;
      }
    }
  }
  auto p = parent_.lock();
  if (!p) co_return;
  auto display = p->ffiModel.displaysRect();
  p.reset();
  if (!display) co_return;
  double s = scale();
  // At scale 0.5 a step of 10 view units moves the remote cursor by 20.
  auto n = clampIntoSpan({x + dx / s, y + dy / s}, *display);
  if (!n) co_return;
  n = clampIntoSpan(*n, getVisibleRect());
  if (!n) co_return;
  x = n->x;
  y = n->y;
  co_await sendMove(x, y);
  if (self) notifyListeners();
}

void CursorPosition::trySetRemoteWindowCoords(FetchCoords fetch) {
  uint64_t generation = coordsGeneration_;
  QPointer<CursorPosition> self(this);
  QTimer::singleShot(0, this, [this, self, generation, fetch = std::move(fetch)]() {
    // The lambda captures nothing: its arguments are copied into the coroutine's frame, which
    // outlives the timer callback's closure.
    detach([](QPointer<CursorPosition> alive, CursorPosition* me, uint64_t asked, FetchCoords f) -> QCoro::Task<> {
      std::vector<RemoteWindowCoords> list;
      auto frame = co_await f(list);
      if (!alive || me->coordsGeneration_ != asked) co_return;
      // Entries are appended while the frame is replaced, so clear before fetching again or the
      // list holds both sets.
      for (auto& c : list) me->remoteWindowCoords.push_back(std::move(c));
      me->windowRect = frame;
    }(self, this, generation, fetch));
  });
}

void CursorPosition::clearRemoteWindowCoords() {
  ++coordsGeneration_;
  windowRect.reset();
  remoteWindowCoords.clear();
}

bool CursorPosition::isPeerControlProtected() const { return timers_.nowMs() - lastPeerMouseMs < 1000; }

}  // namespace korvane
