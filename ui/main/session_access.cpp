#include "main/session_access.hpp"

#include "generated_bridge/korvane_impl.hpp"
#include "main/instance_context.hpp"
#include "main/multi_window_manager.hpp"
#include "main/translate.hpp"

namespace korvane {

std::optional<QString> sessionRefusal(AccessProfile profile, bool advanced) {
  switch (profile) {
    case AccessProfile::guest: return QString("Entre com a sua conta para acessar outros computadores.");
    case AccessProfile::admin:
    case AccessProfile::technician: return std::nullopt;
    case AccessProfile::client:
      if (advanced) return QString("O seu perfil não permite esta função.");
      return std::nullopt;
  }
  return std::nullopt;
}

bool advancedSessionAllowed(AccessProfile profile) {
  return profile == AccessProfile::admin || profile == AccessProfile::technician;
}

QString formatID(const QString& id) {
  QString digits = id;
  digits.remove(' ');
  if (digits.isEmpty()) return id;
  for (QChar c : digits)
    if (c < '0' || c > '9') return id;
  QString out;
  for (qsizetype i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

bool SessionAccess::sessionAllowed(bool advanced) {
  AccessProfile profile = storedAccessProfile ? storedAccessProfile() : AccessProfile::guest;
  std::optional<QString> refusal = sessionRefusal(profile, advanced);
  if (!refusal) return true;
  QString text = ctx_.translator().translate(*refusal);
  if (showToast)
    showToast(text);
  else
    ctx_.log().print("[Connect] " + text);
  return false;
}

QCoro::Task<> connect(InstanceContext& ctx, FocusScope focus, QString id, ConnectKinds kinds,
                      ConnectExtras extras) {
  if (id.isEmpty()) co_return;
  const bool isMain = ctx.desktopType == DesktopType::main;
  if (isMain) {
    try {
      if (auto c = ctx.registry().tryFind<IDTextEditingController>()) c->text = formatID(id);
      if (auto c = ctx.registry().tryFind<TextEditingController>()) c->text = formatID(id);
    } catch (...) {
    }
  }
  id.remove(' ');
  QString relayId = QString::fromStdString(co_await ctx.bind().mainHandleRelayId(id.toStdString()));
  const bool forceRelay = relayId != id;
  id = relayId;
  kinds.isRDP = false;
  if (isMain) {
    co_await connectMainDesktop(ctx, id, forceRelay, kinds, extras);
  } else {
    auto optText = [](const std::optional<QString>& v) {
      return v ? Json(v->toStdString()) : Json();
    };
    Json args = Json::object();
    args["id"] = id.toStdString();
    args["isFileTransfer"] = kinds.isFileTransfer;
    args["isViewCamera"] = kinds.isViewCamera;
    args["isTerminal"] = kinds.isTerminal;
    args["isTcpTunneling"] = kinds.isTcpTunneling;
    args["isRDP"] = false;
    args["password"] = optText(extras.password);
    args["isSharedPassword"] = extras.isSharedPassword ? Json(*extras.isSharedPassword) : Json();
    args["forceRelay"] = forceRelay;
    args["connToken"] = optText(extras.connToken);
    co_await korvaneWinManager(ctx).call(WindowType::Main, "connect", args);
  }
  if (focus.hasPrimaryFocus && !focus.hasPrimaryFocus() && focus.unfocus) focus.unfocus();
}

QCoro::Task<> connectMainDesktop(InstanceContext& ctx, QString id, bool forceRelay,
                                 ConnectKinds kinds, ConnectExtras extras) {
  const bool advanced = kinds.isFileTransfer || kinds.isViewCamera || kinds.isTerminal ||
                        kinds.isTcpTunneling || kinds.isRDP;
  if (!ctx.single<SessionAccess>().sessionAllowed(advanced)) co_return;
  KorvaneMultiWindowManager& wm = korvaneWinManager(ctx);
  SessionRequest r;
  r.password = extras.password;
  r.forceRelay = forceRelay;
  r.isSharedPassword = extras.isSharedPassword;
  if (!kinds.isFileTransfer && !kinds.isViewCamera && !kinds.isTcpTunneling && !kinds.isRDP &&
      !kinds.isTerminal) {
    co_await wm.newRemoteDesktop(id, r);  // a remote desktop takes no connection token
    co_return;
  }
  r.connToken = extras.connToken;
  if (kinds.isFileTransfer)
    co_await wm.newFileTransfer(id, r);
  else if (kinds.isViewCamera)
    co_await wm.newViewCamera(id, r);
  else if (kinds.isTcpTunneling || kinds.isRDP)
    co_await wm.newPortForward(id, kinds.isRDP, r);
  else
    co_await wm.newTerminal(id, r);
}

}  // namespace korvane
