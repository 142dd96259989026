// The instance's account state: its one UserModel, wired to the shell's HTTP service,
// loading dialog and toasts.
#pragma once

#include <memory>

#include "models/user_model.hpp"

namespace korvane {

class InstanceContext;

class AccountState {
 public:
  explicit AccountState(InstanceContext& ctx);
  ~AccountState();
  UserModel& userModel() { return *userModel_; }

 private:
  std::unique_ptr<UserModel> userModel_;
};

UserModel& userModelOf(InstanceContext& ctx);

}  // namespace korvane
