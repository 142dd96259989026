// The picture of one camera session: the camera's frames at the canvas model's position and
// scale, with scrollbars when the picture overflows the view. Unlike a desktop's picture it
// chooses no mouse cursor, takes a peer's frames at their own scale whatever its platform,
// and leaves the view style to its page.
#pragma once

#include <QAbstractScrollArea>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/observable.hpp"
#include "desktop/widgets/remote_image/image_paint.hpp"

namespace korvane {

class FFI;
class ScrollBarAxis;
struct SessionParent;

namespace camera {

// The displays' textures in the picture, each at the canvas's scale.
std::vector<TexturePlacement> cameraTexturePlacements(const PeerInfo& pi, const std::optional<RemoteRect>& rect,
                                                      QPointF offset, double scale, bool original);

struct ImagePaintOptions {
  // Read by the page's pointer area; the picture itself does not depend on it.
  Rx<bool>* cursorOverImage = nullptr;
  // Given the picture's surface once: the page's pointer area attaches there.
  std::function<void(QWidget* picture)> listenerBuilder;
  // The newest frame of a texture id since the last take; unset: textures paint nothing.
  std::function<const QImage*(int64_t textureId)> takeTexture;
};

class ImagePaint : public QAbstractScrollArea {
 public:
  ImagePaint(FFI& ffi, ImagePaintOptions options, QWidget* parent = nullptr);
  ~ImagePaint() override;
  const ImageLayout& layout() const { return layout_; }
  // Reads the models again: layout, scrollbars and a repaint.
  void refresh();
  // Frames painted since the picture was built (each paint of a frame or texture).
  int framesPainted() const { return framesPainted_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  FFI* session() const;
  QPointF contentOrigin() const;

  std::weak_ptr<SessionParent> parent_;
  ImagePaintOptions options_;
  std::unique_ptr<ScrollBarAxis> hAxis_, vAxis_;
  std::set<int> watchedTextures_;
  std::map<int64_t, QImage> lastTextures_;
  ImageLayout layout_;
  int framesPainted_ = 0;
  std::vector<QMetaObject::Connection> connections_;
};

}  // namespace camera
}  // namespace korvane
