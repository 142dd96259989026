/*
 * Runs a remote-desktop window: window methods reach ConnectionTabPage::handle, which adds,
 * selects, lists or closes tabs, and a tab shows one RemotePage. DesktopTabController holds the
 * tab state, and its callbacks title the window, clear per-peer state and start closing the window
 * after the last tab. Pages are tracked in pages_ and dropped once the controller no longer shows
 * them. Coroutines and timers can outlive the page, so they test a weak alive_ or a QPointer
 * before touching it. A peer's connection state must be registered before its tab label is built.
 */
#include "desktop/screen/desktop_remote_screen.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QSvgRenderer>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "common/json_fields.hpp"
#include "common/tasks.hpp"
#include "common/widgets/dialog/audit_dialogs.hpp"
#include "common/widgets/dialog/session_option_dialogs.hpp"
#include "desktop/pages/remote_page.hpp"
#include "desktop/screen/remote_tab_rules.hpp"
#include "desktop/widgets/popup_menu/menu_entries.hpp"
#include "desktop/widgets/remote_toolbar.hpp"
#include "desktop/widgets/tabbar/close_confirm.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "desktop/widgets/toolbar_state.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/app_shell.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/link_handler.hpp"
#include "main/options.hpp"
#include "main/screens.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/shell_helpers.hpp"
#include "main/tab_controller.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/window_hub.hpp"
#include "main/window_position.hpp"
#include "models/session_model/remote_window_coords.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

// A display index: a non-negative integer; anything else is dropped with a log line.
std::optional<int> displayOf(const Json& j, DebugLog& log) {
  auto it = j.find("display");
  // A missing or null field is normal and stays silent. Only a value that is present but unusable,
  // such as -1, is logged.
  if (it == j.end() || it->is_null()) return std::nullopt;
  auto d = intOf(j, "display");
  if (!d || *d < 0) {
    log.print("[Remote Page] Ignoring the display " + QString::fromStdString(it->dump()) + ": not a display index");
    return std::nullopt;
  }
  return d;
}

// Reads "displays" as all or nothing: [0, 1] gives {0, 1}, [] gives an empty list, and [0, -1] is
// logged and gives none, because one bad entry rejects the whole list.
std::optional<std::vector<int32_t>> displaysOf(const Json& j, DebugLog& log) {
  auto it = j.find("displays");
  if (it == j.end() || it->is_null()) return std::nullopt;
  std::vector<int32_t> out;
  if (it->is_array()) {
    for (const Json& d : *it) {
      if (!d.is_number_integer() || d.get<int64_t>() < 0 || d.get<int64_t>() > INT32_MAX) {
        out.clear();
        break;
      }
      out.push_back(static_cast<int32_t>(d.get<int64_t>()));
    }
    // An empty result counts only if the source array was empty too; otherwise a bad entry cleared
    // it and the code falls through to the log line.
    if (!out.empty() || it->empty()) return out;
  }
  log.print("[Remote Page] Ignoring the displays " + QString::fromStdString(it->dump()) + ": not a list of display indexes");
  return std::nullopt;
}

// "screen_rect" with all four numbers, else none (logged).
std::optional<QRectF> screenRectOf(const Json& j, DebugLog& log) {
  auto it = j.find("screen_rect");
  if (it == j.end() || it->is_null()) return std::nullopt;
  try {
    // Only the presence of the four keys is tested here. Whatever parseParamScreenRect throws ends
    // in the same catch, so a bad rectangle never stops the request.
    if (!it->is_object() || !it->contains("l") || !it->contains("t") || !it->contains("r") || !it->contains("b"))
      throw std::invalid_argument("needs the numbers \"l\", \"t\", \"r\" and \"b\"");
    return parseParamScreenRect(j);
  } catch (const std::exception& e) {
    log.print(QString("[Remote Page] Ignoring the screen rectangle ") + QString::fromStdString(it->dump()) + ": " +
              e.what());
    return std::nullopt;
  }
}

// Leaves full screen, places the window for its new tab, then brings it to the front.
QCoro::Task<> placeNewConnectWindow(InstanceContext* c, std::weak_ptr<bool> alive, int id, QString peer, int before,
                                    std::optional<int> display, std::optional<QRectF> rect) {
  StateGlobal& sg = c->stateGlobal();
  // Full screen is left before the new frame is set. The shared state is reset even when the hub
  // no longer has the window open.
  if (sg.fullscreen.value()) {
    WindowHub& hub = shellOf(*c).hub();
    if (hub.isOpen(id)) hub.setFullscreen(id, false);
    sg.setFullscreen(false, false);
  }
  auto placing = setNewConnectWindowFrame(*c, id, peer, before, WindowType::RemoteDesktop, display, rect);
  co_await placing;
  // The page may have been destroyed while the frame was being set.
  if (alive.expired()) co_return;
  // Raising the window waits for the next turn of the event loop. The page can go in that gap as
  // well, so alive is tested again inside the timer.
  QTimer::singleShot(0, [c, id, alive] {
    if (!alive.expired()) detach(windowOnTop(*c, id), &c->log(), "bringing the window to the front");
  });
}

// Holds the lifecycle source that setLifecycleForTesting stores and addTab hands to a new page;
// null unless one was set.
struct PageLifecycle {
  explicit PageLifecycle(InstanceContext&) {}
  AppLifecycleSource* source = nullptr;
};

// One line of the tab menu: 20 px high, the whole width a button.
QPushButton* menuItem(QWidget* menu, const QString& name, const QString& text) {
  auto* b = new QPushButton(text, menu);
  b->setObjectName(name);
  b->setFlat(true);
  b->setFixedHeight(20);
  b->setStyleSheet("text-align: left; padding: 0 12px;");
  return b;
}

// Object names for the menu's buttons. They stay fixed while the visible text is translated and,
// for the toolbar entry, depends on its state.
const char* menuEntryName(RemoteTabMenuEntry e) {
  switch (e) {
    case RemoteTabMenuEntry::toggleToolbar: return "ToggleToolbar";
    case RemoteTabMenuEntry::moveTab: return "MoveTab";
    case RemoteTabMenuEntry::restart: return "RestartRemoteDevice";
    case RemoteTabMenuEntry::insertLock: return "InsertLock";
    case RemoteTabMenuEntry::insertCtrlAltDel: return "InsertCtrlAltDel";
    case RemoteTabMenuEntry::divider: return "Divider";
    case RemoteTabMenuEntry::copyFingerprint: return "CopyFingerprint";
    case RemoteTabMenuEntry::close: return "Close";
  }
  return "";
}

// Has three outcomes: granted, denied, or none when the peer's permission map has no such entry.
// The menu rules receive that difference through RemoteTabMenuFacts.
std::optional<bool> permissionOf(const FfiModel& m, const char* name) {
  auto it = m.permissions.find(name);
  if (it == m.permissions.end()) return std::nullopt;
  return it->second;
}

// The row of a tab's label, rebuilt whenever its peer's connection, fingerprint or unread
// count changes.
class RemoteTabLabel : public QWidget {
 public:
  // Looks up the peer's shared states and subscribes to them. They are dereferenced without a
  // check, so they must be registered first; buildTabLabel initialises the connection type just
  // before constructing the label.
  RemoteTabLabel(InstanceContext& ctx, QString peerId, QWidget* icon, QWidget* label,
                 std::function<bool()> canOpenMenu, std::function<void(QPoint)> openMenu)
      : ctx_(ctx), peer_(std::move(peerId)), canOpenMenu_(std::move(canOpenMenu)), openMenu_(std::move(openMenu)) {
    setObjectName("RemoteTabLabel");
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(4);
    l->addStretch(1);
    l->addWidget(icon);
    connection_ = new QLabel(this);
    connection_->setObjectName("ConnectionIcon");
    connection_->setFixedSize(18, 18);
    connection_->setScaledContents(true);
    l->addWidget(connection_);
    l->addWidget(label);
    Registry& r = ctx_.registry();
    unread_ = UnreadChatCountState.find(r, peer_);
    badge_ = unreadMessageCountBuilder(unread_.get());
    badge_->setParent(this);
    l->addWidget(badge_);
    l->addStretch(1);
    type_ = ConnectionTypeState::find(r, peer_);
    fingerprint_ = FingerprintState.find(r, peer_);
    auto again = [this] { refresh(); };
    // The casts give the braced list a single element type, so one loop can attach the same
    // closure to all five notifiers.
    for (Notifier* n : {static_cast<Notifier*>(&type_->secure), static_cast<Notifier*>(&type_->direct),
                        static_cast<Notifier*>(&type_->streamType), static_cast<Notifier*>(fingerprint_.get()),
                        static_cast<Notifier*>(unread_.get())})
      n->listen(this, again);
    refresh();
  }
  bool valid() const { return type_->isValid(); }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    // Takes only a genuine mouse press with the right button as the sole button held. A press
    // synthesized from touch, a right press while the left button is down, or a peer whose menu
    // may not open yet goes on to the base class.
    if (valid() && e->source() == Qt::MouseEventNotSynthesized && e->buttons() == Qt::RightButton &&
        canOpenMenu_ && canOpenMenu_()) {
      e->accept();
      openMenu_(e->globalPosition().toPoint());
      return;
    }
    QWidget::mousePressEvent(e);
  }

 private:
  void refresh() {
    const bool ok = type_->isValid();
    connection_->setVisible(ok);
    // An invalid connection type only hides the icon; the last picture and tooltip stay on the
    // hidden label until the type is valid again.
    if (!ok) return;
    const QString asset = connectionIconAsset(type_->secure.value(), type_->direct.value());
    connection_->setProperty("asset", asset);
    // Drawn at twice the label's size: 36 device pixels at a ratio of 2 give 18 logical pixels,
    // which is the label's fixed size.
    QPixmap pm(36, 36);
    pm.fill(Qt::transparent);
    {
      // The inner scope ends the painter before the pixmap is changed and handed to the label.
      QPainter painter(&pm);
      QSvgRenderer(":/" + asset).render(&painter, QRectF(0, 0, 36, 36));
    }
    // Set after painting on purpose: with the ratio already at 2, the 36x36 target rectangle would
    // cover 72 device pixels and only a quarter of the icon would fit.
    pm.setDevicePixelRatio(2);
    connection_->setPixmap(pm);
    Translator& tr = ctx_.translator();
    const QString fp = fingerprint_->value();
    connection_->setToolTip(getConnectionText(tr, type_->secure.value() == "secure", type_->direct.value().isEmpty(),
                                              type_->streamType.value()) +
                            "\n" + tr.translate("Fingerprint") + ":\n" +
                            (fp.isEmpty() ? QString("N/A") : fingerprintTooltipText(fp)));
  }

  InstanceContext& ctx_;
  QString peer_;
  std::function<bool()> canOpenMenu_;
  std::function<void(QPoint)> openMenu_;
  QLabel* connection_ = nullptr;
  QLabel* badge_ = nullptr;
  std::shared_ptr<ConnectionType> type_;
  std::shared_ptr<Rx<QString>> fingerprint_;
  std::shared_ptr<Rx<int>> unread_;
};

}  // namespace

// Affects pages built after the call, because addTab reads the source when it builds a page. To
// reach a window's first page it has to run before the ConnectionTabPage is constructed.
void ConnectionTabPage::setLifecycleForTesting(InstanceContext& ctx, AppLifecycleSource* source) {
  ctx.single<PageLifecycle>().source = source;
}

// Builds the controller first, then the tab bar on top of it, then the first tab. The selection
// callback is in place before that first tab is added, while the removal callback follows it.
ConnectionTabPage::ConnectionTabPage(InstanceContext& ctx, Json params, QWidget* parent)
    : QWidget(parent), ctx_(ctx), params_(std::move(params)) {
  setObjectName("ConnectionTabPage");
  // The window id in the arguments wins over the context's own id; with neither, windowId_ keeps
  // its default.
  if (auto w = intOf(params_, "windowId")) windowId_ = *w;
  else if (ctx.kWindowId) windowId_ = *ctx.kWindowId;
  // 1.
  controller_ = std::make_shared<DesktopTabController>(ctx, DesktopTabType::remoteScreen);
  ctx.registry().put<DesktopTabController>(controller_);
  registerCloseConfirmQuestion(ctx);
  RemoteCountState::init(ctx.registry());
  std::weak_ptr<bool> alive = alive_;

  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  DesktopTabOptions o;
  o.labelGetter = true;
  o.selectedBorderColor = QColor::fromRgba(0xFF0071FF);
  o.onWindowCloseButton = [this, alive]() -> QCoro::Task<bool> {
    // With the page gone there is nothing left to ask, so the window may close.
    if (alive.expired()) co_return true;
    auto closing = handleWindowCloseButton();
    co_return co_await closing;
  };
  o.tabBuilder = [this, alive](const QString& key, QWidget* icon, QWidget* label, TabThemeConf) -> QWidget* {
    if (alive.expired()) return nullptr;
    return buildTabLabel(key, icon, label);
  };
  auto* tail = new QWidget;
  auto* tl = new QHBoxLayout(tail);
  tl->setContentsMargins(0, 0, 0, 0);
  hint_ = new QLabel(tail);
  hint_->setObjectName("RelativeMouseModeHint");
  tl->addWidget(hint_);
  tl->addWidget(makeAddButton(ctx, tail));
  o.tail = tail;
  tab_ = new DesktopTab(ctx, *controller_, std::move(o), this);
  l->addWidget(tab_);
  // The page goes when its tab goes, however the tab was closed.
  controller_->state.listen(this, [this] {
    dropUnusedPages();
    refreshHint();
  });
  ctx.stateGlobal().relativeMouseModeState.listen(this, [this] { refreshHint(); });
  // The border follows the window's (none in full screen).
  auto border = [this] {
    const int w = static_cast<int>(ctx_.stateGlobal().windowBorderWidth.value());
    layout()->setContentsMargins(w, w, w, w);
  };
  ctx.stateGlobal().windowBorderWidth.listen(this, border);
  border();

  // 2.
  DebugLog& log = ctx.log();
  if (auto id = textOf(params_, "id"); id && !id->empty()) firstId_ = QString::fromStdString(*id);
  std::optional<QRectF> rect = screenRectOf(params_, log);
  hasScreenRect_ = rect.has_value();
  firstDisplay_ = displayOf(params_, log);
  detach(tryMoveToScreenAndSetFullscreen(ctx, rect), &log, "moving to the screen");
  // 3.
  controller_->onTabSelected = [this, alive](const QString& key) {
    if (!alive.expired()) onTabSelected(key);
  };
  // A request whose session id is refused adds no tab, but the remote count is published all the
  // same.
  if (firstId_) {
    SessionIdArg sid = parseSessionIdArg(params_, log);
    if (sid.ok) addTab(params_, sid.id);
    updateRemoteCount();
  }
  // 4.
  controller_->onTabRemoved = [this, alive](int, const QString& key) {
    if (!alive.expired()) onRemoveId(key);
  };
  if (!firstId_) controller_->onTabSelected = nullptr;
  refreshHint();

  // Initialisation: the stored position, unless a screen was given.
  QPointer<ConnectionTabPage> self(this);
  InstanceContext* c = &ctx;
  // Runs on the first turn of the event loop, after construction has finished. The position is
  // looked up for the first tab's peer, or for no peer when no tab was added.
  QTimer::singleShot(0, this, [self, c] {
    if (!self || self->hasScreenRect_) return;
    std::optional<QString> peer;
    if (self->controller_->length() > 0) peer = self->controller_->value().tabs[0].key;
    detach(windowPositions(*c).restoreWindowPosition(WindowType::RemoteDesktop, self->windowId_, peer,
                                                    self->firstDisplay_),
           &c->log(), "restoring the window position");
  });
}

ConnectionTabPage::~ConnectionTabPage() {
  *alive_ = false;
  // The pages close their sessions below; what that changes reaches this page no more.
  QObject::disconnect(&ctx_.stateGlobal().relativeMouseModeState, nullptr, this, nullptr);
  QObject::disconnect(&controller_->state, nullptr, this, nullptr);
  QObject::disconnect(&ctx_.stateGlobal().windowBorderWidth, nullptr, this, nullptr);
  // alive_ is a member and still exists during this body, so alive.expired() is still false in the
  // callbacks. They have to be cleared by hand, or deleting the tabs and pages could call back
  // into a half-destroyed page.
  controller_->onTabRemoved = nullptr;
  controller_->onTabSelected = nullptr;
  delete tab_;
  tab_ = nullptr;
  // Pages hold a raw pointer to the controller and a reference to the context, so they are deleted
  // here while the members still exist. Left to the QWidget destructor, they would go after the
  // members. Entries already deleted are null, and deleting null does nothing.
  for (auto& p : pages_) delete p.data();
  pages_.clear();
  // Catches pages that have left pages_ but are still children of this widget, waiting for their
  // delayed deletion.
  for (RemotePage* p : findChildren<RemotePage*>(QString(), Qt::FindDirectChildrenOnly)) delete p;
}

// Gives null for a widget that is not a RemotePage as well as for a null one. A page can also
// exist before its session does, so callers test both the page and its ffi().
RemotePage* ConnectionTabPage::page(const QString& peerId) const {
  return qobject_cast<RemotePage*>(controller_->widget(peerId));
}

void ConnectionTabPage::dropUnusedPages() {
  // A page whose tab went takes no session over any more; its widget goes later.
  for (const QPointer<RemotePage>& p : pages_) {
    if (!p) continue;
    bool shown = false;
    for (const TabInfo& t : controller_->value().tabs) shown = shown || t.page == p;
    // Must come before dropUnusedTabPages, which trims pages_; afterwards the page could no longer
    // be told here.
    if (!shown) p->onTabRemoved();
  }
  dropUnusedTabPages(pages_, controller_->value());
}

void ConnectionTabPage::updateRemoteCount() { RemoteCountState::find(ctx_.registry())->set(controller_->length()); }

// Turns a request into a page and its tab. The page is built first and the tab takes it over in
// add(), which reports the change to the listeners set up in the constructor.
void ConnectionTabPage::addTab(const Json& r, const std::optional<QUuid>& sessionId) {
  auto peer = textOf(r, "id");
  if (!peer || peer->empty()) {
    ctx_.log().print("[Remote Page] No peer id in the request");
    return;
  }
  const QString id = QString::fromStdString(*peer);
  ConnectionTypeState::init(ctx_.registry(), id);
  // A peer has at most one tab. A repeated request only selects it, and the password, display and
  // token in the new request are ignored.
  if (controller_->indexOf(id) >= 0) {
    controller_->jumpToByKey(id);
    return;
  }
  DebugLog& log = ctx_.log();
  RemotePageArgs a;
  a.id = id;
  a.password = textOf(r, "password");
  a.isSharedPassword = flagOf(r, "isSharedPassword");
  a.toolbarState = std::make_shared<ToolbarState>(ctx_);
  a.sessionId = sessionId;
  a.tabWindowId = intOf(r, "tab_window_id");
  a.display = displayOf(r, log);
  a.displays = displaysOf(r, log);
  // A raw pointer: the page must not outlive the controller, which the destructor ensures by
  // deleting pages first.
  a.tabController = controller_.get();
  a.switchUuid = textOf(r, "switch_uuid");
  a.forceRelay = flagOf(r, "forceRelay");
  a.connToken = textOf(r, "connToken");
  a.lifecycle = ctx_.single<PageLifecycle>().source;
  auto* page = new RemotePage(ctx_, std::move(a), this);
  // Without an explicit hide, the page would appear as a plain child when this widget is shown,
  // before the tab has placed it.
  page->hide();
  // From here until add() nothing may change the controller's state: the listener would find a
  // page without a tab and drop it.
  pages_.push_back(page);
  TabInfo t;
  t.key = id;
  t.label = id;
  t.activeIcon = QString(QChar(0xE30C));
  t.inactiveIcon = QString(QChar(0xE30B));
  t.page = page;
  std::weak_ptr<bool> alive = alive_;
  t.closeAction = [this, alive, id] {
    if (alive.expired()) return;
    // The lambda captures nothing, and the page and key are passed as arguments. Arguments are
    // copied into the coroutine's frame, whereas captures would die with the temporary lambda at
    // the first suspension.
    detach(
        [](ConnectionTabPage* self, QString key) -> QCoro::Task<> {
          auto closing = self->closeTab(key);
          co_await closing;
        }(this, id),
        &ctx_.log(), "closing a tab");
  };
  QPointer<RemotePage> p(page);
  // Reports which display the tab is showing now, read at each call. It gives none for a camera
  // query, a page that has gone or a page without a session.
  t.sessionDisplay = [p](bool isCamera) -> std::optional<int> {
    if (isCamera || !p || !p->ffi()) return std::nullopt;
    return p->ffi()->ffiModel().pi.currentDisplay;
  };
  controller_->add(std::move(t));
}

// Makes the selected tab's session the current one, titles the window after its peer and clears
// the peer's unread count. Each step is skipped on its own when its page, window or state is
// missing.
void ConnectionTabPage::onTabSelected(const QString& peerId) {
  if (RemotePage* p = page(peerId); p && p->ffi())
    detachAwait(ctx_.bind().setCurSessionId(p->ffi()->sessionId()), &ctx_.log(), "current session");
  WindowHub& hub = shellOf(ctx_).hub();
  if (hub.isOpen(windowId_)) hub.setTitle(windowId_, getWindowNameWithId(ctx_, peerId));
  if (auto unread = ctx_.registry().tryFind<Rx<int>>(UnreadChatCountState.tag(peerId))) unread->set(0);
}

void ConnectionTabPage::onRemoveId(const QString& peerId) {
  // The controller has already removed the tab when this runs, so a length of 0 means the last one
  // went. The clean-up below the block applies to each removed tab.
  if (controller_->length() == 0) {
    WindowHub* hub = &shellOf(ctx_).hub();
    const int id = windowId_;
    QPointer<ConnectionTabPage> self(this);
    CloseLoopHooks h;
    // If the page itself has gone, the loop is told that there is still a tab.
    h.hasTab = [self] { return !self || self->controller_->length() > 0; };
    // The isOpen test comes first so that window() is not called for an id the hub has already
    // closed; such a window counts as hidden.
    h.isHidden = [hub, id] { return !hub->isOpen(id) || !hub->window(id)->isVisible(); };
    h.closeWindow = [hub, id] {
      if (hub->isOpen(id)) hub->close(id);
    };
    detach(loopCloseWindow(ctx_.timers(), std::move(h)), &ctx_.log(), "closing the window");
  }
  ConnectionTypeState::remove(ctx_.registry(), peerId);
  ctx_.stateGlobal().relativeMouseModeState.remove(peerId);
  updateRemoteCount();
}

void ConnectionTabPage::refreshHint() {
  bool on = false;
  const DesktopTabState& s = controller_->value();
  // The selected index may lie outside the list, for example when there are no tabs; the hint is
  // then hidden.
  if (s.selected >= 0 && s.selected < static_cast<int>(s.tabs.size())) {
    const QString key = s.tabs[static_cast<std::size_t>(s.selected)].key;
    // A peer that never set the mode has no entry, which counts as off.
    if (page(key)) on = ctx_.stateGlobal().relativeMouseModeState.value(key).value_or(false);
  }
  if (on) {
    hint_->setText(QString(QChar(0xE323)) + " " + ctx_.translator().translate("rel-mouse-exit-{Cmd+G}-tip"));
    hint_->setStyleSheet("QLabel { background: #33FF9800; color: #FF9800; border: 1px solid #FF9800;"
                         " border-radius: 4px; padding: 1px 6px; }");
  }
  hint_->setVisible(on);
}

// Builds the row shown in a peer's tab and gives it two callbacks: one that allows the menu only
// once the peer information has arrived, and one that opens it. Both reach the page through a
// QPointer, as the label may still call them late.
QWidget* ConnectionTabPage::buildTabLabel(const QString& peerId, QWidget* icon, QWidget* label) {
  QPointer<ConnectionTabPage> self(this);
  auto canOpen = [self, peerId] {
    RemotePage* p = self ? self->page(peerId) : nullptr;
    return p && p->ffi() && p->ffi()->ffiModel().pi.isSet;
  };
  auto open = [self, peerId](QPoint at) {
    if (!self) return;
    // The menu needs the function that closes it, but showRightMenu returns that function only
    // afterwards. The shared slot bridges the gap: the builder captures it while empty, and it is
    // filled by the time an entry is clicked.
    auto dismiss = std::make_shared<std::function<void()>>();
    *dismiss = DesktopTab::showRightMenu(
        [self, peerId, dismiss]() -> QWidget* {
          if (!self) return nullptr;
          return self->buildTabMenu(peerId, [dismiss] {
            if (*dismiss) (*dismiss)();
          });
        },
        at);
  };
  // Must come before the label, whose constructor dereferences this state.
  ConnectionTypeState::init(ctx_.registry(), peerId);
  return new RemoteTabLabel(ctx_, peerId, icon, label, canOpen, open);
}

QWidget* ConnectionTabPage::buildTabMenu(const QString& peerId, std::function<void()> dismiss) {
  auto* menu = new QFrame;
  menu->setObjectName("RemoteTabMenu");
  menu->setFrameShape(QFrame::StyledPanel);
  menu->setAutoFillBackground(true);
  RemotePage* p = page(peerId);
  // A page without a session gives an empty frame, not null.
  if (!p || !p->ffi()) return menu;
  auto* l = new QVBoxLayout(menu);
  l->setContentsMargins(0, 4, 0, 4);
  l->setSpacing(0);
  std::shared_ptr<FFI> ffi = p->ffi();
  const FfiModel& m = ffi->ffiModel();
  // A snapshot taken when the menu opens; a permission that changes while it is open does not
  // alter the entries.
  RemoteTabMenuFacts f;
  f.toolbarHidden = p->toolbarState().hide.value();
  f.tabCount = controller_->length();
  f.restartPermission = permissionOf(m, "restart");
  f.keyboardPermission = permissionOf(m, "keyboard");
  f.platform = QString::fromStdString(m.pi.platform);
  f.viewOnly = m.viewOnly;
  f.sasEnabled = m.pi.sasEnabled;
  Translator& tr = ctx_.translator();
  QPointer<ConnectionTabPage> self(this);
  // From here on `page` is this pointer and hides the method of the same name. The actions test it
  // on each click, since the tab may be closed while the menu is open.
  QPointer<RemotePage> page(p);
  const QUuid sid = ffi->sessionId();
  for (RemoteTabMenuEntry e : remoteTabMenuEntries(f)) {
    if (e == RemoteTabMenuEntry::divider) {
      auto* d = new QFrame(menu);
      d->setObjectName("Divider");
      d->setFixedHeight(12);
      auto* dl = new QVBoxLayout(d);
      // Margins of 5 px above and below leave 2 px of the 12 px height for the line.
      dl->setContentsMargins(0, 5, 0, 5);
      auto* line = new QFrame(d);
      line->setFrameShape(QFrame::HLine);
      dl->addWidget(line);
      l->addWidget(d);
      continue;
    }
    QPushButton* b = menuItem(menu, menuEntryName(e), tr.translate(remoteTabMenuText(e, f.toolbarHidden)));
    l->addWidget(b);
    std::function<void()> act;
    switch (e) {
      case RemoteTabMenuEntry::toggleToolbar:
        act = [this, page, sid, dismiss] {
          if (page) detach(page->toolbarState().switchHide(sid), &ctx_.log(), "hiding the toolbar");
          dismiss();
        };
        break;
      case RemoteTabMenuEntry::moveTab:
        act = [self, peerId, dismiss] {
          if (self) self->moveTabToNewWindow(peerId);
          dismiss();
        };
        break;
      case RemoteTabMenuEntry::restart:
        act = [this, page, peerId, sid, dismiss] {
          // The popup goes first, so that it is not left open beside the confirmation dialog.
          dismiss();
          if (!page || !page->ffi()) return;
          detach(showRestartRemoteDevice(page->ffi()->ffiModel().pi, peerId, sid, page->dialogs()), &ctx_.log(),
                 "restart");
        };
        break;
      case RemoteTabMenuEntry::insertLock:
      case RemoteTabMenuEntry::insertCtrlAltDel: {
        // The entry is given `dismiss` when it is made, so the action below does not call it a
        // second time.
        auto entry = e == RemoteTabMenuEntry::insertLock ? RemoteMenuEntry::insertLock(ctx_, sid, dismiss)
                                                         : RemoteMenuEntry::insertCtrlAltDel(ctx_, sid, dismiss);
        act = [entry] {
          if (entry->action) entry->action();
        };
        break;
      }
      case RemoteTabMenuEntry::copyFingerprint:
        act = [this, peerId, dismiss] {
          dismiss();
          // Looked up at the click rather than when the menu was built, so a fingerprint that
          // arrived in between is used. tryFind copes with a peer that has no such state.
          auto fp = ctx_.registry().tryFind<Rx<QString>>(FingerprintState.tag(peerId));
          InstanceContext* c = &ctx_;
          onCopyFingerprint(
              ctx_.translator(), fp ? fp->value() : QString(),
              [](const QString& t) { QGuiApplication::clipboard()->setText(t); },
              [c](const QString& t) { showToast(*c, t); });
        };
        break;
      case RemoteTabMenuEntry::close:
        act = [self, peerId, dismiss] {
          if (!self) return;
          InstanceContext* c = &self->ctx_;
          detach(
              [](QPointer<ConnectionTabPage> s, QString id, std::function<void()> done) -> QCoro::Task<> {
                if (!s) co_return;
                auto closing = s->closeTab(id);
                const bool closed = co_await closing;
                // The menu closes only if the tab did; cancelling the audit dialog leaves it open.
                if (closed) done();
              }(self, peerId, dismiss),
              &c->log(), "closing a tab");
        };
        break;
      // Dividers were handled before the switch; the case keeps the enum fully covered.
      case RemoteTabMenuEntry::divider: break;
    }
    // With the menu as context, the connection ends when the menu is destroyed.
    QObject::connect(b, &QPushButton::clicked, menu, act);
  }
  return menu;
}

// Only asks window 0 to move the tab; nothing is closed here. The tab can be given up later
// through cachedSessionData, when a request has "close" set.
void ConnectionTabPage::moveTabToNewWindow(const QString& peerId) {
  RemotePage* p = page(peerId);
  if (!p || !p->ffi()) return;
  const QString text = moveTabArgument(windowId_, peerId, p->ffi()->sessionId());
  WindowHub& hub = shellOf(ctx_).hub();
  detach(
      [](WindowHub* h, int from, QString t) -> QCoro::Task<> {
        auto call = h->invokeMethod(from, 0, "move_tab_to_new_window", Json(t.toStdString()));
        co_await call;
      }(&hub, windowId_, text),
      &ctx_.log(), "moving the tab");
}

// Offers the audit dialog, then removes the tab. Returns false if the user cancelled or if the
// page was destroyed while the dialog was open; controller_ may not be touched in that second
// case, so alive is tested straight after the wait.
QCoro::Task<bool> ConnectionTabPage::closeTab(QString peerId) {
  std::weak_ptr<bool> alive = alive_;
  auto check = desktopTryShowTabAuditDialogCloseCancelled(ctx_, peerId, *controller_);
  const bool cancelled = co_await check;
  if (alive.expired() || cancelled) co_return false;
  controller_->closeBy(peerId);
  co_return true;
}

QCoro::Task<bool> ConnectionTabPage::handleWindowCloseButton() {
  auto closing = closeSessionWindowByButton(ctx_, *controller_, alive_);
  const bool closed = co_await closing;
  co_return closed;
}

// Accepts the request either as a JSON object or as a string holding one, then adds the tab and
// schedules the placing of the window. The reply is null whether or not a tab was added.
QCoro::Task<Json> ConnectionTabPage::newRemoteDesktop(Json arg) {
  DebugLog& log = ctx_.log();
  Json r;
  // With exceptions turned off, malformed text yields a discarded value. That is not an object, so
  // it takes the same refusal path below.
  if (arg.is_string()) r = Json::parse(arg.get<std::string>(), nullptr, false);
  else if (arg.is_object()) r = arg;
  if (!r.is_object()) {
    log.print("[Remote Page] new_remote_desktop: the arguments are not a JSON object");
    co_return Json();
  }
  SessionIdArg sid = parseSessionIdArg(r, log);
  if (!sid.ok) co_return Json();
  // Counted before addTab, because the placing step needs the number of tabs the window had before
  // this request.
  const int before = controller_->length();
  std::optional<QRectF> rect = screenRectOf(r, log);
  const std::optional<int> display = displayOf(r, log);
  const QString peer = QString::fromStdString(textOf(r, "id").value_or(""));
  std::weak_ptr<bool> alive = alive_;
  InstanceContext* c = &ctx_;
  const int id = windowId_;
  // The window is placed once the tab is there.
  QTimer::singleShot(0, this, [alive, c, id, peer, before, display, rect] {
    if (!alive.expired())
      detach(placeNewConnectWindow(c, alive, id, peer, before, display, rect), &c->log(), "placing the window");
  });
  addTab(r, sid.id);
  co_return Json();
}

// Returns the peer data a session has cached and, with "close" set, gives up the tab as well. Each
// unmet condition is thrown as an exception, so all failures share one log line and a null reply,
// and none of them closes the tab.
Json ConnectionTabPage::cachedSessionData(const Json& arg) {
  DebugLog& log = ctx_.log();
  try {
    Json r = arg.is_string() ? Json::parse(arg.get<std::string>()) : arg;
    if (!r.is_object()) throw std::invalid_argument("the arguments are not a JSON object");
    auto id = textOf(r, "id");
    if (!id) throw std::invalid_argument("no peer id");
    const QString peer = QString::fromStdString(*id);
    RemotePage* p = page(peer);
    if (!p) throw std::invalid_argument("no tab of " + *id);
    if (!p->ffi()) throw std::invalid_argument("the page of " + *id + " has no session");
    const FfiModel& m = p->ffi()->ffiModel();
    if (!m.pi.isSet) throw std::invalid_argument("the session of " + *id + " has no peer information yet");
    // Copied out before the tab is closed, because closing may take the page and its model with
    // it.
    const std::string text = m.cachedPeerData.toString();
    if (flagOf(r, "close").value_or(false)) {
      p->releaseMacOSInputForTabTransfer();
      // Set before closeBy, so that the flag is already in place when the page is disposed of.
      RemotePageCloseOnDispose::of(ctx_)[peer] = false;
      controller_->closeBy(peer);
    }
    return Json(text);
  } catch (const std::exception& e) {
    log.print(QString("Failed to get cached session data: ") + e.what());
    return Json();
  }
}

// Describes where the selected tab's picture and cursor sit on the local screen. The reply is null
// if there is no selected page, no session, no known displays or no readable window frame.
QCoro::Task<Json> ConnectionTabPage::remoteWindowCoords() {
  const DesktopTabState& s = controller_->value();
  if (s.selected < 0 || s.selected >= static_cast<int>(s.tabs.size())) co_return Json();
  RemotePage* p = page(s.tabs[static_cast<std::size_t>(s.selected)].key);
  if (!p || !p->ffi()) co_return Json();
  std::shared_ptr<FFI> ffi = p->ffi();
  std::optional<RemoteRect> displays = ffi->ffiModel().displaysRect();
  if (!displays) co_return Json();
  WindowHub& hub = shellOf(ctx_).hub();
  QRect frame;
  try {
    // The hub throws for a window it cannot measure; that is logged and answered with null instead
    // of failing the call.
    frame = hub.frame(windowId_);
  } catch (const std::exception&) {
    ctx_.log().print("Failed to get frame of window " + QString::number(windowId_) + ", it may be hidden");
    co_return Json();
  }
  // Runs before the cursor model is read below, so that the coordinates include its effect.
  ffi->cursorModel().moveLocal();
  RemoteWindowCoords coords;
  coords.windowRect = RemoteRect{static_cast<double>(frame.x()), static_cast<double>(frame.y()),
                                 static_cast<double>(frame.width()), static_cast<double>(frame.height())};
  coords.canvas = CanvasCoords::fromCanvasModel(ffi->canvasModel());
  coords.cursor = CursorCoords::fromCursorModel(ffi->cursorModel());
  coords.remoteRect = *displays;
  // The reply is a JSON string that contains the serialized object, so the receiver has to parse
  // it again.
  co_return Json(coords.toJson().dump());
}

// Dispatches a window method by name; an unknown one gets a null reply. Methods that may have
// changed the tabs fall through to the recount at the end, while the selecting and listing ones
// return early because the number of tabs stays the same.
QCoro::Task<Json> ConnectionTabPage::handle(QString method, Json arg, int fromWindowId) {
  ctx_.log().print(remoteMethodLogLine(method, arg, fromWindowId));
  std::weak_ptr<bool> alive = alive_;
  Json reply;
  if (method == "new_remote_desktop") {
    auto adding = newRemoteDesktop(std::move(arg));
    reply = co_await adding;
  } else if (method == "onDestroy") {
    controller_->clear();
  } else if (method == "rebuild") {
    reloadCurrentWindow(ctx_);
  } else if (method == "active_session" || method == "active_display_session") {
    bool found = false;
    // "active_session" passes the bare peer id as a string, whereas "active_display_session"
    // passes an object, or its text, with "id" and "display".
    if (method == "active_session") {
      if (arg.is_string()) found = controller_->jumpToByKey(QString::fromStdString(arg.get<std::string>()));
    } else {
      Json r = arg.is_string() ? Json::parse(arg.get<std::string>(), nullptr, false) : arg;
      auto id = r.is_object() ? textOf(r, "id") : std::nullopt;
      auto d = r.is_object() ? intOf(r, "display") : std::nullopt;
      if (id && d) found = controller_->jumpToByKeyAndDisplay(QString::fromStdString(*id), *d);
      else ctx_.log().print("[Remote Page] active_display_session: needs {\"id\", \"display\"}");
    }
    // Brought to the front without waiting for the main window's answer.
    if (found) detach(windowOnTop(ctx_, windowId_), &ctx_.log(), "bringing the window to the front");
    co_return Json(found);
  } else if (method == "get_remote_list" || method == "get_session_id_list") {
    std::vector<RemoteTabEntry> tabs;
    for (const TabInfo& t : controller_->value().tabs) {
      RemotePage* p = page(t.key);
      // A tab without a session is still listed, with a null UUID.
      tabs.push_back({t.key, p && p->ffi() ? p->ffi()->sessionId() : QUuid()});
    }
    co_return Json((method == "get_remote_list" ? remoteListText(tabs) : sessionIdListText(tabs)).toStdString());
  } else if (method == "get_cached_session_data") {
    reply = cachedSessionData(arg);
  } else if (method == "remote_window_coords") {
    auto coords = remoteWindowCoords();
    reply = co_await coords;
  } else if (method == "set_fullscreen") {
    // Only the string "true" turns full screen on; any other argument, a JSON boolean included,
    // turns it off.
    const bool on = arg.is_string() && arg.get<std::string>() == "true";
    StateGlobal& sg = ctx_.stateGlobal();
    // The hub is asked only when the mode really changes, but the shared state is set every time.
    if (sg.fullscreen.value() != on) {
      WindowHub& hub = shellOf(ctx_).hub();
      if (hub.isOpen(windowId_)) hub.setFullscreen(windowId_, on);
    }
    sg.setFullscreen(on);
  }
  // The awaited branches may end after the page was destroyed; `alive` is a local and can still be
  // tested then, unlike the members.
  if (!alive.expired()) updateRemoteCount();
  co_return reply;
}

// ---- the window's root ----

DesktopRemoteScreen::DesktopRemoteScreen(InstanceContext& ctx, Json params, QWidget* parent)
    : QWidget(parent), globalFFI_(ctx.globalFFI()) {
  setObjectName("DesktopRemoteScreen");
  // A failure here is logged and the window opens anyway.
  try {
    (void)ctx.bind().mainInitInputSource();
  } catch (const std::exception& e) {
    ctx.log().print(QString("main_init_input_source failed: ") + e.what());
  }
  // Follows the initialisation above, so the input source is read after it has been set up.
  ctx.stateGlobal().getInputSource(true);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  tabPage_ = new ConnectionTabPage(ctx, std::move(params), this);
  l->addWidget(tabPage_);
}

DesktopRemoteScreen::~DesktopRemoteScreen() = default;

FfiModel* DesktopRemoteScreen::ffiModel() const { return globalFFI_ ? &globalFFI_->ffiModel() : nullptr; }

SessionView makeRemoteScreen(InstanceContext& ctx, const Json& params) {
  auto* screen = new DesktopRemoteScreen(ctx, params);
  SessionView v;
  v.view = screen;
  // Calls go directly to the tab page, bypassing the screen; after the page has gone they answer
  // null.
  v.handle = [page = QPointer<ConnectionTabPage>(screen->tabPage())](QString m, Json a, int from) -> QCoro::Task<Json> {
    if (!page) co_return Json();
    co_return co_await page->handle(m, std::move(a), from);
  };
  return v;
}

}  // namespace korvane
