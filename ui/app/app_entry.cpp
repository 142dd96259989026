// The library's side of app_entry.h: the process's log, window facility and host channel,
// and one instance context per window. The one place that hands the pages to the shell.
#include "main/app_entry.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QObject>

#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/app_log.hpp"
#include "common/tasks.hpp"
#include "desktop/pages/desktop_home_page.hpp"
#include "desktop/pages/desktop_setting_page.hpp"
#include "desktop/pages/remote_page.hpp"
#include "desktop/pages/shell_pages.hpp"
#include "desktop/widgets/login/login_dialog.hpp"
#include "main/account_state.hpp"
#include "main/instance_context.hpp"
#include "main/main.hpp"
#include "main/platform_channel.hpp"
#include "main/window_hub.hpp"

namespace {

struct AppProcess {
  std::unique_ptr<korvane::AppLog> log;
  const KorvaneHost* host = nullptr;
  std::unique_ptr<QObject> context;  // answers of the host channel arrive on it
  std::unique_ptr<korvane::WindowHub> hub;
  std::vector<std::unique_ptr<QObject>> idle;
};

AppProcess*& process() {
  static AppProcess* p = nullptr;
  return p;
}

// The font database's first load (the font configuration, then every family) takes several
// milliseconds, and the first window's first text would wait for all of it. It runs beside
// the rest of the start; the database locks itself, so that text waits only for what is
// left. It ends before the application takes its GUI down, also when the process ends
// before any window: post routines run while the GUI is whole. One load at a time: a
// second attach under the same application finds the first still pending. Without a
// thread to spare, the first text loads the database itself, as it would anyway.
void startFontLoad() {
  static std::thread* load = nullptr;
  if (load || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  try {
    load = new std::thread([] { QFontDatabase::families(); });
  } catch (const std::system_error&) {
    return;
  }
  qAddPostRoutine([] {
    load->join();
    delete std::exchange(load, nullptr);
  });
}

}  // namespace

extern "C" void korvane_app_attach(const KorvaneHost* host) {
  if (process()) return;
  startFontLoad();
  auto* p = new AppProcess;
  p->log = korvane::AppLog::start(korvane::appLogFolder());
  p->host = host;
  p->context = std::make_unique<QObject>();
  p->hub = std::make_unique<korvane::WindowHub>([host](QStringList args) {
    std::vector<QByteArray> bytes;
    for (const QString& a : args) bytes.push_back(a.toUtf8());
    std::vector<const char*> argv;
    for (const QByteArray& b : bytes) argv.push_back(b.constData());
    if (host && host->open_window) host->open_window(host->ctx, static_cast<int>(argv.size()), argv.data());
  });
  process() = p;
  // The pages offer the sign-in dialog, which lives in a library above them.
  korvane::setLoginDialogOpener([](korvane::InstanceContext& ctx) {
    korvane::detachAwait(korvane::loginDialog(ctx), &ctx.log(), "loginDialog");
  });
  korvane::setSettingsLoginDialog([](korvane::InstanceContext& ctx) { return korvane::loginDialog(ctx); });
  korvane::setSettingsLogOutDialog([](korvane::InstanceContext& ctx) { korvane::logOutConfirmDialog(ctx); });
  // Windows and instances go before the application object does: first the calls every
  // instance waits for, then the windows with their views, then the instances; the log
  // last.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
    AppProcess* q = std::exchange(process(), nullptr);
    if (!q) return;
    for (auto& i : q->idle) static_cast<korvane::InstanceContext*>(i.get())->endCalls();
    q->hub.reset();
    q->idle.clear();
    q->context.reset();
    delete q;
  });
}

extern "C" int korvane_app_start_instance(int argc, const char* const* argv) {
  AppProcess* p = process();
  if (!p) return -1;
  QStringList args;
  for (int i = 0; i < argc; ++i) args << QString::fromUtf8(argv[i]);
  korvane::InstanceFactory factory;
  factory.views = korvane::shellPages();
  factory.prepare = [](korvane::InstanceContext& ctx) { korvane::installRemoteConfigUpdateCheck(ctx); };
  korvane::InstanceContext& ctx = korvane::startInstance(
      *p->hub, korvane::hostMethodChannel(p->host, p->context.get()), args, p->idle, factory);
  // Arguments that open no window: the reason is in the log; the caller decides.
  return ctx.ui().start().kind == korvane::StartKind::idle ? 1 : 0;
}

extern "C" void korvane_app_host_call(const char* channel, const char* method, const char* args_json) {
  AppProcess* p = process();
  if (!p || !p->hub || !channel || !method || QString::fromUtf8(channel) != korvane::kHostChannelName) return;
  const auto args = nlohmann::ordered_json::parse(args_json ? args_json : "null", nullptr, false);
  const QString name = QString::fromUtf8(method);
  std::vector<int> ids = p->hub->subWindowIds();
  ids.insert(ids.begin(), 0);
  for (int id : ids)
    if (auto* ctx = qobject_cast<korvane::InstanceContext*>(p->hub->instance(id)))
      korvane::RemotePageMouseHost::onHostCall(*ctx, name, args);
}
