#include "main/session_window.hpp"

#include "main/account_state.hpp"
#include "main/app_shell.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/shell_helpers.hpp"
#include "main/translate.hpp"
#include "main/window_hub.hpp"
#include "models/ab_model.hpp"
#include "models/session_model/session_utils.hpp"
#include "models/state_model.hpp"

namespace korvane {

namespace {

SessionWindow::Kind kindOf(InstanceContext& ctx) {
  if (!ctx.desktopType) return SessionWindow::Kind::other;
  switch (*ctx.desktopType) {
    case DesktopType::main: return SessionWindow::Kind::main;
    case DesktopType::remote: return SessionWindow::Kind::remoteDesktop;
    case DesktopType::fileTransfer: return SessionWindow::Kind::fileTransfer;
    case DesktopType::viewCamera: return SessionWindow::Kind::viewCamera;
    case DesktopType::portForward: return SessionWindow::Kind::portForward;
    case DesktopType::terminal: return SessionWindow::Kind::terminal;
    case DesktopType::cm: return SessionWindow::Kind::cm;
  }
  return SessionWindow::Kind::other;
}

// Sets a per-peer state when the window has made it.
template <typename T>
void setState(Registry& r, const PeerState<T>& state, const std::string& peerId, T value) {
  if (auto s = r.tryFind<typename PeerState<T>::Value>(state.tag(QString::fromStdString(peerId))))
    s->set(std::move(value));
}

}  // namespace

void wireSessionWindow(InstanceContext& ctx, OverlayDialogManager* dialogs, SessionWindow& w) {
  InstanceContext* c = &ctx;
  Registry* r = &ctx.registry();
  w.kind = kindOf(ctx);
  w.setCurrentDisplay = [r](const std::string& p, int d) { setState(*r, CurrentDisplayState, p, d); };
  w.setKeyboardEnabled = [r](const std::string& p, bool on) { setState(*r, KeyboardEnabledState, p, on); };
  w.setPrivacyMode = [r](const std::string& p, const std::string& k) {
    setState(*r, PrivacyModeState, p, QString::fromStdString(k));
  };
  w.setBlockInput = [r](const std::string& p, bool on) { setState(*r, BlockInputState, p, on); };
  w.setShowRemoteCursor = [r](const std::string& p, bool on) { setState(*r, ShowRemoteCursorState, p, on); };
  w.setFingerprint = [r](const std::string& p, const std::string& f) {
    setState(*r, FingerprintState, p, QString::fromStdString(f));
  };
  w.setConnectionType = [r](const std::string& p, bool secure, bool direct, const std::string& streamType) {
    auto t = r->tryFind<ConnectionType>(ConnectionTypeState::tag(QString::fromStdString(p)));
    if (!t) return;
    t->setSecure(secure);
    t->setDirect(direct);
    t->setStreamType(QString::fromStdString(streamType));
  };
  if (dialogs) {
    w.dismissAllDialogs = [dialogs] { dialogs->dismissAll(); };
    w.dismissDialog = [dialogs](const QString& tag) { dialogs->dismissByTag(tag); };
    w.msgBox = [dialogs](const QUuid& sid, const QString& type, const QString& title, const QString& text,
                         const QString& link) { msgBox(sid, type, title, text, link, *dialogs); };
  }
  w.showToast = [c](const QString& text) { showToast(*c, text); };
  w.translate = [c](const QString& text) { return c->translator().translate(text); };
  w.invokeWindow = [c](int windowId, QString method, std::string arg) -> QCoro::Task<std::optional<std::string>> {
    AppShell& shell = shellOf(*c);
    nlohmann::ordered_json answer;
    try {
      answer = co_await shell.hub().invokeMethod(shell.windowId(), windowId, method, nlohmann::ordered_json(arg));
    } catch (const WindowError&) {
      co_return std::nullopt;
    }
    if (!answer.is_string()) co_return std::nullopt;
    co_return answer.get<std::string>();
  };
  if (w.kind == SessionWindow::Kind::main)
    w.changePersonalHashPassword = [c](QString id, QString hash) -> QCoro::Task<bool> {
      co_return co_await abModelOf(*c).changePersonalHashPassword(id, hash);
    };
  w.resetLastResolutionGroupValues = [c](const std::string& p) {
    c->stateGlobal().resetLastResolutionGroupValues(QString::fromStdString(p));
  };
  w.isInputSourceVantile = [c] { return isInputSourceVantile(*c); };
  w.refreshInputSource = [c] { c->stateGlobal().getInputSource(true); };
}

}  // namespace korvane
