// The back, home and recent-apps buttons of a session page whose peer is an Android device:
// one entry on an overlay layer of the page's body, made once the page shows the peer's
// frames, shown while the session's mobile-actions flag is on. The remote-desktop and the
// view-camera pages share it.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

namespace korvane {

class FFI;
class InstanceContext;
class MobileActionsOverlay;
class OverlayEntry;
class OverlayLayer;

class MobileActionsLayer {
 public:
  // `flag` is the session's visibility of the buttons; it outlives this layer.
  MobileActionsLayer(InstanceContext& ctx, MobileActionsOverlay& flag, QWidget* host);
  ~MobileActionsLayer();
  MobileActionsLayer(const MobileActionsLayer&) = delete;
  MobileActionsLayer& operator=(const MobileActionsLayer&) = delete;

  // `showsFrames`: the page is past the wait for the first frame. The entry is made the first
  // time it is wanted (again after it was removed) at the instance's shared position.
  void update(FFI& ffi, bool showsFrames);
  OverlayEntry* entry() const { return entry_.data(); }

 private:
  InstanceContext& ctx_;
  MobileActionsOverlay& flag_;
  QPointer<QWidget> host_;
  OverlayLayer* layer_ = nullptr;
  QPointer<OverlayEntry> entry_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
