// The floating toolbar of a remote-desktop or view-camera page: a bar of menu buttons at one
// edge of the page with a handle to drag it, switch fullscreen and collapse it to the handle
// alone. It collapses itself 5 seconds after the pointer went back to the remote image,
// unless pinned. The page places it over its picture (the host) and reports when the pointer
// enters or leaves the picture.
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/timer_service.hpp"
#include "common/widgets/toolbar.hpp"
#include "desktop/widgets/toolbar_display_menu.hpp"
#include "desktop/widgets/toolbar_state.hpp"

class QLabel;

namespace korvane {

class DisplayMenu;
class FFI;
class InstanceContext;
class MethodChannel;
class MobileActionsOverlay;
class OverlayDialogManager;

struct RemoteToolbarEnv {
  // The page keeps the last (key, callback) pair and calls back with true when the pointer
  // enters the remote image, false when it leaves; the cleaner forgets the key's pair.
  std::function<void(const void* key, std::function<void(bool)> onEnterOrLeave)> onEnterOrLeaveImageSetter;
  std::function<void(const void* key)> onEnterOrLeaveImageCleaner;
  // The session's mobile-actions overlay; none: the mobile button is off.
  MobileActionsOverlay* mobileActions = nullptr;
  // The end-of-connection note: true when it was shown and cancelled. Unset: no note.
  std::function<QCoro::Task<bool>()> connEndNote;
  // Closes the peer's tab; unset: the window's tab controller.
  std::function<void(const std::string& peerId)> closeConnection;
  // Runs fn after the next frame; unset: on the next turn of the loop.
  std::function<void(std::function<void()>)> afterNextFrame;
  // What the display menu reads of the page (quality monitor, custom-quality dialog).
  toolbar::DisplayMenuSources displayMenu;
  // The host of the process (the display menu's work area in full screen).
  std::shared_ptr<MethodChannel> host;
  // The session's dialogs (the control menu's); none: those entries do nothing.
  OverlayDialogManager* dialogManager = nullptr;
};

class ToolbarHandle;
class ToolbarDragPreview;
class MenuEntryButton;

// The two entries the tab's context menu borrows from the toolbar; each closes the popup
// menu, sends its keys to the session (not awaited) and then runs `dismiss`.
namespace RemoteMenuEntry {
std::shared_ptr<MenuEntryButton> insertCtrlAltDel(InstanceContext& ctx, QUuid sessionId, std::function<void()> dismiss);
std::shared_ptr<MenuEntryButton> insertLock(InstanceContext& ctx, QUuid sessionId, std::function<void()> dismiss);
}  // namespace RemoteMenuEntry

class RemoteToolbar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kAutoCollapseMs = 5000;
  RemoteToolbar(InstanceContext& ctx, std::string id, FFI& ffi, ToolbarState& state, QWidget* host,
                RemoteToolbarEnv env = {});
  ~RemoteToolbar() override;

  // The page built the control again: the docking syncs after the next frame.
  void rebuildControl();
  void triggerAutoHide();
  bool pointerOverImage() const { return pointerOverImage_; }
  ToolbarDocking& docking() { return *docking_; }
  ToolbarState& state() { return state_; }
  QWidget* content() const { return content_; }
  ToolbarHandle* handle() const { return handle_; }
  ToolbarDragPreview* preview() const { return preview_.data(); }
  QWidget* dragFeedback() const;
  // The bar's entries in order (the full toolbar only).
  QWidget* bar() const { return bar_; }
  DisplayMenu* displayMenu() const { return displayMenu_.get(); }

  void setFullscreen(bool value);

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  friend class ToolbarHandle;
  void build();
  void place();
  QWidget* buildBar(ToolbarEdge edge);
  QCoro::Task<> startAfterFirstFrame(bool force);
  void autoHideProc();
  void later(std::function<void()> fn);

  InstanceContext& ctx_;
  std::string id_;
  FFI& ffi_;
  std::weak_ptr<SessionParent> session_;
  ToolbarState& state_;
  QPointer<QWidget> host_;
  RemoteToolbarEnv env_;
  std::unique_ptr<ToolbarDocking> docking_;
  QWidget* content_ = nullptr;
  QWidget* bar_ = nullptr;
  ToolbarHandle* handle_ = nullptr;
  QPointer<ToolbarDragPreview> preview_;
  bool pointerOverImage_ = false;
  int debouncerValue_ = 0;
  Timer hideTimer_;
  bool building_ = false;
  std::unique_ptr<DisplayMenu> displayMenu_;
};

// The handle: the grip, the fullscreen and the collapse button, on a strip 20 thick with
// the corners away from the edge rounded. A drag on the grip moves the toolbar, shown by a
// painted copy of the handle under the pointer and the preview of where it lands.
class ToolbarHandle : public QWidget {
  Q_OBJECT
 public:
  ToolbarHandle(RemoteToolbar& toolbar, ToolbarEdge edge, QWidget* parent);
  QWidget* grip() const { return grip_; }
  QWidget* fullscreenButton() const { return fullscreen_; }
  QWidget* collapseButton() const { return collapse_; }
  QLabel* feedback() const { return feedback_; }
  // The grip's drag in window (host) coordinates, as a pointer gives it.
  void pressGrip(QPointF hostPos, QPointF inGrip);
  void moveGrip(QPointF hostPos);
  void releaseGrip();
  // Off while a drag shows its copy: the handle keeps its place but shows nothing.
  void showContent(bool shown);

 protected:
  void paintEvent(QPaintEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  RemoteToolbar& toolbar_;
  ToolbarEdge edge_;
  QWidget* grip_;
  QWidget* fullscreen_;
  QWidget* collapse_;
  QPointer<QLabel> feedback_;
  std::optional<QPointF> pressAt_;
  QPointF inGrip_;
  QPixmap gripImage_;
};

// Where a dragged toolbar will land: a translucent rectangle, never hit by the pointer.
class ToolbarDragPreview : public QWidget {
  Q_OBJECT
 public:
  ToolbarDragPreview(ToolbarDocking& docking, QWidget* host);
  std::optional<QRectF> previewRect() const;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  ToolbarDocking& docking_;
};

}  // namespace korvane
