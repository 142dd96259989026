/*
 * Builds the user, address-book and device-group models of one UI instance and joins them through
 * callbacks, so that a model can reach the shell or another model without owning it. The callbacks
 * keep the AccountState pointer while its constructor is still running and ask it for a model only
 * when called, so none of them may run before all three models exist. Other code reaches the
 * models through the instance context, while the sign-in opener is shared by the whole process.
 */
#include "main/account_state.hpp"

#include <QLabel>

#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/toast.hpp"
#include "main/http_env.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/overlay_layer.hpp"
#include "main/session_access.hpp"
#include "main/translate.hpp"

namespace korvane {

namespace {

UserModelSeams seamsFor(InstanceContext& ctx, AccountState* state) {
  InstanceContext* c = &ctx;
  UserModelSeams s;
  s.showErrorToast = [c](const QString& text) { showToast(*c, text); };
  s.showLoading = [c] { return dialogManagerOf(*c).showLoading("Waiting"); };
  s.closeLoading = [c](const QString& tag) { dialogManagerOf(*c).dismissByTag(tag); };
  // Both lists are pulled side by side; the refresh ends when both have.
  s.updateOtherModels = [state]() -> QCoro::Task<> {
    // QCoro tasks start when called, so making both before the first await lets them overlap. An
    // exception from the first await skips the second.
    auto books = state->abModel().pullAb(ForcePullAb::listAndCurrent);
    auto devices = state->groupModel().pull();
    co_await std::move(books);
    co_await std::move(devices);
  };
  s.resetAb = [state]() -> QCoro::Task<> {
    auto task = state->abModel().reset();
    co_await std::move(task);
  };
  s.resetGroup = [state]() -> QCoro::Task<> {
    auto task = state->groupModel().reset();
    co_await std::move(task);
  };
  return s;
}

AbEnv abEnvFor(InstanceContext& ctx, AccountState* state) {
  InstanceContext* c = &ctx;
  AbEnv env;
  env.send = abHttpSender(httpEnv(ctx));
  env.httpHeaders = [c] { return http::getHttpHeaders(c->bind()); };
  env.translate = [c](const QString& text) { return c->translator().translate(text); };
  env.toast = [c](const QString& text, AbToastKind kind) { showAbToast(*c, text, kind); };
  env.isLogin = [state] { return state->userModel().isLogin(); };
  env.networkError = [state] { return state->userModel().networkError(); };
  env.userName = [state] { return state->userModel().userName(); };
  // The local sign-out of a 401: clears the stored sign-in and resets both lists.
  env.signOut = [state]() -> QCoro::Task<> {
    auto task = state->userModel().reset(true);
    co_await std::move(task);
  };
  env.isCustomClient = [c] { return c->options().isCustomClient(); };
  env.groupPeers = [state] { return state->groupModel().peers.items(); };
  // Borrowed addresses: the context must outlive the models that keep this environment.
  env.core = &ctx.platformFFI();
  env.log = &ctx.log();
  env.timers = &ctx.timers();
  // Fixed at construction; a later change of desktopType is not seen.
  env.mainWindow = ctx.desktopType == DesktopType::main;
  return env;
}

}  // namespace

void showAbToast(InstanceContext& ctx, const QString& text, AbToastKind kind) {
  std::optional<QColor> color;
  if (kind == AbToastKind::red) color = QColor::fromRgba(kToastRed);
  if (kind == AbToastKind::lightBlue) color = QColor::fromRgba(kToastLightBlue);
  OverlayEntry* entry = showToast(ctx, text, {0, 0.8}, color);
  // A null entry leaves nothing to mark, and plain toasts carry no toastKind.
  if (!entry || kind == AbToastKind::plain) return;
  if (auto* label = qobject_cast<QLabel*>(entry->view()))
    label->setProperty("toastKind", kind == AbToastKind::red ? "red" : "lightBlue");
}

// Members are built in declaration order and destroyed in reverse, so the user model, which both
// environments query, goes last.
AccountState::AccountState(InstanceContext& ctx)
    : userModel_(std::make_unique<UserModel>(ctx.bind(), ctx.log(), ctx.timers(), seamsFor(ctx, this))),
      groupModel_(std::make_unique<GroupModel>(abEnvFor(ctx, this))),
      abModel_(std::make_unique<AbModel>(abEnvFor(ctx, this))) {
  // Connecting checks the signed-in account's profile.
  SessionAccess& access = ctx.single<SessionAccess>();
  // A provider set earlier is kept. The closure holds a plain pointer to the user model, so it may
  // be called only while this object lives.
  if (!access.storedAccessProfile) {
    UserModel* user = userModel_.get();
    access.storedAccessProfile = [user] { return user->storedAccessProfile(); };
  }
}

AccountState::~AccountState() = default;

namespace {
// Built on first use, so setting the opener does not depend on the order of static initialisation.
std::function<void(InstanceContext&)>& loginDialogOpener() {
  static std::function<void(InstanceContext&)> open;
  return open;
}
}  // namespace

void setLoginDialogOpener(std::function<void(InstanceContext&)> open) { loginDialogOpener() = std::move(open); }

void openLoginDialog(InstanceContext& ctx) {
  if (auto& open = loginDialogOpener()) open(ctx);
}

UserModel& userModelOf(InstanceContext& ctx) { return ctx.single<AccountState>().userModel(); }
AbModel& abModelOf(InstanceContext& ctx) { return ctx.single<AccountState>().abModel(); }
GroupModel& groupModelOf(InstanceContext& ctx) { return ctx.single<AccountState>().groupModel(); }

}  // namespace korvane
