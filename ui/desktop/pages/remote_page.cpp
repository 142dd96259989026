/*
 * Builds and runs the page that shows one remote desktop session and tears it down again.
 * initState() creates the session, the keyboard grab and the widgets in a fixed order; later,
 * changes in the session's models lead to rebuild(), which picks one of three layouts from the
 * peer information and the first-image flag. Pointer, focus and window events go to the grab,
 * whose view of the cursor is copied into cursorOverImage_ for the painter. disposeSession()
 * detaches the views and then hands the session to the dispose() coroutine, which closes it
 * without using the page.
 */
#include "desktop/pages/remote_page.hpp"

#include <QEvent>
#include <QPalette>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include "common/tasks.hpp"
#include "desktop/pages/shell_pages.hpp"
#include "desktop/widgets/mobile_actions_layer.hpp"
#include "desktop/widgets/raw_input_regions.hpp"
#include "desktop/widgets/remote_image/image_paint.hpp"
#include "desktop/widgets/remote_overlays.hpp"
#include "desktop/widgets/remote_toolbar.hpp"
#include "desktop/widgets/toolbar_control_menu.hpp"
#include "desktop/widgets/toolbar_docking.hpp"
#include "desktop/widgets/toolbar_display_menu.hpp"
#include "desktop/widgets/toolbar_keyboard_menu.hpp"
#include "desktop/widgets/toolbar_state.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/mobile_actions.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/overlay_layer.hpp"
#include "main/platform_channel.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/shell_helpers.hpp"
#include "main/tab_controller.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"

namespace korvane {

namespace {

// updatePointerLockCenterIfNeeded() restarts this wait at each call, so a drag or resize ends in
// one recentring after the last event.
constexpr int64_t kPointerLockCenterDebounceMs = 100;
// rebuild() compares with a strict "greater than": a switch made 2 s ago, or exactly 3 s ago,
// keeps the dialogs, one made 4 s ago lets them go.
constexpr auto kPrivacyToggleGrace = std::chrono::seconds(3);

}  // namespace

RemotePageMouseHost::RemotePageMouseHost(InstanceContext& ctx) {
  InstanceContext* c = &ctx;
  host.invoke = [c](const QString& method) -> QCoro::Task<nlohmann::ordered_json> {
    // Looked up at each call and not kept, so a channel registered after this object was made is
    // still found. With none registered the caller gets a HostChannelError.
    std::shared_ptr<MethodChannel> channel = c->registry().tryFind<MethodChannel>();
    if (!channel) throw HostChannelError("no host channel");
    auto call = channel->invokeMethod(method, nlohmann::ordered_json());
    co_return co_await call;
  };
}

void RemotePageMouseHost::onHostCall(InstanceContext& ctx, const QString& method, const nlohmann::ordered_json& args) {
  // A context that holds no mouse host ignores the call, so ctx.single() is not reached for it.
  if (!ctx.hasSingle<RemotePageMouseHost>()) return;
  ctx.single<RemotePageMouseHost>().host.onHostMethod(method, args);
}

// Maps a peer id to whether disposeSession() closes that peer's session. A peer without an entry
// has its session closed, and an entry is erased once it has been read.
std::map<QString, bool>& RemotePageCloseOnDispose::of(InstanceContext& ctx) {
  return ctx.single<RemotePageCloseOnDispose>().byPeer;
}

const char* remotePageLayoutName(RemotePageLayout l) {
  switch (l) {
    case RemotePageLayout::beforePeerInfo: return "beforePeerInfo";
    case RemotePageLayout::waitingForImage: return "waitingForImage";
    case RemotePageLayout::connected: return "connected";
  }
  // Reached just for a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new layout lacks a name.
  return "";
}

RemotePage::RemotePage(InstanceContext& ctx, RemotePageArgs args, QWidget* parent)
    : QWidget(parent), ctx_(ctx), args_(std::move(args)) {
  setObjectName("RemotePage:" + args_.id);
  // Has to come before initState(), which looks these states up by the peer id and keeps what it
  // finds.
  initSharedStates(ctx_.registry(), args_.id);
  if (!args_.toolbarState) args_.toolbarState = std::make_shared<ToolbarState>(ctx_);
  // A fresh key per page keeps the wake locks of two pages apart, so minimising or closing one
  // does not release the other's.
  wakeKey_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
  // Shared and not unique, because the dispose() coroutine goes on using the dialog manager after
  // the page has gone.
  dialogs_ = std::make_shared<OverlayDialogManager>(ctx_);
  mobileActions_ = std::make_unique<MobileActionsOverlay>(ctx_);
  setAutoFillBackground(true);
  initState();
}

BlockableOverlay* RemotePage::overlay() const { return overlay_.data(); }

RemoteToolbar* RemotePage::toolbar() const { return toolbar_.data(); }

// Null until buildBody() has made the mobile layer.
OverlayEntry* RemotePage::mobileActionsEntry() const { return mobileLayer_ ? mobileLayer_->entry() : nullptr; }

// Later steps depend on earlier ones: the session needs the dialog manager and shared states,
// buildBody() takes references to the session's models, and the listeners call rebuild(), which
// uses the widgets. Work that has to wait for the page to be on its way to the screen is queued in
// afterFirstFrame_ and run from the event loop.
void RemotePage::initState() {
  Registry& states = ctx_.registry();
  // 1. The peer's shared states.
  showRemoteCursor_ = ShowRemoteCursorState.find(states, args_.id);
  // The option is given its initial value before the lookup on the next line; step 13 then
  // overwrites it with the session's stored setting.
  PeerBoolOption::init(states, args_.id, "zoom-cursor", [] { return false; });
  zoomCursor_ = PeerBoolOption::find(states, args_.id, "zoom-cursor");
  remoteCursorMoved_ = RemoteCursorMovedState.find(states, args_.id);
  keyboardEnabled_ = KeyboardEnabledState.find(states, args_.id);
  overlayState_ = std::make_shared<BlockableOverlayState>(&ctx_);

  // 2. The session.
  SessionEnv env;
  env.log = &ctx_.log();
  env.timers = &ctx_.timers();
  wireSessionEnv(ctx_, *dialogs_, env);
  env.window.kind = SessionWindow::Kind::remoteDesktop;
  // Relative mouse mode through the host's pointer lock.
  env.input.relativeHost = &ctx_.single<RemotePageMouseHost>().host;
  env.input.relativeModeByPeer = &ctx_.stateGlobal().relativeMouseModeState;
  // The canvas fits the picture into this window (less its border and tab bar).
  QPointer<RemotePage> self(this);
  env.canvas.state = &ctx_.stateGlobal();
  // The session can outlive the page, since dispose() holds it while it closes, so these two
  // callbacks go through a guarded pointer and fall back to an empty size and a ratio of 1.
  env.canvas.windowSize = [self] { return self ? QSizeF(self->window()->size()) : QSizeF(); };
  env.canvas.devicePixelRatio = [self] { return self ? self->devicePixelRatioF() : 1.0; };
  // A session id handed in is reused; otherwise a new one is made. The same value names the
  // session in the event listener and quality monitor calls further down.
  const QUuid sid = args_.sessionId.value_or(QUuid::createUuid());
  ffi_ = std::make_shared<FFI>(ctx_.platformFFI(), sid, args_.id.toStdString(), std::move(env));

  // 3. The keyboard grab, fed by the lifecycle and the tab controller.
  std::weak_ptr<bool> alive = alive_;
  RemoteKeyboardGrab::Hooks h;
  h.enterOrLeave = [this](bool enter) {
    if (ffi_) ffi_->inputModel().enterOrLeave(enter);
  };
  h.nodeHasFocus = [this] { return keyFocus_ && keyFocus_->hasFocus(); };
  h.requestFocus = [this] {
    if (keyFocus_) keyFocus_->setFocus(Qt::OtherFocusReason);
  };
  h.unfocus = [this] {
    if (keyFocus_) keyFocus_->clearFocus();
  };
  h.windowFocused = [this] { return ctx_.stateGlobal().isFocused.value(); };
  h.setWindowFocused = [this](bool v) { ctx_.stateGlobal().isFocused.set(v); };
  h.fullScreen = [this] { return ctx_.stateGlobal().fullscreen.value(); };
  h.tabSelected = [this] {
    DesktopTabController* tabs = args_.tabController;
    // A page outside any tab controller counts as selected.
    if (!tabs) return true;
    std::vector<QString> keys;
    for (const TabInfo& t : tabs->value().tabs) keys.push_back(t.key);
    return isSelectedRemoteTab(true, tabs->value().selected, keys, args_.id);
  };
  // Reads overlayState_ at the time of the call, so it follows the new state after
  // replaceOverlayState() has swapped it.
  h.middleBlocked = [this] { return overlayState_ && overlayState_->middleBlocked.value(); };
  h.relativeMouseMode = [this] { return ffi_ && ffi_->inputModel().relativeMouseMode.value(); };
  h.relativeMouseWindowFocus = [this](bool focused) {
    if (!ffi_) return;
    if (focused)
      ffi_->inputModel().onWindowFocus();
    else
      ffi_->inputModel().onWindowBlur();
  };
  h.refreshInputSource = [this] { return ctx_.stateGlobal().getInputSource(true); };
  h.afterNextFrame = [this, alive](std::function<void()> fn) {
    // The repaint is requested first, then two zero timers run one after the other. The second is
    // queued when the first fires, so fn runs at least one further turn of the event loop later
    // and not in the caller's stack.
    update();
    QTimer::singleShot(0, this, [alive, fn = std::move(fn)] {
      if (!alive.expired()) QTimer::singleShot(0, [alive, fn] {
          if (!alive.expired()) fn();
        });
    });
  };
  h.microtask = [this, alive](std::function<void()> fn) {
    // One zero timer is enough here: fn runs after the current handler has returned, without
    // waiting for a repaint.
    QTimer::singleShot(0, this, [alive, fn = std::move(fn)] {
      if (!alive.expired()) fn();
    });
  };
  AppLifecycleSource* lifecycle = args_.lifecycle ? args_.lifecycle : &QtAppLifecycleSource::instance();
  grab_ = std::make_unique<RemoteKeyboardGrab>(std::move(h), lifecycle);
  if (DesktopTabController* tabs = args_.tabController)
    tabStateConnection_ = tabs->state.listen(this, [this] {
      // The grab updates its own plain flag, and cursorOverImage_ is the observable copy that the
      // painter reads. The copy therefore has to be refreshed after a grab call that may change
      // the flag, as the pointer and window handlers below do too.
      grab_->onTabStateChanged();
      cursorOverImage_.set(grab_->cursorOverImage);
    });

  // 4. The session is found under the peer id.
  ctx_.registry().put<FFI>(ffi_, args_.id);
  // 5. The first image of every connect.
  ffi_->imageModel().callbacksOnFirstImage.push_back([this, alive](const std::string&) {
    if (!alive.expired()) onFirstImage();
  });
  // 6.
  ffi_->canvasModel().initializeEdgeScrollFallback(this);
  // 7.
  StartOptions o;
  o.forceRelay = args_.forceRelay;
  o.isSharedPassword = args_.isSharedPassword;
  o.password = args_.password;
  o.switchUuid = args_.switchUuid;
  o.connToken = args_.connToken;
  o.tabWindowId = args_.tabWindowId;
  o.display = args_.display;
  o.displays = args_.displays;
  ffi_->start(args_.id.toStdString(), std::move(o));
  InstanceContext* c = &ctx_;
  // 8.
  afterFirstFrame_.push_back([this, c] {
    // The cancel action captures the context and not the page, so it does not depend on the page
    // still being there.
    dialogs_->showLoading("Connecting...", [c] { closeConnection(*c); });
  });
  // 9.
  ctx_.wakelock().enable(wakeKey_);
  // 10.
  detach(ffi_->updateEventListener(sid, args_.id.toStdString()), &ctx_.log(), "updating the event listener");
  // 11.
  detach(ffi_->qualityMonitorModel().checkShowQualityMonitor(sid), &ctx_.log(), "checking the quality monitor");
  // 12.
  mobileActions_->loadMobileActionsOverlayVisible();
  // 13.
  afterFirstFrame_.push_back([this] {
    bridge::KorvaneImpl& b = ctx_.bind();
    // Copies the session's stored toggles into the shared states; a change of the first one
    // reaches rebuild(false) through the listener below.
    showRemoteCursor_->set(b.sessionGetToggleOptionSync(ffi_->sessionId(), "show-remote-cursor"));
    zoomCursor_->set(b.sessionGetToggleOptionSync(ffi_->sessionId(), "zoom-cursor"));
  });
  buildBody();
  // 14. Window events arrive once the page sits in its window.
  watchWindow();
  // 15.
  overlayState_->applyFfi(*ffi_, dialogs_.get());
  // 16.
  afterFirstFrame_.push_back([this] {
    if (args_.tabController && args_.tabController->onTabSelected) args_.tabController->onTabSelected(args_.id);
  });
  // 17.
  ffi_->inputModel().onRelativeMouseDisabled = [this, alive] {
    if (!alive.expired()) cancelPointerLockCenterDebounceTimer();
  };
  // 18. The peer information drives the layouts and the Wayland step.
  FfiModel& model = ffi_->ffiModel();
  // Taken before listening starts, so the listener reports differences from the state the page was
  // built with.
  lastIsSet_ = model.pi.isSet;
  lastWaitForFirstImage_ = model.waitForFirstImage.value();
  lastDisplayCount_ = model.pi.displays.size();
  model.listen(this, [this] {
    if (!ffi_) return;
    const FfiModel& m = ffi_->ffiModel();
    // Compared with the previous value, so it has to be worked out before lastIsSet_ is
    // overwritten below.
    const bool becameSet = m.pi.isSet && !lastIsSet_;
    const bool changed = m.pi.isSet != lastIsSet_ || m.pi.displays.size() != lastDisplayCount_ ||
                         m.waitForFirstImage.value() != lastWaitForFirstImage_;
    // Each peer information may bring a new display list: also a reason for the dialogs' reset.
    const bool displaysSent = m.pi.isSet && m.cachedPeerData.peerInfo != lastPeerInfo_;
    // The last values are stored before rebuild() is called, so a notification raised from inside
    // it is compared with the new state and does not start the same work again.
    lastPeerInfo_ = m.cachedPeerData.peerInfo;
    lastIsSet_ = m.pi.isSet;
    lastDisplayCount_ = m.pi.displays.size();
    // A list of two displays replaced by another two leaves the count equal, so changed stays
    // false; the new peer information still causes the rebuild through displaysSent.
    if (changed || displaysSent) rebuild();
    if (becameSet || displaysSent) detach(normalizeWaylandKeyboardModeIfNeeded(), &ctx_.log(), "Wayland keyboard");
  });
  model.waitForFirstImage.listen(this, [this] {
    if (!ffi_) return;
    // The flag is also watched by the model listener above. Whichever runs first stores the value,
    // and the other finds it unchanged and returns, which avoids a second rebuild.
    if (ffi_->ffiModel().waitForFirstImage.value() == lastWaitForFirstImage_) return;
    lastWaitForFirstImage_ = ffi_->ffiModel().waitForFirstImage.value();
    rebuild();
  });
  // Passing false redraws the layers without dismissing dialogs or rebuilding the toolbar, as the
  // session itself has not changed.
  ffi_->inputModel().relativeMouseMode.listen(this, [this] { rebuild(false); });
  mobileActions_->visible.listen(this, [this] {
    if (ffi_ && mobileLayer_) mobileLayer_->update(*ffi_, layout_ == RemotePageLayout::connected);
  });
  // The remote cursor layer follows its two switches.
  for (Rx<bool>* v : {showRemoteCursor_.get(), remoteCursorMoved_.get()})
    v->listen(this, [this] { rebuild(false); });
  // With a session whose peer information is already there, the listener would see no change from
  // unset to set, so the step is started here.
  if (model.pi.isSet) detach(normalizeWaylandKeyboardModeIfNeeded(), &ctx_.log(), "Wayland keyboard");
  rebuild();

  // Queued, so the deferred work starts from the event loop after the constructor has returned.
  QMetaObject::invokeMethod(this, [this, alive] {
    if (!alive.expired()) runAfterFirstFrame();
  }, Qt::QueuedConnection);
}

void RemotePage::runAfterFirstFrame() {
  // The list is moved out before it is run, so a callback that queues more work does not change
  // the vector being walked; such additions stay in afterFirstFrame_ and are not run by this pass.
  // The session is tested before each callback because an earlier one may have ended it.
  auto due = std::move(afterFirstFrame_);
  afterFirstFrame_.clear();
  for (auto& fn : due)
    if (ffi_) fn();
}

// Builds the widget tree once; rebuild() later just shows and hides its parts. From the inside out
// it is picture, pointer region, touch region, desktop view, key focus scope, body and overlay.
// The toolbar is a child of the page itself, beside the overlay, and is therefore not part of the
// body that replaceOverlayState() moves.
void RemotePage::buildBody() {
  body_ = new QWidget(this);
  body_->setObjectName("RemoteBody");
  body_->setAutoFillBackground(true);
  QPalette black = body_->palette();
  black.setColor(QPalette::Window, Qt::black);
  body_->setPalette(black);
  // The mobile-action buttons lie over the picture, below the toolbar and the dialogs.
  mobileLayer_ = std::make_unique<MobileActionsLayer>(ctx_, *mobileActions_, body_);

  desktopView_ = new QWidget;
  desktopView_->setObjectName("DesktopView");
  std::weak_ptr<bool> alive = alive_;

  // The picture: a transparent area until the peer information, then the frames; the
  // pointer and touch regions around it.
  ImagePaintOptions po;
  // The options hold plain pointers to states owned by the page, so the picture has to be deleted
  // before them; disposeSession() does this by deleting the overlay.
  po.zoomCursor = zoomCursor_.get();
  po.cursorOverImage = &cursorOverImage_;
  po.keyboardEnabled = keyboardEnabled_.get();
  po.remoteCursorMoved = remoteCursorMoved_.get();
  picture_ = new ImagePaint(*ffi_, po);
  picture_->setObjectName("RemoteImage");
  RawPointerMouseRegion::Hooks hooks;
  hooks.onEnter = [this, alive] {
    if (!alive.expired()) enterView();
  };
  hooks.onExit = [this, alive] {
    if (!alive.expired()) leaveView();
  };
  hooks.onPointerDown = [this, alive] {
    if (!alive.expired()) onPointerDown(true);
  };
  auto* pointer = new RawPointerMouseRegion(*ffi_, picture_, hooks);
  pictureRegion_ = new RawTouchGestureDetectorRegion(TouchRegionModels::of(*ffi_), false, pointer);
  pictureRegion_->setParent(desktopView_);
  // Shares a layout with the picture region. rebuild() shows exactly one of the two, so the
  // visible one gets the whole area.
  transparentPicture_ = new QWidget(desktopView_);
  transparentPicture_->setObjectName("TransparentPicture");
  auto* pictureStack = new QVBoxLayout(desktopView_);
  pictureStack->setContentsMargins(0, 0, 0, 0);
  pictureStack->addWidget(pictureRegion_);
  pictureStack->addWidget(transparentPicture_);
  viewStyleUpdater_ = new ViewStyleUpdater(desktopView_, ffi_->canvasModel(), ffi_->inputModel());
  // Entering the picture's area lets the system keys reach the session.
  desktopView_->installEventFilter(this);
  // Makes Qt send the hover events that eventFilter() handles alongside the ordinary enter and
  // leave events.
  desktopView_->setAttribute(Qt::WA_Hover);

  // Lies outside the layout, so place() and the resize branch of eventFilter() keep it the size of
  // the view. Being transparent for the mouse, it lets pointer events through to the picture.
  cursorPaint_ = new CursorPaint(*ffi_, zoomCursor_.get(), desktopView_);
  cursorPaint_->setObjectName("CursorPaint");
  cursorPaint_->setAttribute(Qt::WA_TransparentForMouseEvents);

  keyFocus_ = new RawKeyFocusScope(&ffi_->inputModel(), [this, alive](bool f) {
    if (!alive.expired()) onFocusChange(f);
  }, desktopView_, body_);
  auto* bodyLayout = new QVBoxLayout(body_);
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  bodyLayout->addWidget(keyFocus_);

  // The quality monitor, 10 px from the top and the right, in a region of its own.
  quality_ = new QualityMonitor(ffi_->qualityMonitorModel());
  RawPointerMouseRegion::Hooks qh;
  // This region sets no enter or leave hook, and the false tells onPointerDown() to stop before it
  // reports a press to the grab.
  qh.onPointerDown = [this, alive] {
    if (!alive.expired()) onPointerDown(false);
  };
  qualityMonitorRegion_ = new RawPointerMouseRegion(*ffi_, quality_, qh, body_);
  qualityMonitorRegion_->setObjectName("QualityMonitorRegion");
  // The monitor's size hint can change with its contents, and its position is counted from the
  // right edge, so it is placed again.
  ffi_->qualityMonitorModel().listen(this, [this] { place(); });

  overlay_ = new BlockableOverlay(body_, overlayState_, this);
  emptyOverlay_ = new QWidget(overlay_);
  emptyOverlay_->setObjectName("EmptyOverlay");
  emptyOverlay_->setAttribute(Qt::WA_TransparentForMouseEvents);

  // The toolbar over the picture.
  RemoteToolbarEnv te;
  // There is one slot for the hook, marked with the key of whoever set it. A new hook replaces the
  // old one, and the cleaner below ignores any other key, so a late clean-up by a former owner
  // cannot remove its successor's hook.
  te.onEnterOrLeaveImageSetter = [this](const void* key, std::function<void(bool)> fn) {
    toolbarImageHookKey_ = key;
    toolbarImageHook_ = std::move(fn);
  };
  te.onEnterOrLeaveImageCleaner = [this](const void* key) {
    if (key != toolbarImageHookKey_) return;
    toolbarImageHookKey_ = nullptr;
    toolbarImageHook_ = nullptr;
  };
  te.mobileActions = mobileActions_.get();
  te.dialogManager = dialogs_.get();
  te.host = ctx_.registry().tryFind<MethodChannel>();
  te.afterNextFrame = [this, alive](std::function<void()> fn) {
    QTimer::singleShot(0, this, [alive, fn = std::move(fn)] {
      if (!alive.expired()) fn();
    });
  };
  // The display menu shows and hides this page's quality monitor.
  te.displayMenu.checkShowQualityMonitor = [this, alive] {
    if (alive.expired() || !ffi_) return;
    detach(ffi_->qualityMonitorModel().checkShowQualityMonitor(ffi_->sessionId()), &ctx_.log(),
           "checking the quality monitor");
  };
  // Made after the overlay and raised in place(), so it lies above the picture and the dialogs'
  // layer.
  toolbar_ = new RemoteToolbar(ctx_, args_.id.toStdString(), *ffi_, *args_.toolbarState, this, std::move(te));
  draggablePositions(ctx_).load(ctx_);
  place();
}

// Sets the geometry that no layout manages and restores the stacking order, with the toolbar on
// top. It can be called again at any time, but does nothing after disposal, when the views are
// gone.
void RemotePage::place() {
  if (disposed_) return;
  const QRect r = rect();
  if (overlay_) overlay_->setGeometry(r);
  if (emptyOverlay_) emptyOverlay_->setGeometry(overlay_ ? overlay_->rect() : r);
  if (qualityMonitorRegion_) {
    QSize s = quality_->sizeHint();
    // Keeps a 10 px gap on the right: in a page 1000 px wide, a monitor 200 px wide starts at x =
    // 790.
    qualityMonitorRegion_->setGeometry(r.width() - 10 - s.width(), 10, s.width(), s.height());
    qualityMonitorRegion_->raise();
  }
  if (cursorPaint_ && desktopView_) cursorPaint_->setGeometry(desktopView_->rect());
  if (toolbar_) toolbar_->raise();
}

void RemotePage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

// Derives the layout from two flags: no peer information gives beforePeerInfo, peer information
// with the first image pending gives waitingForImage, and otherwise the page is connected. It then
// brings the existing widgets in line, so repeated calls are harmless to the tree. sessionChanged
// is false for cursor and mouse-mode changes, which leave dialogs and the toolbar's contents
// alone.
void RemotePage::rebuild(bool sessionChanged) {
  if (!ffi_) return;
  const FfiModel& m = ffi_->ffiModel();
  const bool isSet = m.pi.isSet;
  const bool waiting = m.waitForFirstImage.value();
  RemotePageLayout next = !isSet ? RemotePageLayout::beforePeerInfo
                                 : (waiting ? RemotePageLayout::waitingForImage : RemotePageLayout::connected);
  if (sessionChanged && next == RemotePageLayout::connected) {
    // The dialogs of the connect go, unless privacy mode was just switched from a menu
    // (its answers arrive as such rebuilds).
    toolbar::PrivacyModeToggleTime& toggled = toolbar::PrivacyModeToggleTime::of(ctx_);
    if (toggled.now() - toggled.value() > kPrivacyToggleGrace) {
      dialogs_->dismissAll();
      replaceOverlayState();
    }
  }
  layout_ = next;
  // Records changes of layout and not calls: waiting, waiting, connected adds two entries, while a
  // later return to waiting adds a third.
  if (layoutsShown_.empty() || layoutsShown_.back() != next) layoutsShown_.push_back(next);
  // Exactly one overlay hosts the dialogs: the empty one before the frames, then the
  // blockable overlay around the body.
  emptyOverlay_->setVisible(next != RemotePageLayout::connected);
  transparentPicture_->setVisible(!isSet);
  pictureRegion_->setVisible(isSet);
  // Skipped until the peer information is set, because the current display is read from it.
  if (isSet && ffi_->textureModel()) ffi_->textureModel()->updateCurrentDisplay(m.pi.currentDisplay);
  // The separate cursor layer only for peers that do not draw it into their frames.
  const bool embedded = ffi_->canvasModel().cursorEmbedded();
  // Four conditions have to hold together: a known peer, a cursor not already drawn into the
  // frames, the option switched on, and a remote cursor that has moved.
  cursorPaint_->setVisible(isSet && !embedded && showRemoteCursor_->value() && remoteCursorMoved_->value());
  // An Android peer's buttons once the frames arrive; the empty overlay while they are awaited.
  mobileLayer_->update(*ffi_, next == RemotePageLayout::connected);
  // No toolbar at all in relative mouse mode; otherwise the toolbar decides itself.
  if (toolbar_) {
    const bool relative = ffi_->inputModel().relativeMouseMode.value();
    if (relative) {
      toolbar_->hide();
    } else if (toolbarHiddenForRelativeMouse_) {
      ToolbarState& st = *args_.toolbarState;
      toolbar_->setVisible(st.initialized() && toolbar_->docking().dockingResolved() && !st.hide());
    }
    toolbarHiddenForRelativeMouse_ = relative;
    // The toolbar is rebuilt with the body: its docking resolves once the peer is known.
    if (sessionChanged) toolbar_->rebuildControl();
  }
  setProperty("layout", remotePageLayoutName(next));
  place();
}

// Gives the page a fresh overlay with a fresh state while keeping the same body, so the picture
// and the session carry on. The body and the empty layer have to move to the new overlay before
// the old one is deleted, since a widget deletes its children with it. The caller, rebuild(),
// finishes by calling place(), which sets the empty layer's geometry.
void RemotePage::replaceOverlayState() {
  auto next = std::make_shared<BlockableOverlayState>(&ctx_);
  BlockableOverlay* old = overlay_;
  overlayState_ = next;
  overlay_ = new BlockableOverlay(body_, overlayState_, this);
  emptyOverlay_->setParent(overlay_);
  // Moved into the new overlay, the body and the empty layer are shown again there.
  body_->show();
  emptyOverlay_->setVisible(layout_ != RemotePageLayout::connected);
  overlay_->setGeometry(rect());
  overlay_->show();
  if (toolbar_) toolbar_->raise();
  // The new state knows nothing of the session yet; this repeats what step 15 of initState() did
  // for the first one.
  overlayState_->applyFfi(*ffi_, dialogs_.get());
  if (old) {
    old->hide();
    // Deferred, so an event still being handled inside the old overlay can finish first.
    old->deleteLater();
  }
}

void RemotePage::onFirstImage() {
  if (!ffi_) return;
  ffi_->canvasModel().activateLocalCursor();
  showKBLayoutTypeChooserIfNeeded(QString::fromStdString(ffi_->ffiModel().pi.platform));
  // Asks the core for the recording state, so the model matches it after a connect.
  ffi_->recordingModel().updateStatus(ctx_.bind().sessionGetIsRecording(ffi_->sessionId()));
}

void RemotePage::enterView() {
  if (!ffi_) return;
  ffi_->canvasModel().rearmEdgeScroll();
  // Set before the toolbar hook and the grab run, so both see the cursor as inside; the grab's own
  // answer replaces it at the end.
  cursorOverImage_.set(true);
  ctx_.single<RemotePageFirstEnterImage>().value = true;
  if (toolbarImageHook_) {
    // An exception from the toolbar's hook is swallowed here, so the grab still learns that the
    // pointer has entered.
    try {
      toolbarImageHook_(true);
    } catch (...) {
    }
  }
  grab_->onPointerEnter();
  cursorOverImage_.set(grab_->cursorOverImage);
}

void RemotePage::leaveView() {
  if (!ffi_) return;
  // Undoes the rearming done in enterView(), so edge scrolling stops while the pointer is
  // elsewhere.
  ffi_->canvasModel().disableEdgeScroll();
  if (ffi_->ffiModel().keyboard())
    ffi_->inputModel().tryMoveEdgeOnExit(picture_ ? QPointF(picture_->mapFromGlobal(QCursor::pos())) : QPointF());
  cursorOverImage_.set(false);
  ctx_.single<RemotePageFirstEnterImage>().value = false;
  if (toolbarImageHook_) {
    try {
      toolbarImageHook_(false);
    } catch (...) {
    }
  }
  grab_->onPointerLeave();
}

void RemotePage::onPointerDown(bool hasEnterAndLeave) {
  // A press while the window is marked as blurred means the mark is out of date. It is logged and
  // cleared before the press is passed on.
  if (grab_->isWindowBlurred) {
    ctx_.log().print("Unexpected status: onPointerDown is triggered while the remote window is in blur status");
    grab_->isWindowBlurred = false;
  }
  if (!hasEnterAndLeave) return;
  grab_->onPointerPress();
  cursorOverImage_.set(grab_->cursorOverImage);
}

void RemotePage::onFocusChange(bool focused) {
  ctx_.log().print(QString("onFocusChange(window active:") + (grab_->isWindowBlurred ? "false" : "true") + ") " +
                   (focused ? "true" : "false"));
  grab_->onFocusChange(focused);
}

void RemotePage::onWindowFocus() {
  grab_->onWindowFocus();
  cursorOverImage_.set(grab_->cursorOverImage);
}

void RemotePage::onWindowBlur() { grab_->onWindowBlur(); }

void RemotePage::onWindowMinimize() {
  // Released under the page's own key; onWindowMaximizeOrRestore() takes the lock again under the
  // same key.
  ctx_.wakelock().disable(wakeKey_);
  grab_->onMinimise();
  cursorOverImage_.set(grab_->cursorOverImage);
}

void RemotePage::onWindowMaximizeOrRestore() {
  ctx_.wakelock().enable(wakeKey_);
  updatePointerLockCenterIfNeeded();
}

void RemotePage::onWindowResizeOrMove() { updatePointerLockCenterIfNeeded(); }

void RemotePage::onWindowEnterFullScreen() {
  // Written before the grab is told, because the grab reads the full-screen state back through its
  // fullScreen hook.
  ctx_.stateGlobal().setFullscreen(true);
  grab_->onFullScreenChanged();
}

void RemotePage::onWindowLeaveFullScreen() {
  ctx_.stateGlobal().setFullscreen(false);
  grab_->onFullScreenChanged();
}

void RemotePage::updatePointerLockCenterIfNeeded() {
  if (!ffi_ || !ffi_->inputModel().relativeMouseMode.value()) return;
  // Each call cancels the pending timer and starts a new one: moves at 0, 40 and 80 ms lead to a
  // single update at about 180 ms. Relative mode may end during the wait, so the callback tests it
  // again.
  pointerLockCenterTimer_.cancel();
  std::weak_ptr<bool> alive = alive_;
  pointerLockCenterTimer_ = Timer(&ctx_.timers(), ctx_.timers().start(kPointerLockCenterDebounceMs, [this, alive] {
    if (alive.expired() || !ffi_ || !ffi_->inputModel().relativeMouseMode.value()) return;
    detach(ffi_->inputModel().updatePointerLockCenter(), &ctx_.log(), "updating the pointer lock centre");
  }));
}

void RemotePage::cancelPointerLockCenterDebounceTimer() { pointerLockCenterTimer_.cancel(); }

void RemotePage::releaseMacOSInputForTabTransfer() { grab_->release(); }

void RemotePage::onTabRemoved() {
  if (ffi_) ffi_->cancelTakeOver();
}

void RemotePage::watchWindow() {
  // The page learns its window once it is shown inside it.
  installEventFilter(this);
}

// Serves three watched objects: the page itself, to find its window; the desktop view, for system
// keys and the cursor layer's size; and the window, for focus, geometry and state. The event is
// passed on to the base class in every case, so nothing is swallowed here.
bool RemotePage::eventFilter(QObject* watched, QEvent* e) {
  if (watched == this && (e->type() == QEvent::Show || e->type() == QEvent::ParentChange)) {
    QWidget* w = window();
    // Moving the page to another window changes window(), so the filter is taken off the old
    // window and put on the new one. A page without a parent is its own window and is not watched
    // as one.
    if (w != this && w != watchedWindow_) {
      if (watchedWindow_) watchedWindow_->removeEventFilter(this);
      watchedWindow_ = w;
      w->installEventFilter(this);
    }
  } else if (watched == desktopView_) {
    // Plain and hover events may both arrive for one crossing; the same value is then sent twice,
    // false on entering and true on leaving.
    if (e->type() == QEvent::Enter || e->type() == QEvent::HoverEnter)
      detachAwait(ctx_.bind().hostStopSystemKeyPropagate(false), &ctx_.log(), "system keys");
    else if (e->type() == QEvent::Leave || e->type() == QEvent::HoverLeave)
      detachAwait(ctx_.bind().hostStopSystemKeyPropagate(true), &ctx_.log(), "system keys");
    else if (e->type() == QEvent::Resize && cursorPaint_)
      cursorPaint_->setGeometry(desktopView_->rect());
  } else if (watched == watchedWindow_ && ffi_) {
    switch (e->type()) {
      case QEvent::WindowActivate: onWindowFocus(); break;
      case QEvent::WindowDeactivate: onWindowBlur(); break;
      case QEvent::Resize:
      case QEvent::Move: onWindowResizeOrMove(); break;
      case QEvent::WindowStateChange: {
        auto* s = static_cast<QWindowStateChangeEvent*>(e);
        // Old and new flags are compared so that transitions count and not states. One event can
        // trigger several handlers: going from full screen to the normal state runs
        // onWindowLeaveFullScreen() and then onWindowMaximizeOrRestore().
        const Qt::WindowStates was = s->oldState(), now = watchedWindow_->windowState();
        if ((now & Qt::WindowMinimized) && !(was & Qt::WindowMinimized)) onWindowMinimize();
        if ((now & Qt::WindowFullScreen) && !(was & Qt::WindowFullScreen)) onWindowEnterFullScreen();
        if (!(now & Qt::WindowFullScreen) && (was & Qt::WindowFullScreen)) onWindowLeaveFullScreen();
        if (((now & Qt::WindowMaximized) && !(was & Qt::WindowMaximized)) ||
            (now == Qt::WindowNoState && was != Qt::WindowNoState))
          onWindowMaximizeOrRestore();
        break;
      }
      default: break;
    }
  }
  return QWidget::eventFilter(watched, e);
}

// Switches a Linux peer on Wayland to the "map" keyboard mode when the session supports it. Two
// flags guard it: waylandNormalizing_ turns away a second call while one is waiting, and
// waylandNormalized_ ends the attempts once the mode is in place. A peer that does not qualify, or
// a failed call, leaves the second flag unset, so later peer information can try again.
QCoro::Task<> RemotePage::normalizeWaylandKeyboardModeIfNeeded() {
  std::weak_ptr<bool> alive = alive_;
  if (waylandNormalized_ || waylandNormalizing_ || !ffi_) co_return;
  waylandNormalizing_ = true;
  // A reference of its own keeps the session alive across the waits below, even after the page has
  // given up its pointer.
  std::shared_ptr<FFI> ffi = ffi_;
  InstanceContext* c = &ctx_;
  try {
    const PeerInfo& pi = ffi->ffiModel().pi;
    if (pi.platform != "Linux" || !pi.isWayland()) {
      waylandNormalizing_ = false;
      co_return;
    }
    bridge::KorvaneImpl& b = c->bind();
    if (!b.sessionIsKeyboardModeSupported(ffi->sessionId(), "map")) {
      waylandNormalizing_ = false;
      co_return;
    }
    auto read = b.sessionGetKeyboardMode(ffi->sessionId());
    std::optional<std::string> mode = co_await read;
    if (alive.expired()) co_return;
    // Already in the wanted mode, so it is marked as done without writing.
    if (mode && *mode == "map") {
      waylandNormalized_ = true;
      waylandNormalizing_ = false;
      co_return;
    }
    auto write = b.sessionSetKeyboardMode(ffi->sessionId(), "map");
    co_await write;
    if (alive.expired()) co_return;
    auto update = ffi->inputModel().updateKeyboardMode();
    co_await update;
    if (alive.expired()) co_return;
    // Set after both the write and the input model's refresh have succeeded; an exception from
    // either skips it.
    waylandNormalized_ = true;
  } catch (const Cancelled&) {
    // Passed on, so that a cancelled task is not logged as a failure.
    throw;
  } catch (const std::exception& e) {
    c->log().print(QString("Failed to normalize Wayland keyboard mode: ") + e.what());
  }
  if (!alive.expired()) waylandNormalizing_ = false;
}

RemotePage::~RemotePage() { disposeSession(); }

// Runs once, guarded by disposed_. Listeners are cut first, then the grab and host settings are
// undone, then the widgets are deleted while the session they refer to still exists, and at the
// end the session goes to dispose().
void RemotePage::disposeSession() {
  if (disposed_) return;
  disposed_ = true;
  // Nothing the session or the window tells from here on reaches the views going away.
  if (ffi_) {
    // These senders can live longer than the page's views, so their connections to the page are
    // removed now and not left to QObject's destructor, which runs after the views are deleted.
    for (QObject* sender : std::initializer_list<QObject*>{
             &ffi_->ffiModel(), &ffi_->ffiModel().waitForFirstImage, &ffi_->inputModel().relativeMouseMode,
             &ffi_->qualityMonitorModel(), showRemoteCursor_.get(), remoteCursorMoved_.get(),
             &mobileActions_->visible})
      QObject::disconnect(sender, nullptr, this, nullptr);
  }
  // 1.
  auto& marks = RemotePageCloseOnDispose::of(ctx_);
  // Closing is the default. An entry of false for this peer leaves the session open and skips the
  // grab's release; it is erased on reading, so it applies to one disposal.
  bool closeSession = true;
  if (auto it = marks.find(args_.id); it != marks.end()) {
    closeSession = it->second;
    marks.erase(it);
  }
  // 2.
  if (closeSession) grab_->release();
  // 3.
  QObject::disconnect(tabStateConnection_);
  grab_.reset();
  *alive_ = false;
  if (!ffi_) return;
  // 4.
  ctx_.log().print("REMOTE PAGE dispose session " + ffi_->sessionId().toString(QUuid::WithoutBraces) + " " + args_.id);
  // 5.
  detachAwait(ctx_.bind().hostStopSystemKeyPropagate(true), &ctx_.log(), "system keys");
  // 6.
  pointerLockCenterTimer_.cancel();
  // The input model lives on in dispose() until the close has finished, so it must not keep a
  // callback that points at this page.
  ffi_->inputModel().onRelativeMouseDisabled = nullptr;
  // 7.
  if (TextureModel* t = ffi_->textureModel()) detach(t->onRemotePageDispose(closeSession), &ctx_.log(), "textures");
  // 8.
  if (watchedWindow_) watchedWindow_->removeEventFilter(this);
  detach(mobileActions_->hideMobileActionsOverlay(false), &ctx_.log(), "mobile actions");
  // 9.
  ffi_->imageModel().clear();
  ffi_->cursorModel().clear();
  ffi_->imageModel().callbacksOnFirstImage.clear();
  // The views go before the session they paint.
  delete viewStyleUpdater_.data();
  delete toolbar_.data();
  delete overlay_.data();
  // These widgets sat inside the overlay and were deleted with it, so the pointers are cleared to
  // keep later tests from finding stale ones.
  body_ = nullptr;
  keyFocus_ = nullptr;
  desktopView_ = transparentPicture_ = emptyOverlay_ = qualityMonitorRegion_ = pictureRegion_ = nullptr;
  picture_ = nullptr;
  cursorPaint_ = nullptr;
  quality_ = nullptr;
  // 10.
  if (closeSession) clearWaylandKeyboardPromptSuppressedForConnection(ctx_, ffi_->sessionId().toString(QUuid::WithoutBraces));
  // Moving ffi_ leaves the page's pointer null, which the handlers above take as the sign to do
  // nothing, while the coroutine keeps the session alive.
  detach(dispose(&ctx_, std::move(ffi_), dialogs_, args_.id, wakeKey_, closeSession), &ctx_.log(),
         "closing the remote session");
}

// Works from its parameters alone, because the page may be destroyed while close() is awaited. A
// failed close is logged and the remaining clean-up still runs. The registration is removed just
// when it still names this session: another page for the same peer may have registered its own
// during the wait.
QCoro::Task<> RemotePage::dispose(InstanceContext* ctx, std::shared_ptr<FFI> ffi,
                                  std::shared_ptr<OverlayDialogManager> dialogs, QString id, QString wakeKey,
                                  bool closeSession) {
  // 11.
  try {
    auto closed = ffi->close(closeSession);
    co_await closed;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    ctx->log().print(QString("Failed to close the session: ") + e.what());
  }
  // 12.
  dialogs->dismissAll();
  // 13: a desktop has no system overlays to show again. 14.
  ctx->wakelock().disable(wakeKey);
  // 15.
  if (ctx->registry().tryFind<FFI>(id) == ffi) ctx->registry().remove<FFI>(id);
  // 16.
  removeSharedStates(ctx->registry(), id);
  // The session goes first, since initState() wired it to this dialog manager.
  ffi.reset();
  dialogs.reset();
}

}  // namespace korvane
