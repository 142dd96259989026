// The instance's account state: its UserModel, its address books (AbModel) and its
// accessible devices (GroupModel), wired to the shell's HTTP service, translation, loading
// dialog and toasts, and to each other (a sign-in pulls both lists, a sign-out resets them).
#pragma once

#include <functional>
#include <memory>

#include "models/ab_model.hpp"
#include "models/group_model.hpp"
#include "models/user_model.hpp"

namespace korvane {

class InstanceContext;

class AccountState {
 public:
  explicit AccountState(InstanceContext& ctx);
  ~AccountState();
  UserModel& userModel() { return *userModel_; }
  AbModel& abModel() { return *abModel_; }
  GroupModel& groupModel() { return *groupModel_; }

 private:
  std::unique_ptr<UserModel> userModel_;
  std::unique_ptr<GroupModel> groupModel_;
  std::unique_ptr<AbModel> abModel_;
};

UserModel& userModelOf(InstanceContext& ctx);
AbModel& abModelOf(InstanceContext& ctx);
GroupModel& groupModelOf(InstanceContext& ctx);

// The toast of the account lists and their dialogs: plain, red for a failure, light blue
// for a notice.
void showAbToast(InstanceContext& ctx, const QString& text, AbToastKind kind);

// The sign-in dialog lives in a library above the pages that offer it; the App's entry sets
// the opener once. Opening does nothing while none is set.
void setLoginDialogOpener(std::function<void(InstanceContext&)> open);
void openLoginDialog(InstanceContext& ctx);

}  // namespace korvane
