// The account state of a UI instance: who is signed in to the account server, the stored
// token and user information, sign-in and sign-out requests and the access profile.
#pragma once

#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/observable.hpp"
#include "models/http_service.hpp"
#include "models/vkxs/vkxs.hpp"

namespace korvane {

class DebugLog;
class TimerService;
namespace bridge {
class KorvaneImpl;
}

enum class AccessProfile { guest, admin, technician, client };
QString textForm(AccessProfile p);

struct LoginRequest {
  std::optional<QString> username;
  std::optional<QString> password;
  QString id;
  QString uuid;
  QString type = "account";  // "account" or "email_code"
  std::optional<QString> verificationCode;
  std::optional<QString> tfaCode;
  std::optional<QString> secret;
  nlohmann::ordered_json deviceInfo = nlohmann::ordered_json::object();

  nlohmann::ordered_json toJson() const;
};

struct LoginResponse {
  std::optional<QString> access_token;
  std::optional<QString> type;
  std::optional<QString> tfa_type;
  std::optional<QString> secret;
  std::optional<UserPayload> user;

  // Throws nlohmann::json::type_error for a present value of the wrong type.
  static LoginResponse fromJson(const nlohmann::ordered_json& map);
};

// What the model uses of the layers above it: the shell's loading dialog and toasts, and
// the address-book and accessible-devices models. Unset parts do nothing.
struct UserModelSeams {
  std::function<void(const QString&)> showErrorToast;
  // The standard loading dialog with "Waiting"; returns its tag.
  std::function<QString()> showLoading;
  std::function<void(const QString&)> closeLoading;
  std::function<QCoro::Task<>()> updateOtherModels;
  std::function<QCoro::Task<>()> resetAb;
  std::function<QCoro::Task<>()> resetGroup;
};

// The stored "user_info" text read back: an object, or MalformedJson / a JSON type error.
nlohmann::ordered_json localUserInfoFromText(std::string_view text);
// The login options' reply body: the identity providers' maps ({"name", "icon"?}), from
// the first "common-oidc/<list>" member, else one per "oidc/<name>" member. Throws
// MalformedJson or a JSON type error for a body of the wrong shape.
std::vector<nlohmann::ordered_json> loginOptionsFromText(std::string_view text);

class UserModel : public Notifier {
  Q_OBJECT
 public:
  UserModel(bridge::KorvaneImpl& bind, DebugLog& log, TimerService& timers, UserModelSeams seams);

  Rx<QString> userName;
  Rx<QString> note;
  Rx<QString> displayName;
  Rx<QString> avatar;
  Rx<bool> isAdmin{false};
  Rx<QString> networkError;
  Rx<bool> serverReportedError{false};

  bool isLogin() const { return !userName().isEmpty(); }
  QCoro::Task<> refreshCurrentUser();
  // Fails with RequestException for a refusal, another exception otherwise.
  QCoro::Task<LoginResponse> login(LoginRequest request);
  LoginResponse getLoginResponseFromAuthBody(const nlohmann::ordered_json& body);
  QCoro::Task<> logOut(std::optional<QString> apiServer = std::nullopt);
  QCoro::Task<> reset(bool resetOther);
  std::optional<nlohmann::ordered_json> getLocalUserInfo();
  QCoro::Task<> updateOtherModels();
  // Maps of {"name", "icon"?}.
  QCoro::Task<std::vector<nlohmann::ordered_json>> queryOidcLoginOptions();
  // The request a sign-in sends, with this device's id, uuid and device information.
  QCoro::Task<LoginRequest> makeLoginRequest(LoginRequest request);

  AccessProfile accessProfile() const { return profileOf(userName(), isAdmin(), note()); }
  static AccessProfile profileOf(const QString& userName, bool isAdmin, const QString& note);
  AccessProfile storedAccessProfile();
  bool canUseSettings() const { return accessProfile() == AccessProfile::admin; }
  const QString& displayNameOrUserName() const;
  QString accountLabelWithHandle() const;

  // Sign-out requests given up on that have not ended yet (they still hold the instance's
  // HTTP service).
  int pendingLogoutRequests() const { return *pendingLogouts_; }

  // How long the sign-out waits for the server.
  static constexpr int64_t kLogoutTimeoutMs = 2000;

 private:
  void updateLocalUserInfo();
  void parseAndUpdateUser(const UserPayload& user);
  http::HttpEnv env() { return {bind_, timers_, log_}; }

  bridge::KorvaneImpl& bind_;
  DebugLog& log_;
  TimerService& timers_;
  UserModelSeams seams_;
  bool currentUserInFlight_ = false;
  std::shared_ptr<int> pendingLogouts_ = std::make_shared<int>(0);
};

}  // namespace korvane
