/*
 * Draws a camera session's picture inside a scroll area, from per-display textures or from one
 * stored image. refresh() turns the canvas, peer and image models into layout_, sets the
 * scrollbars from it and asks for a repaint; paintEvent then combines layout_ with the live canvas
 * position and scale. Model changes arrive through the connections made in the constructor, and a
 * scrolled bar is reported back to the canvas model. The session is held weakly and looked up on
 * use, so the widget can outlive it and then paints nothing.
 */
#include "desktop/widgets/remote_image/camera_image_paint.hpp"

#include <QPainter>
#include <QScrollBar>

#include <cmath>

#include "models/session_model/canvas_model.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/session_model/texture_model.hpp"

namespace korvane::camera {

namespace {
constexpr double kMaxCanvasValue = 1e7;
bool sane(double v) { return std::isfinite(v) && std::abs(v) <= kMaxCanvasValue; }
}  // namespace

// A display's place is its distance from the rect's corner, scaled, plus the offset: with left 0,
// scale 0.5 and offset 10, a display at x 1920 starts at 970, and a width of 1920 becomes 960.
// Without a rect there is no corner to measure from, so the list is empty.
std::vector<TexturePlacement> cameraTexturePlacements(const PeerInfo& pi, const std::optional<RemoteRect>& rect,
                                                      QPointF offset, double scale, bool original) {
  std::vector<TexturePlacement> out;
  if (!rect) return out;
  auto displays = pi.getCurDisplays();
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const Display& d = displays[i];
    TexturePlacement t;
    // At -1 each display goes by its index in the list; otherwise the current display's number is
    // used.
    t.display = pi.currentDisplay == -1 ? static_cast<int>(i) : pi.currentDisplay;
    t.rect = QRectF((d.x - rect->left) * scale + offset.x(), (d.y - rect->top) * scale + offset.y(), d.width * scale,
                    d.height * scale);
    t.smooth = !original;
    out.push_back(t);
  }
  return out;
}

ImagePaint::ImagePaint(FFI& ffi, ImagePaintOptions options, QWidget* parent)
    : QAbstractScrollArea(parent), parent_(ffi.parent()), options_(std::move(options)) {
  setObjectName("CameraImagePaint");
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setMouseTracking(true);
  hAxis_ = std::make_unique<ScrollBarAxis>(horizontalScrollBar());
  vAxis_ = std::make_unique<ScrollBarAxis>(verticalScrollBar());
  CanvasModel& canvas = ffi.canvasModel();
  canvas.horizontalScroll.attach(hAxis_.get());
  canvas.verticalScroll.attach(vAxis_.get());
  auto again = [this] { refresh(); };
  connections_.push_back(canvas.listen(this, again));
  connections_.push_back(canvas.imageOverflow.listen(this, again));
  connections_.push_back(ffi.imageModel().changed.listen(this, [this] { viewport()->update(); }));
  connections_.push_back(ffi.imageModel().useTextureRender.listen(this, again));
  if (options_.listenerBuilder) options_.listenerBuilder(viewport());
  refresh();
}

ImagePaint::~ImagePaint() {
  for (auto& c : connections_) QObject::disconnect(c);
  // The session may already be gone, and another view may have attached its own axes since; only
  // axes that are still this view's are detached.
  if (auto p = parent_.lock(); p && p->canvasModel) {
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
  const CanvasView canvas = CanvasView::of(f->canvasModel());
  const PeerInfo& pi = f->ffiModel().pi;
  layout_ = chooseImageLayout(canvas, pi, f->imageModel().useTextureRender.value());
  const bool bars = layout_.kind == ImageLayoutKind::scrollbar;
  auto setBar = [&](QScrollBar* b, bool scrolls, double content, double view, Qt::Orientation o) {
    const auto policy = bars && scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    if (o == Qt::Horizontal)
      setHorizontalScrollBarPolicy(policy);
    else
      setVerticalScrollBarPolicy(policy);
    b->setPageStep(std::max(1, static_cast<int>(view)));
    // Rounding up keeps the last partial pixel reachable: content 1000.4 wide in a view of 800
    // gives a range of 0 to 201.
    b->setRange(0, bars && scrolls ? std::max(0, static_cast<int>(std::ceil(content - view))) : 0);
  };
  setBar(horizontalScrollBar(), layout_.scrollsX, layout_.content.width(), layout_.view.width(), Qt::Horizontal);
  setBar(verticalScrollBar(), layout_.scrollsY, layout_.content.height(), layout_.view.height(), Qt::Vertical);
  if (layout_.texture && f->textureModel()) {
    for (const TexturePlacement& t :
         cameraTexturePlacements(pi, f->ffiModel().displaysRect(), {}, canvas.scale, false)) {
      // insert() reports false for a display already watched, so repeated refreshes do not stack
      // up connections.
      if (!watchedTextures_.insert(t.display).second) continue;
      connections_.push_back(
          f->textureModel()->ensureControl(t.display).textureId.listen(this, [this] { viewport()->update(); }));
    }
  }
  viewport()->update();
}

void ImagePaint::scrollContentsBy(int, int) {
  if (FFI* f = session()) f->canvasModel().updateScrollPercent();
  viewport()->update();
}

// With scrollbars the content moves against the bar: a value of 50 puts its origin at -50. In the
// automatic layout the canvas position is added at drawing time instead, so the origin stays at
// zero.
QPointF ImagePaint::contentOrigin() const {
  if (layout_.kind == ImageLayoutKind::scrollbar)
    return QPointF(layout_.spacerX - horizontalScrollBar()->value(), layout_.spacerY - verticalScrollBar()->value());
  return {};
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
    const QPointF offset = autoLayout ? QPointF(canvas.x, canvas.y) : QPointF();
    for (const TexturePlacement& t : cameraTexturePlacements(pi, f->ffiModel().displaysRect(), offset, canvas.scale,
                                                             canvas.lastViewStyle.style == "original")) {
      const int64_t id = textures->ensureControl(t.display).textureId.value();
      if (id < 0) continue;
      // A null result leaves the stored frame in place, so a repaint caused by scrolling still has
      // something to draw.
      if (const QImage* fresh = options_.takeTexture(id)) lastTextures_[id] = *fresh;
      auto it = lastTextures_.find(id);
      if (it == lastTextures_.end() || it->second.isNull()) continue;
      p.setRenderHint(QPainter::SmoothPixmapTransform, t.smooth);
      p.drawImage(t.rect, it->second);
      ++framesPainted_;
    }
    return;
  }
  const auto& images = f->imageModel().images();
  auto it = images.find(pi.currentDisplay);
  if (it == images.end() && images.size() == 1) it = images.begin();
  if (it == images.end() || it->second.isNull()) return;
  const double s = canvas.scale;
  // The scale is read live and may have changed since refresh() checked it; the next step divides
  // by it.
  if (!sane(s) || !(s > 0)) return;
  ImagePainter painter{&it->second, autoLayout ? canvas.x / s : 0, autoLayout ? canvas.y / s : 0, s};
  painter.paint(p, autoLayout ? layout_.view : layout_.content);
  ++framesPainted_;
}

}  // namespace korvane::camera
