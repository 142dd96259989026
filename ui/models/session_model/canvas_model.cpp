/*
 * Places a remote display inside the local view by working out its scale, its offset and its
 * scroll position, and draws the image with them. updateViewStyle reads the style from the core,
 * measures the view and the display, sets the scale, recentres, notifies listeners and then lets
 * the scroll percentages be refreshed. Pointer moves take another path: moveDesktopMouse pans the
 * offset, while edgeScrollMouse scrolls the bars directly or through a frame ticker, both ending
 * in performEdgeScroll. The offset, scale and size are shared by these paths, so a size must be
 * measured before centring or panning. The coroutines hold a QPointer to the model and check it
 * after waiting, since the model may be destroyed meanwhile.
 */
#include "models/session_model/canvas_model.hpp"

#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/debug_log.hpp"
#include "consts/consts.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/custom_scale.hpp"
#include "models/state_model.hpp"

namespace korvane {

namespace {

// Hundredths of a view size; non-finite and huge values compare as one value.
std::optional<int64_t> hundredths(double v) { return roundToInt64(v * 100); }

// The lower bound is applied last, so it wins if the upper bound is below it.
double clampTo(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace

// Taking the smaller ratio keeps the whole display visible: a 960 by 540 view of a 1920 by 1200
// display gives min(0.5, 0.45) = 0.45. The zero checks avoid dividing by an unmeasured display.
double ViewStyle::scale() const {
  if (style != "adaptive") return 1;
  if (width == 0 || height == 0 || displayWidth == 0 || displayHeight == 0) return 1;
  return std::min(width / displayWidth, height / displayHeight);
}

// View sizes match after rounding to hundredths, so widths of 800.001 and 800.004 are equal and
// such layout jitter does not count as a change.
bool ViewStyle::operator==(const ViewStyle& o) const {
  return style == o.style && hundredths(width) == hundredths(o.width) &&
         hundredths(height) == hundredths(o.height) && displayWidth == o.displayWidth &&
         displayHeight == o.displayHeight;
}

// Mixes the same rounded sizes that equality compares, so equal styles hash alike; change both
// together. A size that cannot be rounded is hashed as INT64_MIN.
std::size_t ViewStyle::hash() const {
  std::size_t h = std::hash<std::string>()(style);
  auto mix = [&h](int64_t v) { h = h * 1000003u ^ std::hash<int64_t>()(v); };
  mix(hundredths(width).value_or(INT64_MIN));
  mix(hundredths(height).value_or(INT64_MIN));
  mix(displayWidth);
  mix(displayHeight);
  return h;
}

const char* scrollStyleText(ScrollStyle s) {
  switch (s) {
    case ScrollStyle::scrollbar:
      return "scrollbar";
    case ScrollStyle::scrolledge:
      return "scrolledge";
    case ScrollStyle::scrollauto:
      break;
  }
  return "scrollauto";
}

// Compares against scrollStyleText, so both directions share one set of names. The match is exact,
// and unknown text throws instead of falling back to a default.
ScrollStyle scrollStyleFromString(const std::string& text) {
  for (ScrollStyle s : {ScrollStyle::scrollbar, ScrollStyle::scrollauto, ScrollStyle::scrolledge})
    if (text == scrollStyleText(s)) return s;
  throw std::invalid_argument("Unknown ScrollStyle string value: '" + text + "'");
}

std::string scrollStylePrintable(ScrollStyle s) { return std::string("ScrollStyle.") + scrollStyleText(s); }

std::string edgeScrollStatePrintable(EdgeScrollState s) {
  switch (s) {
    case EdgeScrollState::armed:
      return "EdgeScrollState.armed";
    case EdgeScrollState::active:
      return "EdgeScrollState.active";
    case EdgeScrollState::inactive:
      break;
  }
  return "EdgeScrollState.inactive";
}

// Measured from the bar's minimum, so positions start at 0 even when the bar's own range does not.
double ScrollBarAxis::position() const { return bar_->value() - bar_->minimum(); }
double ScrollBarAxis::maxScrollExtent() const { return std::max(0, bar_->maximum() - bar_->minimum()); }
double ScrollBarAxis::extentBefore() const { return position(); }
double ScrollBarAxis::extentInside() const { return bar_->pageStep(); }
// The three extents add up to the whole content length: with a range of 300, a page step of 100
// and position 60 they are 60, 100 and 240, in total 400.
double ScrollBarAxis::extentAfter() const { return std::max(0.0, maxScrollExtent() - position()); }
void ScrollBarAxis::jumpTo(double position) {
  // Positions are clamped to the extent before they reach the bar, so they fit an int.
  bar_->setValue(bar_->minimum() + truncToInt(std::round(position)).value_or(0));
}

// Does nothing without a page or a native window; a widget has no window handle until its native
// window is created.
void WindowFrameTicker::start(Tick tick) {
  if (!page_) return;
  QWindow* window = page_->window()->windowHandle();
  if (!window) return;
  tick_ = std::move(tick);
  window_ = window;
  window->installEventFilter(this);
  clock_.start();
  // Asks for the first frame; after that, eventFilter keeps the chain going by requesting one more
  // on each update.
  window->requestUpdate();
}

void WindowFrameTicker::stop() {
  if (window_) window_->removeEventFilter(this);
  window_.clear();
  tick_ = nullptr;
}

bool WindowFrameTicker::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::UpdateRequest && tick_) {
    // The window draws this frame as usual; the next one is asked for before the tick,
    // which may stop the ticker.
    window_->requestUpdate();
    // The tick may call stop(), which clears tick_, so a copy keeps the running function alive
    // until it returns.
    Tick tick = tick_;
    tick(clock_.nsecsElapsed() / 1000);
  }
  // Returning false passes the event on, so the window still handles its own update request.
  return false;
}

// Ticks every 16 ms and reports the time since start in microseconds, the unit the window ticker
// also uses.
void TimerFrameTicker::start(Tick tick) {
  startMs_ = timers_.nowMs();
  timer_ = periodic(timers_, 16, [this, tick = std::move(tick)] { tick((timers_.nowMs() - startMs_) * 1000); });
}

// A running ticker is left alone, so repeated pointer moves change only the velocity and do not
// reset the time baseline.
void EdgeScrollFallbackState::start() {
  if (ticker_->isActive()) return;
  firstTick = true;
  ticker_->start([this](int64_t elapsedUs) { emitTick(elapsedUs); });
}

// The first tick only records a baseline, as there is no earlier time to measure from. Later ticks
// scroll a tenth of the velocity per 16.67 ms, so speed does not depend on frame rate: a velocity
// of 50 over 33 ms scrolls 50 * 0.198 = 9.9.
void EdgeScrollFallbackState::emitTick(int64_t elapsedUs) {
  if (firstTick) {
    lastTickUs = elapsedUs;
    firstTick = false;
    return;
  }
  int64_t ms = (elapsedUs - lastTickUs) / 1000;
  double factor = static_cast<double>(ms) * 0.1 / 16.666666666666668;
  canvas_.performEdgeScroll({velocity[0] * factor, velocity[1] * factor});
  lastTickUs = elapsedUs;
}

CanvasModel::CanvasModel(std::weak_ptr<SessionParent> parent, QUuid sid, CanvasEnv env)
    : sessionId(sid), parent_(std::move(parent)), env_(std::move(env)) {}

CanvasModel::~CanvasModel() = default;

void CanvasModel::print(const std::string& line, SourceLocation where) const {
  if (env_.log) env_.log->print(line, where);
}

double CanvasModel::windowBorderWidth() const {
  return env_.state ? env_.state->windowBorderWidth.value() : kWindowBorderWidth;
}

double CanvasModel::tabBarHeight() const { return env_.state ? env_.state->tabBarHeight() : kTabBarHeight; }

// Subtracts the edges from the window size. A result of zero or less becomes 0, which
// ViewStyle::scale and the mouse methods treat as no usable view.
QSizeF CanvasModel::getSize() const {
  QSizeF window = env_.windowSize ? env_.windowSize() : QSizeF(0, 0);
  double w = window.width() - leftToEdge() - rightToEdge();
  double h = window.height() - topToEdge() - bottomToEdge();
  // Not-a-number sizes count as none.
  return {std::isfinite(w) && w > 0 ? w : 0, std::isfinite(h) && h > 0 ? h : 0};
}

QSizeF CanvasModel::updateSize() {
  size = getSize();
  return size;
}

// The fallback covers a missing parent, a missing display rectangle and a width that does not
// convert to an int.
int CanvasModel::getDisplayWidth() const {
  if (auto p = parent())
    if (auto r = p->ffiModel.displaysRect())
      if (auto w = truncToInt(r->width())) return *w;
  return 1080;
}

int CanvasModel::getDisplayHeight() const {
  if (auto p = parent())
    if (auto r = p->ffiModel.displaysRect())
      if (auto h = truncToInt(r->height())) return *h;
  return 720;
}

bool CanvasModel::cursorEmbedded() const {
  auto p = parent();
  return p && p->ffiModel.pi.cursorEmbedded();
}

void CanvasModel::update(double nx, double ny, double nscale) {
  x = nx;
  y = ny;
  scale = nscale;
  notifyListeners();
}

QCoro::Task<double> CanvasModel::sessionCustomScale() {
  auto task = getSessionCustomScale(*env_.core, sessionId);
  co_return co_await task;
}

QCoro::Task<> CanvasModel::updateViewStyle(bool refreshMousePos) {
  QPointer<CanvasModel> self(this);
  auto style = co_await env_.core->ffiBind().sessionGetViewStyle(sessionId);
  if (!self || !style) co_return;
  updateSize();
  int dw = getDisplayWidth(), dh = getDisplayHeight();
  ViewStyle vs{*style, size.width(), size.height(), dw, dh};
  double dpr = env_.devicePixelRatio ? env_.devicePixelRatio() : 1.0;
  // A ratio that is not a positive number would turn every offset into not-a-number.
  if (!std::isfinite(dpr) || dpr <= 0) dpr = 1;
  // The custom style is never skipped, because its scale is read separately and can change while
  // the style and sizes stay the same.
  if (vs == lastViewStyle && dpr == devicePixelRatio && *style != "custom") co_return;
  // Must run before lastViewStyle is overwritten, or a change of style would go unnoticed.
  if (*style != lastViewStyle.style) resetScroll();
  lastViewStyle = vs;
  scale = vs.scale();
  if (*style == "custom") {
    try {
      scale = co_await sessionCustomScale();
    } catch (const std::exception& e) {
      // The failure may arrive after the model is gone, so this check has to come before print and
      // scale touch members.
      if (!self) co_return;
      print(std::string("Error in getSessionCustomScale: ") + e.what());
      scale = 1;
    }
    if (!self) co_return;
  }
  devicePixelRatio = dpr;
  if (*style == "original") {
    // Maps one display pixel to one physical pixel: at a device pixel ratio of 2 the scale is 0.5.
    // A custom scale is divided likewise below.
    scale = 1 / devicePixelRatio;
  } else if (*style == "custom" && scale != 0) {
    scale = scale / devicePixelRatio;
  }
  recentre(dw, dh);
  notifyListeners();
  if (refreshMousePos)
    if (auto p = parent())
      if (p->refreshMousePos) p->refreshMousePos();
  // Passing the style on saves a second read from the core.
  co_await tryUpdateScrollStyle(0, *style);
}

// Centres the scaled display in the current size. In a view 1000 wide, a display of 1920 at scale
// 0.5 gets x = (1000 - 960) / 2 = 20; at scale 1 x is -460, and a negative offset marks the image
// as overflowing.
void CanvasModel::recentre(int dw, int dh) {
  x = (size.width() - dw * scale) / 2;
  y = (size.height() - dh * scale) / 2;
  imageOverflow.set(x < 0 || y < 0);
}

void CanvasModel::resetOffset() {
  recentre(getDisplayWidth(), getDisplayHeight());
  notifyListeners();
}

void CanvasModel::updateLocalCursor() {
  auto p = parent();
  if (!p || p->ffiModel.viewOnly || !p->ffiModel.keyboard()) return;
  activateLocalCursor();
}

void CanvasModel::activateLocalCursor() {
  if (env_.setRemoteCursorMoved) env_.setRemoteCursorMoved(id, false);
}

// Forgets the last style so the next updateViewStyle compares against the default, and cancels the
// timer so that a delayed percentage refresh does not follow the reset. Listeners are not
// notified.
void CanvasModel::clear() {
  x = y = 0;
  scale = 1;
  lastViewStyle = ViewStyle::defaultViewStyle();
  pendingTimer_.cancel();
}

// A missing setting means scrollauto. Unknown text throws to the awaiting caller, leaving
// scrollStyle unchanged and listeners not notified.
QCoro::Task<> CanvasModel::updateScrollStyle() {
  QPointer<CanvasModel> self(this);
  auto text = co_await env_.core->ffiBind().sessionGetScrollStyle(sessionId);
  if (!self) co_return;
  scrollStyle = text ? scrollStyleFromString(*text) : ScrollStyle::scrollauto;
  if (scrollStyle != ScrollStyle::scrollauto) updateScrollPercent();
  notifyListeners();
}

QCoro::Task<> CanvasModel::initializeEdgeScrollEdgeThickness() {
  QPointer<CanvasModel> self(this);
  auto v = co_await env_.core->ffiBind().sessionGetEdgeScrollEdgeThickness(sessionId);
  if (self && v) edgeScrollEdgeThickness = *v;
}

void CanvasModel::updateEdgeScrollEdgeThickness(int value) {
  edgeScrollEdgeThickness = value;
  notifyListeners();
}

// Only the first ticker is kept; one passed in later is destroyed, so a running fallback is not
// replaced.
void CanvasModel::initializeEdgeScrollFallback(std::unique_ptr<FrameTicker> ticker) {
  if (!fallback_) fallback_ = std::make_unique<EdgeScrollFallbackState>(*this, std::move(ticker));
}

void CanvasModel::setScrollPercent(double nx, double ny) {
  scrollX = std::isfinite(nx) ? nx : 0;
  scrollY = std::isfinite(ny) ? ny : 0;
}

// Each value is the part of the content lying before the view, for example 60 / (60 + 100 + 240) =
// 0.15. An axis without a client counts as 0.
void CanvasModel::updateScrollPercent() {
  auto fraction = [](const ScrollController& c) -> double {
    if (!c.hasClients()) return 0;
    ScrollAxis* a = c.axis();
    double total = a->extentBefore() + a->extentInside() + a->extentAfter();
    return a->extentBefore() / total;  // 0 / 0 becomes 0 in setScrollPercent
  };
  setScrollPercent(fraction(horizontalScroll), fraction(verticalScroll));
}

// An axis without a client reports a maximum of 0, so the clamping in the edge scroll methods
// keeps it still.
CanvasModel::ScrollInfo CanvasModel::getScrollInfo() const {
  auto pos = [](const ScrollController& c) { return c.hasClients() ? c.axis()->position() : 0.0; };
  auto max = [](const ScrollController& c) { return c.hasClients() ? c.axis()->maxScrollExtent() : 0.0; };
  return {{pos(horizontalScroll), pos(verticalScroll)}, {max(horizontalScroll), max(verticalScroll)}};
}

void CanvasModel::pushScrollPositionToUI(double nx, double ny) {
  if (horizontalScroll.hasClients()) horizontalScroll.axis()->jumpTo(nx);
  if (verticalScroll.hasClients()) verticalScroll.axis()->jumpTo(ny);
}

// Applies only to the original and custom styles, and not under scrollauto. The scroll is reset at
// once, but the percentages are read after the delay and a following frame, when the bars can
// reflect the new layout.
QCoro::Task<> CanvasModel::tryUpdateScrollStyle(int64_t delayMs, std::optional<std::string> style) {
  if (scrollStyle == ScrollStyle::scrollauto) co_return;
  QPointer<CanvasModel> self(this);
  if (!style) {
    style = co_await env_.core->ffiBind().sessionGetViewStyle(sessionId);
    if (!self) co_return;
  }
  if (!style || (*style != "original" && *style != "custom")) co_return;
  resetScroll();
  // The frame callback is handed to the environment and may outlive the model, hence the guarded
  // pointer.
  auto afterFrame = [self] {
    if (self) self->updateScrollPercent();
  };
  auto later = [this, afterFrame] {
    if (env_.afterNextFrame)
      env_.afterNextFrame(afterFrame);
    else
      QTimer::singleShot(0, this, afterFrame);
  };
  if (env_.timers)
    pendingTimer_ = singleShot(*env_.timers, delayMs, later);
  else
    QTimer::singleShot(delayMs, this, later);
}

// Pans so that the pointer's relative place in the view matches its place on the scaled display.
// An axis moves only if the display is larger than the view: with a view of 1000, a display of
// 2000 and the pointer at 250, the target offset is 250 - 500 = -250, and the step is that minus
// the current offset, cut to a whole number.
void CanvasModel::moveDesktopMouse(double px, double py) {
  if (size.width() == 0 || size.height() == 0) return;
  int dw = getDisplayWidth(), dh = getDisplayHeight();
  double sw = dw * scale, sh = dh * scale;
  auto step = [](double p, double scaled, double extent, double offset) -> std::optional<int32_t> {
    if (!(scaled > extent)) return 0;
    return truncToInt(p - scaled * (p / extent) - offset);
  };
  auto dx = step(px, sw, size.width(), x);
  auto dy = step(py, sh, size.height(), y);
  if (!dx || !dy) {
    // Nothing moves; the values say why.
    print("(x,y) (" + realText(px) + "," + realText(py) + "), (_x,_y) (" + realText(x) + "," + realText(y) +
          "), _scale " + realText(scale) + ", display size (" + std::to_string(dw) + "," + std::to_string(dh) +
          "), size Size(" + realText(size.width()) + ", " + realText(size.height()) +
          "), , Unsupported operation: Infinity or NaN toInt");
    return;
  }
  x += *dx;
  y += *dy;
  if (*dx != 0 || *dy != 0) notifyListeners();
}

QCoro::Task<> CanvasModel::edgeScrollMouse(double px, double py) {
  if (edgeScrollState == EdgeScrollState::inactive) co_return;
  double w = size.width(), h = size.height();
  if (w == 0 || h == 0 || (!horizontalScroll.hasClients() && !verticalScroll.hasClients())) co_return;
  double t = edgeScrollEdgeThickness;
  if (edgeScrollState == EdgeScrollState::armed) {
    // An armed scroll becomes active only once the pointer has been inside the inner area, so a
    // pointer entering across the border does not scroll at once. With a thickness of 100 and a
    // view of 1000, that area runs from 100 up to but not including 900.
    if (!(px >= t && px < w - t && py >= t && py < h - t)) co_return;
    edgeScrollState = EdgeScrollState::active;
  }
  // Signed distance into the edge band: with a thickness of 100 and an extent of 1000, 30 gives
  // -70, 950 gives 50 and 500 gives 0.
  auto overshoot = [t](double p, double extent) {
    if (p < t) return p - t;
    if (p >= extent - t) return p - (extent - t);
    return 0.0;
  };
  std::array<double, 2> delta{overshoot(px, w), overshoot(py, h)};
  ScrollInfo info = getScrollInfo();
  for (int i = 0; i < 2; ++i) {
    // Cuts the delta to the room left: from position 20, a delta of -70 becomes -20. The pointer
    // is therefore moved no further than the content can scroll.
    double target = clampTo(info.position[i] + delta[i], 0, info.maximum[i]);
    // A pointer position that is not a number scrolls nowhere.
    delta[i] = std::isfinite(target) ? target - info.position[i] : 0;
  }
  // Reached when the pointer is outside the edge bands or the content is already at its end.
  if (delta[0] == 0 && delta[1] == 0) {
    if (fallback_) fallback_->stop();
    co_return;
  }
  std::array<int64_t, 2> bump{};
  for (int i = 0; i < 2; ++i) {
    // The pointer is pushed against the scroll direction, back towards the inner area. Adding half
    // before rounding moves the value away from zero, so a delta of -0.2 still gives a bump of 1
    // and one of -20.3 gives 21.
    float b = static_cast<float>(-delta[i]);
    b += (b > 0 ? 0.5f : b < 0 ? -0.5f : 0.0f);
    // The delta is bounded by the scroll extent, so the rounding always succeeds.
    bump[i] = roundToInt64(b).value_or(0);
  }
  if (bumpMouseAvailable && env_.bumpMouse) {
    QPointer<CanvasModel> self(this);
    bool moved = co_await env_.bumpMouse(bump[0], bump[1]);
    if (!self) co_return;
    if (moved) {
      // The position may have changed during the wait; performEdgeScroll reads it again and clamps
      // again.
      performEdgeScroll(delta);
      co_return;
    }
  }
  // Reached when the pointer could not be moved. Later calls skip the attempt and go straight to
  // the fallback, which keeps scrolling between pointer events until it is stopped.
  bumpMouseAvailable = false;
  if (fallback_) {
    fallback_->velocity = {static_cast<float>(delta[0]), static_cast<float>(delta[1])};
    fallback_->start();
  }
}

void CanvasModel::performEdgeScroll(std::array<double, 2> delta) {
  ScrollInfo info = getScrollInfo();
  std::array<double, 2> pos{};
  std::array<double, 2> frac{};
  for (int i = 0; i < 2; ++i) {
    pos[i] = clampTo(info.position[i] + delta[i], 0, info.maximum[i]);
    if (!std::isfinite(pos[i])) pos[i] = info.position[i];
    // This fraction is taken of the scroll range, so it reaches 1 at the far end. A range of 0
    // gives 0 instead of dividing by zero.
    frac[i] = info.maximum[i] == 0 ? 0 : pos[i] / info.maximum[i];
  }
  setScrollPercent(frac[0], frac[1]);
  pushScrollPositionToUI(pos[0], pos[1]);
  notifyListeners();
}

void CanvasModel::disableEdgeScroll() {
  edgeScrollState = EdgeScrollState::inactive;
  cancelEdgeScroll();
}

// Stops the ticking but keeps the state, so the next pointer move in an edge band can scroll
// again; disableEdgeScroll also blocks that.
void CanvasModel::cancelEdgeScroll() {
  if (fallback_) fallback_->stop();
}

ImagePainter::Filter ImagePainter::filter() const {
  // The negated comparison sends a scale that is not a number to none as well, along with scales
  // within 0.001 of 1.
  if (!(std::abs(scale - 1) > 0.001)) return Filter::none;
  return scale > 10 ? Filter::high : Filter::medium;
}

// Cuts the offset towards zero so the image starts at whole coordinates; an offset that does not
// fit an int gives no origin, and paint then draws nothing.
std::optional<std::array<int32_t, 2>> ImagePainter::origin() const {
  auto ox = truncToInt(x), oy = truncToInt(y);
  if (!ox || !oy) return std::nullopt;
  return std::array<int32_t, 2>{*ox, *oy};
}

void ImagePainter::paint(QPainter& canvas, QSizeF) const {
  if (!image || std::isnan(x) || std::isnan(y)) return;
  auto o = origin();
  if (!o || !std::isfinite(scale)) return;
  canvas.save();
  canvas.scale(scale, scale);
  // Qt has one smooth filter; medium and high both take it.
  canvas.setRenderHint(QPainter::SmoothPixmapTransform, filter() != Filter::none);
  // The painter is already scaled, so the origin is in unscaled image units: at scale 0.5 an
  // origin of 40 lands at 20.
  canvas.drawImage(QPointF((*o)[0], (*o)[1]), *image);
  canvas.restore();
}

}  // namespace korvane
