// The picture of one remote-desktop session: the frames of the remote display or displays
// at the canvas model's position and scale, with scrollbars when the picture overflows the
// view, and the local mouse cursor chosen while the pointer is over it. Beside it the
// overlay that draws the remote cursor and the watcher that has the canvas recompute its
// view style once per frame when the view's size or pixel ratio changes.
//
// The choices are plain functions of the models, so they are tested as tables; the widgets
// apply them. A page embeds `ImagePaint`, gives it its input-capture hook and stacks a
// `CursorPaint` over it.
#pragma once

#include <QAbstractScrollArea>
#include <QCursor>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "common/observable.hpp"
#include "models/session_model/peer_info.hpp"

namespace korvane {

class CanvasModel;
class CursorModel;
class FFI;
class InputModel;
class ScrollBarAxis;
struct RemoteRect;
struct SessionParent;

// ---- the choices ----

enum class ImageLayoutKind { none, autoLayout, scrollbar };

// Which way the picture is laid out in a view of the canvas's size.
struct ImageLayout {
  ImageLayoutKind kind = ImageLayoutKind::none;
  // Drawn from the displays' textures instead of the decoded frame.
  bool texture = false;
  QSizeF view, content;
  // Scrollbar layout: the spacer before content no larger than the view (whole pixels),
  // and the axes that scroll.
  int spacerX = 0, spacerY = 0;
  bool scrollsX = false, scrollsY = false;
};

// What the layout reads of the canvas model.
struct CanvasView {
  double x = 0, y = 0, scale = 1;
  QSizeF size;
  bool imageOverflow = false;
  bool scrollAuto = true;
  std::string viewStyle;
  int displayWidth = 0, displayHeight = 0;
  double scrollX = 0, scrollY = 0;
  static CanvasView of(const CanvasModel& canvas);
};

ImageLayout chooseImageLayout(const CanvasView& canvas, const PeerInfo& pi, bool useTextureRender);
// The scale the frame image is drawn at: a Linux peer's frames of a scaled display are
// already that many times larger.
double imageScaleFor(const PeerInfo& pi, double canvasScale);

// One display's texture in the picture, relative to the displays' rectangle.
struct TexturePlacement {
  int display = 0;
  QRectF rect;
  bool smooth = false;
};
std::vector<TexturePlacement> texturePlacements(const PeerInfo& pi, const std::optional<RemoteRect>& rect,
                                                QPointF offset, double scale, bool original);

enum class CursorChoice { inherit, hidden, custom, forbidden };
CursorChoice chooseCursor(bool overImage, bool cursorEmbedded, bool relativeMouseMode, bool keyboardEnabled,
                          bool remoteCursorMoved);
double desktopCursorScale(const PeerInfo& pi, const std::string& viewStyle, double canvasScale, double ratio,
                          bool zoomCursor, double hoveredDisplayScale);

// Where the remote cursor image goes over the picture: its top-left in `paintScale` units.
struct CursorPlacement {
  QPointF position;
  double paintScale = 1;
};
// None when nothing is to be painted (no displays rectangle in the original view with
// scrollbars, or values that are not numbers).
std::optional<CursorPlacement> cursorPaintPlacement(const CanvasView& canvas, const std::optional<RemoteRect>& rect,
                                                    QPointF cursor, QPointF origin, QPointF hotspot,
                                                    bool zoomCursor);

// ---- the widgets ----

// The per-peer values the page hands the picture; every one may be null (then false).
struct ImagePaintOptions {
  Rx<bool>* zoomCursor = nullptr;
  Rx<bool>* cursorOverImage = nullptr;
  Rx<bool>* keyboardEnabled = nullptr;
  Rx<bool>* remoteCursorMoved = nullptr;
  // The newest frame of a texture id since the last take (the window's pixel-buffer
  // textures), null when none came; unset: textures paint nothing.
  std::function<const QImage*(int64_t textureId)> takeTexture;
  // Given the picture's surface once: the page's input-capture region attaches there.
  std::function<void(QWidget* picture)> listenerBuilder;
};

class ImagePaint : public QAbstractScrollArea {
 public:
  ImagePaint(FFI& ffi, ImagePaintOptions options, QWidget* parent = nullptr);
  ~ImagePaint() override;

  // The layout, cursor and scale of the last refresh.
  const ImageLayout& layout() const { return layout_; }
  CursorChoice cursorChoice() const { return cursorChoice_; }
  double cursorScale() const { return cursorScale_; }
  // The scale of the display under the pointer while a Linux peer shows all its displays.
  Rx<double> hoveredDisplayScale{1.0};
  // Reads the models again: layout, scrollbars, cursor, and a repaint.
  void refresh();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  bool viewportEvent(QEvent* e) override;

 private:
  void applyCursor();
  void trackHoveredDisplay(QPointF at);
  // The session while it lives.
  FFI* session() const;
  // Where the picture's top-left is in the view: the spacers and the scrolled amount.
  QPointF contentOrigin() const;

  std::weak_ptr<SessionParent> parent_;
  FFI* ffi_;
  ImagePaintOptions options_;
  std::unique_ptr<ScrollBarAxis> hAxis_, vAxis_;
  std::set<int> watchedTextures_;
  // The texture frame painted last, per texture id.
  std::map<int64_t, QImage> lastTextures_;
  ImageLayout layout_;
  CursorChoice cursorChoice_ = CursorChoice::inherit;
  double cursorScale_ = 1;
  std::vector<QMetaObject::Connection> connections_;
};

// The remote cursor drawn over the picture; transparent for the pointer.
class CursorPaint : public QWidget {
 public:
  CursorPaint(FFI& ffi, Rx<bool>* zoomCursor, QWidget* parent = nullptr);
  // The placement of the last paint; none when nothing was drawn.
  const std::optional<CursorPlacement>& placement() const { return placement_; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  std::weak_ptr<SessionParent> parent_;
  Rx<bool>* zoomCursor_;
  std::optional<CursorPlacement> placement_;
};

// Watches a picture area's size and device pixel ratio; any number of changes within one
// frame give one view-style update of the canvas and one new picture size for the input
// model, after that frame. Nothing once the watcher is gone.
class ViewStyleUpdater : public QObject {
 public:
  ViewStyleUpdater(QWidget* area, CanvasModel& canvas, InputModel& input,
                   std::function<void(std::function<void()>)> afterFrame = {});
  // A layout pass of the area: its size (none when unbounded) and pixel ratio.
  void layoutChanged(std::optional<QSizeF> size, double ratio);
  int updates() const { return updates_; }
  bool scheduled() const { return scheduled_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QPointer<QWidget> area_;
  CanvasModel& canvas_;
  InputModel& input_;
  std::function<void(std::function<void()>)> afterFrame_;
  std::optional<QSizeF> lastSize_;
  std::optional<double> lastRatio_;
  bool scheduled_ = false;
  int updates_ = 0;
};

}  // namespace korvane
