// The page of one remote-desktop tab: it creates and starts the session, shows the remote
// picture with its cursor, input capture and quality monitor, places the floating toolbar
// over it, hosts the session's dialogs and chat in one overlay, keeps the display awake,
// follows the window's focus, size and full-screen events, and on disposal closes the
// session, or leaves it running when the tab moved to another window.
#pragma once

#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "common/widgets/dialog/session_handle.hpp"
#include "desktop/pages/remote_page_keyboard.hpp"
#include "models/session_model/relative_mouse_model.hpp"

namespace korvane {

class AppLifecycleSource;
class BlockableOverlay;
class BlockableOverlayState;
class CursorPaint;
class DesktopTabController;
class FFI;
class ImagePaint;
class InstanceContext;
class MobileActionsLayer;
class MobileActionsOverlay;
class OverlayEntry;
class OverlayDialogManager;
class QualityMonitor;
class RawKeyFocusScope;
class RemoteToolbar;
class ToolbarState;
class ViewStyleUpdater;

struct RemotePageArgs {
  QString id;
  std::optional<std::string> password;
  std::optional<bool> isSharedPassword;
  std::shared_ptr<ToolbarState> toolbarState;
  // Given when the session comes from another window.
  std::optional<QUuid> sessionId;
  std::optional<int> tabWindowId;
  std::optional<int> display;
  std::optional<std::vector<int32_t>> displays;
  DesktopTabController* tabController = nullptr;
  std::optional<std::string> switchUuid;
  std::optional<bool> forceRelay;
  std::optional<std::string> connToken;
  // The application lifecycle the keyboard grab follows; the toolkit's when null.
  AppLifecycleSource* lifecycle = nullptr;
};

// Per window: whether a disposing page closes its core session (a missing peer: yes). A tab
// handed to another window is marked false before its tab goes.
struct RemotePageCloseOnDispose {
  explicit RemotePageCloseOnDispose(InstanceContext&) {}
  std::map<QString, bool> byPeer;
  static std::map<QString, bool>& of(InstanceContext& ctx);
};

// Per window: the host channel of relative mouse mode and the session that holds the
// host's pointer lock.
struct RemotePageMouseHost {
  explicit RemotePageMouseHost(InstanceContext& ctx);
  RelativeMouseHost host;
  // A call of the host on the window ("onMouseDelta"); nothing for a window without
  // remote pages.
  static void onHostCall(InstanceContext& ctx, const QString& method, const nlohmann::ordered_json& args);
};

// The page's body as its observables choose it.
enum class RemotePageLayout {
  // No peer information yet: the picture area is transparent and the toolbar sits directly
  // over it; an empty overlay hosts the dialogs.
  beforePeerInfo,
  // Peer information, no frame yet: the picture waits in an empty overlay, the toolbar is an
  // overlay entry of its own.
  waitingForImage,
  // Frames arrive: the body sits inside the blockable overlay.
  connected,
};
const char* remotePageLayoutName(RemotePageLayout l);

// Per window: the pointer entered a remote picture and has not left it since (the picture
// painter reads and sets it too).
struct RemotePageFirstEnterImage {
  explicit RemotePageFirstEnterImage(InstanceContext&) {}
  bool value = false;
};

class RemotePage : public QWidget, public SessionPage {
  Q_OBJECT
 public:
  // Resets the peer's shared states (also for a page that is then discarded).
  RemotePage(InstanceContext& ctx, RemotePageArgs args, QWidget* parent = nullptr);
  ~RemotePage() override;

  const QString& id() const { return args_.id; }
  const RemotePageArgs& args() const { return args_; }
  std::shared_ptr<FFI> ffi() const { return ffi_; }
  FFI* sessionFfi() const override { return ffi_.get(); }
  OverlayDialogManager& dialogs() { return *dialogs_; }
  // The visibility of the mobile-action buttons (their entry exists for an Android peer only).
  MobileActionsOverlay& mobileActions() { return *mobileActions_; }
  OverlayEntry* mobileActionsEntry() const;
  ToolbarState& toolbarState() { return *args_.toolbarState; }
  // Before the session moves to another window: the page never holds the keyboard again.
  void releaseMacOSInputForTabTransfer();
  // The page's tab went (the page itself goes later): a take-over of the session from
  // another window that has not run yet is dropped.
  void onTabRemoved();

 private:
  // The disposal, from the destructor: the views of the session go, the session closes
  // (or stays for the window it moved to).
  void disposeSession();

 public:

  // ---- what tests and the window read ----
  RemotePageLayout layoutKind() const { return layout_; }
  // Every layout the body took, in order (a change appends).
  const std::vector<RemotePageLayout>& layoutsShown() const { return layoutsShown_; }
  QWidget* transparentPicture() const { return transparentPicture_; }
  RemoteToolbar* toolbar() const;
  ImagePaint* picture() const { return picture_; }
  QualityMonitor* qualityMonitor() const { return quality_; }
  CursorPaint* cursorPaint() const { return cursorPaint_; }
  QWidget* emptyOverlay() const { return emptyOverlay_; }
  BlockableOverlay* overlay() const;
  const std::shared_ptr<BlockableOverlayState>& blockableOverlayState() const { return overlayState_; }
  RawKeyFocusScope* keyFocus() const { return keyFocus_; }
  RemoteKeyboardGrab& keyboardGrab() { return *grab_; }
  Rx<bool>& cursorOverImage() { return cursorOverImage_; }
  bool isWindowBlurred() const { return grab_->isWindowBlurred; }
  bool waylandKeyboardNormalized() const { return waylandNormalized_; }
  const QString& wakelockKey() const { return wakeKey_; }
  bool hasPointerLockCenterTimer() const { return pointerLockCenterTimer_.isActive(); }
  // The remote picture's enter and leave, and the press before the input model sees it.
  void enterView();
  void leaveView();
  void onPointerDown(bool hasEnterAndLeave);

  // ---- window events ----
  void onWindowFocus();
  void onWindowBlur();
  void onWindowMinimize();
  void onWindowMaximizeOrRestore();
  void onWindowResizeOrMove();
  void onWindowEnterFullScreen();
  void onWindowLeaveFullScreen();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void initState();
  void buildBody();
  // `sessionChanged`: the peer information, the wait for the first frame or the display
  // list changed (the connect's dialogs go then); else only the layers are updated.
  void rebuild(bool sessionChanged = true);
  void place();
  void onFirstImage();
  void runAfterFirstFrame();
  void updatePointerLockCenterIfNeeded();
  void cancelPointerLockCenterDebounceTimer();
  void onFocusChange(bool focused);
  QCoro::Task<> normalizeWaylandKeyboardModeIfNeeded();
  void replaceOverlayState();
  void watchWindow();
  static QCoro::Task<> dispose(InstanceContext* ctx, std::shared_ptr<FFI> ffi,
                               std::shared_ptr<OverlayDialogManager> dialogs, QString id, QString wakeKey,
                               bool closeSession);

  InstanceContext& ctx_;
  RemotePageArgs args_;
  QString wakeKey_;
  std::shared_ptr<OverlayDialogManager> dialogs_;
  std::unique_ptr<MobileActionsOverlay> mobileActions_;
  std::unique_ptr<MobileActionsLayer> mobileLayer_;
  std::shared_ptr<FFI> ffi_;
  std::shared_ptr<Rx<bool>> showRemoteCursor_;
  std::shared_ptr<Rx<bool>> zoomCursor_;
  std::shared_ptr<Rx<bool>> remoteCursorMoved_;
  std::shared_ptr<Rx<bool>> keyboardEnabled_;
  Rx<bool> cursorOverImage_{false};
  std::shared_ptr<BlockableOverlayState> overlayState_;
  std::unique_ptr<RemoteKeyboardGrab> grab_;
  Timer pointerLockCenterTimer_;
  const void* toolbarImageHookKey_ = nullptr;
  std::function<void(bool)> toolbarImageHook_;
  bool toolbarHiddenForRelativeMouse_ = false;
  bool disposed_ = false;
  bool waylandNormalized_ = false;
  bool waylandNormalizing_ = false;
  bool lastIsSet_ = false;
  bool lastWaitForFirstImage_ = true;
  size_t lastDisplayCount_ = 0;
  nlohmann::ordered_json lastPeerInfo_;
  RemotePageLayout layout_ = RemotePageLayout::beforePeerInfo;
  std::vector<RemotePageLayout> layoutsShown_;
  std::vector<std::function<void()>> afterFirstFrame_;
  QMetaObject::Connection tabStateConnection_;
  QPointer<QWidget> watchedWindow_;

  // The body, bottom to top.
  QWidget* body_ = nullptr;
  RawKeyFocusScope* keyFocus_ = nullptr;
  QWidget* desktopView_ = nullptr;
  ImagePaint* picture_ = nullptr;
  // The canvas's view style and the input model's picture size follow the picture area.
  QPointer<ViewStyleUpdater> viewStyleUpdater_;
  QWidget* transparentPicture_ = nullptr;
  CursorPaint* cursorPaint_ = nullptr;
  QualityMonitor* quality_ = nullptr;
  QWidget* qualityMonitorRegion_ = nullptr;
  QWidget* pictureRegion_ = nullptr;
  QPointer<BlockableOverlay> overlay_;
  QWidget* emptyOverlay_ = nullptr;
  QPointer<RemoteToolbar> toolbar_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
