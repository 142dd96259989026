/*
 * Holds the camera tabs of one window and answers the calls that other windows send to it. Tabs
 * live in the controller: addTab builds a page and adds it there, and the controller's callbacks
 * report selection, removal and state changes back to this class, which then updates the title,
 * the counters and the list of pages. When the last tab goes, a loop closes the window itself.
 * Closing by the user passes through a question first, while calls from other windows close
 * directly. Handlers may run after the page is gone, so they capture a weak flag and test it
 * before touching members.
 */
#include "desktop/pages/view_camera_tab_page.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include <stdexcept>

#include "common/json_fields.hpp"
#include "common/tasks.hpp"
#include "common/timer_service.hpp"
#include "common/widgets/dialog/audit_dialogs.hpp"
#include "desktop/pages/view_camera_page.hpp"
#include "desktop/screen/remote_tab_rules.hpp"
#include "desktop/widgets/remote_toolbar.hpp"
#include "desktop/widgets/tabbar/close_confirm.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "desktop/widgets/toolbar_state.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/app_shell.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/link_handler.hpp"
#include "main/multi_window_manager.hpp"
#include "main/screens.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/shell_helpers.hpp"
#include "main/tab_controller.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/window_hub.hpp"
#include "models/session_model/remote_window_coords.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kPrefix = "[View Camera Page] ";
// The desktop-window icon, sharp when selected and outlined when not.
const QString kActiveIcon = QString(QChar(0xE30C));
const QString kInactiveIcon = QString(QChar(0xE30C));

// A missing key or a value that isn't an array gives nullopt, while an empty array gives an empty
// list. Elements that aren't integers are dropped: [1, "a", 2.5, 3] becomes {1, 3}.
std::optional<std::vector<int32_t>> intsOf(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return std::nullopt;
  std::vector<int32_t> out;
  for (const Json& v : *it)
    if (v.is_number_integer()) out.push_back(v.get<int32_t>());
  return out;
}

// A rectangle that can't be parsed is logged and treated as absent, so a bad value never stops the
// tab from opening.
std::optional<QRectF> screenRectOf(const Json& j, DebugLog& log) {
  try {
    return parseParamScreenRect(j);
  } catch (const std::exception& e) {
    log.print(QString(kPrefix) + "Ignoring the screen rectangle: " + e.what());
    return std::nullopt;
  }
}

// The connection picture of a tab: the asset when the bundle has it, else a lock.
QPixmap connectionPicture(const QString& asset, bool secure, bool relay) {
  QImage img(18, 18, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels; without the fill they would show around the drawing.
  img.fill(Qt::transparent);
  QPainter p(&img);
  if (QFile::exists(":/" + asset)) {
    QSvgRenderer svg(":/" + asset);
    svg.render(&p, QRectF(0, 0, 18, 18));
  } else {
    p.drawPixmap(0, 0, materialPixmap(secure ? 0xE897 : 0xE898, 18, secure ? QColor(0x4C, 0xAF, 0x50) : QColor(0xE5, 0x39, 0x35)));
    // A 6 by 6 square covering pixels 12 to 17 both ways, the bottom right corner of the 18 pixel
    // picture.
    if (relay) p.fillRect(12, 12, 6, 6, QColor(0xF8, 0x9C, 0x1C));
  }
  // The painter must let go of the image before it is converted and before the two are destroyed.
  p.end();
  return QPixmap::fromImage(img);
}

// Takes its text by value, because the menu that started it closes while the call to the main
// window is still running.
QCoro::Task<> askToMoveTab(InstanceContext* c, QString text) {
  auto called = korvaneWinManager(*c).call(WindowType::Main, "move_tab_to_new_window", Json(text.toStdString()));
  co_await called;
}

// The window of a new tab: placed (on the asked screen, or where it was when it had no
// tab), then brought to the front.
QCoro::Task<> placeNewTab(InstanceContext* c, int id, QString peer, int before, std::optional<int> display,
                          std::optional<QRectF> rect) {
  // The count of tabs from before the new one is passed on, since the placement depends on whether
  // the window was empty.
  auto placed = setNewConnectWindowFrame(*c, id, peer, before, WindowType::ViewCamera, display, rect);
  co_await placed;
  auto top = windowOnTop(*c, id);
  co_await top;
}

}  // namespace

// The text is made from the redacted copy and never from the arguments themselves. A string is
// printed bare and other values as JSON: active_session with "123" from window 0 ends in "call
// active_session with args 123 from window 0".
QString viewCameraMethodLogLine(const QString& method, const Json& args, int fromWindow) {
  const Json red = redactSecrets(args);
  const std::string text = red.is_string() ? red.get<std::string>() : red.dump();
  return QString(kPrefix) + "call " + method + " with args " + QString::fromStdString(text) + " from window " +
         QString::number(fromWindow);
}

// Four fields joined by commas, in a fixed order: window 3 and peer 123 give "3,123,", then the
// session id without braces, then ",ViewCamera". The main window receives it as one string.
QString viewCameraMoveTabArgument(int windowId, const QString& peerId, const QUuid& sessionId) {
  return QString::number(windowId) + "," + peerId + "," + sessionId.toString(QUuid::WithoutBraces) + ",ViewCamera";
}

std::vector<ViewCameraTabMenuEntry> viewCameraTabMenuEntries(int tabCount) {
  using E = ViewCameraTabMenuEntry;
  std::vector<E> out{E::toggleToolbar};
  // With a single tab there is nothing to separate, so the menu is toggleToolbar, divider,
  // copyFingerprint, close; from two tabs on, moveTab stands second.
  if (tabCount > 1) out.push_back(E::moveTab);
  out.insert(out.end(), {E::divider, E::copyFingerprint, E::close});
  return out;
}

ViewCameraTabPage::ViewCameraTabPage(InstanceContext& ctx, Json params, QWidget* parent)
    : QWidget(parent), ctx_(ctx), params_(params.is_object() ? std::move(params) : Json::object()) {
  setObjectName("ViewCameraTabPage");
  // The id in the parameters wins over the context's own; if neither is there, windowId_ keeps its
  // initial value.
  if (auto id = intOf(params_, "windowId"))
    windowId_ = *id;
  else if (ctx.kWindowId)
    windowId_ = *ctx.kWindowId;
  controller_ = std::make_shared<DesktopTabController>(ctx, DesktopTabType::viewCamera);
  // Registered so that other code of this window can find the controller. It may therefore outlive
  // this widget, which is why the destructor clears the callbacks.
  ctx.registry().put<DesktopTabController>(controller_);
  registerCloseConfirmQuestion(ctx);
  RemoteCountState::init(ctx.registry());
  const std::optional<QRectF> rect = screenRectOf(params_, ctx.log());
  if (rect) detach(tryMoveToScreenAndSetFullscreen(ctx, rect), &ctx.log(), "moving to the screen");

  std::weak_ptr<bool> alive = alive_;
  // Both callbacks are set before the first addTab below, so the first tab is reported like the
  // later ones.
  controller_->onTabSelected = [this, alive](const QString& key) {
    if (!alive.expired()) onTabSelected(key);
  };
  controller_->onTabRemoved = [this, alive](int, const QString& key) {
    if (!alive.expired()) onRemoveId(key);
  };

  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  DesktopTabOptions o;
  o.labelGetter = true;
  o.selectedBorderColor = QColor::fromRgba(0xFF0071FF);
  o.tail = makeAddButton(ctx);
  // Answers true once the page is gone, so that nothing is left to hold up the window's closing.
  o.onWindowCloseButton = [this, alive]() -> QCoro::Task<bool> {
    if (alive.expired()) co_return true;
    auto closing = handleWindowCloseButton();
    co_return co_await closing;
  };
  o.tabBuilder = [this, alive](const QString& key, QWidget* icon, QWidget* label, TabThemeConf) -> QWidget* {
    if (alive.expired()) return new QWidget;
    return buildTab(key, icon, label);
  };
  tab_ = new DesktopTab(ctx, *controller_, std::move(o), this);
  l->addWidget(tab_);
  // Follows each change of the tab list, whatever caused it, so pages whose tab went are dropped
  // in one place.
  controller_->state.listen(this, [this] { dropUnusedPages(); });

  addTab(params_);
  updateRemoteCount();
  // Skipped when a screen was asked for: the remembered position would compete with the move
  // started above.
  if (!rect) restoreTabWindowPositionLater(this, ctx, WindowType::ViewCamera, windowId_);
}

ViewCameraTabPage::~ViewCameraTabPage() {
  *alive_ = false;
  // These callbacks reach into this object, and deleting the bar and the pages below must not call
  // back into it.
  controller_->onTabRemoved = nullptr;
  controller_->onTabSelected = nullptr;
  // The bar goes while the controller it observes is still there, then the pages.
  delete tab_;
  tab_ = nullptr;
  // A page deleted earlier leaves a null pointer here, and deleting null does nothing.
  for (auto& p : pages_) delete p.data();
  pages_.clear();
  // Catches page children that are no longer in the list, so that all of them go while the
  // controller and the context are still usable.
  for (ViewCameraPage* p : findChildren<ViewCameraPage*>(QString(), Qt::FindDirectChildrenOnly)) delete p;
}

// Null both for a peer without a tab and for a tab whose widget isn't a camera page.
ViewCameraPage* ViewCameraTabPage::page(const QString& peerId) const {
  return qobject_cast<ViewCameraPage*>(controller_->widget(peerId));
}

QStringList ViewCameraTabPage::peers() const {
  QStringList out;
  for (const TabInfo& t : controller_->value().tabs) out << t.key;
  return out;
}

// Copies the controller's length instead of counting up and down, so calling it too often does no
// harm.
void ViewCameraTabPage::updateRemoteCount() {
  if (auto count = RemoteCountState::find(ctx_.registry())) count->set(controller_->length());
}

// True means the peer has a tab afterwards, whether new or already there. False means no id, an
// empty id or a session id that can't be parsed, and then no tab is touched.
bool ViewCameraTabPage::addTab(const Json& r) {
  auto peer = textOf(r, "id");
  if (!peer || peer->empty()) return false;
  const QString id = QString::fromStdString(*peer);
  SessionIdArg sid = parseSessionIdArg(r, ctx_.log());
  if (!sid.ok) return false;
  // Must exist before the controller builds the tab, because buildTab looks the state up once and
  // shows no connection icon without it.
  ConnectionTypeState::init(ctx_.registry(), id);
  // A peer with a tab keeps it as it is: building a page would reset its session's
  // shared states.
  if (controller_->indexOf(id) >= 0) {
    controller_->jumpToByKey(id);
    return true;
  }
  ViewCameraPageArgs a;
  a.id = id;
  a.password = textOf(r, "password");
  a.isSharedPassword = flagOf(r, "isSharedPassword");
  a.forceRelay = flagOf(r, "forceRelay");
  a.connToken = textOf(r, "connToken");
  a.sessionId = sid.id;
  a.tabWindowId = intOf(r, "tab_window_id");
  a.display = intOf(r, "display");
  a.displays = intsOf(r, "displays");
  a.tabController = controller_.get();
  a.toolbarState = std::make_shared<ToolbarState>(ctx_);
  auto* page = new ViewCameraPage(ctx_, std::move(a), this);
  ++pagesBuilt_;
  // Keeps the new page from showing at a default place over the tab bar before the controller has
  // taken it in.
  page->hide();
  pages_.push_back(page);
  TabInfo t;
  t.key = id;
  t.label = id;
  t.activeIcon = kActiveIcon;
  t.inactiveIcon = kInactiveIcon;
  t.page = page;
  QPointer<ViewCameraPage> guard(page);
  // Reads the display from the live session each time it is asked, so a later switch of display is
  // seen. The guard covers a page deleted while the tab's data is still held somewhere.
  t.sessionDisplay = [guard](bool isCamera) -> std::optional<int> {
    if (!isCamera || !guard || !guard->ffi()) return std::nullopt;
    return guard->ffi()->ffiModel().pi.currentDisplay;
  };
  std::weak_ptr<bool> alive = alive_;
  // Goes through closeTab and not straight to the controller, so the audit question is asked
  // first.
  t.closeAction = [this, alive, id] {
    if (!alive.expired()) detach(closeTab(id), &ctx_.log(), "closing a camera tab");
  };
  controller_->add(std::move(t));
  return true;
}

// Also called by each new page on its first turn of the event loop. The core, the window title and
// the unread count all follow the selected peer.
void ViewCameraTabPage::onTabSelected(const QString& peerId) {
  if (ViewCameraPage* p = page(peerId); p && p->ffi())
    detachAwait(ctx_.bind().setCurSessionId(p->ffi()->sessionId()), &ctx_.log(), "set_cur_session_id");
  WindowHub& hub = shellOf(ctx_).hub();
  // The window may already be closed while the tabs are still being cleared.
  if (hub.isOpen(windowId_)) hub.setTitle(windowId_, getWindowNameWithId(ctx_, peerId));
  // The counter exists only if something has registered it for this peer; selecting the tab marks
  // its messages as read.
  if (auto unread = ctx_.registry().tryFind<Rx<int>>(UnreadChatCountState.tag(peerId))) unread->set(0);
}

void ViewCameraTabPage::dropUnusedPages() { dropUnusedTabPages(pages_, controller_->value()); }

void ViewCameraTabPage::onRemoveId(const QString& peerId) {
  // The controller has already taken the tab out, so a length of 0 means this was the last one.
  // The loop is given hooks to look at the window again, since a tab may be added meanwhile.
  if (controller_->length() == 0) {
    WindowHub* hub = &shellOf(ctx_).hub();
    DesktopTabController* tabs = controller_.get();
    std::weak_ptr<bool> alive = alive_;
    const int id = windowId_;
    CloseLoopHooks hooks;
    // The flag is tested first: once the page is gone the raw controller pointer is not read, and
    // the answer is that the window has a tab.
    hooks.hasTab = [alive, tabs] { return alive.expired() || tabs->length() > 0; };
    // A window that no longer exists counts as hidden.
    hooks.isHidden = [hub, id] {
      NativeWindow* w = hub->window(id);
      return !w || w->isHidden();
    };
    hooks.closeWindow = [hub, id] {
      if (hub->isOpen(id)) hub->close(id);
    };
    detach(loopCloseWindow(ctx_.timers(), std::move(hooks)), &ctx_.log(), "closing the camera window");
  }
  // Undoes the init made in addTab, so that a later tab of the same peer starts with a fresh
  // connection state.
  ConnectionTypeState::remove(ctx_.registry(), peerId);
  updateRemoteCount();
}

// The peer id is a copy because the caller's string may be gone while the question is open. The
// page itself can go in that time too, so the flag is tested before the controller is used.
QCoro::Task<> ViewCameraTabPage::closeTab(QString peerId) {
  std::weak_ptr<bool> alive = alive_;
  auto check = desktopTryShowTabAuditDialogCloseCancelled(ctx_, peerId, *controller_);
  const bool cancelled = co_await check;
  if (alive.expired() || cancelled) co_return;
  controller_->closeBy(peerId);
}

QCoro::Task<bool> ViewCameraTabPage::handleWindowCloseButton() {
  auto closing = closeSessionWindowByButton(ctx_, *controller_, alive_);
  const bool closed = co_await closing;
  co_return closed;
}

QWidget* ViewCameraTabPage::buildTab(const QString& peerId, QWidget* icon, QWidget* label) {
  auto* box = new QWidget;
  box->setObjectName("ViewCameraTab");
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* picture = new QLabel(box);
  picture->setObjectName("connectionIcon");
  picture->setFixedSize(18, 18);
  auto* unread = new QLabel(box);
  unread->setObjectName("unreadCount");
  unread->setAlignment(Qt::AlignCenter);
  unread->setStyleSheet("background: #FF4D4F; color: white; border-radius: 7px; padding: 0 4px;");
  row->addWidget(icon);
  row->addWidget(picture);
  row->addSpacing(5);
  row->addWidget(label);
  row->addSpacing(4);
  row->addWidget(unread);
  // These states are looked up once and held by shared pointers, so the tab can go on reading them
  // after the registry has dropped them.
  std::shared_ptr<ConnectionType> type = ctx_.registry().tryFind<ConnectionType>(ConnectionTypeState::tag(peerId));
  auto fingerprint = ctx_.registry().tryFind<Rx<QString>>(FingerprintState.tag(peerId));
  auto unreadCount = ctx_.registry().tryFind<Rx<int>>(UnreadChatCountState.tag(peerId));
  InstanceContext* c = &ctx_;
  // Redraws the whole tab content from the current values, so every listener can share it. It
  // holds plain pointers to children of the box; the listeners are tied to the box too.
  auto refresh = [c, picture, unread, type, fingerprint, unreadCount] {
    const bool valid = type && type->isValid();
    picture->setVisible(valid);
    const int count = unreadCount ? unreadCount->value() : 0;
    // Unread messages alone don't show the badge: until the connection type is valid, both it and
    // the icon stay hidden.
    unread->setVisible(valid && count > 0);
    unread->setText(QString::number(count));
    if (!valid) return;
    const QString secure = type->secure.value(), direct = type->direct.value();
    const QString asset = connectionIconAsset(secure, direct);
    picture->setProperty("asset", asset);
    picture->setPixmap(connectionPicture(asset, secure == "secure", !direct.isEmpty()));
    const QString fp = fingerprint ? fingerprint->value() : QString();
    Translator& tr = c->translator();
    picture->setToolTip(getConnectionText(tr, secure == "secure", direct.isEmpty(), type->streamType.value()) + "\n" +
                        tr.translate("Fingerprint") + ":\n" + (fp.isEmpty() ? "N/A" : fingerprintTooltipText(fp)));
  };
  if (type) {
    type->secure.listen(box, refresh);
    type->direct.listen(box, refresh);
    type->streamType.listen(box, refresh);
  }
  if (fingerprint) fingerprint->listen(box, refresh);
  if (unreadCount) unreadCount->listen(box, refresh);
  // Sets the first look; without it an unused badge would show until one of the states changed.
  refresh();

  // The secondary button opens the tab menu once the session knows its peer.
  struct MenuPress : QObject {
    std::function<bool(QMouseEvent*)> onPress;
    using QObject::QObject;
    // The result of onPress decides whether the press goes on to the tab: true consumes it, false
    // lets normal selection and dragging work. Events other than presses never reach onPress.
    bool eventFilter(QObject*, QEvent* e) override {
      return e->type() == QEvent::MouseButtonPress && onPress(static_cast<QMouseEvent*>(e));
    }
  };
  auto* press = new MenuPress(box);
  std::weak_ptr<bool> alive = alive_;
  press->onPress = [this, alive, peerId, type](QMouseEvent* e) {
    // The secondary button must be the only one held; with left and right together the press
    // passes through untouched.
    if (alive.expired() || e->buttons() != Qt::RightButton) return false;
    if (!type || !type->isValid()) return true;
    ViewCameraPage* p = page(peerId);
    // Consumes the press without a menu, because the menu's entries need a session that already
    // knows its peer.
    if (!p || !p->ffi() || !p->ffi()->ffiModel().pi.isSet) return true;
    // The menu is built by a callback while the function that closes it is only returned by
    // showRightMenu. The shared holder bridges the gap: it starts empty, is filled on return, and
    // is tested for emptiness when an entry is clicked.
    auto closer = std::make_shared<std::function<void()>>();
    *closer = DesktopTab::showRightMenu(
        [this, peerId, closer] { return buildTabMenu(peerId, [closer] { if (*closer) (*closer)(); }); },
        e->globalPosition().toPoint());
    return true;
  };
  box->installEventFilter(press);
  return box;
}

// Builds the entries in the order viewCameraTabMenuEntries gives. Each action gets its own copy of
// closeMenu and calls it last, after its work was started.
QWidget* ViewCameraTabPage::buildTabMenu(const QString& peerId, std::function<void()> closeMenu) {
  auto* menu = new QFrame;
  menu->setObjectName("ViewCameraTabMenu");
  menu->setFrameShape(QFrame::StyledPanel);
  menu->setAutoFillBackground(true);
  auto* l = new QVBoxLayout(menu);
  l->setContentsMargins(0, 4, 0, 4);
  l->setSpacing(0);
  ViewCameraPage* p = page(peerId);
  std::shared_ptr<FFI> ffi = p ? p->ffi() : nullptr;
  // The page may have gone between the press and this call; the caller then gets an empty frame
  // instead of null.
  if (!ffi) return menu;
  Translator& tr = ctx_.translator();
  std::weak_ptr<bool> alive = alive_;
  QPointer<ViewCameraPage> guard(p);
  // Captures by reference and is used only during this function. The actions passed in outlive it
  // and so must capture by value.
  auto entry = [&](const char* name, const QString& text, std::function<void()> action) {
    auto* b = new QPushButton(tr.translate(text), menu);
    b->setObjectName(name);
    b->setFlat(true);
    b->setFixedHeight(20);
    b->setStyleSheet("text-align: left; padding-left: 8px; padding-right: 5px; border: none;");
    connect(b, &QPushButton::clicked, menu, [action = std::move(action)] { action(); });
    l->addWidget(b);
  };
  for (ViewCameraTabMenuEntry e : viewCameraTabMenuEntries(controller_->length())) {
    switch (e) {
      case ViewCameraTabMenuEntry::toggleToolbar: {
        // Read when the menu is built, so the label tells what a click will do from the state at
        // that time.
        const bool hidden = p->args().toolbarState && p->args().toolbarState->hide.value();
        entry("toggleToolbar", hidden ? "Show Toolbar" : "Hide Toolbar", [guard, closeMenu, this] {
          if (guard && guard->args().toolbarState && guard->ffi())
            detach(guard->args().toolbarState->switchHide(guard->ffi()->sessionId()), &ctx_.log(), "toolbar");
          closeMenu();
        });
        break;
      }
      case ViewCameraTabMenuEntry::moveTab: {
        // The text is fixed while the menu is built, so the click needs neither the page nor its
        // session.
        const QString text = viewCameraMoveTabArgument(windowId_, peerId, ffi->sessionId());
        InstanceContext* c = &ctx_;
        entry("moveTab", "Move tab to new window", [c, text, closeMenu] {
          detach(askToMoveTab(c, text), &c->log(), "move_tab_to_new_window");
          closeMenu();
        });
        break;
      }
      case ViewCameraTabMenuEntry::divider: {
        auto* d = new QFrame(menu);
        d->setObjectName("divider");
        d->setFrameShape(QFrame::HLine);
        d->setFixedHeight(12);
        l->addWidget(d);
        break;
      }
      case ViewCameraTabMenuEntry::copyFingerprint: {
        InstanceContext* c = &ctx_;
        entry("copyFingerprint", "Copy Fingerprint", [c, peerId, closeMenu] {
          // Looked up at the click and not when the menu is built, so a fingerprint that came
          // while the menu was open is copied. Without one an empty string is passed on.
          auto fp = c->registry().tryFind<Rx<QString>>(FingerprintState.tag(peerId));
          onCopyFingerprint(
              c->translator(), fp ? fp->value() : QString(),
              [](const QString& text) { QApplication::clipboard()->setText(text); },
              [c](const QString& text) { showToast(*c, text); });
          closeMenu();
        });
        break;
      }
      case ViewCameraTabMenuEntry::close:
        entry("close", "Close", [this, alive, peerId, closeMenu] {
          if (!alive.expired()) detach(closeTab(peerId), &ctx_.log(), "closing a camera tab");
          closeMenu();
        });
        break;
    }
  }
  return menu;
}

// Arguments are taken by value because the coroutine can suspend. Branches that fill nothing, and
// unknown methods, answer with JSON null. The ones that return early change no number of tabs, so
// they may skip the update of the count at the end.
QCoro::Task<Json> ViewCameraTabPage::handle(QString method, Json arg, int from) {
  ctx_.log().print(viewCameraMethodLogLine(method, arg, from));
  std::weak_ptr<bool> alive = alive_;
  Json reply;
  if (method == "new_view_camera") {
    // Parsing is told not to throw: malformed text gives a discarded value, which isn't an object
    // and ends in the log line below.
    Json r = arg.is_string() ? Json::parse(arg.get<std::string>(), nullptr, false) : Json();
    if (!r.is_object()) {
      ctx_.log().print(QString(kPrefix) + "new_view_camera without a JSON object");
    } else {
      const std::optional<QRectF> rect = screenRectOf(r, ctx_.log());
      // Taken before addTab, so that 0 tells the placement that this is the window's first tab.
      const int before = controller_->length();
      const QString peer = QString::fromStdString(textOf(r, "id").value_or(""));
      const std::optional<int> display = intOf(r, "display");
      if (addTab(r)) {
        InstanceContext* c = &ctx_;
        const int id = windowId_;
        // Placed on the next turn, after the new tab is in. This also runs when the peer already
        // had a tab, which brings the window to the front.
        QMetaObject::invokeMethod(
            this,
            [c, id, peer, before, display, rect, alive] {
              if (alive.expired()) return;
              StateGlobal& state = c->stateGlobal();
              // A window in full screen can't be given a new frame, so it leaves that state before
              // it is placed.
              if (state.fullscreen.value()) {
                WindowHub& hub = shellOf(*c).hub();
                if (hub.isOpen(id)) hub.setFullscreen(id, false);
                state.setFullscreen(false, false);
              }
              detach(placeNewTab(c, id, peer, before, display, rect), &c->log(), "placing the camera window");
            },
            Qt::QueuedConnection);
      }
    }
  } else if (method == "onDestroy") {
    controller_->clear();
  } else if (method == "rebuild") {
    reloadCurrentWindow(ctx_);
  } else if (method == "active_session" || method == "active_display_session") {
    bool found = false;
    if (method == "active_session") {
      if (arg.is_string()) found = controller_->jumpToByKey(QString::fromStdString(arg.get<std::string>()));
    } else {
      Json r = arg.is_string() ? Json::parse(arg.get<std::string>(), nullptr, false) : Json();
      auto peer = r.is_object() ? textOf(r, "id") : std::nullopt;
      auto display = r.is_object() ? intOf(r, "display") : std::nullopt;
      // Both the peer and the display are needed; if one is missing, found stays false and the
      // caller learns that this window has no such tab.
      if (peer && display) found = controller_->jumpToByKeyAndDisplay(QString::fromStdString(*peer), *display, true);
    }
    if (found) {
      auto top = windowOnTop(ctx_, windowId_);
      co_await top;
    }
    co_return Json(found);
  } else if (method == "get_remote_list" || method == "get_session_id_list") {
    std::vector<RemoteTabEntry> tabs;
    for (const TabInfo& t : controller_->value().tabs) {
      ViewCameraPage* p = qobject_cast<ViewCameraPage*>(t.page.data());
      // A tab without a live session is still listed, with a null id, so the list keeps one entry
      // for each tab.
      tabs.push_back({t.key, p && p->ffi() ? p->ffi()->sessionId() : QUuid()});
    }
    co_return Json((method == "get_remote_list" ? remoteListText(tabs) : sessionIdListText(tabs)).toStdString());
  } else if (method == "get_cached_session_data") {
    Json r = arg.is_string() ? Json::parse(arg.get<std::string>(), nullptr, false) : Json();
    try {
      auto peer = r.is_object() ? textOf(r, "id") : std::nullopt;
      if (!peer) throw std::invalid_argument("no peer id");
      const QString id = QString::fromStdString(*peer);
      ViewCameraPage* p = page(id);
      if (!p || !p->ffi()) throw std::runtime_error("no camera tab of " + *peer);
      // Copied into the reply before the tab is closed, because closing can destroy the page and
      // the data with it.
      reply = Json(p->ffi()->ffiModel().cachedPeerData.toString());
      if (flagOf(r, "close").value_or(false)) {
        // Has to be set before closeBy: the page's destructor leads to closeSession, which reads
        // the entry and then leaves the core session open for the window that asked. The direct
        // close also skips the audit question of closeTab.
        ViewCameraCloseSessionOnDispose::of(ctx_).peers[id] = false;
        controller_->closeBy(id);
      }
    } catch (const std::exception& e) {
      ctx_.log().print(QString("Failed to get cached session data: ") + e.what());
      reply = Json();
    }
  } else if (method == "remote_window_coords") {
    const DesktopTabState& s = controller_->value();
    // No selection or an index past the end leaves the reply null.
    if (s.selected >= 0 && s.selected < int(s.tabs.size())) {
      auto* p = qobject_cast<ViewCameraPage*>(s.tabs[std::size_t(s.selected)].page.data());
      if (p && p->ffi()) {
        WindowHub& hub = shellOf(ctx_).hub();
        std::optional<RemoteRect> frame;
        if (hub.isOpen(windowId_) && hub.window(windowId_) && hub.window(windowId_)->isVisible()) {
          const QRect f = hub.frame(windowId_);
          // QRect's right and bottom are the last pixels inside, so 1 is added to get the edge:
          // left 100 and width 800 give right() = 899 and an edge of 900. A hidden or closed
          // window sends no frame.
          frame = RemoteRect{double(f.left()), double(f.top()), double(f.right() + 1), double(f.bottom() + 1)};
        }
        if (auto text = answerRemoteWindowCoords(*p->ffi()->parent(), frame, windowId_, &ctx_.log()))
          reply = Json(*text);
      }
    }
  } else if (method == "set_fullscreen") {
    // Only the string "true" turns full screen on; anything else, a JSON boolean included, turns
    // it off.
    ctx_.stateGlobal().setFullscreen(arg.is_string() && arg.get<std::string>() == "true");
  }
  if (!alive.expired()) updateRemoteCount();
  co_return reply;
}

}  // namespace korvane
