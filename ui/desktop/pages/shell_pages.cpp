/*
 * Supplies the root view of each window kind and connects those views to the state of their
 * window. shellPages() returns the set of factories; session windows are routed by kind, and a
 * kind with no screen of its own gets SessionScreen. The factories capture pointers to the
 * InstanceContext, its registry or its state, so these must outlive the callbacks. In
 * SessionScreen the tab controller holds the truth: addPeer() and handle() change it, and its
 * state listener then discards pages that no tab uses.
 */
#include "desktop/pages/shell_pages.hpp"

#include <QPointer>
#include <QVBoxLayout>

#include "common/helpers.hpp"
#include "common/widgets/dialog/session_dialogs.hpp"
#include "common/widgets/address_book.hpp"
#include "common/widgets/cm_window_env.hpp"
#include "common/widgets/my_group.hpp"
#include "common/widgets/peer_tab_page.hpp"
#include "common/widgets/printer_request_dialog.hpp"
#include "desktop/pages/desktop_home_page.hpp"
#include "desktop/pages/desktop_setting_page.hpp"
#include "desktop/pages/desktop_tab_page.hpp"
#include "desktop/pages/install_page.hpp"
#include "desktop/pages/server_page.hpp"
#include "desktop/screen/desktop_file_transfer_screen.hpp"
#include "desktop/screen/desktop_port_forward_screen.hpp"
#include "desktop/screen/desktop_remote_screen.hpp"
#include "desktop/screen/desktop_terminal_screen.hpp"
#include "desktop/screen/desktop_view_camera_screen.hpp"
#include "desktop/widgets/tabbar/close_confirm.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "desktop/widgets/update_progress.hpp"
#include "main/tab_controller.hpp"
#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/account_state.hpp"
#include "main/app_shell.hpp"
#include "main/instance_context.hpp"
#include "main/link_handler.hpp"
#include "main/multi_window_manager.hpp"
#include "main/refresh_wrapper.hpp"
#include "main/session_window.hpp"
#include "main/shell_helpers.hpp"
#include "main/style.hpp"
#include "main/theme.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/view_binding.hpp"
#include "models/chat_model/chat_model.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

RootViews shellPages() {
  RootViews v;
  v.desktopTabPage = makeDesktopTabPage;
  v.desktopServerPage = makeDesktopServerPage;
  v.installPage = makeInstallPage;
  v.sessionScreen = [](InstanceContext& ctx, WindowType kind, const Json& argument) {
    if (kind == WindowType::PortForward) return makePortForwardScreen(ctx, argument);
    if (kind == WindowType::FileTransfer) return fileTransferSessionView(ctx, argument);
    if (kind == WindowType::Terminal) return makeTerminalScreen(ctx, argument);
    if (kind == WindowType::ViewCamera) return makeViewCameraScreen(ctx, argument);
    if (kind == WindowType::RemoteDesktop) return makeRemoteScreen(ctx, argument);
    // The remaining kinds share this plain tabbed screen. It is created without a parent, and
    // whoever receives the SessionView gets it as view.
    auto* screen = new SessionScreen(ctx, kind, argument);
    SessionView s;
    s.view = screen;
    // The handler can be kept longer than the widget, so it holds a QPointer, which turns null
    // when the screen is deleted. A call that arrives after that is answered with a null Json
    // instead of reaching a dead object.
    s.handle = [screen = QPointer<SessionScreen>(screen)](QString m, Json a, int from) -> QCoro::Task<Json> {
      if (!screen) co_return Json();
      co_return co_await screen->handle(m, std::move(a), from);
    };
    return s;
  };
  return v;
}

// Fills in the hooks of env before a session is built from it. The hooks keep raw pointers to the
// registry, the global state and the dialog manager, so all three must live as long as the session
// that uses them.
void wireSessionEnv(InstanceContext& ctx, OverlayDialogManager& dialogs, SessionEnv& env) {
  Registry* states = &ctx.registry();
  env.cursor.showsRemoteCursor = [states](const std::string& peer) {
    // The state is looked up on each call rather than captured once, so a peer whose state is
    // registered later is still found, and one that has gone reads as false.
    auto shown = states->tryFind<Rx<bool>>(ShowRemoteCursorState.tag(QString::fromStdString(peer)));
    return shown && shown->value();
  };
  env.cursor.setRemoteCursorMoved = [states](const std::string& peer) {
    if (auto moved = states->tryFind<Rx<bool>>(RemoteCursorMovedState.tag(QString::fromStdString(peer))))
      moved->set(true);
  };
  // Numbers the cursor models of this window, so platform cursor keys of its sessions
  // never meet.
  struct CursorModelCount {
    uint64_t made = 0;
  };
  // One counter is shared by all sessions of the window: the first call puts it in the registry
  // and later calls find the same object. A counter made per session would restart at 1 and
  // produce equal numbers.
  auto count = ctx.registry().tryFind<CursorModelCount>();
  if (!count) count = ctx.registry().put(std::make_shared<CursorModelCount>(), {}, true);
  // The increment comes before the read, so the first model gets 1, the second 2, and 0 is never
  // handed out. The captured shared pointer keeps the counter alive along with the hook.
  env.cursor.nextModelNumber = [count] { return ++count->made; };
  // Which keyboard path the session's keys take: "Input source 2" is the window's own key
  // events, the other sources the core's keyboard capture.
  StateGlobal* state = &ctx.stateGlobal();
  env.input.inputSource = [state] { return state->getInputSource(); };
  OverlayDialogManager* d = &dialogs;
  wireSessionWindow(ctx, d, env.window);
  wireSessionDialogs(dialogs, env.window);
  env.printerRequest = [d](const Json& event, const QUuid& sessionId) { handlePrinterRequest(*d, event, sessionId); };
}

// Builds the main window's page from callbacks, so the home page and the settings are made when
// DesktopTabPage asks for them, not here. Everything it needs from the account or the peer lists
// is read through ctx at the time of the call.
QWidget* makeDesktopTabPage(InstanceContext& ctx) {
  DesktopTabPageParts parts;
  InstanceContext* c = &ctx;
  // The home page and the settings show the global session's controlled-side state, read
  // with this window's option rules and texts.
  if (std::shared_ptr<FFI> ffi = ctx.globalFFI()) ffi->serverModel().setWindowEnv(cmWindowEnv(ctx));
  // The window's left Shift key drives the peer lists' range selection (unless the
  // instance was given its own seam).
  if (AppShell& shell = shellOf(ctx); !shell.setShiftDown)
    shell.setShiftDown = [c](bool down) { peerTabModelOf(*c).setShiftDown(down); };
  // Three levels of factories nest here: the home page makes the peer tab page, which in turn
  // makes the address book and group panes. Each level captures only the context pointer, so none
  // depends on a local of the level above.
  parts.homePage = [c]() -> QWidget* {
    DesktopHomePageParts home;
    home.connection.peerTabPage = [c]() -> QWidget* {
      PeerTabPageParts panes;
      panes.addressBook = [c](PeerTabModel& tabs, QWidget* p) { return makeAddressBookPane(*c, tabs, p); };
      panes.myGroup = [c](PeerTabModel& tabs, QWidget* p) { return makeMyGroupPane(*c, tabs, p); };
      return new PeerTabPage(*c, std::move(panes));
    };
    home.handleUpdate = [c](const QString& url) { handleUpdate(*c, url); };
    return new DesktopHomePage(*c, std::move(home));
  };
  parts.userName = [c] { return userModelOf(*c).userName(); };
  parts.canUseSettings = [c] { return userModelOf(*c).canUseSettings(); };
  parts.settingsPage = [c](const QString& initialPage) -> QWidget* {
    // A name that matches no settings tab opens the general tab.
    return new DesktopSettingPage(*c, settingsTabFromName(initialPage).value_or(SettingsTabKey::general));
  };
  auto* tabs = new DesktopTabPage(ctx, std::move(parts));
  // The settings icon follows the signed-in user: a sign-in, a sign-out, a changed profile.
  UserModel& user = userModelOf(ctx);
  // One callback serves the model's own notification and three of its fields, since a field such
  // as note can change by itself. It only asks the page to refresh, so running it several times
  // for one sign-in does no harm.
  auto refresh = [tabs] { tabs->refreshSettingsIcon(); };
  user.listen(tabs, refresh);
  user.userName.listen(tabs, refresh);
  user.isAdmin.listen(tabs, refresh);
  user.note.listen(tabs, refresh);
  return tabs;
}

QWidget* makeDesktopServerPage(InstanceContext& ctx) { return new DesktopServerPage(ctx); }

// qobject_cast also gives null for a null pointer, so the argument needs no check beforehand. The
// result points to the page's controller and is not owned by the caller.
DesktopTabController* cmTabsOf(QWidget* serverPage) {
  auto* page = qobject_cast<DesktopServerPage*>(serverPage);
  return page ? &page->tabController() : nullptr;
}

QWidget* makeInstallPage(InstanceContext& ctx) { return new InstallPage(ctx); }

namespace {

// RemoteDesktop and any kind not named here count as a remote screen.
DesktopTabType tabTypeOf(WindowType kind) {
  switch (kind) {
    case WindowType::FileTransfer: return DesktopTabType::fileTransfer;
    case WindowType::ViewCamera: return DesktopTabType::viewCamera;
    case WindowType::PortForward: return DesktopTabType::portForward;
    case WindowType::Terminal: return DesktopTabType::terminal;
    default: return DesktopTabType::remoteScreen;
  }
}

}  // namespace

// The order matters: the controller comes first because the registry entry, the close callback and
// the tab bar all refer to it. The first peer is added last, when the bar and the state listener
// are already in place.
SessionScreen::SessionScreen(InstanceContext& ctx, WindowType kind, const Json& argument)
    : ctx_(ctx), kind_(kind) {
  setObjectName("SessionScreen");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  controller_ = std::make_shared<DesktopTabController>(ctx, tabTypeOf(kind));
  // Other code of this window can now find the controller by its type.
  ctx.registry().put<DesktopTabController>(controller_);
  registerCloseConfirmQuestion(ctx);
  DesktopTabOptions o;
  o.labelGetter = true;
  o.selectedBorderColor = QColor::fromRgba(0xFF0071FF);
  InstanceContext* c = &ctx;
  DesktopTabController* tabs = controller_.get();
  // Closing may have to wait for an answer from the user, and the screen can be gone by then. The
  // weak pointer expires together with alive_, which lets the closing code notice that before it
  // touches the tabs again.
  o.onWindowCloseButton = [c, tabs, alive = std::weak_ptr<bool>(alive_)] {
    return closeAllTabsOnWindowClose(*c, *tabs, alive);
  };
  tab_ = new DesktopTab(ctx, *controller_, std::move(o), this);
  l->addWidget(tab_);
  // Whatever changes the tabs, be it the bar, a peer being added or a call from another window,
  // ends up here, so no caller has to clean up pages itself.
  controller_->state.listen(this, [this] { dropUnusedPages(); });
  // The type checks come before get, which would throw on a value that is not a string. Without a
  // usable id the window starts with no tabs.
  if (argument.is_object() && argument.contains("id") && argument["id"].is_string()) {
    QString id = QString::fromStdString(argument["id"].get<std::string>());
    addPeer(id);
  }
}

// Left to QWidget, the bar would be deleted with the other children, which happens after the
// members of this class, controller_ included, have been destroyed. Deleting it by hand also takes
// it off the child list, so it is not deleted twice.
SessionScreen::~SessionScreen() {
  // The bar goes while the controller it observes is still there.
  delete tab_;
}

// Relies on addPeer() using the peer id as the tab key.
QStringList SessionScreen::peers() const {
  QStringList out;
  for (const TabInfo& t : controller_->value().tabs) out << t.key;
  return out;
}

// The page is a child of this screen, while pages_ only watches it: a QPointer there turns null if
// the page is deleted elsewhere.
QWidget* SessionScreen::makePage(const QString& id) {
  auto* w = new QWidget(this);
  w->setObjectName("SessionPage:" + id);
  // Qt shows a child along with its parent unless it was hidden explicitly, so without this the
  // page could appear on top of the tab bar.
  w->hide();
  auto* l = new QVBoxLayout(w);
  auto* title = new QLabel(w);
  title->setObjectName("title");
  WindowType kind = kind_;
  bindView(title, [title, kind] { title->setText(getWindowName(kind)); });
  l->addWidget(title);
  auto* peer = new QLabel(id, w);
  peer->setObjectName("peer");
  l->addWidget(peer);
  l->addStretch(1);
  // A plain child widget paints no background of its own, and what lies beneath would show
  // through.
  w->setAutoFillBackground(true);
  pages_.push_back(w);
  return w;
}

// Keeps one tab per peer. Asking for "123" twice makes one page the first time and just selects
// its tab the second time.
void SessionScreen::addPeer(const QString& id) {
  if (controller_->indexOf(id) >= 0) {
    controller_->jumpToByKey(id);
    return;
  }
  TabInfo t;
  t.key = id;
  t.label = id;
  t.page = makePage(id);
  controller_->add(std::move(t));
}

void SessionScreen::dropUnusedPages() { dropUnusedTabPages(pages_, controller_->value()); }

// Answers calls from other windows; the sender's id is not used. Requests with nothing to report,
// and unknown methods, return a null Json.
QCoro::Task<Json> SessionScreen::handle(QString method, Json arg, int) {
  if (method == "new_remote_desktop" || method == "new_file_transfer" ||
      method == "new_view_camera" || method == "new_port_forward") {
    if (arg.is_string()) {
      // Here the argument is text holding JSON, such as {"id":"123"}, unlike the constructor's
      // ready object. With exceptions turned off, malformed text gives a discarded value, which is
      // not an object and is therefore ignored.
      Json msg = Json::parse(arg.get<std::string>(), nullptr, false);
      if (msg.is_object() && msg.contains("id") && msg["id"].is_string())
        addPeer(QString::fromStdString(msg["id"].get<std::string>()));
    }
    co_return Json();
  }
  if (method == "active_session") {
    // Found: brought forward.
    co_return Json(arg.is_string() && controller_->jumpToByKey(QString::fromStdString(arg.get<std::string>())));
  }
  // With tabs 11 and 22 the answer is "11,22"; with no tabs it is an empty string, not null.
  if (method == "get_remote_list") co_return Json(peers().join(",").toStdString());
  if (method == "rebuild") {
    reloadCurrentWindow(ctx_);
    co_return Json();
  }
  co_return Json();
}

}  // namespace korvane
