// The page of one camera session inside a view-camera window's tab: it owns the session
// from its start to its close, paints the camera's picture, and lays the floating toolbar
// and the quality monitor over it. A camera takes no input: the pointer over the picture
// only moves the canvas and gives the page the keyboard focus.
#pragma once

#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/observable.hpp"

namespace korvane {

class BlockableOverlay;
class BlockableOverlayState;
class CameraRawPointerMouseRegion;
class DesktopTabController;
class FFI;
class InstanceContext;
class MobileActionsLayer;
class MobileActionsOverlay;
class OverlayEntry;
class OverlayDialogManager;
class QualityMonitor;
class RemoteToolbar;
class ToolbarState;
namespace camera {
class ImagePaint;
}

struct ViewCameraPageArgs {
  QString id;
  std::optional<std::string> password;
  std::optional<bool> isSharedPassword;
  std::optional<bool> forceRelay;
  std::optional<std::string> connToken;
  // A session the core already holds (the tab moved from window `tabWindowId`).
  std::optional<QUuid> sessionId;
  std::optional<int> tabWindowId;
  std::optional<int> display;
  std::optional<std::vector<int32_t>> displays;
  DesktopTabController* tabController = nullptr;
  std::shared_ptr<ToolbarState> toolbarState;
};

// Peers of this window whose page keeps its core session when it goes, because another
// window took the session over; a peer not in the map closes its session.
struct ViewCameraCloseSessionOnDispose {
  explicit ViewCameraCloseSessionOnDispose(InstanceContext&) {}
  std::map<QString, bool> peers;
  static ViewCameraCloseSessionOnDispose& of(InstanceContext& ctx);
};

class ViewCameraPage : public QWidget {
  Q_OBJECT
 public:
  // Resets the peer's shared states and starts the session as a view-camera connection.
  ViewCameraPage(InstanceContext& ctx, ViewCameraPageArgs args, QWidget* parent = nullptr);
  // Hands the session to its close (see closeSession), after the views that show it.
  ~ViewCameraPage() override;

  const ViewCameraPageArgs& args() const { return args_; }
  const std::shared_ptr<FFI>& ffi() const { return ffi_; }
  OverlayDialogManager& dialogs() { return *dialogs_; }
  // The visibility of the mobile-action buttons (their entry exists for an Android peer only).
  MobileActionsOverlay& mobileActions() { return *mobileActions_; }
  OverlayEntry* mobileActionsEntry() const;
  // Null until the peer's information arrived.
  camera::ImagePaint* picture() const { return picture_; }
  CameraRawPointerMouseRegion* pointerRegion() const { return region_; }
  RemoteToolbar* toolbar() const { return toolbar_; }
  QualityMonitor* qualityMonitor() const { return quality_; }
  // Takes the keyboard focus when the pointer enters or presses the picture.
  QWidget* focusNode() const { return focusNode_; }
  BlockableOverlay* overlay() const { return overlay_; }
  const Rx<bool>& cursorOverImage() const { return cursorOverImage_; }
  // The first image arrived and the body went over to its final overlay.
  bool showsImage() const { return ready_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void start();
  void onModelChanged();
  void buildPicture();
  void rebuild();
  void replaceOverlay();
  void updateMobileActions();
  void layoutBody();
  void enterView();
  void leaveView();
  void giveFocus();
  void onWindowEvent(QEvent* e);
  QWidget* rawTouchAndPointerRegion(QWidget* child, bool withHandlers, QWidget* parent);
  static QCoro::Task<> closeSession(InstanceContext* ctx, std::shared_ptr<FFI> ffi,
                                    std::shared_ptr<OverlayDialogManager> dialogs, QString id, QString wakeKey);

  InstanceContext& ctx_;
  ViewCameraPageArgs args_;
  QString wakeKey_;
  std::shared_ptr<FFI> ffi_;
  std::shared_ptr<OverlayDialogManager> dialogs_;
  std::unique_ptr<MobileActionsOverlay> mobileActions_;
  std::shared_ptr<BlockableOverlayState> overlayState_;
  Rx<bool> cursorOverImage_{false};
  BlockableOverlay* overlay_ = nullptr;
  QWidget* body_ = nullptr;
  QWidget* area_ = nullptr;
  QWidget* focusNode_ = nullptr;
  camera::ImagePaint* picture_ = nullptr;
  CameraRawPointerMouseRegion* region_ = nullptr;
  QWidget* qualityBox_ = nullptr;
  QualityMonitor* quality_ = nullptr;
  RemoteToolbar* toolbar_ = nullptr;
  const void* toolbarHookKey_ = nullptr;
  std::function<void(bool)> toolbarHook_;
  QPointer<QWidget> watchedWindow_;
  bool ready_ = false;
  std::unique_ptr<MobileActionsLayer> mobileLayer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
