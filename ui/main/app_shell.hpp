// What the shell keeps per UI instance beside the instance context: the window facility
// and the host channel of this process as the instance sees them, its native window, the
// root of its view tree, the application's theme mode and the connection-manager ready
// flag. Reached as ctx.single<AppShell>().
#pragma once

#include <QPointer>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>
#include <QWidget>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "consts/consts.hpp"
#include "main/platform_channel.hpp"
#include "main/refresh_wrapper.hpp"
#include "main/window_hub.hpp"

namespace korvane {

class InstanceContext;

// A session window's root view and its answer to the methods other windows send it.
struct SessionView {
  QWidget* view = nullptr;
  std::function<QCoro::Task<nlohmann::ordered_json>(QString method, nlohmann::ordered_json arg,
                                                    int fromWindowId)>
      handle;
};

// The root views of the window kinds. The shell places them; the pages above it make them.
struct RootViews {
  std::function<QWidget*(InstanceContext&)> desktopTabPage;     // the main window
  std::function<QWidget*(InstanceContext&)> desktopServerPage;  // the connection manager
  std::function<QWidget*(InstanceContext&)> installPage;
  std::function<SessionView(InstanceContext&, WindowType, const nlohmann::ordered_json& argument)>
      sessionScreen;
};

class AppShell {
 public:
  explicit AppShell(InstanceContext& ctx);

  InstanceContext& ctx;

  // The process's window facility and host channel, put into the instance's container
  // (permanently, untagged) when the instance is made.
  WindowHub& hub();
  // `_windowUtil`: the typed host channel, created on first use.
  KorvanePlatformChannel& windowUtil();

  // The id of this instance's window: kWindowId, or 0 (main, connection manager, install).
  int windowId() const;
  NativeWindow* window();

  // The root of the window's view tree and its navigator context (the application view).
  QPointer<RefreshWrapper> wrapper;
  QPointer<QWidget> navigator;
  // The application view's title.
  QString appTitle;
  // What the root views are made by.
  RootViews views;

  // The running application's theme mode (system: follows the platform brightness).
  ThemeMode themeMode = ThemeMode::system;
  // The platform's brightness; replaceable by tests.
  std::function<bool()> platformIsDark;

  // Set once showCmWindow or hideCmWindow has run at start-up.
  bool cmReady = false;
  // The connection manager stays hidden ("hide_cm" is "true").
  bool hideCm = false;
  // The main window's start-up runs: a close request waits until the window is active.
  bool mainStarting = false;
  bool closeDuringStart = false;
  // The main window's start failed and it shows the error page: closing it ends the App.
  bool mainStartFailed = false;

  // Seams to the parts that own these; unset: nothing happens but one line in the log
  // (noteUnset).
  std::function<void(bool)> setShiftDown;                         // peer-tab Shift state
  std::function<QCoro::Task<bool>()> initUniLinks;                // links at start-up
  std::function<QCoro::Task<bool>(QStringList)> handleUriLink;    // links in the arguments
  std::function<QCoro::Task<>()> checkUpdate;                     // software-update check
  std::function<QCoro::Task<>()> startService;                    // the server model's checks
  std::function<QCoro::Task<>()> loadAbCache;                     // cached address books
  std::function<QCoro::Task<>()> loadGroupCache;                  // cached device groups
  std::function<QCoro::Task<>()> refreshCurrentUser;              // the signed-in user

  // The window's close request, taken over by the view at the window's root (its tab bar);
  // unset: onWindowClose's own handling.
  std::function<void()> windowCloseHandler;

  // Prints once per instance that `hook` was used while nothing provides it.
  void noteUnset(const char* hook);

 private:
  std::unique_ptr<KorvanePlatformChannel> windowUtil_;
  std::set<std::string> unsetNoted_;
};

AppShell& shellOf(InstanceContext& ctx);

}  // namespace korvane
