#include "main/link_handler.hpp"

#include <QPointer>
#include <QTimer>

#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/app_shell.hpp"
#include "main/instance_context.hpp"
#include "main/multi_window_manager.hpp"
#include "main/session_access.hpp"
#include "models/state_model.hpp"

namespace korvane {

namespace {

QCoro::Task<> requestWindow(InstanceContext& ctx, LinkRequest r) {
  KorvaneMultiWindowManager& wm = korvaneWinManager(ctx);
  SessionRequest s;
  s.password = r.password;
  s.forceRelay = r.forceRelay;
  switch (r.type) {
    case UriLinkType::remoteDesktop:
      s.switchUuid = r.switchUuid;
      co_await wm.newRemoteDesktop(r.id, s);
      break;
    case UriLinkType::fileTransfer: co_await wm.newFileTransfer(r.id, s); break;
    case UriLinkType::viewCamera: co_await wm.newViewCamera(r.id, s); break;
    case UriLinkType::portForward: co_await wm.newPortForward(r.id, false, s); break;
    case UriLinkType::rdp: co_await wm.newPortForward(r.id, true, s); break;
    case UriLinkType::terminal:
      // The core's variable is set right before this one request.
      if (r.terminalAdmin) setEnvTerminalAdmin(ctx);
      co_await wm.newTerminal(r.id, s);
      break;
  }
}

}  // namespace

void setEnvTerminalAdmin(InstanceContext& ctx) { (void)ctx.bind().mainSetEnv(); }

bool handleUriLink(InstanceContext& ctx, const QStringList& cmdArgs, const std::optional<ParsedUri>& uri,
                   const std::optional<QString>& uriString) {
  std::optional<QStringList> args;
  if (cmdArgs.isEmpty()) {
    if (uri)
      args = urlLinkToCmdArgs(*uri);
    else if (uriString)
      if (auto parsed = parseUri(*uriString)) args = urlLinkToCmdArgs(*parsed);
  } else {
    args = cmdArgs;
    QString prefix = QString::fromStdString(ctx.bind().mainUriPrefixSync());
    if (!prefix.isEmpty() && cmdArgs.first().startsWith(prefix))
      if (auto parsed = parseUri(cmdArgs.first())) args = urlLinkToCmdArgs(*parsed);
  }
  if (!args) return false;
  if (args->isEmpty()) {
    detachAwait(windowOnTop(ctx), &ctx.log(), "windowOnTop");
    return true;
  }
  std::optional<LinkRequest> r = parseConnectionOptions(*args);
  if (!r) return false;
  if (!ctx.single<SessionAccess>().sessionAllowed(r->type != UriLinkType::remoteDesktop)) return false;
  InstanceContext* c = &ctx;
  QPointer<InstanceContext> alive(&ctx);
  QTimer::singleShot(0, &ctx, [c, alive, req = *r] {
    if (alive) detachAwait(requestWindow(*c, req), &c->log(), "handleUriLink");
  });
  return true;
}

QCoro::Task<bool> initUniLinks(InstanceContext& ctx, std::optional<QString> launchLink) {
  try {
    ctx.log().print("initialLink: " + (launchLink ? redactLink(*launchLink) : QString("null")));
    if (!launchLink || launchLink->isEmpty()) co_return false;
    co_return handleUriLink(ctx, {}, std::nullopt, *launchLink);
  } catch (const std::exception& e) {
    ctx.log().print(QString("initUniLinks: ") + e.what());
    co_return false;
  }
}

QCoro::Task<> onArrivingLink(InstanceContext& ctx, std::optional<QString> link, bool handleHere) {
  if (!link) {
    ctx.log().print("uniLinks: the link is missing");
    co_return;
  }
  ctx.log().print("uniLinks: " + redactLink(*link));
  if (handleHere)
    handleUriLink(ctx, {}, std::nullopt, *link);
  else
    co_await ctx.bind().sendUrlScheme(link->toStdString());
}

QCoro::Task<> windowOnTop(InstanceContext& ctx, std::optional<int> windowId) {
  ctx.log().print("Bring window '" + (windowId ? QString::number(*windowId) : QString("null")) + "' on top");
  WindowHub& hub = shellOf(ctx).hub();
  KorvaneMultiWindowManager& wm = korvaneWinManager(ctx);
  if (!windowId) {
    NativeWindow* w = hub.mainWindow();
    if (w && ctx.stateGlobal().isMinimized) w->showNormal();
    hub.show(0);
    hub.focus(0);
    co_await wm.registerActiveWindow(0);
    co_return;
  }
  hub.focus(*windowId);
  hub.show(*windowId);
  Json arg = Json::object();
  arg["id"] = *windowId;
  co_await wm.call(WindowType::Main, "show", arg);
}

}  // namespace korvane
