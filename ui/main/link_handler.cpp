/*
 * Turns links and start arguments into session window requests, and passes on links that arrive
 * later. handleUriLink brings its inputs to one argument list, parses it into a LinkRequest, asks
 * SessionAccess and queues requestWindow. An arriving link goes from UriLinkStream::deliver
 * through the listener of listenUniLinks to onArrivingLink. The stream owns the listener table and
 * subscriptions hold it weakly, so a subscription may outlive the stream.
 */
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

// The request is taken by value: the timer callback that starts this coroutine can be gone while a
// call is still awaited.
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
      // The flag goes with this request only, so that a later terminal is not opened as
      // administrator too.
      if (r.terminalAdmin) s.isTerminalAdmin = true;
      co_await wm.newTerminal(r.id, s);
      break;
  }
}

}  // namespace

void setEnvTerminalAdmin(InstanceContext& ctx) { korvaneWinManager(ctx).markNextTerminalAdmin(); }

void withTerminalAdminEnv(InstanceContext& ctx, bool admin, const std::function<void()>& add) {
  if (!admin) {
    add();
    return;
  }
  (void)ctx.bind().mainSetEnv(kTerminalAdminEnv, "Y");
  // Made after the variable is set, so a throw from setting it skips the clearing. The destructor
  // catches because an exception leaving it would end the process. `add` must read the variable
  // before it returns.
  struct Clear {
    InstanceContext& ctx;
    ~Clear() {
      try {
        (void)ctx.bind().mainSetEnv(kTerminalAdminEnv, "");
      } catch (const std::exception& e) {
        ctx.log().print(QString("IS_TERMINAL_ADMIN not cleared: ") + e.what());
      }
    }
  } clear{ctx};
  add();
}

// `cmdArgs` win over `uri`, and `uri` over `uriString`. True means the request was accepted, not
// that a window has opened.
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
    // Every string starts with an empty prefix, so that case is ruled out first. A first argument
    // that parses as a link replaces the whole list; otherwise the list stays as given.
    QString prefix = QString::fromStdString(ctx.bind().mainUriPrefixSync());
    if (!prefix.isEmpty() && cmdArgs.first().startsWith(prefix))
      if (auto parsed = parseUri(cmdArgs.first())) args = urlLinkToCmdArgs(*parsed);
  }
  // Unset means there was no usable input; an empty list means a link that asks for no connection,
  // which just raises the main window.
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

// Ids count up from 1 and are not reused, so the id 0 of a default subscription matches no
// listener.
struct UriLinkStream::Subscription::Listeners {
  int nextId = 1;
  std::map<int, std::pair<Listener, ErrorListener>> byId;
};

// The subscription held so far is cancelled first; overwriting it alone would leave its listener
// in the table with nobody to remove it.
UriLinkStream::Subscription& UriLinkStream::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    cancel();
    to_ = std::move(other.to_);
    id_ = other.id_;
    other.to_.reset();
  }
  return *this;
}

void UriLinkStream::Subscription::cancel() {
  if (auto l = to_.lock()) l->byId.erase(id_);
  to_.reset();
}

bool UriLinkStream::Subscription::active() const {
  auto l = to_.lock();
  return l && l->byId.count(id_) != 0;
}

UriLinkStream::UriLinkStream(InstanceContext&) : listeners_(std::make_shared<Subscription::Listeners>()) {}

UriLinkStream::Subscription UriLinkStream::listen(Listener onLink, ErrorListener onError) {
  int id = listeners_->nextId++;
  listeners_->byId[id] = {std::move(onLink), std::move(onError)};
  return Subscription(listeners_, id);
}

void UriLinkStream::deliver(const std::optional<QString>& link) {
  // A listener may end its own subscription while it runs.
  auto current = listeners_->byId;
  // The loop runs over a copy, and the table is asked again before each call: if listener 1
  // cancels listener 2, 2 is skipped in this same round. A listener added meanwhile waits for the
  // next link.
  for (auto& [id, l] : current)
    if (listeners_->byId.count(id) && l.first) l.first(link);
}

void UriLinkStream::fail(const QString& error) {
  auto current = listeners_->byId;
  for (auto& [id, l] : current)
    if (listeners_->byId.count(id) && l.second) l.second(error);
}

// The caller has to keep the result: dropping it cancels the listening at once.
UriLinkStream::Subscription listenUniLinks(InstanceContext& ctx, bool handleHere) {
  InstanceContext* c = &ctx;
  return ctx.single<UriLinkStream>().listen(
      [c, handleHere](const std::optional<QString>& link) {
        detach(onArrivingLink(*c, link, handleHere), &c->log(), "uniLinks");
      },
      [c](const QString& error) { c->log().print("uniLinks error: " + error); });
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
  // Another window is not registered here; the main window is told its id instead.
  Json arg = Json::object();
  arg["id"] = *windowId;
  co_await wm.call(WindowType::Main, "show", arg);
}

}  // namespace korvane
