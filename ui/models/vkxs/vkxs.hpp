// The records the account server's JSON replies are read into.
#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

#include "models/peer_model.hpp"

namespace korvane {

enum class UserStatus { kDisabled, kUnverified, kNormal };

int userStatusValue(UserStatus s);

// A read fails with nlohmann::json::type_error when a present field has the wrong type.
struct UserPayload {
  using Json = nlohmann::ordered_json;

  QString name;
  QString displayName;
  QString avatar;
  QString email;
  QString note;
  UserStatus status = UserStatus::kNormal;
  bool isAdmin = false;

  static UserPayload fromJson(const Json& map);
  // The stored "user_info" form; "email" is not written.
  Json toJson() const;
  Json toGroupCacheJson() const;
  const QString& displayNameOrName() const;
};

struct PeerPayload {
  using Json = nlohmann::ordered_json;

  QString id;
  Json info = Json::object();
  QString userName;
  QString deviceGroupName;
  QString note;

  static PeerPayload fromJson(const Json& map);
  Peer toPeer() const;
  // The platform name of an "os" value ("macOS / 13.4" gives "Mac OS"), or none.
  static std::optional<QString> platformOf(const Json& os);
};

struct DeviceGroupPayload {
  using Json = nlohmann::ordered_json;

  QString name;

  static DeviceGroupPayload fromJson(const Json& map);
  Json toGroupCacheJson() const;
};

// A failed account request: the server's refusal (statusCode 0 for an "error" in a
// status-200 reply).
class RequestException : public std::runtime_error {
 public:
  RequestException(int statusCode, QString error);
  int statusCode;
  QString error;
};

}  // namespace korvane
