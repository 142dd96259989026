/*
 * Tracks a remote cursor's position and its appearance. Positions come from local moves and pan
 * steps, which are mapped through the canvas offset and scale and sent on, or from the peer's
 * events, which are only shown. Shapes arrive through updateCursorData, from the stream or from a
 * fetch by restorePixels, and become a painting image and a raster record under the same id. Each
 * cache drops its least recently used entries but spares what is current. Work that waits on a
 * coroutine compares a generation or epoch afterwards, so an answer from before a clear is
 * dropped.
 */
#include "models/session_model/cursor_model.hpp"

#include <QPointer>
#include <QTimer>

#include <fmt/format.h>
#include <log/log.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/tasks.hpp"
#include "common/debug_log.hpp"
#include "models/session_model/canvas_model.hpp"

namespace korvane {

// Members are initialised in declaration order, so generation reads env before env_ takes it over
// by move. The peer's last move is set 3000 s into the past, so isPeerControlProtected, which
// looks back one second, answers false at first.
CursorModel::CursorModel(std::weak_ptr<SessionParent> parent, TimerService& timers,
                         std::function<QSizeF()> windowSize, CursorEnv env)
    : lastPeerMouseMs(timers.nowMs() - 3000 * 1000),
      generation(env.nextModelNumber ? env.nextModelNumber() : 1),
      env_(std::move(env)),
      parent_(std::move(parent)),
      timers_(timers),
      windowSize_(std::move(windowSize)) {
  preDefaultCursor();
  preForbiddenCursor();
}

CursorModel::~CursorModel() = default;

// Falls back to 1 without a session or canvas, which keeps the divisions by it defined.
double CursorModel::scale() const {
  auto p = parent_.lock();
  return p && p->canvasModel ? p->canvasModel->scale : 1;
}

double CursorModel::devicePixelRatio() const {
  auto p = parent_.lock();
  return p && p->canvasModel ? p->canvasModel->devicePixelRatio : 1;
}

RemotePoint CursorModel::remotePoint(double vx, double vy) const {
  auto p = parent_.lock();
  double cx = 0, cy = 0, s = 1;
  if (p && p->canvasModel) {
    cx = p->canvasModel->x;
    cy = p->canvasModel->y;
    s = p->canvasModel->scale;
  }
  // With the canvas at 100, scale 0.5 and a display origin of 1920, view x 400 maps to (400 - 100)
  // / 0.5 + 1920 = 2520.
  return {(vx - cx) / s + displayOriginX, (vy - cy) / s + displayOriginY};
}

RemoteRect CursorModel::getVisibleRect() const {
  auto p = parent_.lock();
  QSizeF view = p && p->canvasModel ? p->canvasModel->getSize() : (windowSize_ ? windowSize_() : QSizeF());
  double cx = 0, cy = 0, s = 1;
  if (p && p->canvasModel) {
    cx = p->canvasModel->x;
    cy = p->canvasModel->y;
    s = p->canvasModel->scale;
  }
  // The view's corner 0,0 put through the same mapping as remotePoint; the view's size is divided
  // by the scale to get the far edges.
  double left = displayOriginX - cx / s, top = displayOriginY - cy / s;
  return {left, top, left + view.width() / s, top + view.height() / s};
}

// The point must lie in the visible part and, when the displays' rectangle is known, inside that
// too; without one the second test is skipped.
std::optional<RemotePoint> CursorModel::getRemotePosInRect(double vx, double vy) const {
  RemotePoint r = remotePoint(vx, vy);
  if (!getVisibleRect().contains(r.x, r.y)) return std::nullopt;
  if (auto p = parent_.lock())
    if (auto d = p->ffiModel.displaysRect(); d && !d->contains(r.x, r.y)) return std::nullopt;
  return r;
}

QCoro::Task<> CursorModel::sendMove(double rx, double ry) {
  auto p = parent_.lock();
  if (!p || !p->moveMouse) co_return;
  // A copy of the callable lives in the coroutine frame, and the session pointer is let go before
  // the wait, so a slow send does not keep the session alive. No member is used after the wait.
  auto send = p->moveMouse;
  p.reset();
  co_await send(rx, ry);
}

QCoro::Task<bool> CursorModel::move(double vx, double vy) {
  auto r = getRemotePosInRect(vx, vy);
  if (!r) co_return false;
  x = r->x;
  y = r->y;
  notifyListeners();
  co_await sendMove(x, y);
  co_return true;
}

// Puts the cursor at the remote point under the view's top-left corner and tells listeners, but
// sends nothing to the peer.
void CursorModel::moveLocal() {
  RemotePoint r = remotePoint(0, 0);
  x = r.x;
  y = r.y;
  notifyListeners();
}

namespace {

// Clamps p into rect when it lies within the rect's horizontal or vertical span; none
// when it lies within neither.
std::optional<RemotePoint> clampIntoSpan(RemotePoint p, const RemoteRect& r) {
  // For a rectangle from 0 to 100 on both axes, (120, 50) becomes (100, 50), while (120, 130)
  // gives none.
  bool inX = r.left <= p.x && p.x <= r.right;
  bool inY = r.top <= p.y && p.y <= r.bottom;
  if (!inX && !inY) return std::nullopt;
  // std::clamp is undefined when the upper bound is below the lower, so std::max keeps the bounds
  // ordered for an inverted rectangle.
  return RemotePoint{std::clamp(p.x, r.left, std::max(r.left, r.right)),
                     std::clamp(p.y, r.top, std::max(r.top, r.bottom))};
}

}  // namespace

QCoro::Task<> CursorModel::updatePan(double dx, double dy, double px, double py, bool) {
  QPointer<CursorModel> self(this);
  double dpr = devicePixelRatio();
  if (!remoteWindowCoords.empty() && windowRect) {
    // The pointer is in logical pixels and windowRect in physical ones, hence the division: a
    // width of 1600 at ratio 2 counts as inside up to 800.
    bool inside = 0 <= px && px <= windowRect->width() / dpr && 0 <= py && py <= windowRect->height() / dpr;
    if (!inside) {
      if (const RemoteWindowCoords* c = findRemoteCoords(px, py, remoteWindowCoords)) {
        // Maps into the other window with its own offset and scale: px 900, offset 1600 at ratio 2
        // and scale 0.5 give (900 - 800) / 0.5 = 200, plus the cursor offset. This model's own x
        // and y stay as they were.
        double rx = (px - c->relativeOffsetX / dpr) / c->canvas.scale + c->cursor.offsetX;
        double ry = (py - c->relativeOffsetY / dpr) / c->canvas.scale + c->cursor.offsetY;
        co_await sendMove(rx, ry);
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
  // View deltas are divided by the scale to become remote ones. The target is clamped to the
  // displays first and then to the visible part; a step that misses both spans of either rectangle
  // is dropped whole.
  auto n = clampIntoSpan({x + dx / s, y + dy / s}, *display);
  if (!n) co_return;
  n = clampIntoSpan(*n, getVisibleRect());
  if (!n) co_return;
  x = n->x;
  y = n->y;
  co_await sendMove(x, y);
  // The model may have been destroyed during the wait, so listeners are told only if it still
  // exists.
  if (self) notifyListeners();
}

void CursorModel::trySetRemoteWindowCoords(FetchCoords fetch) {
  // Read at the call rather than in the timer, so a clear made before the timer fires also
  // discards the answer.
  uint64_t coords = coordsGeneration_;
  QPointer<CursorModel> self(this);
  QTimer::singleShot(0, this, [this, self, coords, fetch = std::move(fetch)]() {
    // The coroutine takes everything as parameters because captures would live in the lambda
    // object, which is gone once the coroutine suspends.
    detach([](QPointer<CursorModel> alive, CursorModel* me, uint64_t asked, FetchCoords f) -> QCoro::Task<> {
      std::vector<RemoteWindowCoords> list;
      auto frame = co_await f(list);
      if (!alive || me->coordsGeneration_ != asked) co_return;
      // Entries are appended to those already there, so a fresh list needs clearRemoteWindowCoords
      // beforehand.
      for (auto& c : list) me->remoteWindowCoords.push_back(std::move(c));
      me->windowRect = frame;
    }(self, this, coords, fetch));
  });
}

void CursorModel::clearRemoteWindowCoords() {
  ++coordsGeneration_;
  windowRect.reset();
  remoteWindowCoords.clear();
}

bool CursorModel::isPeerControlProtected() const { return timers_.nowMs() - lastPeerMouseMs < 1000; }


// Position events.

bool CursorModel::isConnIn2Secs() {
  const int64_t now = timers_.nowMs();
  if (!firstPositionMs_) {
    firstPositionMs_ = now;
    return true;
  }
  // Integer division drops the fraction: 1999 ms counts as 1 and still passes, 2000 ms does not.
  return (now - *firstPositionMs_) / 1000 <= 1;
}

namespace {
std::optional<double> parseReal(const nlohmann::ordered_json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a finite number, so "12px", an empty text and "nan" all give none.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}
}  // namespace

void CursorModel::updateCursorPosition(const nlohmann::ordered_json& event, const std::string& peer) {
  // Events in the first two seconds move the cursor without taking control from the local user.
  // Later ones take it even if their coordinates turn out malformed, since this runs before
  // parsing.
  if (!isConnIn2Secs()) {
    gotMouseControl = false;
    lastPeerMouseMs = timers_.nowMs();
  }
  auto nx = parseReal(event, "x"), ny = parseReal(event, "y");
  if (!nx || !ny) return;  // a peer's malformed text moves nothing
  x = *nx;
  y = *ny;
  if (env_.setRemoteCursorMoved) env_.setRemoteCursorMoved(peer);
  notifyListeners();
}

void CursorModel::updateDisplayOrigin(double ox, double oy, bool updateCursorPos) {
  displayOriginX = ox;
  displayOriginY = oy;
  if (updateCursorPos) {
    x = ox + 1;
    y = oy + 1;
    detach(sendMove(ox, oy), env_.log, "updateDisplayOrigin");
  }
  if (auto p = parent_.lock(); p && p->canvasModel) p->canvasModel->resetOffset();
  notifyListeners();
}

// Takes the cursor position from the caller and, unlike updateDisplayOrigin, leaves the canvas
// offset alone.
void CursorModel::updateDisplayOriginWithCursor(double ox, double oy, double cx, double cy) {
  displayOriginX = ox;
  displayOriginY = oy;
  x = cx;
  y = cy;
  detach(sendMove(ox, oy), env_.log, "updateDisplayOriginWithCursor");
  notifyListeners();
}

// The image half.

void CursorModel::print(const std::string& line, SourceLocation where) const {
  printTo(env_.log, line, where);
}

bool CursorModel::showsRemoteCursor() const { return env_.showsRemoteCursor && env_.showsRemoteCursor(peerId); }

void CursorModel::setId(const std::string& id) {
  if (id != id_) unavailableId_.reset();
  id_ = id;
}

QImage CursorModel::image() {
  // Returns what is there now; the fetched pixels arrive later through updateCursorData, which
  // notifies the listeners.
  if (!images_.contains(id_) && dataById_.count(id_)) detach(restorePixels(id_), env_.log, "restorePixels");
  return currentImage_;
}

void CursorModel::updateCursorId() {
  if (!updateCurData()) detach(restorePixels(id_), env_.log, "restorePixels");
}

bool CursorModel::updateCursorData(const std::string& id, int64_t hx, int64_t hy, int64_t width, int64_t height,
                                   const std::vector<uint8_t>& rgba) {
  const uint64_t g = cacheEpoch_;
  if (unavailableId_ == id) unavailableId_.reset();
  std::string error;
  std::optional<QImage> image;
  // The side limit comes before the casts to int, so the row length stays at 4096 * 4 = 16384
  // bytes or less. The final copy is needed because a QImage built over outside memory does not
  // own it, and rgba belongs to the caller.
  if (width > kMaxCursorSide || height > kMaxCursorSide)
    error = "cursor side above " + std::to_string(kMaxCursorSide);
  else if (bridge::imageSizeMatches(rgba.size(), width, height, &error))
    image = QImage(rgba.data(), int(width), int(height), int(width * 4), QImage::Format_RGBA8888).copy();
  if (!image || image->isNull()) {
    print("Failed to decode cursor " + id + ": " + (error.empty() ? "out of memory" : error));
    markUnavailable(g, id);
    return false;
  }
  if (!updateCache(g, *image, id, int(width), double(hx), double(hy), int(height))) {
    markUnavailable(g, id);
    return false;
  }
  if (auto old = images_.find(id); old != images_.end()) {
    // An equal cacheKey means the old version of this cursor is being painted, so the new one
    // replaces it at once.
    if (!currentImage_.isNull() && old->image.cacheKey() == currentImage_.cacheKey()) currentImage_ = *image;
    images_.erase(old);
  }
  images_.pushBack({id, *image, double(hx), double(hy)});
  updateCurData();
  // A shape for a cursor that is not current joins the switched-away list right away, so its
  // pixels fall under that list's bound.
  if (id != id_)
    if (auto it = dataById_.find(id); it != dataById_.end()) switchedAway(it->second);
  return true;
}

bool CursorModel::updateCache(uint64_t g, const QImage& image, const std::string& id, int width, double hx,
                              double hy, int height) {
  if (cacheEpoch_ != g) return false;
  // At scale 1 the raster is the pixels themselves, shared until a scale makes its own.
  auto record = std::make_shared<CursorData>(peerId, id, image, image, hx, hy, width, height, env_.log);
  dataById_[id] = std::move(record);
  touchRecord(id);
  boundRecords();
  return true;
}

// A known record becomes current, and an unavailable id clears record and image. In the remaining
// case, an id still waiting for its pixels, the previous cursor stays up so that nothing flickers
// away. False means that neither a record nor an image exists and a fetch is due.
bool CursorModel::updateCurData() {
  auto previous = currentData_;
  auto d = dataById_.find(id_);
  if (d != dataById_.end()) {
    currentData_ = d->second;
    touchRecord(id_);
  } else if (unavailableId_ == id_) {
    currentData_.reset();
  }
  if (previous && previous != currentData_) switchedAway(previous);
  auto it = images_.find(id_);
  bool found = d != dataById_.end();
  if (it == images_.end()) {
    if (unavailableId_ == id_) currentImage_ = QImage();
  } else {
    found = true;
    images_.moveToBack(it);
    currentImage_ = images_.back().image;
    hotx = images_.back().hotx;
    hoty = images_.back().hoty;
  }
  evictImages();
  try {
    notifyListeners();
  } catch (const std::exception& e) {
    print("WARNING: updateCursorId " + id_ + ", without notifyListeners(). " + e.what());
  }
  return found;
}

void CursorModel::evictImages() {
  long excess = long(images_.size()) - long(imageLimit());
  for (auto it = images_.begin(); it != images_.end() && excess > 0;) {
    // Two tests, because while a new id waits for its pixels the painted image still belongs to
    // the previous one. Spared entries do not count as removed, so the walk goes on to later ones.
    bool current = it->id == id_ || (!currentImage_.isNull() && it->image.cacheKey() == currentImage_.cacheKey());
    if (current) {
      ++it;
      continue;
    }
    it = images_.erase(it);
    --excess;
  }
}

void CursorModel::switchedAway(const std::shared_ptr<CursorData>& record) {
  switchedAwayIds_.remove(record->id);
  // With the raster registered at the platform, the pixels can go at once. Otherwise the id is
  // queued, and a 65th entry makes the oldest lose its pixels.
  if (registeredIds_.count(record->id)) {
    record->releasePixels();
    return;
  }
  switchedAwayIds_.pushBack(record->id);
  while (switchedAwayIds_.size() > kCursorCacheLimit) {
    std::string oldest = switchedAwayIds_.front();
    switchedAwayIds_.erase(switchedAwayIds_.begin());
    // Switching back to an id does not take it off this list, so the current one can turn up as
    // the oldest; it leaves the list but keeps its pixels.
    if (oldest == id_) continue;
    if (auto it = dataById_.find(oldest); it != dataById_.end()) it->second->releasePixels();
  }
}

void CursorModel::touchRecord(const std::string& id) {
  recordOrder_.touch(id);
}

void CursorModel::boundRecords() {
  // A peer cycling cursor ids must not grow the records without limit: the least
  // recently used ones go, and are fetched again if they are ever named again.
  for (auto it = recordOrder_.begin(); dataById_.size() > kCursorCacheLimit && it != recordOrder_.end();) {
    auto d = dataById_.find(*it);
    // The current id and the current record can differ while a fetch is under way, so both are
    // spared.
    if (*it == id_ || d == dataById_.end() || d->second == currentData_) {
      ++it;
      continue;
    }
    registeredIds_.erase(*it);
    switchedAwayIds_.remove(*it);
    dataById_.erase(d);
    it = recordOrder_.erase(it);
  }
}

void CursorModel::markUnavailable(uint64_t g, const std::string& id) {
  if (cacheEpoch_ != g) return;
  // Only the current id is marked, and setId drops the mark on a change, so coming back to a
  // failed cursor tries it again.
  if (id == id_) {
    unavailableId_ = id;
    updateCurData();
  }
}

QCoro::Task<> CursorModel::restorePixels(const std::string& id) {
  // Painting may call this repeatedly through image(); the pending set stops each call from
  // starting another fetch.
  if (id != id_ || unavailableId_ == id || pendingFetches_.count(id)) co_return;
  pendingFetches_.insert(id);
  const uint64_t g = cacheEpoch_;
  QPointer<CursorModel> self(this);
  std::optional<bridge::CursorShape> shape;
  std::optional<std::string> error;
  try {
    if (env_.fetchShape) {
      auto fetch = env_.fetchShape;
      auto task = fetch(id);
      shape = co_await std::move(task);
    }
  } catch (const std::exception& e) {
    // The text is only stored here: reporting it uses members, which must wait for the check that
    // the model still exists.
    error = e.what();
  }
  if (!self) co_return;
  if (error) {
    markUnavailable(g, id);
    print("Failed to fetch cursor " + id + ": " + *error);
  } else if (cacheEpoch_ == g) {
    // Reached also when no fetchShape is set, since shape then stays empty.
    if (!shape) {
      markUnavailable(g, id);
      print("Cursor " + id + " is not kept by the core");
    } else if (!updateCursorData(id, shape->hotx, shape->hoty, shape->width, shape->height, shape->colors)) {
      markUnavailable(g, id);
      print("Failed to fetch cursor " + id + ": the shape does not decode");
    }
  }
  pendingFetches_.erase(id);
}

void CursorModel::clear() {
  x = -10000;
  currentImage_ = QImage();
  firstPositionMs_.reset();
  gotMouseControl = true;
  images_.clear();
  // Over a copy, in the order the keys were registered.
  std::vector<std::pair<uint64_t, std::string>> keys;
  // The map has no order of its own, so the keys are sorted by registration number before the
  // platform cursors are deleted.
  for (const auto& [key, order] : registeredKeys_) keys.emplace_back(order, key);
  std::sort(keys.begin(), keys.end());
  for (const auto& [order, key] : keys) {
    print("deleting cursor with key " + key);
    platform_.deleteCursor(key);
  }
  registeredKeys_.clear();
  shownOrder_.clear();
  shownKey_.reset();
  currentData_.reset();
  dataById_.clear();
  recordOrder_.clear();
  registeredIds_.clear();
  switchedAwayIds_.clear();
  unavailableId_.reset();
  // A fetch still running compares this number with the one it started with, and so cannot refill
  // the emptied caches.
  ++cacheEpoch_;
}

// Platform bookkeeping.

std::string CursorModel::nativeKey(CursorData& record, double scale) {
  // updateGetKey also applies the scale to the record. If the resulting key is new, the platform
  // lacks this size, so the registered mark goes and switching away will not drop the raster
  // early.
  std::string key = fmt::format("{}_{}", generation, record.updateGetKey(scale));
  if (!registeredKeys_.count(key)) registeredIds_.erase(record.id);
  return key;
}

void CursorModel::addKey(const std::string& key) {
  if (registeredKeys_.emplace(key, registrations_).second) {
    ++registrations_;
    shownOrder_.pushBack(key);
  }
}

void CursorModel::registered(const CursorData& record) {
  registeredIds_.insert(record.id);
  switchedAwayIds_.remove(record.id);
  // A record that stopped being current before its registration finished gives up its pixels now.
  // The pointer comparison leaves a newer record under the same id untouched.
  if (record.id != id_)
    if (auto it = dataById_.find(record.id); it != dataById_.end() && it->second.get() == &record)
      it->second->releasePixels();
}

void CursorModel::shown(const CursorData& record, const std::string& key) {
  // The forbidden cursor "-2" does not replace shownKey_, so the cursor it covers stays protected
  // from removal in boundPlatformCursors.
  if (record.id != "-2") shownKey_ = key;
  shownOrder_.touch(key);
  boundPlatformCursors();
}

void CursorModel::boundPlatformCursors() {
  // Least recently shown platform cursors go beyond the bound; the key set forgets them
  // so that a cursor shown again is registered again.
  for (auto it = shownOrder_.begin(); registeredKeys_.size() > kCursorCacheLimit && it != shownOrder_.end();) {
    if (*it == shownKey_) {
      ++it;
      continue;
    }
    platform_.deleteCursor(*it);
    registeredKeys_.erase(*it);
    it = shownOrder_.erase(it);
  }
}

}  // namespace korvane
