/*
 * Starts a UI instance in its window, shows an error page when that fails, and decides what a
 * close request does. startInstance builds the context, installs the hooks, gives the instance an
 * owner and launches runStartRoutine, which runs appMain. appMain picks a routine by start kind;
 * apart from the idle kind, each awaits initEnv, sets up the root view with runApp and then sizes
 * and shows the window. The routines share the context's AppShell: its hooks, its views and the
 * flags mainStarting, closeDuringStart and mainStartFailed, which onWindowClose reads.
 */
#include "main/main.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <QScreen>
#include <QTimer>

#include <algorithm>

#include "common/helpers.hpp"
#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/account_state.hpp"
#include "main/app_shell.hpp"
#include "main/deep_links.hpp"
#include "main/instance_context.hpp"
#include "main/link_handler.hpp"
#include "main/main_window_methods.hpp"
#include "main/multi_window_manager.hpp"
#include "main/options.hpp"
#include "main/overlay_layer.hpp"
#include "main/refresh_wrapper.hpp"
#include "main/session_access.hpp"
#include "main/session_window.hpp"
#include "main/shell_helpers.hpp"
#include "main/style.hpp"
#include "main/theme.hpp"
#include "main/window_position.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

constexpr QSize kCmSize{300, 490};

// The left Shift key drives the peer lists' range selection.
class ShiftListener : public QObject {
 public:
  ShiftListener(InstanceContext& ctx, QObject* parent) : QObject(parent), ctx_(ctx) {}
  bool eventFilter(QObject* o, QEvent* e) override {
    // Key events reach the window once, after the views inside it passed them on.
    if ((e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) && o == parent()) {
      auto* k = static_cast<QKeyEvent*>(e);
      constexpr quint32 kXkShiftL = 0xffe1;
      // Qt reports Key_Shift for both Shift keys; the native key code tells the left one apart.
      // The event is passed on in either case, so typing is not affected.
      if (k->key() == Qt::Key_Shift && k->nativeVirtualKey() == kXkShiftL) {
        AppShell& shell = shellOf(ctx_);
        if (shell.setShiftDown)
          shell.setShiftDown(e->type() == QEvent::KeyPress);
        else
          shell.noteUnset("setShiftDown");
      }
    }
    return QObject::eventFilter(o, e);
  }

 private:
  InstanceContext& ctx_;
};

// Platform brightness changes reach every window's root view.
class BrightnessWatcher : public QObject {
 public:
  BrightnessWatcher(InstanceContext& ctx, QObject* parent) : QObject(parent), ctx_(ctx) {
    // Qt sends this palette change to the application object, so the filter sits there and not on
    // a window. It ends with the watcher, which runApp makes a child of the root wrapper.
    qApp->installEventFilter(this);
  }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == qApp && e->type() == QEvent::ApplicationPaletteChange) onPlatformBrightnessChanged(ctx_);
    return QObject::eventFilter(o, e);
  }

 private:
  InstanceContext& ctx_;
};

// Stores the mode and returns whether the window came out dark. In system mode without a
// platformIsDark hook the answer is light.
bool applyThemeMode(InstanceContext& ctx, ThemeMode mode) {
  AppShell& shell = shellOf(ctx);
  shell.themeMode = mode;
  bool dark = mode == ThemeMode::dark ||
              (mode == ThemeMode::system && shell.platformIsDark && shell.platformIsDark());
  applyTheme(shell.window(), dark);
  return dark;
}

void showAndFocus(WindowHub& hub, int id) {
  hub.show(id);
  hub.focus(id);
}

void moveTopRight(NativeWindow* w, QSize size) {
  w->resize(size);
  w->placeAtTopRight();
}

}  // namespace

// The list goes through redactOptionList as a whole and then entry by entry through
// redactArgument, so the log shows what both leave. No arguments give "launch args: []".
QString launchArgsLine(const QStringList& args) {
  QStringList shown;
  for (const QString& a : redactOptionList(args)) shown << redactArgument(a);
  return "launch args: [" + shown.join(", ") + "]";
}

QCoro::Task<> appMain(InstanceContext& ctx, QStringList args) {
  ctx.log().print(launchArgsLine(args));
  // Kept for later: runMainApp hands these arguments to the handleUriLink hook once the window is
  // set up.
  ctx.kBootArgs = args;
  const StartArguments& start = ctx.ui().start();
  switch (start.kind) {
    case StartKind::idle:
      // An idle instance still records its window id and type when it has them, but gets no core
      // set-up and no view.
      if (start.hasWindowId) {
        ctx.kWindowId = start.windowId;
        ctx.stateGlobal().windowId = start.windowId;
        ctx.kWindowType = start.windowType;
      }
      ctx.log().print(start.idleReason);
      co_return;
    case StartKind::session:
      // The id and type must be set before runMultiWindow, which reads both optionals without a
      // check.
      ctx.kWindowId = start.windowId;
      ctx.stateGlobal().windowId = start.windowId;
      ctx.kWindowType = start.windowType;
      ctx.desktopType = start.desktopType;
      co_await runMultiWindow(ctx, start.argument, appTypeOf(start.desktopType));
      co_return;
    case StartKind::cm:
      ctx.log().print("--cm started");
      ctx.desktopType = DesktopType::cm;
      co_await runConnectionManagerScreen(ctx);
      co_return;
    case StartKind::install:
      co_await runInstallPage(ctx);
      co_return;
    case StartKind::main:
      break;
  }
  ctx.desktopType = DesktopType::main;
  AppShell& shell = shellOf(ctx);
  shell.hub().setPreventClose(0, true);
  disableWindowMovable(ctx, std::nullopt);
  co_await runMainApp(ctx);
}

// The first step of each start routine. init builds the core binding, and ctx.bind() throws until
// then, so the global session and the event handlers come after it.
QCoro::Task<> initEnv(InstanceContext& ctx, QString appType) {
  co_await ctx.platformFFI().init(appType);
  initGlobalFFI(ctx);
  registerEventHandlers(ctx);
  // Sends nothing while the preference follows the system.
  detach(updateSystemWindowTheme(ctx), &ctx.log(), "updateSystemWindowTheme");
}

void initGlobalFFI(InstanceContext& ctx) {
  ctx.log().print("_globalFFI init");
  SessionEnv env;
  env.log = &ctx.log();
  env.renderTextures = false;  // it never shows a session
  // The controlled side's status poll and the chat's timers run on the instance's clock.
  env.timers = &ctx.timers();
  wireSessionWindow(ctx, nullptr, env.window);
  // Registers the session in the context as well, where the startService hook looks it up later.
  // `env` is moved from here, so it has to be complete before this line.
  ctx.setGlobalFFI(std::make_shared<FFI>(ctx.platformFFI(), QUuid(), std::string(), std::move(env)));
  ctx.log().print("_globalFFI init end");
}

void registerEventHandlers(InstanceContext& ctx) {
  // An unset desktopType is not equal to main, so the install page gets these handlers too, as do
  // the session windows and the connection manager.
  if (ctx.desktopType == DesktopType::main) return;
  InstanceContext* c = &ctx;
  ctx.platformFFI().registerEventHandler("theme", "theme", [c](const Json& evt) -> QCoro::Task<> {
    auto it = evt.find("dark");
    // An event without a text under "dark" changes nothing. Of the texts, "light" and "dark" name
    // their mode and any other one means following the system.
    if (it == evt.end() || !it->is_string()) co_return;
    std::string dark = it->get<std::string>();
    ThemeMode mode = dark == "light" ? ThemeMode::light : dark == "dark" ? ThemeMode::dark : ThemeMode::system;
    co_await MyTheme::changeDarkMode(*c, mode);
  });
  ctx.platformFFI().registerEventHandler("language", "language", [c](const Json&) -> QCoro::Task<> {
    co_await reloadAllWindows(*c);
  });
}

// Unset options leave the window as it is. The size is applied before the centring, which works
// from the geometry at that moment: on a free area of 1920 by 1040 at 0,0 a window of 800 by 600
// moves to 560,220.
void applyHiddenTitleBarOptions(NativeWindow* w, const HiddenTitleBarOptions& o) {
  if (!w) return;
  w->applyHiddenTitleBar(o.isMainWindow);
  if (o.size) w->resize(*o.size);
  // Qt hides a window whose flags change, so the routines here call this before they show it.
  // False takes the flag away; unset does not touch it.
  if (o.alwaysOnTop) w->setWindowFlag(Qt::WindowStaysOnTopHint, *o.alwaysOnTop);
  if (o.center) {
    // A window without a screen is centred on the primary one; with no screen at all it stays
    // where it is.
    QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (s) {
      QRect r = w->geometry();
      r.moveCenter(s->availableGeometry().center());
      w->setGeometry(r);
    }
  }
}

void setResizable(NativeWindow* w, bool on) {
  if (!w) return;
  // setFixedSize sets both the minimum and the maximum, so both have to be lifted again. Turning
  // resizing off freezes the size of that moment, so it belongs after the last resize.
  if (on) {
    w->setMinimumSize(0, 0);
    w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  } else {
    w->setFixedSize(w->size());
  }
}

void disableWindowMovable(InstanceContext& ctx, std::optional<int> windowId) {
  AppShell& shell = shellOf(ctx);
  shell.hub().setMovable(windowId.value_or(shell.windowId()), false);
}

// Puts `home` under a RefreshWrapper as the window's content and connects the close request, which
// runApp's callers rely on. It does not show the window; the caller does that after sizing it.
void runApp(InstanceContext& ctx, const QString& title, QWidget* home, ThemeMode mode) {
  AppShell& shell = shellOf(ctx);
  NativeWindow* window = shell.window();
  InstanceContext* c = &ctx;
  RefreshWrapper::Hooks hooks;
  hooks.print = [c](const QString& s, SourceLocation where) { c->log().print(s, where); };
  hooks.updateSystemWindowTheme = [c] { detach(updateSystemWindowTheme(*c), &c->log(), "updateSystemWindowTheme"); };
  // The builder hands back the same `home` each time, so a refresh does not make a new page and
  // the page keeps its state.
  auto* wrapper = new RefreshWrapper([home](RefreshWrapper*) { return home; }, ctx.kWindowId, hooks);
  shell.wrapper = wrapper;
  shell.navigator = home;
  // One widget style for every window; the theme's sheet comes with applyTheme.
  installApplicationStyle();
  window->setContent(wrapper);
  QObject::connect(window, &NativeWindow::closeRequested, &ctx, [c] { onWindowClose(*c); });
  OverlayLayer::install(wrapper);
  // The application's title. The native one is set by whoever places the window; until
  // then every kind has its name (the connection manager and the install page have none of
  // their own).
  shell.appTitle = title;
  // A title already on the window is kept. The connection manager and the install page pass an
  // empty one and so get getWindowName.
  if (window->windowTitle().isEmpty()) window->setWindowTitle(title.isEmpty() ? getWindowName(ctx) : title);
  // The operating system's text size never scales the UI.
  QFont f = window->font();
  f.setPixelSize(14);
  window->setFont(f);
  applyThemeMode(ctx, mode);
  new BrightnessWatcher(ctx, wrapper);
}

void onPlatformBrightnessChanged(InstanceContext& ctx) {
  // With a fixed light or dark preference the platform's change is ignored, or it would override
  // the user's choice.
  if (MyTheme::getThemeModePreference(ctx) != ThemeMode::system) return;
  AppShell& shell = shellOf(ctx);
  bool dark = shell.platformIsDark && shell.platformIsDark();
  ThemeMode mode = dark ? ThemeMode::dark : ThemeMode::light;
  applyTheme(shell.window(), dark);
  detach(updateSystemWindowTheme(ctx), &ctx.log(), "updateSystemWindowTheme");
  // Each window's instance may see the same change; only the main window reports it to the core.
  if (ctx.desktopType == DesktopType::main)
    detachAwait(ctx.bind().mainChangeTheme(toShortString(mode).toStdString()), &ctx.log(), "mainChangeTheme");
}

QCoro::Task<> runMainApp(InstanceContext& ctx) {
  // Set before the first await: from here until the flag is cleared at the end, onWindowClose only
  // notes a close request.
  shellOf(ctx).mainStarting = true;
  co_await initEnv(ctx, "main");
  AppShell& shell = shellOf(ctx);
  // Not awaited.
  if (shell.checkUpdate) detach(shell.checkUpdate(), &ctx.log(), "checkUpdate"); else shell.noteUnset("checkUpdate");
  // Awaited, unlike the update check: the service is started only after the core has answered this
  // call.
  co_await ctx.bind().mainCheckConnectStatus();
  if (shell.startService) detach(shell.startService(), &ctx.log(), "startService"); else shell.noteUnset("startService");
  {
    // Both caches load together; start-up goes on once both are loaded.
    std::optional<QCoro::Task<>> ab, groups;
    // A QCoro task begins to run when it is called, so both loads are under way before the first
    // co_await. An unset hook is noted in the log and leaves its optional empty.
    if (shell.loadAbCache) ab.emplace(shell.loadAbCache()); else shell.noteUnset("loadAbCache");
    if (shell.loadGroupCache) groups.emplace(shell.loadGroupCache()); else shell.noteUnset("loadGroupCache");
    if (ab) co_await *ab;
    if (groups) co_await *groups;
  }
  if (shell.refreshCurrentUser) detach(shell.refreshCurrentUser(), &ctx.log(), "refreshCurrentUser");
  else shell.noteUnset("refreshCurrentUser");

  // The home page's part: the main window answers the other windows and ends the
  // application when none is shown any more.
  KorvaneMultiWindowManager& wm = korvaneWinManager(ctx);
  InstanceContext* c = &ctx;
  // The listener and the method handler are in place before the main window registers itself as
  // active further down.
  wm.registerActiveWindowListener([c]() -> QCoro::Task<> { co_await korvaneWinManager(*c).onActiveWindowChanged(); });
  installMainWindowMethodHandler(ctx);

  // The root view `App`. The style goes first: it needs no fonts, which are still loading.
  installApplicationStyle();
  QWidget* home = shell.views.desktopTabPage(ctx);
  runApp(ctx, kProductName, home, MyTheme::currentThemeMode(ctx));
  NativeWindow* window = shell.window();
  window->installEventFilter(new ShiftListener(ctx, window));

  bool alwaysOnTop = ctx.bind().mainGetBuildinOption("main-window-always-on-top") == "Y";
  HiddenTitleBarOptions o;
  o.isMainWindow = true;
  o.alwaysOnTop = alwaysOnTop;
  applyHiddenTitleBarOptions(window, o);

  // The position is restored before the window is shown below, so that it does not appear in one
  // place and then jump to another.
  if (wm.restoreWindowPosition) co_await wm.restoreWindowPosition(WindowType::Main, 0, QString());
  else shell.noteUnset("restoreWindowPosition");
  bool handled = false;
  if (shell.initUniLinks) handled = co_await shell.initUniLinks(); else shell.noteUnset("initUniLinks");
  ctx.log().print(QString("handled by uni links: ") + (handled ? "true" : "false"));
  // The start arguments are tried only when no launch link was handled, so one start cannot make
  // two requests.
  if (!handled) {
    if (shell.handleUriLink) handled = co_await shell.handleUriLink(ctx.kBootArgs);
    else shell.noteUnset("handleUriLink");
  }
  // When a link or the arguments were taken, the main window is hidden and not added to the active
  // set. Otherwise it is shown first and then registered.
  if (handled) {
    shell.hub().hide(0);
  } else {
    showAndFocus(shell.hub(), 0);
    co_await wm.registerActiveWindow(0);
  }
  // Done in both cases, so that a main window hidden now can be seen when it is shown later.
  window->setWindowOpacity(1);
  window->setWindowTitle(getWindowName(ctx));
  // An incoming-only program is frozen at its current size, so this has to follow the restored
  // position and size.
  setResizable(window, !ctx.bind().isIncomingOnly());
  // mainStarting must be false before the noted close is carried out; otherwise onWindowClose
  // would just note it again and the window would stay open.
  shell.mainStarting = false;
  if (shell.closeDuringStart) {
    shell.closeDuringStart = false;
    onWindowClose(ctx);
  }
}

// Expects kWindowId and kWindowType to be set, as appMain does. The window is shown last, once its
// view, title bar and position are in place.
QCoro::Task<> runMultiWindow(InstanceContext& ctx, Json argument, QString appType) {
  co_await initEnv(ctx, appType);
  AppShell& shell = shellOf(ctx);
  QString title = getWindowName(ctx);
  int id = *ctx.kWindowId;
  shell.hub().setPreventClose(id, true);
  disableWindowMovable(ctx, id);

  WindowType kind = *ctx.kWindowType;
  SessionView screen = shell.views.sessionScreen(ctx, kind, argument);
  // The view and its handler are made together; the handler is moved out here, and `screen.view`
  // is still used below.
  korvaneWinManager(ctx).setMethodHandler(std::move(screen.handle));
  runApp(ctx, title, screen.view, MyTheme::currentThemeMode(ctx));
  HiddenTitleBarOptions o;
  applyHiddenTitleBarOptions(shell.window(), o);

  KorvaneMultiWindowManager& wm = korvaneWinManager(ctx);
  // A remote desktop or camera window whose argument has "screen_rect" skips the remembered
  // position, which would compete with that rectangle. A file transfer window restores its
  // position even with that key.
  bool placesItself = (kind == WindowType::RemoteDesktop || kind == WindowType::ViewCamera) &&
                      argument.contains("screen_rect");
  if (!placesItself && !wm.restoreWindowPosition) shell.noteUnset("restoreWindowPosition");
  if (!placesItself && wm.restoreWindowPosition) {
    // A missing id, or one that is not text, gives an empty peer name rather than a JSON type
    // error.
    QString peer = argument.contains("id") && argument["id"].is_string()
                       ? QString::fromStdString(argument["id"].get<std::string>())
                       : QString();
    co_await wm.restoreWindowPosition(kind, id, peer);
  }
  shell.hub().show(id);
}

QCoro::Task<> runConnectionManagerScreen(InstanceContext& ctx) {
  co_await initEnv(ctx, "cm");
  AppShell& shell = shellOf(ctx);
  // Closing hides the window like the main window's; Qt never ends it on its own.
  shell.hub().setPreventClose(0, true);
  runApp(ctx, QString(), shell.views.desktopServerPage(ctx), MyTheme::currentThemeMode(ctx));
  std::string hide = co_await ctx.bind().cmGetConfig();
  // Only the exact text "true" starts the connection manager hidden; any other answer shows it.
  shell.hideCm = hide == "true";
  if (shell.hideCm)
    co_await hideCmWindow(ctx, true);
  else
    co_await showCmWindow(ctx, true);
  // Both ways above have given the window kCmSize, so the size frozen here is 300 by 490.
  setResizable(shell.window(), false);
}

// At start-up it sets the window up and marks it ready; later calls bring back a window that
// hideCmWindow put away.
QCoro::Task<> showCmWindow(InstanceContext& ctx, bool isStartup) {
  AppShell& shell = shellOf(ctx);
  NativeWindow* w = shell.window();
  WindowHub& hub = shell.hub();
  if (isStartup) {
    HiddenTitleBarOptions o;
    o.size = kCmSize;
    o.alwaysOnTop = true;
    applyHiddenTitleBarOptions(w, o);
    (void)ctx.bind().mainHideDock();  // a sync answer nobody needs
    showAndFocus(hub, 0);
    w->setWindowOpacity(1);
    moveTopRight(w, kCmSize);
    shell.cmReady = true;
    co_return;
  }
  // The opacity doubles as the record of the state, 1 for shown and 0 for hidden. A repeated call
  // therefore does nothing, and neither does one that comes before start-up has finished.
  if (!shell.cmReady || w->windowOpacity() == 1) co_return;
  w->setWindowOpacity(1);
  hub.focus(0);
  w->showMinimized();
  moveTopRight(w, kCmSize);
  // On top: restored when minimised, shown, focused, registered active.
  if (w->isMinimized()) w->showNormal();
  showAndFocus(hub, 0);
  co_await korvaneWinManager(ctx).registerActiveWindow(0);
}

// The counterpart of showCmWindow. It must leave the opacity at 0, or the next showCmWindow would
// take the window for shown and return early.
QCoro::Task<> hideCmWindow(InstanceContext& ctx, bool isStartup) {
  AppShell& shell = shellOf(ctx);
  NativeWindow* w = shell.window();
  if (isStartup) {
    w->setWindowOpacity(0);
    HiddenTitleBarOptions o;
    o.size = kCmSize;
    applyHiddenTitleBarOptions(w, o);
    (void)ctx.bind().mainHideDock();  // a sync answer nobody needs
    // showMinimized makes a widget visible again, so hide() has to follow it, not precede it.
    w->showMinimized();
    w->hide();
    shell.cmReady = true;
    co_return;
  }
  if (!shell.cmReady || w->windowOpacity() == 0) co_return;
  w->setWindowOpacity(0);
  (void)ctx.bind().mainHideDock();  // a sync answer nobody needs
  w->showMinimized();
  w->hide();
}

QCoro::Task<> runInstallPage(InstanceContext& ctx) {
  co_await initEnv(ctx, "main");
  AppShell& shell = shellOf(ctx);
  shell.hub().setPreventClose(0, true);
  runApp(ctx, QString(), shell.views.installPage(ctx), MyTheme::currentThemeMode(ctx));
  HiddenTitleBarOptions o;
  o.size = QSize(800, 600);
  o.center = true;
  applyHiddenTitleBarOptions(shell.window(), o);
  showAndFocus(shell.hub(), 0);
  shell.window()->setWindowOpacity(1);
  shell.hub().center(0);
}

// The order of the tests matters. A main-kind window, recognised by its unset kWindowId, is
// checked for a running and then for a failed start-up before a windowCloseHandler gets its say. A
// handler takes over completely: nothing after it runs. Without one the window is hidden, and the
// manager is told.
void onWindowClose(InstanceContext& ctx) {
  AppShell& shell = shellOf(ctx);
  if (!ctx.kWindowId && shell.mainStarting) {
    // Before the window is active a close would only hide it and leave the App running.
    if (!shell.closeDuringStart) ctx.log().print("close requested during start-up; closing once started");
    // Repeated requests during start-up end in one close; the flag also keeps the log line from
    // repeating.
    shell.closeDuringStart = true;
    return;
  }
  if (!ctx.kWindowId && shell.mainStartFailed) {
    ctx.log().print("the error page is closed");
    detach(korvaneWinManager(ctx).endAfterFailedStart(), &ctx.log(), "endAfterFailedStart");
    return;
  }
  if (shell.windowCloseHandler) {
    shell.windowCloseHandler();
    return;
  }
  WindowHub& hub = shell.hub();
  KorvaneMultiWindowManager& wm = korvaneWinManager(ctx);
  if (!ctx.kWindowId) {
    // A main-kind window is hidden, never destroyed; leaving the active set ends the
    // application when no other window is shown.
    const std::vector<int>& active = wm.activeWindows();
    // Leaving the active set is skipped for a window that is not in it, such as one already closed
    // or hidden because a link was handled. `active` refers to the manager's own list, so do not
    // read it after the detached call, which may change it.
    if (std::find(active.begin(), active.end(), 0) != active.end())
      detach(wm.unregisterActiveWindow(0), &ctx.log(), "unregisterActiveWindow");
    if (hub.isOpen(0)) hub.hide(0);
    return;
  }
  int id = *ctx.kWindowId;
  // A session window is hidden, not destroyed, here; what follows is left to the manager's
  // sessionWindowHidden.
  if (hub.isOpen(id)) hub.hide(id);
  spawn([&wm, id]() -> QCoro::Task<> { co_await wm.sessionWindowHidden(id); }, &ctx.log(), "hide");
}

void showStartError(InstanceContext& ctx, const QString& error) {
  AppShell& shell = shellOf(ctx);
  WindowHub& hub = shell.hub();
  int id = shell.windowId();
  // If the window is already gone there is nowhere to show the error, and the log line of
  // runStartRoutine is what remains.
  if (!hub.isOpen(id)) return;
  NativeWindow* w = hub.window(id);
  auto* page = new QWidget;
  page->setObjectName("StartErrorPage");
  page->setAutoFillBackground(true);
  auto* l = new QVBoxLayout(page);
  auto* heading = new QLabel(kProductName, page);
  QFont f = heading->font();
  f.setPixelSize(19);
  heading->setFont(f);
  auto* text = new QLabel("This window could not start: " + error, page);
  text->setObjectName("error");
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  l->addWidget(heading);
  l->addWidget(text);
  l->addStretch(1);
  w->setContent(page);
  // runApp sets the wrapper and connects the close request. Connecting here without this test
  // would run onWindowClose twice for one request.
  if (!shell.wrapper) {
    // The start failed before the view was set up: nobody listens for the close request yet.
    InstanceContext* c = &ctx;
    QObject::connect(w, &NativeWindow::closeRequested, &ctx, [c] { onWindowClose(*c); });
  }
  w->setWindowTitle(getWindowName(ctx));
  // The start may have failed while the window was still transparent, as hideCmWindow makes it,
  // and the page would then be invisible.
  w->setWindowOpacity(1);
  showAndFocus(hub, id);
}

// Wraps appMain so that a failed start ends in a page the user can read and close. Cancelled is
// passed on instead, because a window that is going away needs no error page.
QCoro::Task<> runStartRoutine(InstanceContext& ctx, QStringList args) {
  std::optional<QString> failure;
  try {
    co_await appMain(ctx, args);
  } catch (const Cancelled&) {
    throw;  // the window is closing
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!failure) co_return;
  ctx.log().print("start-up failed: " + *failure);
  AppShell& shell = shellOf(ctx);
  // Read before the flag is cleared below, since the noted close still has to be carried out at
  // the end.
  const bool closeRequested = shell.closeDuringStart;
  // These flags steer onWindowClose. With mainStarting cleared and mainStartFailed set, closing
  // the page reaches endAfterFailedStart. For example, a close requested during start-up followed
  // by a throw shows the page and then ends that way at once.
  if (!ctx.kWindowId) {
    shell.mainStarting = false;
    shell.closeDuringStart = false;
    shell.mainStartFailed = true;
  }
  showStartError(ctx, *failure);
  if (closeRequested) onWindowClose(ctx);
}

// Fills the shell's start-up hooks with the real routines; runMainApp calls them, and notes an
// unset one in the log. They capture a plain pointer to the context, so they must not run after it
// is gone.
void installStartupHooks(InstanceContext& ctx) {
  AppShell& shell = shellOf(ctx);
  InstanceContext* c = &ctx;
  shell.checkUpdate = [c]() -> QCoro::Task<> {
    checkUpdate(*c);
    co_return;
  };
  // The global session's controlled-side model starts the service: it takes the core's
  // events from then on and reads the clients already connected.
  shell.startService = [c]() -> QCoro::Task<> {
    ServerModel* server = nullptr;
    if (std::shared_ptr<FFI> ffi = c->globalFFI()) server = &ffi->serverModel();
    if (!server) {
      c->log().print("startService: no global session");
      co_return;
    }
    // The instance owns the session; the wait does not hold it.
    auto starting = server->startService();
    co_await starting;
  };
  // On the desktop a link reaches the program as its first start argument, so the
  // platform has no launch link of its own; handleUriLink then takes the arguments.
  shell.initUniLinks = [c]() -> QCoro::Task<bool> {
    bool handled = co_await initUniLinks(*c, std::nullopt);
    co_return handled;
  };
  shell.handleUriLink = [c](QStringList args) -> QCoro::Task<bool> { co_return handleUriLink(*c, args); };
  shell.refreshCurrentUser = [c]() -> QCoro::Task<> {
    auto refreshing = userModelOf(*c).refreshCurrentUser();
    co_await refreshing;
  };
  shell.loadAbCache = [c]() -> QCoro::Task<> {
    auto loading = abModelOf(*c).loadCache();
    co_await loading;
  };
  shell.loadGroupCache = [c]() -> QCoro::Task<> {
    auto loading = groupModelOf(*c).loadCache();
    co_await loading;
  };
}

// Returns a reference to an instance owned by the hub or by `idle`. Moving the owning pointer does
// not move the context, so the reference and the captured pointers stay valid.
InstanceContext& startInstance(WindowHub& hub, std::shared_ptr<MethodChannel> host,
                               const QStringList& args, std::vector<std::unique_ptr<QObject>>& idle,
                               const InstanceFactory& factory) {
  std::unique_ptr<InstanceContext> owned =
      factory.make ? factory.make(args) : std::make_unique<InstanceContext>(parseStartArguments(args));
  InstanceContext& ctx = *owned;
  // The empty deleter means the registry lends the hub without owning it, so the hub has to
  // outlive this context.
  ctx.registry().put<WindowHub>(std::shared_ptr<WindowHub>(&hub, [](WindowHub*) {}), {}, true);
  ctx.registry().put<MethodChannel>(std::move(host), {}, true);
  shellOf(ctx).views = factory.views;
  installStartupHooks(ctx);
  // Runs after the views and hooks are set, so the factory can replace them for this instance.
  // nativeFullscreen is assigned later and overrides a value set here.
  if (factory.prepare) factory.prepare(ctx);

  // What production has for the seams below the shell.
  installWindowPositionMemory(ctx);
  WindowHub* h = &hub;
  ctx.stateGlobal().nativeFullscreen = [h](int id, bool on) {
    if (h->isOpen(id)) h->setFullscreen(id, on);
  };

  const StartArguments& start = ctx.ui().start();
  // Arguments that do not begin with "multi_window" mean window 0. Those that do mean the id they
  // carry, say 3, or no window at all when it could not be read.
  std::optional<int> windowId = 0;
  if (!args.isEmpty() && args[0] == "multi_window") {
    windowId.reset();
    if (start.hasWindowId) windowId = start.windowId;
  }
  InstanceContext* c = &ctx;
  // With no id, or an id that already has an instance, no window is opened and the context is kept
  // in `idle`, so that a running instance is not replaced.
  if (windowId && !hub.instance(*windowId)) {
    hub.openWindow(*windowId);
    // The hub gets endCalls along with the instance, so that waiting coroutines can be unwound
    // while the views they use still exist.
    hub.adoptInstance(*windowId, std::move(owned), [c] { c->endCalls(); });
  } else {
    idle.push_back(std::move(owned));
  }
  // Started last: the routine runs at once up to its first suspension and reaches its window
  // through the hub, so the window and the owner must be there already.
  detach(runStartRoutine(ctx, args), &ctx.log(), "start-up");
  return ctx;
}

}  // namespace korvane
