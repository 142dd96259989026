/*
 * Shares one terminal session per peer among the tabs of a window and closes it when the last user
 * lets go. getConnection() and releaseConnection() must be called in pairs, since each moves a
 * count kept beside the session. Both maps live in a State object in the instance's registry, so
 * windows do not see each other's sessions. Opening and closing go through replaceable functions,
 * with the core as the default.
 */
#include "desktop/pages/terminal_connection_manager.hpp"

#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/instance_context.hpp"
#include "main/link_handler.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

namespace {

const char* kPrefix = "[TerminalConnectionManager] ";

// A new terminal session of the instance's core: added with the terminal flag (and the
// administrator variable for this add only), then started.
std::shared_ptr<FFI> openOnCore(InstanceContext& ctx, const TerminalConnectionRequest& r) {
  SessionEnv env;
  env.log = &ctx.log();
  env.renderTextures = false;
  // The preparer runs after the defaults are set, so it may replace them, and before env is moved
  // into the session, after which changes to it would be lost.
  if (const auto& prepare = TerminalConnectionManager::preparer(ctx)) prepare(r.peerId, env);
  auto ffi = std::make_shared<FFI>(ctx.platformFFI(), QUuid::createUuid(), r.peerId, std::move(env));
  // The session's events treat it as a terminal session: its peer information opens the
  // registered terminals.
  ffi->parent()->connType = ConnType::terminal;
  // The core reports failure either by returning a text or by throwing. Both end up in this
  // string, and empty means success.
  std::string error;
  try {
    withTerminalAdminEnv(ctx, r.admin, [&] {
      error = ctx.bind().sessionAddSync(ffi->sessionId(), r.peerId, false, false, false, false, true, "",
                                        r.forceRelay, r.password, r.isSharedPassword, r.connToken);
    });
  } catch (const std::exception& e) {
    error = e.what();
  }
  // A failed add still yields a session object, but one that was never started. Callers can thus
  // register models on it without a null check.
  if (!error.empty()) {
    ctx.log().print(QString(kPrefix) + "Adding the terminal session of " + QString::fromStdString(r.peerId) +
                    " failed: " + QString::fromStdString(error));
    return ffi;
  }
  ffi->start();
  return ffi;
}

// The close is awaited in a task of its own, so releasing a connection does not wait for the core.
void closeOnCore(InstanceContext& ctx, std::shared_ptr<FFI> ffi) {
  spawn([ffi]() -> QCoro::Task<> { co_await ffi->close(); }, &ctx.log(), "closing the terminal session");
}

}  // namespace

// Created on first use, so no setup call is needed before the other methods. The registry owns it.
TerminalConnectionManager::State& TerminalConnectionManager::state(InstanceContext& ctx) {
  auto s = ctx.registry().tryFind<State>();
  if (!s) s = ctx.registry().put<State>(std::make_shared<State>(), {}, true);
  return *s;
}

// Replaces both functions at once; one left empty falls back to the core. Sessions that are
// already open stay as they are.
void TerminalConnectionManager::setSeams(InstanceContext& ctx, Seams seams) { state(ctx).seams = std::move(seams); }

void TerminalConnectionManager::setSessionPreparer(InstanceContext& ctx, Preparer prepare) {
  state(ctx).prepare = std::move(prepare);
}

// May return an empty function, so test it before calling.
const TerminalConnectionManager::Preparer& TerminalConnectionManager::preparer(InstanceContext& ctx) {
  return state(ctx).prepare;
}

std::map<std::string, std::shared_ptr<OverlayDialogManager>>& TerminalConnectionManager::sessionDialogs(
    InstanceContext& ctx) {
  return state(ctx).dialogs;
}

// The password, relay, token and administrator arguments matter only when a session is created. A
// call that finds a live session ignores them and just adds one to its count: the first tab of a
// peer gets 1, the second 2.
std::shared_ptr<FFI> TerminalConnectionManager::getConnection(InstanceContext& ctx, const std::string& peerId,
                                                               const std::string& password, bool isSharedPassword,
                                                               bool forceRelay, std::optional<std::string> connToken,
                                                               bool admin) {
  State& s = state(ctx);
  QString peer = QString::fromStdString(peerId);
  auto it = s.connections.find(peerId);
  // A missing entry, a null one and a session that has closed are treated alike: a new session
  // takes the place in the map and its count starts at 1.
  if (it == s.connections.end() || !it->second || it->second->closed()) {
    ctx.log().print(QString(kPrefix) + "Creating new terminal connection for peer " + peer);
    TerminalConnectionRequest r{peerId, password, isSharedPassword, forceRelay, std::move(connToken), admin};
    std::shared_ptr<FFI> ffi = s.seams.open ? s.seams.open(ctx, r) : openOnCore(ctx, r);
    s.connections[peerId] = ffi;
    s.referenceCounts[peerId] = 1;
    ctx.registry().put<FFI>(ffi, registryTag(peerId));
    ctx.log().print(QString(kPrefix) + "New connection created. Total connections: " +
                    QString::number(s.connections.size()));
    return ffi;
  }
  int count = ++s.referenceCounts[peerId];
  ctx.log().print(QString(kPrefix) + "Reusing existing connection for peer " + peer + ". Reference count: " +
                  QString::number(count));
  return it->second;
}

// With a count of 3 this only lowers it to 2. At 1, or with no count at all, the session is taken
// out and closed. Calling it for an unknown peer has no effect beyond the log.
void TerminalConnectionManager::releaseConnection(InstanceContext& ctx, const std::string& peerId) {
  State& s = state(ctx);
  QString peer = QString::fromStdString(peerId);
  auto c = s.referenceCounts.find(peerId);
  int count = c == s.referenceCounts.end() ? 0 : c->second;
  ctx.log().print(QString(kPrefix) + "Releasing connection for peer " + peer + ". Current ref count: " +
                  QString::number(count));
  if (count > 1) {
    c->second = count - 1;
    ctx.log().print(QString(kPrefix) + "Connection still in use. New ref count: " + QString::number(count - 1));
    return;
  }
  auto it = s.connections.find(peerId);
  if (it == s.connections.end()) {
    // A count without a session cannot be used again.
    s.referenceCounts.erase(peerId);
    return;
  }
  ctx.log().print(QString(kPrefix) + "Closing connection for peer " + peer + " (last reference)");
  // The pointer is moved out before its entry is erased, so the session survives until it is
  // handed on. Both maps and the registry are cleared before the close begins, so a request made
  // during closing gets a new session instead of this one.
  std::shared_ptr<FFI> ffi = std::move(it->second);
  s.connections.erase(it);
  s.referenceCounts.erase(peerId);
  ctx.registry().remove<FFI>(registryTag(peerId));
  // The entry is null if the replaceable open function returned null.
  if (!ffi) return;
  if (s.seams.close)
    s.seams.close(ctx, std::move(ffi));
  else
    closeOnCore(ctx, std::move(ffi));
}

// May return a session that has already closed; hasConnection() rules those out.
std::shared_ptr<FFI> TerminalConnectionManager::getExistingConnection(InstanceContext& ctx, const std::string& peerId) {
  State& s = state(ctx);
  auto it = s.connections.find(peerId);
  return it == s.connections.end() ? nullptr : it->second;
}

bool TerminalConnectionManager::hasConnection(InstanceContext& ctx, const std::string& peerId) {
  auto ffi = getExistingConnection(ctx, peerId);
  return ffi && !ffi->closed();
}

// Looks up with find, because operator[] would leave a zero entry for each peer asked about.
int TerminalConnectionManager::getTerminalCount(InstanceContext& ctx, const std::string& peerId) {
  State& s = state(ctx);
  auto it = s.referenceCounts.find(peerId);
  return it == s.referenceCounts.end() ? 0 : it->second;
}

}  // namespace korvane
