/*
 * Builds the toolbar that floats over a remote session's window: a bar of session controls, a
 * handle that collapses or drags it, and a preview of where a dragged toolbar would land. The
 * content is thrown away and rebuilt when the toolbar state, the dock edge or the fullscreen flag
 * changes, and is only moved when the dock fraction or the host's size changes. Entries that
 * follow a model sit in slots that rebuild by themselves. Toolbar, handle and preview share one
 * ToolbarDocking: the handle feeds it pointer positions, the preview draws from it, and the
 * toolbar reports its measured size. Nothing shows until the docking is resolved and the state is
 * initialized.
 */
#include "desktop/widgets/remote_toolbar.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>

#include "desktop/widgets/display_menu.hpp"
#include "common/tasks.hpp"
#include "common/widgets/audio_input.hpp"
#include "desktop/widgets/popup_menu/popup_menu.hpp"
#include "common/widgets/dialog/session_handle.hpp"
#include "desktop/widgets/toolbar_control_menu.hpp"
#include "desktop/widgets/toolbar_keyboard_menu.hpp"
#include "desktop/widgets/toolbar_monitor_menu.hpp"
#include "main/shared_state/shared_state.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/mobile_actions.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "models/chat_model/chat_model.hpp"
#include "models/session_model/recording_model.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"

namespace korvane {

using namespace toolbar;

namespace {

// Glyphs of the handle (the icon font's).
constexpr char16_t kDragIndicator = 0xE945, kDragHandle = 0xE25D, kFullscreen = 0xE5D0, kFullscreenExit = 0xE5D1,
                   kExpandMore = 0xE5CF, kExpandLess = 0xE5CE, kChevronLeft = 0xE5CB, kChevronRight = 0xE5CC;

// The returned function keeps a pointer to the context, not a copy, so the context must outlive
// the widgets it is given to. It looks the text up at call time, which lets a button translate its
// tooltip whenever its options change.
std::function<QString(const QString&)> translatorOf(InstanceContext& ctx) {
  InstanceContext* c = &ctx;
  return [c](const QString& text) { return c->translator().translate(text); };
}

// The tooltip is passed on untranslated; the buttons receive the translator separately.
IconButtonOptions look(const char* asset, const char* tooltip, QColor color, QColor hover) {
  return {.assetName = asset, .tooltip = tooltip, .color = color, .hoverColor = hover};
}
IconButtonOptions activeLook(const char* asset, const char* tooltip) {
  return look(asset, tooltip, ToolbarTheme::activeColor(), ToolbarTheme::hoverActiveColor());
}
IconButtonOptions inactiveLook(const char* asset, const char* tooltip) {
  return look(asset, tooltip, ToolbarTheme::inactiveColor(), ToolbarTheme::hoverInactiveColor());
}
IconButtonOptions redLook(const char* asset, const char* tooltip) {
  return look(asset, tooltip, ToolbarTheme::redColor(), ToolbarTheme::hoverRedColor());
}

// A bar entry whose content follows a model: rebuilt by `build`, hidden when it builds none.
class MenuSlot : public QWidget {
 public:
  // The builder already runs here, before the constructor returns, so it must not rely on the
  // caller's pointer to the slot. Callers attach their listeners afterwards and capture the
  // finished slot.
  MenuSlot(const char* name, std::function<QWidget*(QWidget* parent)> build, QWidget* parent)
      : QWidget(parent), build_(std::move(build)) {
    setObjectName(name);
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    rebuild();
  }
  void rebuild() {
    // Deletion is deferred because a rebuild can be set off by a click on the very entry being
    // replaced: toggling the recording, for example, can notify the model this slot follows while
    // the button's handler is still running.
    if (current_) current_->deleteLater();
    current_ = build_(this);
    if (current_) layout_->addWidget(current_);
    // A builder that returns null hides the whole slot, so the bar's layout gives it no room; a
    // later rebuild that yields a widget shows it again.
    setVisible(current_ != nullptr);
  }
  QWidget* current() const { return current_; }

 private:
  std::function<QWidget*(QWidget*)> build_;
  QHBoxLayout* layout_;
  // A guarded pointer, so that an entry deleted elsewhere reads as null in rebuild().
  QPointer<QWidget> current_;
};

}  // namespace

// The cards' elevation of 3, in the colour set's shadow colour.
static void addCardShadow(QWidget* card) {
  // The effect is handed to the card, which owns it from then on. A widget holds one graphics
  // effect at a time, so setting another would replace this one.
  auto* shadow = new QGraphicsDropShadowEffect(card);
  shadow->setBlurRadius(6);
  shadow->setOffset(0, 1);
  shadow->setColor(MyTheme::color(card).shadow);
  card->setGraphicsEffect(shadow);
}

// ---- the context menu's entries ----

namespace {
// Shared maker of the menu entries that send a key command. The label is translated once, here, so
// a later change of language does not reach an entry that already exists.
std::shared_ptr<MenuEntryButton> keysEntry(InstanceContext& ctx, const char* label,
                                           std::function<void(bridge::KorvaneImpl&)> send,
                                           std::function<void()> dismiss) {
  auto entry = std::make_shared<MenuEntryButton>();
  InstanceContext* c = &ctx;
  const QString text = ctx.translator().translate(label);
  entry->labelBuilder = [text](const MenuTextStyle& style) {
    auto* l = new QLabel(text);
    applyTextStyle(l, style);
    return l;
  };
  // The command goes out before the menu is dismissed. `dismiss` may be empty, and the action then
  // only sends.
  entry->action = [c, send = std::move(send), dismiss = std::move(dismiss)] {
    send(c->bind());
    if (dismiss) dismiss();
  };
  entry->dismissOnClicked = true;
  return entry;
}
}  // namespace

// The session id is captured by value, while the context is held by pointer and must outlive the
// entry. The call is not waited for; the context's log is passed along with the detached task.
std::shared_ptr<MenuEntryButton> RemoteMenuEntry::insertCtrlAltDel(InstanceContext& ctx, QUuid sessionId,
                                                                   std::function<void()> dismiss) {
  InstanceContext* c = &ctx;
  return keysEntry(
      ctx, "Insert Ctrl + Alt + Del",
      [c, sessionId](bridge::KorvaneImpl& b) { detachAwait(b.sessionCtrlAltDel(sessionId), &c->log()); },
      std::move(dismiss));
}

// Works as insertCtrlAltDel() does, with the lock command as the call that keysEntry() runs.
std::shared_ptr<MenuEntryButton> RemoteMenuEntry::insertLock(InstanceContext& ctx, QUuid sessionId,
                                                             std::function<void()> dismiss) {
  InstanceContext* c = &ctx;
  return keysEntry(
      ctx, "Insert Lock",
      [c, sessionId](bridge::KorvaneImpl& b) { detachAwait(b.sessionLockScreen(sessionId), &c->log()); },
      std::move(dismiss));
}

// ---- the toolbar ----

RemoteToolbar::RemoteToolbar(InstanceContext& ctx, std::string id, FFI& ffi, ToolbarState& state, QWidget* host,
                             RemoteToolbarEnv env)
    : QWidget(host), ctx_(ctx), id_(std::move(id)), ffi_(ffi), session_(ffi.parent()), state_(state), host_(host),
      env_(std::move(env)) {
  setObjectName("RemoteToolbar");
  // Menu hovers store the pointer in the coordinates of the page it covers.
  host->setProperty(kPointerAreaProperty, true);
  // The docking asks for the window size through a function, so it reads the current size at the
  // moment of asking. The guarded pointer makes that size 0 x 0 once the host is gone.
  ToolbarDocking::Env denv;
  denv.afterNextFrame = env_.afterNextFrame;
  QPointer<QWidget> h(host);
  denv.windowSize = [h] { return h ? QSizeF(h->size()) : QSizeF(0, 0); };
  // Made before the preview, which keeps a reference to it; the destructor takes them down in the
  // opposite order.
  docking_ = std::make_unique<ToolbarDocking>(ctx_, ffi_.sessionId(), session_, denv);
  preview_ = new ToolbarDragPreview(*docking_, host);
  // The toolbar is a child of the host and gets no event when the host is resized, so it watches
  // for that in eventFilter().
  host->installEventFilter(this);

  // Start: the cached docking at once, the stored one after the first frame.
  const bool force = docking_->start();
  QPointer<RemoteToolbar> self(this);
  later([self, force] {
    if (self) detach(self->startAfterFirstFrame(force), &self->ctx_.log(), "[Toolbar] start");
  });
  // Entering the image starts the auto-hide countdown, and leaving it clears the flag. The flag is
  // read only when the timer fires, so a pointer that has left by then keeps the bar open.
  if (env_.onEnterOrLeaveImageSetter)
    env_.onEnterOrLeaveImageSetter(this, [self](bool entered) {
      if (!self) return;
      if (entered) self->triggerAutoHide();
      self->pointerOverImage_ = entered;
    });

  // These values decide what the content consists of or which way it runs, so a change needs a
  // full build(). The dock fraction below only shifts the finished content along its edge, and
  // place() is enough.
  auto rebuildOn = [this](Notifier& n) { n.listen(this, [this] { build(); }); };
  rebuildOn(state_.initialized);
  rebuildOn(state_.hide);
  rebuildOn(state_.collapse);
  rebuildOn(docking_->dockingResolved);
  rebuildOn(docking_->dockEdge);
  docking_->dockFraction.listen(this, [this] { place(); });
  docking_->dragging.listen(this, [this] {
    // While its copy follows the pointer the handle keeps its place but shows nothing.
    // The grip keeps the pointer's grab, so it stays shown with its image taken off.
    if (handle_) handle_->showContent(!docking_->dragging());
    if (preview_) preview_->update();
    // autoHideProc() does nothing during a drag, and build() starts no countdown then. The
    // countdown therefore has to be started again when the drag ends, or the bar could stay open.
    if (!docking_->dragging() && !state_.collapse()) triggerAutoHide();
  });
  docking_->previewEdge.listen(this, [this] {
    if (preview_) preview_->update();
  });
  docking_->previewFraction.listen(this, [this] {
    if (preview_) preview_->update();
  });
  // The handle fixes its fullscreen icon and the value its click will set when it is constructed,
  // so a change of mode needs a new handle.
  ctx_.stateGlobal().fullscreen.listen(this, [this] { build(); });
  build();
}

// The preview is a child of the host, not of the toolbar, so it would outlive the toolbar and keep
// a reference to a destroyed docking. It is deleted here, while docking_ still exists.
RemoteToolbar::~RemoteToolbar() {
  docking_->dispose();
  if (env_.onEnterOrLeaveImageCleaner) env_.onEnterOrLeaveImageCleaner(this);
  if (preview_) delete preview_;
}

// The zero-delay timer is tied to this object and is dropped with it, but the environment's hook
// gets only the function. Callers therefore capture a guarded pointer and test it themselves.
void RemoteToolbar::later(std::function<void()> fn) {
  if (env_.afterNextFrame)
    env_.afterNextFrame(std::move(fn));
  else
    QTimer::singleShot(0, this, std::move(fn));
}

// Syncs the stored docking first and initializes the state second. The toolbar can be destroyed
// during either wait, hence the check after the first one; after the second no member is touched.
QCoro::Task<> RemoteToolbar::startAfterFirstFrame(bool force) {
  QPointer<RemoteToolbar> self(this);
  auto sync = docking_->syncDockingOptions(force);
  co_await sync;
  if (!self) co_return;
  auto init = state_.init(ffi_.sessionId());
  co_await init;
}

// Reads the docking options again after the next frame, without forcing. A resulting change of
// edge or fraction reaches the screen through the listeners set up in the constructor.
void RemoteToolbar::rebuildControl() {
  QPointer<RemoteToolbar> self(this);
  later([self] {
    if (self) detach(self->docking_->syncDockingOptions(false), &self->ctx_.log(), "[Toolbar] sync");
  });
}

void RemoteToolbar::setFullscreen(bool value) { ctx_.stateGlobal().setFullscreen(value); }

// Called when the pointer enters the image, when a bar has been built and when a drag ends. It
// only starts the countdown; whether the bar may collapse is decided when the time is up.
void RemoteToolbar::triggerAutoHide() {
  ++debouncerValue_;
  QPointer<RemoteToolbar> self(this);
  hideTimer_ = singleShot(ctx_.timers(), kAutoCollapseMs, [self] {
    if (self) self->autoHideProc();
  });
}

void RemoteToolbar::autoHideProc() {
  // The pin is tested when the timer fires, so pinning the toolbar during the countdown is enough
  // to keep it open.
  if (state_.pin()) return;
  // Only the observable: a collapse by itself is not remembered in the session toggle.
  if (!state_.collapse() && pointerOverImage_ && !docking_->dragging()) state_.collapse.set(true);
}

QWidget* RemoteToolbar::dragFeedback() const { return handle_ ? handle_->feedback() : nullptr; }

// The resize is observed and not consumed, so the host still handles it. The preview covers the
// whole host and has to follow its size, or previewRect() would place the outline within the old
// bounds.
bool RemoteToolbar::eventFilter(QObject* watched, QEvent* e) {
  if (watched == host_ && e->type() == QEvent::Resize) {
    if (preview_) preview_->setGeometry(host_->rect());
    place();
  }
  return QWidget::eventFilter(watched, e);
}

void RemoteToolbar::build() {
  // A change notified while the content is being put together would enter build() again and
  // replace half-made widgets. Such a nested call returns at once and is not queued.
  if (building_) return;
  building_ = true;
  if (content_) {
    // The old content is hidden now but deleted later, because build() often runs inside a click
    // handler of one of its own buttons, such as collapse or fullscreen.
    content_->hide();
    content_->deleteLater();
  }
  content_ = nullptr;
  bar_ = nullptr;
  handle_ = nullptr;
  const bool shown = state_.initialized() && docking_->dockingResolved() && !state_.hide();
  setVisible(shown);
  if (!shown) {
    building_ = false;
    return;
  }
  const ToolbarEdge edge = docking_->dockEdge();
  const bool horizontal = isHorizontalEdge(edge);
  content_ = new QWidget(this);
  content_->setObjectName("remote_toolbar_root");
  // Bar and handle are stacked across the docked edge: one above the other at the top or bottom,
  // side by side at the left or right.
  auto* box = new QBoxLayout(horizontal ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, content_);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  handle_ = new ToolbarHandle(*this, edge, content_);
  if (!state_.collapse()) {
    bar_ = buildBar(edge);
    // The handle on the bar's inner side.
    const bool handleFirst = edge == ToolbarEdge::bottom || edge == ToolbarEdge::right;
    if (handleFirst) box->addWidget(handle_, 0, Qt::AlignCenter);
    box->addWidget(bar_, 0, Qt::AlignCenter);
    if (!handleFirst) box->addWidget(handle_, 0, Qt::AlignCenter);
    if (!docking_->dragging()) triggerAutoHide();
  } else {
    box->addWidget(handle_, 0, Qt::AlignCenter);
  }
  content_->show();
  building_ = false;
  place();
}

void RemoteToolbar::place() {
  if (!host_ || !content_) return;
  const QSize hint = content_->sizeHint();
  // The toolbar is never larger than the host, so the free space computed below cannot be
  // negative.
  const QSize size(std::min(hint.width(), host_->width()), std::min(hint.height(), host_->height()));
  content_->resize(size);
  const QPointF a = alignmentForEdge(docking_->dockEdge(), docking_->dockFraction());
  // The alignment runs from -1 to 1 and is mapped onto the free space. With a host 1000 wide and a
  // toolbar 400 wide, -1 gives x = 0, 0 gives 300 and 1 gives 600.
  const double x = (host_->width() - size.width()) * (a.x() + 1) / 2;
  const double y = (host_->height() - size.height()) * (a.y() + 1) / 2;
  setGeometry(QRect(QPoint(int(std::lround(x)), int(std::lround(y))), size));
  content_->move(0, 0);
  raise();
  // Reports the wanted size, not the one cut to the window. The preview derives the size of its
  // outline from this value, also for edges other than the current one.
  docking_->setMeasuredSize(QSizeF(hint));
}

// Makes a new card with its entries for the given edge. The handlers keep plain pointers to the
// context and the session's FFI, so both must outlive the bar; the session id and the peer id are
// copied.
QWidget* RemoteToolbar::buildBar(ToolbarEdge edge) {
  const bool horizontal = isHorizontalEdge(edge);
  auto tr = translatorOf(ctx_);
  auto* card = new QFrame(content_);
  card->setObjectName("ToolbarBar");
  const auto& theme = MyTheme::of(host_);
  card->setStyleSheet(QString("QFrame#ToolbarBar { background: %1; border: 1px solid %2; border-radius: 4px; }")
                          .arg(theme.menuBarBg.name(), ToolbarTheme::borderColor(host_).name()));
  auto* scroll = new QScrollArea(card);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
  scroll->setStyleSheet("background: transparent;");
  auto* entries = new QWidget();
  entries->setObjectName("ToolbarEntries");
  auto* row = new QBoxLayout(horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, entries);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addSpacing(4);
  auto session = session_;
  InstanceContext* ctx = &ctx_;
  FFI* ffi = &ffi_;
  const QUuid sid = ffi_.sessionId();
  const std::string id = id_;

  // Pin.
  auto* pin = new IconMenuButton(tr, {}, [this] { detach(state_.switchPin(), &ctx_.log(), "[Toolbar] pin"); }, entries);
  pin->setObjectName("PinMenu");
  auto pinLook = [pin, this] {
    pin->setOptions(state_.pin() ? activeLook("assets/pinned.svg", "Unpin Toolbar")
                                 : inactiveLook("assets/unpinned.svg", "Pin Toolbar"));
  };
  pinLook();
  // Registered on the button and not on the toolbar, because the button is replaced with the bar
  // while state_ lives on. A change of pin only swaps the button's look and needs no build().
  state_.pin.listen(pin, pinLook);
  row->addWidget(pin);

  // Mobile actions: Android peers only.
  MobileActionsOverlay* mobile = env_.mobileActions;
  auto* mobileSlot = new MenuSlot(
      "MobileActionMenu",
      [ffi, mobile, tr, ctx](QWidget* parent) -> QWidget* {
        // Whether the peer runs Android may become known only after the bar is built. The slot
        // therefore exists in any case and is filled once the model reports such a peer.
        if (!ffi->ffiModel().isPeerAndroid() || !mobile) return nullptr;
        const bool visible = mobile->visible();
        return new IconMenuButton(
            tr, visible ? activeLook("assets/actions_mobile.svg", "Mobile Actions")
                        : inactiveLook("assets/actions_mobile.svg", "Mobile Actions"),
            [mobile, ctx] { detach(mobile->setMobileActionsOverlayVisible(!mobile->visible()), &ctx->log()); }, parent);
      },
      entries);
  ffi_.ffiModel().listen(mobileSlot, [mobileSlot] { mobileSlot->rebuild(); });
  // The overlay can be opened or closed from elsewhere, so the icon follows its flag and not the
  // click on this button.
  if (mobile) mobile->visible.listen(mobileSlot, [mobileSlot] { mobileSlot->rebuild(); });
  row->addWidget(mobileSlot);

  // Displays: the switch button and the monitor menu, following the displays in view.
  for (const char* name : {"MonitorSwitch", "MonitorMenu"}) {
    const bool isSwitch = std::string_view(name) == "MonitorSwitch";
    auto* slot = new MenuSlot(
        isSwitch ? "MainMonitorSwitchSlot" : "MonitorMenuSlot",
        [ctx, ffi, id, edge, isSwitch](QWidget* parent) -> QWidget* {
          return isSwitch ? buildMainMonitorSwitchButton(*ctx, id, *ffi, parent)
                          : buildMonitorMenu(*ctx, id, *ffi, edge, parent);
        },
        entries);
    ffi_.ffiModel().listen(slot, [slot] { slot->rebuild(); });
    // The shared value for the display in view may not be registered for this peer; the slot then
    // follows the FFI model alone.
    if (auto current = ctx_.registry().tryFind<Rx<int>>(CurrentDisplayState.tag(QString::fromStdString(id_))))
      current->listen(slot, [slot] { slot->rebuild(); });
    row->addWidget(slot);
  }

  // Control actions.
  if (ffi_.connType() == ConnType::defaultConn || ffi_.connType() == ConnType::viewCamera)
    row->addWidget(buildControlMenu(ctx_, id_, ffi_, {.dialogManager = env_.dialogManager}, entries));

  // Display settings: one menu state for the toolbar's life.
  if (!displayMenu_)
    displayMenu_ = std::make_unique<DisplayMenu>(ctx_, id_, ffi_, [this](bool v) { setFullscreen(v); },
                                                 env_.displayMenu, ScreenAdjustor::windowServices(host_, env_.host));
  row->addWidget(displayMenu_->makeButton(entries));

  // Keyboard: remote-desktop sessions with the keyboard permission.
  if (ffi_.connType() == ConnType::defaultConn) {
    // The slot's builder keeps its own copy of this handle, and the address it passes on points
    // into that copy. It stays valid as long as the slot does, across rebuilds. Without a dialog
    // manager the menu gets null.
    const SessionHandle handle{sid, QString::fromStdString(id), env_.dialogManager, session};
    auto* keyboardSlot = new MenuSlot(
        "KeyboardMenuSlot",
        [ctx, ffi, id, handle](QWidget* parent) -> QWidget* {
          return buildKeyboardMenu(*ctx, id, *ffi, handle.dialogManager ? &handle : nullptr, parent);
        },
        entries);
    ffi_.ffiModel().listen(keyboardSlot, [keyboardSlot] { keyboardSlot->rebuild(); });
    row->addWidget(keyboardSlot);
  }

  // Chat.
  auto* chat = new IconSubmenuButton(
      tr, {.assetName = "assets/chat.svg", .tooltip = "Chat"}, session,
      [ffi, ctx, sid, id, session](IconSubmenuButton& button, QMenu* m) {
        QPointer<IconSubmenuButton> b(&button);
        addMenuButton(
            m, ctx->translator().translate("Text chat"),
            [ffi, b, id] {
              std::optional<QPoint> at;
              // The chat window is placed relative to the chat button, 12 px below its top-left
              // corner: a button at (300, 4) in its window gives (300, 16). If the button is gone
              // or hidden, `at` stays empty and the chat model gets no position.
              if (b && b->isVisible()) at = b->mapTo(b->window(), QPoint(0, 0)) + QPoint(0, 12);
              // The conversation is chosen before the overlay is toggled, so that a chat window
              // opened by the toggle shows this session's messages.
              ffi->chatModel().changeCurrentKey(MessageKey(id, ChatModel::clientModeID));
              ffi->chatModel().toggleChatOverlay(at);
            },
            session);
        addMenuButton(
            m, ctx->translator().translate("Voice call"),
            [ctx, sid] { detachAwait(ctx->bind().sessionRequestVoiceCall(sid), &ctx->log()); }, session);
      },
      entries);
  chat->setObjectName("ChatMenu");
  row->addWidget(chat);

  // Voice call.
  auto* voiceSlot = new MenuSlot(
      "VoiceCallMenu",
      [ffi, ctx, sid, session, tr](QWidget* parent) -> QWidget* {
        // The slot has three forms: a red button that gives up the request while the peer has not
        // answered, a menu once the call is connected, and nothing in any other state.
        auto status = ffi->chatModel().voiceCallStatus();
        if (status == VoiceCallStatus::waitingForResponse)
          return new IconMenuButton(
              tr, redLook("assets/call_wait.svg", "Waiting"),
              [ctx, sid] { detachAwait(ctx->bind().sessionCloseVoiceCall(sid), &ctx->log()); }, parent);
        if (status != VoiceCallStatus::connected) return nullptr;
        // Holds the list of sound inputs for the life of this button. Shared ownership lets the
        // query below finish even if the button is replaced meanwhile; a change of call status
        // builds a new button with an empty list.
        auto devices = std::make_shared<std::optional<AudioDevicesInfo>>();
        return new IconSubmenuButton(
            tr, {.assetName = "assets/voice_call.svg", .tooltip = "Voice call"}, session,
            [ctx, sid, session, devices](IconSubmenuButton& button, QMenu* m) {
              if (!*devices) {
                // The inputs once known, then the open menu again.
                QPointer<IconSubmenuButton> b(&button);
                // On first opening the list is unknown, so the menu starts with just "End call"
                // while the query runs. Once the answer is stored, rebuild() fills the menu again
                // and this time takes the branch that lists the devices.
                spawn(
                    [ctx, devices, b]() -> QCoro::Task<> {
                      auto info = audio_input::getDevicesInfo(*ctx, false, true);
                      *devices = co_await info;
                      if (b) b->rebuild();
                    },
                    &ctx->log(), "[Toolbar] sound inputs");
              } else if (!(*devices)->devices.isEmpty()) {
                for (const QString& name : (*devices)->devices) {
                  // Only the shown text is cut, to 250 px. The full name stays the entry's value,
                  // which is compared with the current device and passed to setDevice(), and it is
                  // also the tooltip.
                  const QString shown = m->fontMetrics().elidedText(name, Qt::ElideRight, 250);
                  auto* a = addRdoMenuButton(
                      m, shown, name, (*devices)->current,
                      [ctx, devices](const QString& chosen) {
                        (*devices)->current = chosen;
                        detach(audio_input::setDevice(*ctx, chosen, false, true), &ctx->log());
                      },
                      session);
                  a->setToolTip(name);
                }
                m->addSeparator();
              }
              addMenuButton(
                  m, ctx->translator().translate("End call"),
                  [ctx, sid] { detachAwait(ctx->bind().sessionCloseVoiceCall(sid), &ctx->log()); }, session);
            },
            parent);
      },
      entries);
  ffi_.chatModel().voiceCallStatus.listen(voiceSlot, [voiceSlot] { voiceSlot->rebuild(); });
  row->addWidget(voiceSlot);

  // Record.
  auto* recordSlot = new MenuSlot(
      "RecordMenu",
      [ffi, ctx, tr](QWidget* parent) -> QWidget* {
        if (ctx->bind().mainGetLocalOption("hide-recording-button") == "Y") return nullptr;
        const bool recording = ffi->recordingModel().start;
        const auto& perms = ffi->ffiModel().permissions;
        auto it = perms.find("recording");
        // A permission that is not in the map counts as granted. With "recording" set to false the
        // button is hidden, unless a recording is already running: it then stays, in red, so that
        // the user can stop it.
        if (!recording && it != perms.end() && !it->second) return nullptr;
        return new IconMenuButton(
            tr, recording ? redLook("assets/rec.svg", "Stop session recording")
                          : activeLook("assets/rec.svg", "Start session recording"),
            [ffi, ctx] { detach(ffi->recordingModel().toggle(), &ctx->log()); }, parent);
      },
      entries);
  ffi_.ffiModel().listen(recordSlot, [recordSlot] { recordSlot->rebuild(); });
  // Two models matter here: the FFI model for the permission, the recording model for the start
  // and stop state.
  ffi_.recordingModel().listen(recordSlot, [recordSlot] { recordSlot->rebuild(); });
  row->addWidget(recordSlot);

  // Close.
  auto note = env_.connEndNote;
  auto close = env_.closeConnection;
  auto* closeButton = new IconMenuButton(
      tr, redLook("assets/close.svg", "Close"),
      [ctx, note, close, id] {
        // The task works on copies of the callbacks and the id and not on the toolbar, which may
        // be destroyed while the question is still open.
        spawn(
            [ctx, note, close, id]() -> QCoro::Task<> {
              bool cancelled = false;
              if (note) {
                auto asked = note();
                // A true answer means the user backed out, and the session stays open. Without a
                // note callback nothing is asked and the connection is closed directly.
                cancelled = co_await asked;
              }
              if (cancelled) co_return;
              if (close)
                close(id);
              else
                closeConnection(*ctx, QString::fromStdString(id));
            },
            &ctx->log(), "[Toolbar] close");
      },
      entries);
  closeButton->setObjectName("CloseMenu");
  row->addWidget(closeButton);
  row->addSpacing(4);

  scroll->setWidget(entries);
  auto* cardBox = new QHBoxLayout(card);
  cardBox->setContentsMargins(1, 1, 1, 1);
  cardBox->addWidget(scroll);
  // As short as its content; a bar longer than the window scrolls along its axis.
  entries->adjustSize();
  const QSize inner = entries->sizeHint();
  // The 2 px are the card's margin of 1 on either side. Example: entries 900 x 40 in a window 700
  // wide leave room for 698, so the scroll area becomes 698 x 48, the extra 8 px making space for
  // the scroll bar. Without a host the room is practically unlimited.
  const int room = host_ ? (horizontal ? host_->width() : host_->height()) - 2 : 1 << 20;
  if (horizontal)
    scroll->setFixedSize(std::min(inner.width(), room), inner.height() + (inner.width() > room ? 8 : 0));
  else
    scroll->setFixedSize(inner.width() + (inner.height() > room ? 8 : 0), std::min(inner.height(), room));
  card->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  addCardShadow(card);
  return card;
}

// ---- the handle ----

namespace {
class HandleButton : public QToolButton {
 public:
  HandleButton(char16_t glyph, const QString& tip, QWidget* parent) : QToolButton(parent) {
    setIcon(materialIcon(glyph, 18, MyTheme::of(parent).onSurface));
    setIconSize(QSize(18, 18));
    setFixedSize(20, 20);
    setToolTip(tip);
    setAutoRaise(true);
    // Without this a click on the handle would take the keyboard focus away from the widget that
    // has it.
    setFocusPolicy(Qt::NoFocus);
    QColor hover = ToolbarTheme::activeColor();
    hover.setAlphaF(0.15);
    // The colour is written with its alpha channel; the short form of name() would drop the 15 %
    // opacity and fill the button solidly.
    setStyleSheet(QString("QToolButton { border: none; padding: 0; background: transparent; }"
                          "QToolButton:hover { background: %1; }")
                      .arg(hover.name(QColor::HexArgb)));
  }
};
}  // namespace

ToolbarHandle::ToolbarHandle(RemoteToolbar& toolbar, ToolbarEdge edge, QWidget* parent)
    : QWidget(parent), toolbar_(toolbar), edge_(edge) {
  setObjectName("ToolbarHandle");
  const bool horizontal = isHorizontalEdge(edge);
  auto& docking = toolbar_.docking();
  docking.loadDragBounds();
  // The multi-edge setting is read once per handle and kept in the docking, so moveGrip() applies
  // the same rule throughout a drag.
  docking.handleAllowMultiEdge = docking.allowMultiEdge();
  auto* box = new QBoxLayout(horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, this);
  box->setContentsMargins(1, 1, 1, 1);
  box->setSpacing(0);
  auto* grip = new QLabel(this);
  grip->setObjectName("ToolbarGrip");
  // Kept as a member because showContent() takes the pixmap off the label during a drag and has to
  // put it back.
  gripImage_ = materialPixmap(horizontal ? kDragIndicator : kDragHandle, 18, MyTheme::color(parent).dragIndicator);
  grip->setPixmap(gripImage_);
  grip->setFixedSize(20, 20);
  grip->setAlignment(Qt::AlignCenter);
  grip->setCursor(Qt::OpenHandCursor);
  grip->installEventFilter(this);
  grip_ = grip;
  auto tr = translatorOf(toolbar_.ctx_);
  const bool full = toolbar_.ctx_.stateGlobal().fullscreen();
  auto* fs = new HandleButton(full ? kFullscreenExit : kFullscreen, tr(full ? "Exit Fullscreen" : "Fullscreen"), this);
  fs->setObjectName("ToolbarFullscreen");
  QPointer<RemoteToolbar> tb(&toolbar_);
  // `full` is the mode at construction. That suffices, since a change of mode rebuilds the toolbar
  // and with it this handle.
  connect(fs, &QToolButton::clicked, this, [tb, full] {
    if (tb) tb->setFullscreen(!full);
  });
  fullscreen_ = fs;
  const bool collapsed = toolbar_.state().collapse();
  char16_t glyph = kExpandLess;
  // The arrow points the way the bar will move. Docked at the top, a collapsed bar shows a
  // downward arrow because it will open downwards, and an open one shows an upward arrow because
  // it will retreat to the edge.
  switch (edge) {
    case ToolbarEdge::top: glyph = collapsed ? kExpandMore : kExpandLess; break;
    case ToolbarEdge::right: glyph = collapsed ? kChevronLeft : kChevronRight; break;
    case ToolbarEdge::bottom: glyph = collapsed ? kExpandLess : kExpandMore; break;
    case ToolbarEdge::left: glyph = collapsed ? kChevronRight : kChevronLeft; break;
  }
  auto* col = new HandleButton(glyph, tr(collapsed ? "Show Toolbar" : "Hide Toolbar"), this);
  col->setObjectName("ToolbarCollapse");
  const QUuid sid = toolbar_.ffi_.sessionId();
  connect(col, &QToolButton::clicked, this, [tb, sid] {
    if (tb) detach(tb->state().switchCollapse(sid), &tb->ctx_.log(), "[Toolbar] collapse");
  });
  collapse_ = col;
  box->addWidget(grip_);
  box->addWidget(fullscreen_);
  box->addWidget(collapse_);
  if (horizontal)
    setFixedHeight(22);
  else
    setFixedWidth(22);
  addCardShadow(this);
}

void ToolbarHandle::showContent(bool shown) {
  for (QWidget* w : {fullscreen_, collapse_}) {
    QSizePolicy p = w->sizePolicy();
    // The hidden buttons keep their space, so the handle does not shrink and the grip does not
    // shift under the pointer in the middle of a drag.
    p.setRetainSizeWhenHidden(true);
    w->setSizePolicy(p);
    w->setVisible(shown);
  }
  auto* grip = static_cast<QLabel*>(grip_);
  grip->setPixmap(shown ? gripImage_ : QPixmap());
  update();
}

void ToolbarHandle::paintEvent(QPaintEvent*) {
  // Kept but not painted while its copy follows the pointer.
  if (toolbar_.docking().dragging()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Insetting by half a pixel puts the 1 px outline on pixel centres, so it is drawn sharp and not
  // cut off at the widget's border.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double k = 5;
  // Rounded on the two corners away from the edge.
  const bool tl = edge_ == ToolbarEdge::right || edge_ == ToolbarEdge::bottom;
  const bool tr = edge_ == ToolbarEdge::left || edge_ == ToolbarEdge::bottom;
  const bool bl = edge_ == ToolbarEdge::top || edge_ == ToolbarEdge::right;
  const bool br = edge_ == ToolbarEdge::top || edge_ == ToolbarEdge::left;
  QPainterPath path;
  path.moveTo(r.left() + (tl ? k : 0), r.top());
  path.lineTo(r.right() - (tr ? k : 0), r.top());
  if (tr) path.quadTo(r.topRight(), QPointF(r.right(), r.top() + k));
  path.lineTo(r.right(), r.bottom() - (br ? k : 0));
  if (br) path.quadTo(r.bottomRight(), QPointF(r.right() - k, r.bottom()));
  path.lineTo(r.left() + (bl ? k : 0), r.bottom());
  if (bl) path.quadTo(r.bottomLeft(), QPointF(r.left(), r.bottom() - k));
  path.lineTo(r.left(), r.top() + (tl ? k : 0));
  if (tl) path.quadTo(r.topLeft(), QPointF(r.left() + k, r.top()));
  p.fillPath(path, MyTheme::of(this).menuBarBg);
  p.setPen(QPen(ToolbarTheme::borderColor(this), 1));
  p.drawPath(path);
}

bool ToolbarHandle::eventFilter(QObject* watched, QEvent* e) {
  if (watched != grip_ || !toolbar_.host_) return QWidget::eventFilter(watched, e);
  auto* me = dynamic_cast<QMouseEvent*>(e);
  if (!me) return QWidget::eventFilter(watched, e);
  // Positions are converted to the host's coordinates through the global ones, because the grip's
  // own coordinates would shift if the toolbar moved.
  const QPointF hostPos = toolbar_.host_->mapFromGlobal(me->globalPosition());
  if (e->type() == QEvent::MouseButtonPress && me->button() == Qt::LeftButton) {
    pressGrip(hostPos, me->position());
    return true;
  }
  // Moves count only after a press on the grip has set pressAt_; mere hovering falls through to
  // the base class.
  if (e->type() == QEvent::MouseMove && pressAt_) {
    moveGrip(hostPos);
    return true;
  }
  if (e->type() == QEvent::MouseButtonRelease && me->button() == Qt::LeftButton) {
    releaseGrip();
    return true;
  }
  return QWidget::eventFilter(watched, e);
}

// Records the press without starting a drag: a click that hardly moves must not undock the
// toolbar. `inGrip` is kept so that the copy can later hang at the same point under the pointer.
void ToolbarHandle::pressGrip(QPointF hostPos, QPointF inGrip) {
  pressAt_ = hostPos;
  inGrip_ = inGrip;
  toolbar_.docking().pointerDownPosition = hostPos;
}

void ToolbarHandle::moveGrip(QPointF hostPos) {
  if (!pressAt_ || !toolbar_.host_) return;
  auto& docking = toolbar_.docking();
  if (!docking.dragging()) {
    // The distance is |dx| + |dy| from the press, so a move by (3, 4) counts as 7. Below the
    // platform's drag distance nothing happens.
    if ((hostPos - *pressAt_).manhattanLength() < QApplication::startDragDistance()) return;
    // The copy of the handle keeps the pointer where it was on the grip.
    const QPixmap copy = grab();
    // The picture is taken before this call, because the handle paints nothing and hides its
    // buttons while the docking reports a drag; a later copy would be blank.
    docking.dragStart();
    feedback_ = new QLabel(toolbar_.host_);
    feedback_->setObjectName("ToolbarDragFeedback");
    // The copy lies right under the pointer and must let mouse events through.
    feedback_->setAttribute(Qt::WA_TransparentForMouseEvents);
    feedback_->setPixmap(copy);
    // The pixmap's size is in device pixels. On a screen with a ratio of 2, a copy of 160 x 44
    // becomes a label of 80 x 22.
    feedback_->resize(copy.size() / copy.devicePixelRatio());
    feedback_->show();
    feedback_->raise();
    update();
  }
  // Only along the top without multi-edge docking.
  const QPointF topLeftOfGrip = hostPos - inGrip_;
  const QPointF offsetInHandle = grip_->mapTo(this, QPoint(0, 0));
  // From the pointer back to the handle's top-left corner. Pointer at (500, 10), pressed at (8, 9)
  // within the grip: the grip belongs at (492, 1), and as it sits at (1, 1) in the handle, the
  // copy goes to (491, 0).
  QPointF at = topLeftOfGrip - offsetInHandle;
  if (!docking.handleAllowMultiEdge) at.setY(mapTo(toolbar_.host_, QPoint(0, 0)).y());
  if (feedback_) feedback_->move(at.toPoint());
  // The docking gets the real pointer position and not the corrected place of the copy; the
  // preview is repainted through the listeners on its edge and fraction.
  docking.updatePreview(hostPos);
}

void ToolbarHandle::releaseGrip() {
  // Read before the commit, since that ends the drag. A press released without a drag commits
  // nothing and leaves the docking as it was.
  const bool wasDragging = toolbar_.docking().dragging();
  pressAt_.reset();
  if (feedback_) feedback_->deleteLater();
  // If the commit changes the dock edge, the toolbar rebuilds and replaces this handle. build()
  // only schedules the deletion, so the handle still exists when update() runs.
  if (wasDragging) toolbar_.docking().commitPreview();
  update();
}

// ---- the drag preview ----

ToolbarDragPreview::ToolbarDragPreview(ToolbarDocking& docking, QWidget* host) : QWidget(host), docking_(docking) {
  setObjectName("ToolbarDragPreview");
  // The preview spans the whole host, so without this it would catch the pointer input meant for
  // the widgets around it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setGeometry(host->rect());
  show();
  lower();
}

// Gives the place the toolbar would take if the grip were released now, or nothing outside a drag
// or before an edge and a fraction are known. It uses the same mapping as RemoteToolbar::place(),
// and the two must stay in step or the toolbar would land beside its outline.
std::optional<QRectF> ToolbarDragPreview::previewRect() const {
  if (!docking_.dragging() || !docking_.previewEdge() || !docking_.previewFraction()) return std::nullopt;
  const ToolbarEdge edge = *docking_.previewEdge();
  const QSizeF size = toolbarSizeForEdge(edge, docking_.measuredSize());
  const QPointF a = alignmentForEdge(edge, *docking_.previewFraction());
  const double x = (width() - size.width()) * (a.x() + 1) / 2;
  const double y = (height() - size.height()) * (a.y() + 1) / 2;
  return QRectF(QPointF(x, y), size);
}

void ToolbarDragPreview::paintEvent(QPaintEvent*) {
  auto r = previewRect();
  if (!r) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = MyTheme::of(this).primary;
  fill.setAlphaF(0.10);
  QColor line = MyTheme::of(this).primary;
  line.setAlphaF(0.55);
  QPainterPath path;
  // The inset is half the 1.5 px pen, so the outline stays within the computed rectangle.
  path.addRoundedRect(r->adjusted(0.75, 0.75, -0.75, -0.75), 6, 6);
  p.fillPath(path, fill);
  p.setPen(QPen(line, 1.5));
  p.drawPath(path);
}

}  // namespace korvane
