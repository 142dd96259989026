/*
 * Draws a session's picture and the remote cursor over it, and passes the view's size on to the
 * models. Free functions make the choices from plain values: layout, image scale, texture
 * rectangles, cursor shape, scale and position. ImagePaint gathers those values in refresh(),
 * which stores the layout and sets the bars before it applies the cursor; paintEvent draws from
 * the stored layout and the live canvas. CursorPaint works out its placement anew at each paint,
 * while ViewStyleUpdater merges size changes into one later update. Both painting widgets hold the
 * session weakly and draw nothing once it is gone.
 */
#include "desktop/widgets/remote_image/image_paint.hpp"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <cmath>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "models/native_model/custom_cursor.hpp"
#include "models/session_model/canvas_model.hpp"
#include "models/session_model/cursor_data.hpp"
#include "models/session_model/cursor_model.hpp"
#include "models/session_model/input_model.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/session_model/texture_model.hpp"

namespace korvane {

namespace {

// Canvas values beyond this are no place on any screen: the picture paints nothing.
constexpr double kMaxCanvasValue = 1e7;

bool sane(double v) { return std::isfinite(v) && std::abs(v) <= kMaxCanvasValue; }

// Scales of 1 or less, and NaN, count as 1, so the result can be used as a divisor.
double displayScale(const Display& d) { return d.scale > 1 ? d.scale : 1; }

bool on(const Rx<bool>* v) { return v && v->value(); }

}  // namespace

// ---- the choices ----

CanvasView CanvasView::of(const CanvasModel& canvas) {
  // The values are copied out, so the choice functions can run on a hand-made view without a
  // model.
  CanvasView v;
  v.x = canvas.x;
  v.y = canvas.y;
  v.scale = canvas.scale;
  v.size = canvas.size;
  v.imageOverflow = canvas.imageOverflow.value();
  v.scrollAuto = canvas.scrollStyle == ScrollStyle::scrollauto;
  v.viewStyle = canvas.lastViewStyle.style;
  v.displayWidth = canvas.getDisplayWidth();
  v.displayHeight = canvas.getDisplayHeight();
  v.scrollX = canvas.scrollX;
  v.scrollY = canvas.scrollY;
  return v;
}

// Bars are used only when the image overflows and the scroll style is not automatic; otherwise the
// picture follows the canvas position. For a view of 800 by 600 and a display of 1920 by 500 at
// scale 1, the content is 1920 by 500: it scrolls sideways and gets a spacerY of 50 to centre it.
// Unusable canvas values return early with just the view filled in.
ImageLayout chooseImageLayout(const CanvasView& canvas, const PeerInfo& pi, bool useTextureRender) {
  ImageLayout l;
  l.view = canvas.size;
  const double w = canvas.size.width(), h = canvas.size.height();
  if (!sane(canvas.x) || !sane(canvas.y) || !sane(canvas.scale) || !(canvas.scale > 0) || !sane(w) || !sane(h))
    return l;
  if (!(w > 0) || !(h > 0)) return l;
  // At -1 textures are used whatever the setting says.
  l.texture = useTextureRender || pi.currentDisplay == -1;
  if (!canvas.imageOverflow || canvas.scrollAuto) {
    l.kind = ImageLayoutKind::autoLayout;
    return l;
  }
  l.kind = ImageLayoutKind::scrollbar;
  l.content = QSizeF(canvas.displayWidth * canvas.scale, canvas.displayHeight * canvas.scale);
  // A fresh layout is returned here so that the scrollbar kind and texture flag set above do not
  // survive with an unusable content size.
  if (!sane(l.content.width()) || !sane(l.content.height())) return ImageLayout{.view = canvas.size};
  l.scrollsX = l.content.width() > w;
  l.scrollsY = l.content.height() > h;
  // The spacer is cut to whole pixels: a view of 801 with content of 500 gives 150, not 150.5.
  if (!l.scrollsX) l.spacerX = static_cast<int>(std::trunc((w - l.content.width()) / 2));
  if (!l.scrollsY) l.spacerY = static_cast<int>(std::trunc((h - l.content.height()) / 2));
  return l;
}

// For a Linux peer the first display's scale is divided out: at canvas scale 1 and display scale 2
// the result is 0.5, so an image 3840 pixels wide covers 1920.
double imageScaleFor(const PeerInfo& pi, double canvasScale) {
  if (pi.platform != "Linux") return canvasScale;
  auto displays = pi.getCurDisplays();
  if (displays.empty()) return canvasScale;
  return canvasScale / displayScale(displays.front());
}

std::vector<TexturePlacement> texturePlacements(const PeerInfo& pi, const std::optional<RemoteRect>& rect,
                                                QPointF offset, double scale, bool original) {
  std::vector<TexturePlacement> out;
  if (!rect) return out;
  const bool onLinux = pi.platform == "Linux";
  auto displays = pi.getCurDisplays();
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const Display& d = displays[i];
    // For Linux only the size is corrected by the display's own scale; the position keeps the
    // plain canvas scale. With canvas scale 0.5, display scale 2, x 1920 and width 3840, the
    // texture starts 960 from the rect's left and is 3840 * 0.25 = 960 wide.
    const double e = onLinux ? scale / displayScale(d) : scale;
    TexturePlacement t;
    t.display = pi.currentDisplay == -1 ? static_cast<int>(i) : pi.currentDisplay;
    t.rect = QRectF((d.x - rect->left) * scale + offset.x(), (d.y - rect->top) * scale + offset.y(), d.width * e,
                    d.height * e);
    t.smooth = !original;
    out.push_back(t);
  }
  return out;
}

// The order of the tests decides. Off the image nothing else counts, and an embedded cursor or
// relative mode hides the pointer whatever the keyboard state. A moved remote cursor hides it only
// while the keyboard is enabled; without the keyboard the forbidden shape shows even then.
CursorChoice chooseCursor(bool overImage, bool cursorEmbedded, bool relativeMouseMode, bool keyboardEnabled,
                          bool remoteCursorMoved) {
  if (!overImage) return CursorChoice::inherit;
  if (cursorEmbedded || relativeMouseMode) return CursorChoice::hidden;
  if (keyboardEnabled && remoteCursorMoved) return CursorChoice::hidden;
  return keyboardEnabled ? CursorChoice::custom : CursorChoice::forbidden;
}

namespace {

// The first display's scale of 2 turns a value of 0.5 into 1.0 for a Mac OS peer and 0.25 for a
// Linux one. At -1 no single display applies, so the value passes through unchanged.
double cursorScaleForDisplay(const PeerInfo& pi, double v) {
  auto displays = pi.getCurDisplays();
  if (pi.currentDisplay == -1 || displays.empty()) return v;
  const double f = displayScale(displays.front());
  if (pi.platform == "Mac OS") return v * f;
  if (pi.platform == "Linux") return v / f;
  return v;
}

}  // namespace

// A zooming cursor follows the canvas scale and ignores the device ratio; a fixed one starts from
// 1 and is divided by the ratio, so a ratio of 2 gives 0.5 before any display scale. The
// "original" view style never zooms.
double desktopCursorScale(const PeerInfo& pi, const std::string& viewStyle, double canvasScale, double ratio,
                          bool zoomCursor, double hoveredDisplayScale) {
  const bool zooms = zoomCursor && viewStyle != "original";
  // This returns ahead of the ratio, so in these two styles the result is 1.0 on any screen.
  if (!zoomCursor && pi.platform == "Mac OS" && (viewStyle == "adaptive" || viewStyle == "custom")) return 1.0;
  if (!(ratio > 0) || !std::isfinite(ratio)) ratio = 1;
  if (!(hoveredDisplayScale > 0) || !std::isfinite(hoveredDisplayScale)) hoveredDisplayScale = 1;
  // cursorScaleForDisplay leaves its value alone at -1, so the hovered display's scale is applied
  // here. With canvas scale 0.5 and a hovered scale of 2, a zooming cursor gets 0.25.
  if (pi.platform == "Linux" && pi.currentDisplay == -1)
    return zooms ? canvasScale / hoveredDisplayScale : 1 / hoveredDisplayScale / ratio;
  return zooms ? cursorScaleForDisplay(pi, canvasScale) : cursorScaleForDisplay(pi, 1) / ratio;
}

std::optional<CursorPlacement> cursorPaintPlacement(const CanvasView& canvas, const std::optional<RemoteRect>& rect,
                                                    QPointF cursor, QPointF origin, QPointF hotspot,
                                                    bool zoomCursor) {
  double cx = canvas.x, cy = canvas.y;
  const double scale = canvas.scale;
  const bool original = canvas.viewStyle == "original";
  if (original && !canvas.scrollAuto) {
    if (!rect) return std::nullopt;
    // A negative canvas offset is replaced by one worked out from the scroll fraction: a rect 1920
    // wide at scale 1 with scrollX 0.25 gives -480. An offset of zero or more is kept.
    if (cx < 0) cx = -(rect->width() * scale) * canvas.scrollX;
    if (cy < 0) cy = -(rect->height() * scale) * canvas.scrollY;
  }
  CursorPlacement p;
  const double x = cursor.x() - origin.x() - hotspot.x(), y = cursor.y() - origin.y() - hotspot.y();
  // Here the caller scales its painter, so the canvas offset is divided by the scale first. With x
  // 100, cx 20 and scale 0.5 the position is 140, which lands at 70; the other branch yields the
  // same 70 directly and leaves paintScale untouched.
  if (zoomCursor || original) {
    p.paintScale = scale;
    p.position = QPointF(x + cx / scale, y + cy / scale);
  } else {
    p.position = QPointF(x * scale + cx, y * scale + cy);
  }
  // A zero scale is not tested before the division above; the infinite or NaN position it gives is
  // turned away here.
  if (!sane(p.position.x()) || !sane(p.position.y()) || !sane(p.paintScale) || !(p.paintScale > 0))
    return std::nullopt;
  return p;
}

// ---- ImagePaint ----

ImagePaint::ImagePaint(FFI& ffi, ImagePaintOptions options, QWidget* parent)
    : QAbstractScrollArea(parent), ffi_(&ffi), options_(std::move(options)) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Thin grey thumbs on no track.
  const char* bar =
      "QScrollBar { background: transparent; border: none; }"
      "QScrollBar:horizontal { height: 12px; } QScrollBar:vertical { width: 12px; }"
      "QScrollBar::handle { background: grey; border-radius: 6px; min-width: 24px; min-height: 24px; }"
      "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
      "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }";
  horizontalScrollBar()->setStyleSheet(bar);
  verticalScrollBar()->setStyleSheet(bar);
  // Tracking and hover events bring pointer moves with no button held, which trackHoveredDisplay
  // needs.
  viewport()->setMouseTracking(true);
  viewport()->setAttribute(Qt::WA_Hover);
  parent_ = ffi.parent();
  hAxis_ = std::make_unique<ScrollBarAxis>(horizontalScrollBar());
  vAxis_ = std::make_unique<ScrollBarAxis>(verticalScrollBar());
  CanvasModel& canvas = ffi.canvasModel();
  // The canvas model's controllers now point at axes this widget owns, which is why the destructor
  // has to detach them.
  canvas.horizontalScroll.attach(hAxis_.get());
  canvas.verticalScroll.attach(vAxis_.get());
  auto again = [this] { refresh(); };
  connections_.push_back(canvas.listen(this, again));
  connections_.push_back(canvas.imageOverflow.listen(this, again));
  connections_.push_back(ffi.cursorModel().listen(this, again));
  // A new frame changes pixels but not geometry, so it only repaints and skips the layout and
  // cursor work.
  connections_.push_back(ffi.imageModel().changed.listen(this, [this] { viewport()->update(); }));
  connections_.push_back(ffi.imageModel().useTextureRender.listen(this, again));
  connections_.push_back(ffi.inputModel().relativeMouseMode.listen(this, again));
  // trackHoveredDisplay sets this value, and the refresh it causes rebuilds the cursor at the new
  // scale.
  connections_.push_back(hoveredDisplayScale.listen(this, again));
  for (Rx<bool>* v : {options_.zoomCursor, options_.cursorOverImage, options_.keyboardEnabled,
                      options_.remoteCursorMoved})
    if (v) connections_.push_back(v->listen(this, again));
  if (options_.listenerBuilder) options_.listenerBuilder(viewport());
  refresh();
}

ImagePaint::~ImagePaint() {
  // Handlers are cut off before the axes go, so no model change during teardown can call
  // refresh().
  for (auto& c : connections_) QObject::disconnect(c);
  // The controllers point at this view's scrollbars only while it lives.
  if (auto p = parent_.lock(); p && p->canvasModel) {
    // Another view may have attached its own axis in the meantime; that one must stay.
    if (p->canvasModel->horizontalScroll.axis() == hAxis_.get()) p->canvasModel->horizontalScroll.detach();
    if (p->canvasModel->verticalScroll.axis() == vAxis_.get()) p->canvasModel->verticalScroll.detach();
  }
}

FFI* ImagePaint::session() const {
  auto p = parent_.lock();
  return p ? p->ffi : nullptr;
}

void ImagePaint::refresh() {
  FFI* f = session();
  if (!f) {
    layout_ = {};
    viewport()->update();
    return;
  }
  CanvasView canvas = CanvasView::of(f->canvasModel());
  const PeerInfo& pi = f->ffiModel().pi;
  // The layout is stored before the bars are touched, because a shrinking range can move a bar and
  // call scrollContentsBy at once.
  layout_ = chooseImageLayout(canvas, pi, f->imageModel().useTextureRender.value());
  const bool bars = layout_.kind == ImageLayoutKind::scrollbar;
  auto setBar = [&](QScrollBar* b, bool scrolls, double content, double view, Qt::Orientation o) {
    if (o == Qt::Horizontal)
      setHorizontalScrollBarPolicy(bars && scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    else
      setVerticalScrollBarPolicy(bars && scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    const int page = std::max(1, static_cast<int>(view));
    b->setPageStep(page);
    // A direction that does not scroll gets the range 0 to 0, which also resets its bar to 0.
    // Rounding up keeps the last partial pixel in reach.
    b->setRange(0, bars && scrolls ? std::max(0, static_cast<int>(std::ceil(content - view))) : 0);
  };
  setBar(horizontalScrollBar(), layout_.scrollsX, layout_.content.width(), layout_.view.width(), Qt::Horizontal);
  setBar(verticalScrollBar(), layout_.scrollsY, layout_.content.height(), layout_.view.height(), Qt::Vertical);
  // Every texture the picture shows repaints it when its id changes.
  if (layout_.texture && f->textureModel()) {
    // Only the display numbers of these placements are used, so the zero offset and the smoothing
    // flag do not matter.
    for (const TexturePlacement& t : texturePlacements(pi, f->ffiModel().displaysRect(), {}, canvas.scale, false)) {
      if (watchedTextures_.count(t.display)) continue;
      watchedTextures_.insert(t.display);
      connections_.push_back(
          f->textureModel()->ensureControl(t.display).textureId.listen(this, [this] { viewport()->update(); }));
    }
  }
  applyCursor();
  viewport()->update();
}

void ImagePaint::applyCursor() {
  FFI* f = session();
  if (!f) return;
  CanvasModel& canvas = f->canvasModel();
  const PeerInfo& pi = f->ffiModel().pi;
  cursorChoice_ = chooseCursor(on(options_.cursorOverImage), canvas.cursorEmbedded(),
                               f->inputModel().relativeMouseMode.value(), on(options_.keyboardEnabled),
                               on(options_.remoteCursorMoved));
  cursorScale_ = desktopCursorScale(pi, canvas.lastViewStyle.style, canvas.scale, devicePixelRatioF(),
                                    on(options_.zoomCursor), hoveredDisplayScale.value());
  switch (cursorChoice_) {
    case CursorChoice::inherit:
      viewport()->unsetCursor();
      return;
    case CursorChoice::hidden:
      viewport()->setCursor(Qt::BlankCursor);
      return;
    case CursorChoice::custom:
    case CursorChoice::forbidden: {
      CursorModel& cursors = f->cursorModel();
      std::shared_ptr<CursorData> shape;
      if (cursorChoice_ == CursorChoice::custom) shape = cursors.currentData();
      // A custom cursor with no current shape falls back to the default one. The shared pointer
      // keeps the shape alive while buildCursorOfCache reads it through a raw pointer.
      if (!shape) shape = (cursorChoice_ == CursorChoice::custom ? preDefaultCursor() : preForbiddenCursor()).data;
      std::optional<QCursor> c = buildCursorOfCache(cursors, shape.get(), cursorScale_);
      if (c)
        viewport()->setCursor(*c);
      else
        viewport()->unsetCursor();
      return;
    }
  }
}

void ImagePaint::scrollContentsBy(int, int) {
  if (FFI* f = session()) f->canvasModel().updateScrollPercent();
  viewport()->update();
}

// Pointer positions are only observed here; every event still goes to the base class, which
// dispatches the viewport's painting and mouse handling.
bool ImagePaint::viewportEvent(QEvent* e) {
  switch (e->type()) {
    case QEvent::MouseMove:
      trackHoveredDisplay(static_cast<QMouseEvent*>(e)->position());
      break;
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
      trackHoveredDisplay(static_cast<QHoverEvent*>(e)->position());
      break;
    default:
      break;
  }
  return QAbstractScrollArea::viewportEvent(e);
}

// Spacer and bar value do not compete: a direction that scrolls has no spacer, and one that does
// not has its bar at 0. The automatic layout returns zero because its canvas offset is added while
// drawing.
QPointF ImagePaint::contentOrigin() const {
  if (layout_.kind == ImageLayoutKind::scrollbar)
    return QPointF(layout_.spacerX - horizontalScrollBar()->value(), layout_.spacerY - verticalScrollBar()->value());
  return {};
}

// Only a Linux peer at -1 needs the hovered scale, since desktopCursorScale reads it in no other
// case. Over a gap between displays the last value stays.
void ImagePaint::trackHoveredDisplay(QPointF at) {
  FFI* f = session();
  if (!f || !layout_.texture) return;
  const PeerInfo& pi = f->ffiModel().pi;
  if (pi.platform != "Linux" || pi.currentDisplay != -1) return;
  CanvasModel& canvas = f->canvasModel();
  QPointF offset = layout_.kind == ImageLayoutKind::autoLayout ? QPointF(canvas.x, canvas.y) : QPointF();
  auto displays = pi.getCurDisplays();
  auto placed = texturePlacements(pi, f->ffiModel().displaysRect(), offset, canvas.scale, false);
  for (std::size_t i = 0; i < placed.size() && i < displays.size(); ++i)
    if (placed[i].rect.contains(at - contentOrigin())) {
      hoveredDisplayScale.set(displayScale(displays[i]));
      return;
    }
}

void ImagePaint::paintEvent(QPaintEvent*) {
  FFI* f = session();
  if (!f || layout_.kind == ImageLayoutKind::none) return;
  QPainter p(viewport());
  CanvasModel& canvas = f->canvasModel();
  const PeerInfo& pi = f->ffiModel().pi;
  const bool autoLayout = layout_.kind == ImageLayoutKind::autoLayout;
  p.translate(contentOrigin());
  if (layout_.texture) {
    TextureModel* textures = f->textureModel();
    if (!textures || !options_.takeTexture) return;
    QPointF offset = autoLayout ? QPointF(canvas.x, canvas.y) : QPointF();
    for (const TexturePlacement& t : texturePlacements(pi, f->ffiModel().displaysRect(), offset, canvas.scale,
                                                       canvas.lastViewStyle.style == "original")) {
      const int64_t id = textures->ensureControl(t.display).textureId.value();
      if (id < 0) continue;
      // A null result means the stored frame is drawn again, so repaints between two frames do not
      // blank the picture.
      if (const QImage* fresh = options_.takeTexture(id)) lastTextures_[id] = *fresh;
      auto it = lastTextures_.find(id);
      if (it == lastTextures_.end() || it->second.isNull()) continue;
      p.setRenderHint(QPainter::SmoothPixmapTransform, t.smooth);
      p.drawImage(t.rect, it->second);
    }
    return;
  }
  const auto& images = f->imageModel().images();
  auto it = images.find(pi.currentDisplay);
  // A lone image is shown even when it is stored under another display number.
  if (it == images.end() && images.size() == 1) it = images.begin();
  if (it == images.end() || it->second.isNull()) return;
  const double s = imageScaleFor(pi, canvas.scale);
  // The canvas scale is read live, so the check made in refresh() is repeated before dividing by
  // it.
  if (!sane(s) || !(s > 0)) return;
  // The canvas position is handed over in image units: x 100 at scale 0.5 becomes 200. With bars
  // it is 0, because the translation above has already placed the content.
  ImagePainter painter{&it->second, autoLayout ? canvas.x / s : 0, autoLayout ? canvas.y / s : 0, s};
  painter.paint(p, autoLayout ? layout_.view : layout_.content);
}

// ---- CursorPaint ----

CursorPaint::CursorPaint(FFI& ffi, Rx<bool>* zoomCursor, QWidget* parent)
    : QWidget(parent), parent_(ffi.parent()), zoomCursor_(zoomCursor) {
  // The widget only draws, so mouse events must pass through it to what lies beneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  auto again = [this] { update(); };
  ffi.cursorModel().listen(this, again);
  ffi.canvasModel().listen(this, again);
  if (zoomCursor_) zoomCursor_->listen(this, again);
}

void CursorPaint::paintEvent(QPaintEvent*) {
  // Cleared first, so that each early return below leaves no placement from an earlier paint.
  placement_.reset();
  auto sp = parent_.lock();
  FFI* f = sp ? sp->ffi : nullptr;
  if (!f) return;
  CursorModel& cursors = f->cursorModel();
  QImage image = cursors.image();
  QPointF hotspot(cursors.hotx, cursors.hoty);
  if (image.isNull()) {
    const PredefinedCursor& d = preDefaultCursor();
    if (!d.image || d.image->isNull()) return;
    image = *d.image;
    hotspot = QPointF(image.width() / 2.0, image.height() / 2.0);
  }
  CanvasView canvas = CanvasView::of(f->canvasModel());
  auto rect = f->ffiModel().displaysRect();
  // This is the case in which cursorPaintPlacement has no rect to work from; it is caught here so
  // that it gets logged.
  if (canvas.viewStyle == "original" && !canvas.scrollAuto && !rect) {
    f->parent()->log->print("unreachable! The displays rect is null.");
    return;
  }
  placement_ = cursorPaintPlacement(canvas, rect, QPointF(cursors.x, cursors.y),
                                    QPointF(cursors.displayOriginX, cursors.displayOriginY), hotspot, on(zoomCursor_));
  if (!placement_) return;
  QPainter p(this);
  p.scale(placement_->paintScale, placement_->paintScale);
  // Smoothing is left off near scale 1, where it would only blur the pixels.
  p.setRenderHint(QPainter::SmoothPixmapTransform, std::abs(placement_->paintScale - 1) > 0.001);
  p.drawImage(placement_->position, image);
}

// ---- ViewStyleUpdater ----

ViewStyleUpdater::ViewStyleUpdater(QWidget* area, CanvasModel& canvas, InputModel& input,
                                   std::function<void(std::function<void()>)> afterFrame)
    : QObject(area), area_(area), canvas_(canvas), input_(input), afterFrame_(std::move(afterFrame)) {
  // A zero timer runs once control is back in the event loop, and with this object as its context
  // it is dropped if the updater is destroyed.
  if (!afterFrame_) afterFrame_ = [this](std::function<void()> fn) { QTimer::singleShot(0, this, std::move(fn)); };
  if (area) area->installEventFilter(this);
}

// The base result lets the event go on, so the area still handles its own resize and show.
bool ViewStyleUpdater::eventFilter(QObject* watched, QEvent* e) {
  if (watched == area_ && (e->type() == QEvent::Resize || e->type() == QEvent::Show))
    layoutChanged(QSizeF(area_->size()), area_->devicePixelRatioF());
  return QObject::eventFilter(watched, e);
}

void ViewStyleUpdater::layoutChanged(std::optional<QSizeF> size, double ratio) {
  if (!size || !std::isfinite(size->width()) || !std::isfinite(size->height())) return;
  // A repeated size counts as news only when the device ratio has changed.
  if (size == lastSize_ && lastRatio_ && *lastRatio_ == ratio) return;
  lastSize_ = size;
  lastRatio_ = ratio;
  // Changes that come before the pending callback only overwrite lastSize_: 800 by 600 followed by
  // 1024 by 768 leads to one update, with the latter.
  if (scheduled_) return;
  scheduled_ = true;
  // A caller's afterFrame may run the callback after the updater is gone, so it holds a guarded
  // pointer instead of a plain one.
  QPointer<ViewStyleUpdater> self(this);
  afterFrame_([self] {
    if (!self) return;
    // Cleared before the models are called, so a layout change they bring about can schedule
    // another update.
    self->scheduled_ = false;
    if (!self->area_ || !self->lastSize_) return;
    ++self->updates_;
    // The view style update is not awaited; the input model gets the new size without waiting for
    // it to finish.
    detach(self->canvas_.updateViewStyle(), nullptr, "view style");
    self->input_.updateImageWidgetSize(*self->lastSize_);
  });
}

}  // namespace korvane
