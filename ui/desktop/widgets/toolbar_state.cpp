/*
 * Keeps the per-tab pin, collapse and hide flags and works out where a docked toolbar sits, then
 * writes user changes back as options. A sync reads the stored options, turns them into an edge
 * and a fraction, and publishes them together with a cache record that a rebuilt toolbar can apply
 * at once. Dragging works on a separate preview and reaches the docking only at commit. Since
 * syncs suspend while options are fetched, two counters guard them: syncEpoch drops a sync that a
 * newer one or disposal overtook, and dragEpoch one that a drag ran into.
 */
#include "desktop/widgets/toolbar_state.hpp"

#include <QPointer>
#include <QTimer>

#include <vector>

#include "common/decimal_text.hpp"
#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/instance_context.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

// ---- ToolbarState ----

ToolbarState::ToolbarState(InstanceContext& ctx) : ctx_(ctx) {
  const std::string text = ctx_.bind().getLocalVantileOption(kToolbarStateKey);
  auto state = parseToolbarStateText(text);
  if (state.error) ctx_.log().print("Failed to decode toolbar state " + *state.error);
  pin.set(state.pin);
}

QCoro::Task<> ToolbarState::init(QUuid sessionId) {
  // The second flag covers the time spent in the awaits, when initialized is still false, so
  // another call meanwhile does not fetch the toggles again.
  if (initialized() || initializing) co_return;
  initializing = true;
  QPointer<ToolbarState> self(this);
  auto& b = ctx_.bind();
  // Both asked at once.
  auto collapseAnswer = b.sessionGetToggleOption(sessionId, "collapse_toolbar");
  auto hideAnswer = b.sessionGetToggleOption(sessionId, "hide-toolbar");
  std::optional<bool> c, h;
  try {
    c = co_await collapseAnswer;
    h = co_await hideAnswer;
  } catch (...) {
    // The object may be destroyed while awaiting, so members are reached only after checking self.
    // Marking it initialized on failure leaves collapse and hide at their current values and stops
    // later calls from retrying.
    if (self) {
      self->initializing = false;
      self->initialized.set(true);
    }
    throw;
  }
  if (!self) co_return;
  collapse.set(c.value_or(false));
  hide.set(h.value_or(false));
  initializing = false;
  initialized.set(true);
}

QCoro::Task<> ToolbarState::switchPin() {
  pin.set(!pin());
  auto pending = ctx_.bind().setLocalVantileOption(kToolbarStateKey, toolbarStateText(pin()));
  co_await pending;
}

QCoro::Task<> ToolbarState::switchCollapse(QUuid sessionId) {
  // The option is toggled, not set to a value, so each call must flip the observable exactly once
  // to stay in step with it.
  detachAwait(ctx_.bind().sessionToggleOption(sessionId, "collapse_toolbar"), &ctx_.log());
  collapse.set(!collapse());
  co_return;
}

QCoro::Task<> ToolbarState::switchHide(QUuid sessionId) {
  detachAwait(ctx_.bind().sessionToggleOption(sessionId, "hide-toolbar"), &ctx_.log());
  hide.set(!hide());
  co_return;
}

// ---- ToolbarDocking ----

ToolbarDocking::ToolbarDocking(InstanceContext& ctx, QUuid sessionId, std::weak_ptr<SessionParent> session, Env env)
    : ctx_(ctx), sessionId_(sessionId), session_(std::move(session)), env_(std::move(env)) {}

ToolbarDocking::~ToolbarDocking() { dispose(); }

void ToolbarDocking::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // A suspended sync compares its epoch with this one when it resumes and gives up.
  ++syncEpoch;
}

void ToolbarDocking::print(const std::string& line) { ctx_.log().print("[Toolbar] " + line); }

void ToolbarDocking::writePeerOption(const char* key, const std::string& value) {
  detachAwait(ctx_.bind().sessionPeerOption(sessionId_, key, value), &ctx_.log());
}

bool ToolbarDocking::start() {
  const bool multi = ctx_.bind().mainGetLocalOption(kAllowMultiEdgeDock) == "Y";
  auto record = ctx_.single<ToolbarDockingCache>().get(cacheKey(sessionId_));
  // A record made with multi-edge docking on may name a side edge that is no longer allowed, so it
  // is not applied and the first sync is forced. In the other direction the record is applied, and
  // the unforced sync sees the changed flag.
  const bool stale = record && record->allowMultiEdge && !multi;
  if (record && !stale) {
    dockEdge.set(record->edge);
    dockFraction.set(record->fraction);
    allowMultiEdge.set(multi);
    dockingResolved.set(true);
  }
  return !record || stale;
}

QCoro::Task<> ToolbarDocking::syncDockingOptions(bool force) {
  if (disposed_) co_return;
  // Taken even when the call is then deferred, so an older sync still waiting cannot publish after
  // this one.
  const int epoch = ++syncEpoch;
  if (dragging()) {
    deferDockingOptionsSync();
    co_return;
  }
  QPointer<ToolbarDocking> self(this);
  const int dragAt = dragEpoch;
  const bool multi = ctx_.bind().mainGetLocalOption(kAllowMultiEdgeDock) == "Y";
  auto& cache = ctx_.single<ToolbarDockingCache>();
  const auto record = cache.get(cacheKey(sessionId_));
  if (!record) {
    auto s = session_.lock();
    // The peer information has not arrived: a later rebuild syncs again.
    if (!s || !s->ffiModel.pi.isSet) co_return;
  }
  const bool lastMulti = record ? record->allowMultiEdge : allowMultiEdge();
  if (!force && record && multi == lastMulti) {
    pendingSync = false;
    co_return;
  }
  // Needed after each co_await; self is tested first because the other members cannot be read once
  // the object is gone.
  auto stale = [&] { return !self || self->disposed_ || self->syncEpoch != epoch; };
  auto fracAnswer = ctx_.bind().sessionGetOption(sessionId_, kMenubarFrac);
  std::string fracText = (co_await fracAnswer).value_or("");
  if (stale()) co_return;
  auto dragXAnswer = ctx_.bind().sessionGetOption(sessionId_, kMenubarDragX);
  const std::string dragXText = (co_await dragXAnswer).value_or("");
  if (stale()) co_return;

  ToolbarEdge edge = ToolbarEdge::top;
  bool fromCache = false;
  if (!multi) {
    edge = ToolbarEdge::top;
  } else if (force || lastMulti || !record) {
    auto edgeAnswer = ctx_.bind().sessionGetOption(sessionId_, kMenubarEdge);
    const std::string edgeText = (co_await edgeAnswer).value_or("");
    if (stale()) co_return;
    edge = parseToolbarEdge(edgeText);
  } else {
    // Multi-edge docking switched on since the record was written: keep where it was.
    edge = record->edge;
    // Replaces the stored fraction just read, so the toolbar does not jump when only the setting
    // changed; fromCache then has edge and fraction written back.
    fracText = decimalText(record->fraction);
    fromCache = true;
  }
  const std::string raw = toolbarRawFraction(edge, multi, fracText, dragXText);
  std::vector<std::string> problems;
  const auto bounds = dockingBounds(ctx_.bind().mainGetLocalOption(kMenubarDragLeft),
                                    ctx_.bind().mainGetLocalOption(kMenubarDragRight), &problems);
  const double position = dockingPosition(raw, fractionBoundsForEdge(edge, bounds.lower, bounds.upper), &problems);
  for (const auto& p : problems) print(p);
  // dragEpoch rises at both the start and the commit of a drag, so one that began and ended during
  // the awaits is noticed too: from 4 it is at 6 although dragging is false again. The user's new
  // position then wins over the options read earlier.
  if (dragging() || dragEpoch != dragAt) {
    deferDockingOptionsSync();
    co_return;
  }
  dockEdge.set(edge);
  dockFraction.set(position);
  allowMultiEdge.set(multi);
  dockingResolved.set(true);
  cache.put(cacheKey(sessionId_), {edge, position, multi});
  pendingSync = false;
  if (!multi || fromCache) {
    writePeerOption(kMenubarEdge, toolbarEdgeText(edge));
    writePeerOption(kMenubarFrac, decimalText(position));
  }
}

void ToolbarDocking::deferDockingOptionsSync() {
  pendingSync = true;
  if (!dragging()) syncDockingOptionsAfterDragIfNeeded();
}

void ToolbarDocking::syncDockingOptionsAfterDragIfNeeded() {
  if (!pendingSync || disposed_) return;
  QPointer<ToolbarDocking> self(this);
  auto run = [self] {
    if (self && !self->disposed_) detach(self->syncDockingOptions(false), &self->ctx_.log(), "[Toolbar] sync");
  };
  if (env_.afterNextFrame)
    env_.afterNextFrame(run);
  else
    QTimer::singleShot(0, this, run);
}

void ToolbarDocking::setMeasuredSize(QSizeF size) {
  if (dragging()) return;
  if (measuredSize() != std::optional<QSizeF>(size)) measuredSize.set(size);
}

QSizeF ToolbarDocking::window() const { return env_.windowSize ? env_.windowSize() : QSizeF(0, 0); }

void ToolbarDocking::loadDragBounds() {
  auto& b = ctx_.bind();
  std::vector<std::string> problems;
  const auto bounds = dockingBounds(b.mainGetLocalOption(kMenubarDragLeft), b.mainGetLocalOption(kMenubarDragRight),
                                    &problems);
  if (!bounds.leftValid) detachAwait(b.mainSetLocalOption(kMenubarDragLeft, "0.0"), &ctx_.log());
  if (!bounds.rightValid) detachAwait(b.mainSetLocalOption(kMenubarDragRight, "1.0"), &ctx_.log());
  dragLeft = bounds.lower;
  dragRight = bounds.upper;
}

void ToolbarDocking::ensureDragGrabOffset(QPointF position) {
  // Fixed once per drag, until resetDragTracking. With the toolbar's corner at (400, 0) and the
  // pointer at (430, 10), the offset is (30, 10) and the part along a top edge is 30.
  if (grabOffset) return;
  const QSizeF w = window();
  dragStartSize = toolbarSizeForEdge(dockEdge(), measuredSize());
  grabOffset = position - toolbarOffsetForEdge(dockEdge(), w, *dragStartSize, dockFraction());
  grabAlongAxis = isHorizontalEdge(dockEdge()) ? grabOffset->x() : grabOffset->y();
}

void ToolbarDocking::dragStart() {
  markToolbarDragEpoch();
  // The press position, when known, gives the grab point; otherwise the first updatePreview takes
  // it from the pointer's position then.
  if (pointerDownPosition) ensureDragGrabOffset(*pointerDownPosition);
  dragging.set(true);
  previewEdge.set(dockEdge());
  previewFraction.set(dockFraction());
}

void ToolbarDocking::updatePreview(QPointF position) {
  ensureDragGrabOffset(position);
  const QSizeF w = window();
  const ToolbarEdge edge =
      nearestToolbarEdge(position, w, dockEdge(), previewEdge().value_or(dockEdge()), handleAllowMultiEdge);
  previewEdge.set(edge);
  const QSizeF size = toolbarSizeForEdge(edge, dragStartSize);
  const double grab = dragGrabOffsetForEdge(edge, size, grabAlongAxis);
  if (isHorizontalEdge(edge))
    previewFraction.set(fractionForAlignedDrag(position.x(), grab, dragLeft, w.width(), dragRight, size.width()));
  else
    previewFraction.set(fractionForAlignedDrag(position.y(), grab, 0, w.height(), 1, size.height()));
}

void ToolbarDocking::resetDragTracking() {
  pointerDownPosition.reset();
  grabOffset.reset();
  grabAlongAxis.reset();
  dragStartSize.reset();
}

void ToolbarDocking::commitPreview() {
  const auto edge = previewEdge();
  const auto fraction = previewFraction();
  previewEdge.set(std::nullopt);
  previewFraction.set(std::nullopt);
  dragging.set(false);
  markToolbarDragEpoch();
  resetDragTracking();
  // Comes after dragging is cleared, or the sync would be deferred again. It runs on a later frame
  // or loop turn, so it finds the record put into the cache below.
  syncDockingOptionsAfterDragIfNeeded();
  if (!edge || !fraction) return;
  dockEdge.set(*edge);
  dockFraction.set(*fraction);
  ctx_.single<ToolbarDockingCache>().put(cacheKey(sessionId_), {*edge, *fraction, handleAllowMultiEdge});
  const std::string text = decimalText(*fraction);
  writePeerOption(kMenubarEdge, toolbarEdgeText(*edge));
  writePeerOption(kMenubarFrac, text);
  if (!handleAllowMultiEdge) writePeerOption(kMenubarDragX, text);
}

}  // namespace korvane
