// The entry of every UI instance: reads the start arguments, decides the window kind,
// binds the core, creates the process-wide session aggregate, registers the global-event
// handlers a non-main window needs, sets up the native window and starts the root view.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "consts/consts.hpp"
#include "main/app_shell.hpp"
#include "main/platform_channel.hpp"
#include "main/window_hub.hpp"

namespace korvane {

class InstanceContext;
struct InstanceSeams;
struct PlatformServices;

// `main`: returns once the chosen start routine has been launched.
QCoro::Task<> appMain(InstanceContext& ctx, QStringList args);

QCoro::Task<> initEnv(InstanceContext& ctx, QString appType);
void initGlobalFFI(InstanceContext& ctx);
void registerEventHandlers(InstanceContext& ctx);

QCoro::Task<> runMainApp(InstanceContext& ctx);
QCoro::Task<> runMultiWindow(InstanceContext& ctx, nlohmann::ordered_json argument, QString appType);
QCoro::Task<> runConnectionManagerScreen(InstanceContext& ctx);
QCoro::Task<> runInstallPage(InstanceContext& ctx);

QCoro::Task<> showCmWindow(InstanceContext& ctx, bool isStartup = false);
QCoro::Task<> hideCmWindow(InstanceContext& ctx, bool isStartup = false);

// Starts the root view of a window: a RefreshWrapper around the application view.
void runApp(InstanceContext& ctx, const QString& title, QWidget* home, ThemeMode mode);

// The window's close request (its frame's close button, the window manager's close):
// a main-kind window leaves the active set, which ends the application when no window is
// shown any more, and hides; a session window hides and tells the main window ("hide").
void onWindowClose(InstanceContext& ctx);
// Puts a page with the error text into the instance's window and shows it.
void showStartError(InstanceContext& ctx, const QString& error);

// The platform's brightness changed: every window follows it while the preference is to
// follow the system; the main window also tells the core.
void onPlatformBrightnessChanged(InstanceContext& ctx);

// Window options of the hidden-title-bar style, applied before the window is shown.
struct HiddenTitleBarOptions {
  std::optional<QSize> size;
  bool center = false;
  std::optional<bool> alwaysOnTop;
  bool isMainWindow = false;
};
void applyHiddenTitleBarOptions(NativeWindow* w, const HiddenTitleBarOptions& o);
void setResizable(NativeWindow* w, bool on);
void disableWindowMovable(InstanceContext& ctx, std::optional<int> windowId);

// The start-up hooks the shell itself provides: the software-update check, the
// controlled side's service, the launch link, the links among the start arguments and
// the refresh of the signed-in user.
// Installed before a factory's `prepare`, which may replace them.
void installStartupHooks(InstanceContext& ctx);

// "launch args: " with secrets redacted.
QString launchArgsLine(const QStringList& args);

// Makes a UI instance with its own context for these start arguments, hands it the
// process's window facility, host channel and root views, gives it to the window it runs
// in, wires the seams production has (native fullscreen through the hub) and runs the
// start routine; a routine that fails shows showStartError. Returns the instance (owned
// by the hub, or by `idle` when its window id is unusable).
struct InstanceFactory {
  // The root views of the window kinds, from the pages above the shell.
  RootViews views;
  // Builds the context (tests give their own services, lookup and clocks).
  std::function<std::unique_ptr<InstanceContext>(const QStringList& args)> make;
  // Runs on the new context before its start-up.
  std::function<void(InstanceContext&)> prepare;
};
InstanceContext& startInstance(WindowHub& hub, std::shared_ptr<MethodChannel> host,
                               const QStringList& args, std::vector<std::unique_ptr<QObject>>& idle,
                               const InstanceFactory& factory = {});

}  // namespace korvane
