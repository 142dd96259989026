#include "main/account_state.hpp"

#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/session_access.hpp"

namespace korvane {

namespace {

UserModelSeams seamsFor(InstanceContext& ctx) {
  InstanceContext* c = &ctx;
  UserModelSeams s;
  s.showErrorToast = [c](const QString& text) { showToast(*c, text); };
  s.showLoading = [c] { return dialogManagerOf(*c).showLoading("Waiting"); };
  s.closeLoading = [c](const QString& tag) { dialogManagerOf(*c).dismissByTag(tag); };
  return s;
}

}  // namespace

AccountState::AccountState(InstanceContext& ctx)
    : userModel_(std::make_unique<UserModel>(ctx.bind(), ctx.log(), ctx.timers(), seamsFor(ctx))) {
  // Connecting checks the signed-in account's profile.
  SessionAccess& access = ctx.single<SessionAccess>();
  if (!access.storedAccessProfile) {
    UserModel* user = userModel_.get();
    access.storedAccessProfile = [user] { return user->storedAccessProfile(); };
  }
}

AccountState::~AccountState() = default;

UserModel& userModelOf(InstanceContext& ctx) { return ctx.single<AccountState>().userModel(); }

}  // namespace korvane
