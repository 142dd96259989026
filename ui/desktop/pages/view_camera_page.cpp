/*
 * Runs one camera session as a widget: the constructor builds the layers and starts the session,
 * and the destructor passes the session to a coroutine that outlives the widget. Changes in the
 * session's model come through onModelChanged, which builds the picture once the peer's
 * information is set, then refreshes the overlay and the geometry. Pointer events over the picture
 * reach enterView and leaveView, which keep the toolbar, the input model and the system-key
 * setting in step. The window is watched through an event filter for focus, full screen and the
 * wakelock. Much of the work is queued or asynchronous, so callbacks hold weak or guarded pointers
 * instead of relying on the page's lifetime.
 */
#include "desktop/pages/view_camera_page.hpp"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include <chrono>

#include "common/tasks.hpp"
#include "common/widgets/dialog/elevation_dialogs.hpp"
#include "desktop/pages/shell_pages.hpp"
#include "desktop/widgets/camera_pointer_region.hpp"
#include "desktop/widgets/mobile_actions_layer.hpp"
#include "desktop/widgets/raw_input_regions.hpp"
#include "desktop/widgets/remote_image/camera_image_paint.hpp"
#include "desktop/widgets/remote_overlays.hpp"
#include "desktop/widgets/remote_toolbar.hpp"
#include "desktop/widgets/toolbar_display_menu.hpp"
#include "desktop/widgets/toolbar_keyboard_menu.hpp"
#include "desktop/widgets/toolbar_state.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/mobile_actions.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/overlay_layer.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/shell_helpers.hpp"
#include "main/tab_controller.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"

namespace korvane {

namespace {

// A rebuild this soon after a privacy-mode toggle from the toolbar keeps the dialogs.
constexpr auto kPrivacyToggleGrace = std::chrono::seconds(3);
// Distance in pixels from the top and right edges of the body, used by layoutBody.
constexpr int kQualityMonitorInset = 10;

}  // namespace

// One instance per context, shared by two sides: the tab page writes an entry before it closes a
// tab, and closeSession reads and erases it when that tab's page goes.
ViewCameraCloseSessionOnDispose& ViewCameraCloseSessionOnDispose::of(InstanceContext& ctx) {
  return ctx.single<ViewCameraCloseSessionOnDispose>();
}

// The order matters: start() uses the dialog manager and the mobile actions, so both are made
// before it, while the quality monitor and the toolbar take the session and so come after it.
ViewCameraPage::ViewCameraPage(InstanceContext& ctx, ViewCameraPageArgs args, QWidget* parent)
    : QWidget(parent), ctx_(ctx), args_(std::move(args)) {
  setObjectName("ViewCameraPage:" + args_.id);
  initSharedStates(ctx_.registry(), args_.id);
  // A fresh key for each page, not the peer id: when a peer's old page is still closing while a
  // new one runs, the old one releases only its own wakelock.
  wakeKey_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
  if (!args_.toolbarState) args_.toolbarState = std::make_shared<ToolbarState>(ctx_);
  dialogs_ = std::make_shared<OverlayDialogManager>(ctx_);
  mobileActions_ = std::make_unique<MobileActionsOverlay>(ctx_);
  overlayState_ = std::make_shared<BlockableOverlayState>(&ctx_);

  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  body_ = new QWidget;
  body_->setObjectName("ViewCameraBody");
  // The filter serves two events of the body: a resize lays the layers out again, and a paint
  // fills it with black.
  body_->installEventFilter(this);
  mobileLayer_ = std::make_unique<MobileActionsLayer>(ctx_, *mobileActions_, body_);
  area_ = new QWidget(body_);
  area_->setObjectName("ViewCameraPictureArea");
  area_->setMouseTracking(true);
  area_->installEventFilter(this);
  auto* areaLayout = new QVBoxLayout(area_);
  areaLayout->setContentsMargins(0, 0, 0, 0);
  // The page's keyboard focus: a camera takes no keys, the window only keeps them.
  focusNode_ = new QWidget(body_);
  focusNode_->setObjectName("rawkeyFocusNode");
  focusNode_->setFocusPolicy(Qt::StrongFocus);
  focusNode_->resize(0, 0);

  // From here on ffi_ is set; everything below in the constructor dereferences it.
  start();

  quality_ = new QualityMonitor(ffi_->qualityMonitorModel());
  qualityBox_ = rawTouchAndPointerRegion(quality_, false, body_);
  qualityBox_->setObjectName("ViewCameraQualityMonitor");

  RemoteToolbarEnv env;
  std::weak_ptr<bool> alive = alive_;
  // The toolbar lends the page a function to call on enter and leave. Only the latest one is kept,
  // together with the key of whoever set it.
  env.onEnterOrLeaveImageSetter = [this, alive](const void* key, std::function<void(bool)> fn) {
    if (alive.expired()) return;
    toolbarHookKey_ = key;
    toolbarHook_ = std::move(fn);
  };
  // Only the current holder may clear the hook. If A sets it, B replaces it and A cleans up late,
  // A's key no longer matches and B's hook stays.
  env.onEnterOrLeaveImageCleaner = [this, alive](const void* key) {
    if (alive.expired() || key != toolbarHookKey_) return;
    toolbarHookKey_ = nullptr;
    toolbarHook_ = nullptr;
  };
  env.dialogManager = dialogs_.get();
  env.mobileActions = mobileActions_.get();
  InstanceContext* c = &ctx_;
  std::weak_ptr<SessionParent> session = ffi_->parent();
  // Captures the context and a weak session instead of the page, so a menu action that fires after
  // the session ended does nothing.
  env.displayMenu.checkShowQualityMonitor = [c, session] {
    if (auto p = session.lock(); p && p->ffi)
      detach(p->ffi->qualityMonitorModel().checkShowQualityMonitor(p->ffi->sessionId()), &c->log(),
             "quality monitor");
  };
  toolbar_ = new RemoteToolbar(ctx_, args_.id.toStdString(), *ffi_, *args_.toolbarState, body_, std::move(env));

  overlay_ = new BlockableOverlay(body_, overlayState_, this);
  l->addWidget(overlay_);
  overlayState_->applyFfi(*ffi_, dialogs_.get());

  ffi_->ffiModel().listen(this, [this] { onModelChanged(); });
  ffi_->ffiModel().waitForFirstImage.listen(this, [this] { onModelChanged(); });
  ffi_->qualityMonitorModel().listen(this, [this] { layoutBody(); });
  mobileActions_->visible.listen(this, [this] { updateMobileActions(); });
  // Run once by hand so that the page matches what the model holds already, without waiting for
  // its next change.
  onModelChanged();

  QPointer<ViewCameraPage> self(this);
  // Queued because the tab page adds the tab only after this constructor returns. By the next turn
  // of the event loop the tab exists, and onTabSelected can find the page by its peer id.
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (!self) return;
        // "Connecting..." until the first image; Cancel closes the selected tab.
        InstanceContext* instance = &self->ctx_;
        // The first image may have come before this turn; the loading dialog would then cover a
        // working picture.
        if (!self->ready_)
          self->dialogs_->showLoading("Connecting...", [instance] { closeConnection(*instance); });
        if (self->args_.tabController && self->args_.tabController->onTabSelected)
          self->args_.tabController->onTabSelected(self->args_.id);
      },
      Qt::QueuedConnection);
}

// Prepares the environment, creates the session, registers it under the peer id, and only then
// starts it. The first-image callback is added before the start, so an early frame can't slip past
// it.
void ViewCameraPage::start() {
  SessionEnv env;
  env.log = &ctx_.log();
  env.timers = &ctx_.timers();
  // Camera frames come through the frame path; no texture is registered for them.
  env.renderTextures = false;
  // The session can outlive the page, because closeSession keeps it until its close is done. The
  // canvas callbacks therefore check this pointer and fall back to an empty size and a ratio of
  // 1.0.
  QPointer<ViewCameraPage> self(this);
  env.canvas.windowSize = [self]() -> QSizeF {
    if (!self) return {};
    return self->window() ? QSizeF(self->window()->size()) : QSizeF(self->size());
  };
  env.canvas.devicePixelRatio = [self] { return self ? self->devicePixelRatioF() : 1.0; };
  wireSessionEnv(ctx_, *dialogs_, env);
  env.window.kind = SessionWindow::Kind::viewCamera;
  // Without a session id from the arguments a null id is passed; with one, the page attaches to
  // the session that the other window held.
  ffi_ = std::make_shared<FFI>(ctx_.platformFFI(), args_.sessionId.value_or(QUuid()), args_.id.toStdString(),
                               std::move(env));
  ctx_.registry().put<FFI>(ffi_, args_.id);
  const std::string peer = args_.id.toStdString();
  std::weak_ptr<SessionParent> session = ffi_->parent();
  InstanceContext* c = &ctx_;
  // Holds the session weakly: the callback is stored inside the session's own image model, and a
  // strong pointer there would keep the session alive forever.
  ffi_->imageModel().callbacksOnFirstImage.push_back([c, session](const std::string&) {
    auto p = session.lock();
    if (!p || !p->ffi) return;
    showKBLayoutTypeChooserIfNeeded(QString::fromStdString(p->ffiModel.pi.platform));
    p->ffi->recordingModel().updateStatus(c->bind().sessionGetIsRecording(p->ffi->sessionId()));
  });
  StartOptions o;
  o.forceRelay = args_.forceRelay;
  o.isSharedPassword = args_.isSharedPassword;
  o.password = args_.password;
  o.isViewCamera = true;
  o.tabWindowId = args_.tabWindowId;
  o.display = args_.display;
  o.displays = args_.displays;
  o.connToken = args_.connToken;
  ffi_->start(peer, std::move(o));
  ffi_->imageModel().setUseTextureRender(false);
  // Paired with the disable in closeSession under the same key; onWindowEvent also switches it
  // while the window is minimized.
  ctx_.wakelock().enable(wakeKey_);
  detach(ffi_->updateEventListener(ffi_->sessionId(), peer), &ctx_.log(), "[View Camera Page] event listener");
  detach(ffi_->qualityMonitorModel().checkShowQualityMonitor(ffi_->sessionId()), &ctx_.log(),
         "[View Camera Page] quality monitor");
  mobileActions_->loadMobileActionsOverlayVisible();
}

OverlayEntry* ViewCameraPage::mobileActionsEntry() const { return mobileLayer_ ? mobileLayer_->entry() : nullptr; }

ViewCameraPage::~ViewCameraPage() {
  *alive_ = false;
  // Without this the window would stay filtered by an object that is half destroyed.
  if (watchedWindow_) watchedWindow_->removeEventFilter(this);
  // The buttons go with the page; the stored choice stays as it was.
  if (mobileActions_) detach(mobileActions_->hideMobileActionsOverlay(false), &ctx_.log(), "mobile actions");
  // The views that show the session go first; the session closes after them.
  delete overlay_;
  overlay_ = nullptr;
  if (!ffi_) return;
  // All that the close needs is passed by value, since the coroutine goes on after the page's
  // members are gone. ffi_ is moved, so the page gives up its own reference.
  detach(closeSession(&ctx_, std::move(ffi_), dialogs_, args_.id, wakeKey_), &ctx_.log(),
         "closing the camera session");
}

QCoro::Task<> ViewCameraPage::closeSession(InstanceContext* ctx, std::shared_ptr<FFI> ffi,
                                           std::shared_ptr<OverlayDialogManager> dialogs, QString id,
                                           QString wakeKey) {
  // An entry is used once: it is erased here, so a later page of the same peer closes its session
  // normally. With peers[id] = false the value of close is false and the core session is left for
  // the other window; with no entry it stays true.
  auto& keep = ViewCameraCloseSessionOnDispose::of(*ctx).peers;
  bool close = true;
  if (auto it = keep.find(id); it != keep.end()) {
    close = it->second;
    keep.erase(it);
  }
  ctx->log().print("VIEW CAMERA PAGE dispose session " + ffi->sessionId().toString(QUuid::WithoutBraces) + " " + id);
  if (TextureModel* textures = ffi->textureModel())
    detach(textures->onViewCameraPageDispose(close), &ctx->log(), "camera textures");
  if (close) ffi->inputModel().enterOrLeave(false);
  ffi->imageModel().clear();
  // An ordinary failure is only logged, so the dialogs, the wakelock and the registry are still
  // cleaned up below. A cancellation is passed on and skips that cleanup.
  try {
    auto closing = ffi->close(close);
    co_await closing;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    ctx->log().print(QString("Failed to close the camera session: ") + e.what());
  }
  dialogs->dismissAll();
  ctx->wakelock().disable(wakeKey);
  // The comparison protects a newer session: if another page has registered its own under this id,
  // the entry isn't ours and must stay.
  if (ctx->registry().tryFind<FFI>(id) == ffi) ctx->registry().remove<FFI>(id);
  // A page of the same peer made meanwhile (the tab came back) keeps the peer's states.
  if (!ctx->registry().tryFind<FFI>(id)) removeSharedStates(ctx->registry(), id);
  ffi.reset();
  dialogs.reset();
}

// Wraps the child in a pointer region and that in a touch region, and returns the outer one. A
// press gives focus in both uses; the enter and leave handlers, and region_, are set for the
// picture only, so the quality monitor never triggers enterView.
QWidget* ViewCameraPage::rawTouchAndPointerRegion(QWidget* child, bool withHandlers, QWidget* parent) {
  std::weak_ptr<bool> alive = alive_;
  CameraRawPointerMouseRegion::Hooks hooks;
  hooks.onPointerDown = [this, alive] {
    if (!alive.expired()) giveFocus();
  };
  if (withHandlers) {
    hooks.onEnter = [this, alive] {
      if (!alive.expired()) enterView();
    };
    hooks.onExit = [this, alive] {
      if (!alive.expired()) leaveView();
    };
  }
  auto* pointer = new CameraRawPointerMouseRegion(ffi_->inputModel(), child, std::move(hooks));
  if (withHandlers) region_ = pointer;
  TouchRegionEnv env;
  env.timers = &ctx_.timers();
  // A camera takes no pinch: the touch region knows it by its camera flag.
  return new RawTouchGestureDetectorRegion(TouchRegionModels::of(*ffi_), true, pointer, std::move(env), parent);
}

// The listener for the session model and for the first-image flag. The picture is built at most
// once, on the first call that finds the peer's information set; the rest is repeated on each
// change.
void ViewCameraPage::onModelChanged() {
  if (!ffi_) return;
  FfiModel& m = ffi_->ffiModel();
  if (m.pi.isSet && !picture_) buildPicture();
  // The body follows the session's model: every change of it rebuilds the body.
  rebuild();
  layoutBody();
}

void ViewCameraPage::rebuild() {
  const FfiModel& m = ffi_->ffiModel();
  // Both are needed: the peer's information can be there while the first frame is still awaited.
  // Until then the first overlay and its loading dialog stay.
  ready_ = m.pi.isSet && !m.waitForFirstImage.value();
  if (ready_) replaceOverlay();
  updateMobileActions();
}

void ViewCameraPage::updateMobileActions() {
  if (!ffi_ || !mobileLayer_) return;
  // The buttons of an Android peer, once its frames arrive; the empty overlay before that.
  mobileLayer_->update(*ffi_, ready_);
}

void ViewCameraPage::buildPicture() {
  camera::ImagePaintOptions o;
  o.cursorOverImage = &cursorOverImage_;
  picture_ = new camera::ImagePaint(*ffi_, std::move(o));
  // Lets eventFilter paint the black ground under the picture.
  picture_->viewport()->installEventFilter(this);
  QWidget* regions = rawTouchAndPointerRegion(picture_, true, area_);
  area_->layout()->addWidget(regions);
  if (TextureModel* textures = ffi_->textureModel()) textures->updateCurrentDisplay(ffi_->ffiModel().pi.currentDisplay);
  regions->show();
  // The toolbar docks once the peer is known.
  if (toolbar_) {
    toolbar_->rebuildControl();
    toolbar_->raise();
  }
}

void ViewCameraPage::replaceOverlay() {
  // A rebuild with the frames shown: the dialogs go and the overlay starts afresh, unless
  // privacy mode was just toggled from the toolbar (its answers arrive as such rebuilds).
  using Toggle = toolbar::PrivacyModeToggleTime;
  // The time is kept per context, so the toolbar and this page see the same value. A toggle at
  // second 10 protects a rebuild at 12 (2 s) and at 13 (exactly 3 s), but not one at 14.
  Toggle& toggled = Toggle::of(ctx_);
  const auto since = toggled.now() - toggled.value();
  if (since <= kPrivacyToggleGrace) return;
  dialogs_->dismissAll();
  auto fresh = std::make_shared<BlockableOverlayState>(&ctx_);
  BlockableOverlay* old = overlay_;
  overlayState_ = fresh;
  // The same body moves into the new overlay, so the picture, the toolbar and the monitor survive
  // the exchange.
  overlay_ = new BlockableOverlay(body_, overlayState_, this);
  // The layout hands back the old overlay's item, which is ours to free.
  delete layout()->replaceWidget(old, overlay_);
  overlayState_->applyFfi(*ffi_, dialogs_.get());
  overlay_->show();
  // Qt hides a widget when its parent changes, so the body has to be shown again after it moves.
  body_->show();
  old->hide();
  // Deletion waits for the event loop, so any code of the old overlay that is still on the call
  // stack can finish.
  old->deleteLater();
}

void ViewCameraPage::layoutBody() {
  if (!body_) return;
  const QRect r = body_->rect();
  area_->setGeometry(r);
  if (qualityBox_) {
    const QSize s = quality_->sizeHint();
    // Anchored to the top right. In a body 800 wide a monitor of 200 by 100 gets x = 800 - 10 -
    // 200 = 590 and y = 10. An empty size hint hides the box.
    qualityBox_->setGeometry(r.width() - kQualityMonitorInset - s.width(), kQualityMonitorInset, s.width(), s.height());
    qualityBox_->setVisible(!s.isEmpty());
    qualityBox_->raise();
  }
  // Raised last, so the toolbar lies above the monitor where the two overlap.
  if (toolbar_) toolbar_->raise();
  // After every layout pass the canvas reads the view style again, on the next turn.
  std::weak_ptr<SessionParent> session = ffi_ ? ffi_->parent() : std::weak_ptr<SessionParent>();
  InstanceContext* c = &ctx_;
  QMetaObject::invokeMethod(
      this,
      [session, c] {
        if (auto p = session.lock(); p && p->ffi && p->canvasModel)
          detach(p->canvasModel->updateViewStyle(), &c->log(), "[View Camera Page] view style");
      },
      Qt::QueuedConnection);
}

void ViewCameraPage::giveFocus() {
  if (focusNode_ && !focusNode_->hasFocus()) focusNode_->setFocus(Qt::MouseFocusReason);
}

// The counterpart of leaveView: what is switched on here is switched off there. An exception from
// the toolbar's hook is swallowed so that the focus and the input model are still updated.
void ViewCameraPage::enterView() {
  cursorOverImage_.set(true);
  if (toolbarHook_) {
    try {
      toolbarHook_(true);
    } catch (const std::exception&) {
    }
  }
  giveFocus();
  ffi_->inputModel().enterOrLeave(true);
  detachAwait(ctx_.bind().hostStopSystemKeyPropagate(false), &ctx_.log(), "host_stop_system_key_propagate");
}

void ViewCameraPage::leaveView() {
  // Done before enterOrLeave(false), while the input model still counts the pointer as inside. The
  // global cursor position is converted to the picture's coordinates.
  if (ffi_->ffiModel().keyboard() && picture_)
    ffi_->inputModel().tryMoveEdgeOnExit(picture_->mapFromGlobal(QCursor::pos()));
  cursorOverImage_.set(false);
  if (toolbarHook_) {
    try {
      toolbarHook_(false);
    } catch (const std::exception&) {
    }
  }
  ffi_->inputModel().enterOrLeave(false);
  detachAwait(ctx_.bind().hostStopSystemKeyPropagate(true), &ctx_.log(), "host_stop_system_key_propagate");
}

void ViewCameraPage::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  QWidget* w = window();
  // The page can be shown in another window than before, so the filter moves along with it. A page
  // that is its own window isn't watched.
  if (w && w != this && w != watchedWindow_) {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = w;
    w->installEventFilter(this);
  }
  layoutBody();
}

bool ViewCameraPage::eventFilter(QObject* watched, QEvent* e) {
  if (watched == body_ && e->type() == QEvent::Resize) layoutBody();
  // The picture lies on black, whatever the window's theme.
  if (e->type() == QEvent::Paint && (watched == body_ || (picture_ && watched == picture_->viewport()))) {
    auto* w = static_cast<QWidget*>(watched);
    // The event isn't consumed, so the widget's own painting follows and lands on top of the
    // black.
    QPainter(w).fillRect(w->rect(), Qt::black);
  }
  if (watched == watchedWindow_) onWindowEvent(e);
  return QWidget::eventFilter(watched, e);
}

void ViewCameraPage::onWindowEvent(QEvent* e) {
  StateGlobal& state = ctx_.stateGlobal();
  if (e->type() == QEvent::ActivationChange) {
    state.isFocused.set(watchedWindow_ && watchedWindow_->isActiveWindow());
    return;
  }
  if (e->type() != QEvent::WindowStateChange || !watchedWindow_) return;
  const Qt::WindowStates before = static_cast<QWindowStateChangeEvent*>(e)->oldState();
  const Qt::WindowStates now = watchedWindow_->windowState();
  // The XOR leaves only the flags that changed, so going from maximized to maximized plus full
  // screen reports true once, and a change that leaves full screen alone reports nothing.
  if ((before ^ now) & Qt::WindowFullScreen) state.setFullscreen(bool(now & Qt::WindowFullScreen));
  // Tested first because a window can be minimized and maximized at once; such a window must let
  // the screen sleep. Coming back from minimized finds the flag in the old state and takes the
  // wakelock again.
  if (now & Qt::WindowMinimized)
    ctx_.wakelock().disable(wakeKey_);
  else if (before & (Qt::WindowMinimized | Qt::WindowMaximized) || now & Qt::WindowMaximized)
    ctx_.wakelock().enable(wakeKey_);
}

}  // namespace korvane
