/*
 * Carries a connection request from the ID typed by the user to the window manager, and checks the
 * account's access profile on the way. In the main window connect goes on to connectMainDesktop,
 * where the check is made; in other windows it packs the same values as JSON and calls the main
 * window. The remaining functions put questions to the core and turn the answers into the block
 * flag of settings pages, the service's stop option and the update URL.
 */
#include "main/session_access.hpp"

#include <QDateTime>

#include "common/tasks.hpp"
#include "common/timer_service.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/app_shell.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/multi_window_manager.hpp"
#include "main/options.hpp"
#include "main/translate.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/state_model.hpp"

namespace korvane {

// Guests are refused for every kind of session and clients only for advanced ones. The texts are
// also the keys that sessionAllowed hands to the translator.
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

// The order of the tests decides: an empty name gives guest even with isAdmin set, and the admin
// flag wins over the note. A note such as "Equipe TÉCNICA" is lowered first, contains "técnic" and
// gives technician.
AccessProfile profileOf(const QString& userName, bool isAdmin, const QString& note) {
  if (userName.isEmpty()) return AccessProfile::guest;
  if (isAdmin) return AccessProfile::admin;
  const QString lower = note.toLower();
  if (lower.contains(QString::fromUtf8("técnic")) || lower.contains("tecnic")) return AccessProfile::technician;
  return AccessProfile::client;
}

AccessProfile storedAccessProfileFromLocalOptions(InstanceContext& ctx) {
  auto& core = ctx.bind();
  if (core.mainGetLocalOption("access_token").empty()) return AccessProfile::guest;
  // Parsing does not throw here: an empty or malformed option becomes a discarded value, which is
  // not an object and so ends as guest.
  Json info = Json::parse(core.mainGetLocalOption("user_info"), nullptr, false);
  if (!info.is_object()) return AccessProfile::guest;
  auto text = [&info](const char* key) {
    auto it = info.find(key);
    return it != info.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
  };
  // Only a JSON boolean counts as the admin flag; a number 1 or the text "true" leaves it false.
  auto admin = info.find("is_admin");
  return profileOf(text("name"), admin != info.end() && admin->is_boolean() && admin->get<bool>(), text("note"));
}

SessionAccess::SessionAccess(InstanceContext& ctx) : ctx_(ctx) {
  InstanceContext* c = &ctx;
  storedAccessProfile = [c] { return storedAccessProfileFromLocalOptions(*c); };
  // The member has the same name as the free function, hence the qualified call. When that call
  // answers false the text goes to the log, so a refusal still leaves a trace.
  showToast = [c](const QString& text) {
    if (!korvane::showToast(*c, text)) c->log().print("[Connect] " + text);
  };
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
  // An instance without a desktop type compares unequal to main and therefore takes the forwarding
  // path.
  const bool isMain = ctx.desktopType == DesktopType::main;
  if (isMain) {
    try {
      if (auto c = ctx.registry().tryFind<IDTextEditingController>()) updateTextAndPreserveSelection(*c, formatID(id));
      if (auto c = ctx.registry().tryFind<TextEditingController>()) updateTextAndPreserveSelection(*c, formatID(id));
    } catch (...) {
    }
  }
  // The blanks must go before the core is asked, because the answer is compared with this text.
  // "123 456 789" becomes "123456789"; the same text back means no forced relay, while a different
  // one replaces the ID and forces the relay.
  id.remove(' ');
  QString relayId = QString::fromStdString(co_await ctx.bind().mainHandleRelayId(id.toStdString()));
  const bool forceRelay = relayId != id;
  id = relayId;
  kinds.isRDP = false;
  if (isMain) {
    co_await connectMainDesktop(ctx, id, forceRelay, kinds, extras);
  } else {
    // A value that was not given travels as JSON null, which keeps it distinct from an empty text.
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
  // Checked before a window is asked for. sessionAllowed has already shown or logged the refusal,
  // so there is nothing left to report here.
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
  // If several kinds are set, the first in this order wins: with isFileTransfer and isTerminal
  // both true, a file transfer opens.
  if (kinds.isFileTransfer)
    co_await wm.newFileTransfer(id, r);
  else if (kinds.isViewCamera)
    co_await wm.newViewCamera(id, r);
  else if (kinds.isTcpTunneling || kinds.isRDP)
    co_await wm.newPortForward(id, kinds.isRDP, r);
  else
    co_await wm.newTerminal(id, r);
}

QCoro::Task<bool> canBeBlocked(InstanceContext& ctx) {
  auto& core = ctx.bind();
  auto byPermissions = core.mainGetCommon("is-remote-modify-enabled-by-control-permissions");
  std::string permitted = co_await byPermissions;
  // Only the exact answers "true" and "false" settle the question; with any other answer the
  // access mode is consulted.
  if (permitted == "true") co_return false;
  if (permitted == "false") co_return true;
  auto accessMode = core.mainGetOption("access-mode");
  std::string mode = co_await accessMode;
  auto allowOption = core.mainGetOption("allow-remote-config-modification");
  std::string allow = co_await allowOption;
  if (mode == "view") co_return true;
  if (mode == "full") co_return false;
  // Modes other than "view" and "full" leave the choice to the option, negated because allowing
  // modification means not blocking.
  co_return !option2bool("allow-remote-config-modification", QString::fromStdString(allow));
}

// The parameters are taken by value so that the coroutine keeps the flag and the check alive
// across its awaits, even if the page that started it has gone.
QCoro::Task<> shouldBeBlocked(InstanceContext& ctx, std::shared_ptr<Rx<bool>> block,
                              std::function<QCoro::Task<bool>()> check) {
  try {
    if (check) {
      bool blockable = co_await check();
      if (!blockable) {
        block->set(false);
        co_return;
      }
    }
    // The core records its mouse time on its own wall clock.
    const int64_t began = QDateTime::currentMSecsSinceEpoch();
    auto& core = ctx.bind();
    auto sampling = core.mainCheckMouseTime();
    co_await sampling;
    co_await sleepFor(ctx.timers(), kMouseBlockWindowMs);
    auto reading = ctx.bind().mainGetMouseTime();
    double mouseTime = co_await reading;
    // Input during the wait counts as well, since it makes the difference negative. With began at
    // 10000, a mouse time of 9950 gives 50 and blocks, 10060 gives -60 and blocks, and 9800 gives
    // 200 and does not.
    block->set(static_cast<double>(began) - mouseTime < kMouseBlockWindowMs);
  } catch (const std::exception& e) {
    ctx.log().print(std::string("shouldBeBlocked: ") + e.what());
  }
}

QCoro::Task<bool> callMainCheckSuperUserPermission(InstanceContext& ctx) {
  auto asking = ctx.bind().mainCheckSuperUserPermission();
  bool granted = co_await asking;
  shellOf(ctx).hub().show(0);
  co_return granted;
}

QCoro::Task<> start_service(InstanceContext& ctx, bool start) {
  if (ctx.bind().mainIsInstalled()) {
    bool granted = co_await callMainCheckSuperUserPermission(ctx);
    if (!granted) co_return;
  }
  // The option has the opposite sense, so starting the service stores false. The write is not
  // awaited, and this coroutine can end before it is done.
  detachAwait(ctx.options().mainSetBoolOption("stop-service", !start), &ctx.log(), "stop-service");
}

void checkUpdate(InstanceContext& ctx, std::function<void(const Json&)> onUpdateNotice) {
  InstanceContext* c = &ctx;
  // The handler is registered before the timer is set, so it is in place when the core's answer
  // arrives.
  ctx.platformFFI().registerEventHandler(
      kCheckSoftwareUpdateFinish, kCheckSoftwareUpdateFinish,
      [c, onUpdateNotice](const PlatformFFI::Event& event) -> QCoro::Task<> {
        // The notice receives the whole event even when it has no usable "url"; only a text there
        // changes updateUrl.
        if (onUpdateNotice) onUpdateNotice(event);
        auto url = event.find("url");
        if (url != event.end() && url->is_string())
          c->stateGlobal().updateUrl.set(QString::fromStdString(url->get<std::string>()));
        // Nothing is awaited above; this statement is what makes the lambda a coroutine, as its
        // Task return type needs.
        co_return;
      });
  // The timer goes with the instance's timer service, hence with the instance.
  singleShot(ctx.timers(), 1000, [c] {
    detachAwait(c->bind().mainGetSoftwareUpdateUrl(), &c->log(), "mainGetSoftwareUpdateUrl");
  }).release();
}

}  // namespace korvane
