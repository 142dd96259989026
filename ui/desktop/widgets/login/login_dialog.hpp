// The sign-in dialog of the main window: user name and password, the identity providers
// below them, the verification-code dialog of an e-mailed or authenticator code and the
// sign-out confirmation. All are dialogs of the instance's dialog manager; the account
// requests go through its UserModel.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "models/user_model.hpp"

namespace korvane {

class InstanceContext;

// Opens the sign-in dialog unless one is open and gives its result: true after a sign-in,
// false when the user cancelled, none when the dialog was closed otherwise. Every caller
// while it is open shares that one result. A true or false result first pulls the
// address books and the accessible devices (UserModel::updateOtherModels).
QCoro::Task<std::optional<bool>> loginDialog(InstanceContext& ctx);
QCoro::Task<std::optional<bool>> loginDialog(InstanceContext& ctx, UserModel& user);

// The code dialog after a sign-in reply that asks for one: true after a successful
// verification, none when cancelled.
QCoro::Task<std::optional<bool>> verificationCodeDialog(InstanceContext& ctx, UserModel& model,
                                                        std::optional<UserPayload> user, QString secret,
                                                        bool isEmailCode);

// Asks before signing out; returns at once.
void logOutConfirmDialog(InstanceContext& ctx);
void logOutConfirmDialog(InstanceContext& ctx, UserModel& user);

// What a sign-in reply does to the dialog that sent it.
struct LoginReplyHooks {
  std::function<void(QString)> setPasswordError;
  std::function<void()> clearInProgress;
  // Closes the sign-in dialog with true; unset when there is none.
  std::function<void()> close;
};
QCoro::Task<> handleLoginResponse(InstanceContext& ctx, UserModel& model, LoginResponse resp, bool storeToken,
                                  LoginReplyHooks hooks);

}  // namespace korvane
