// What the sign-in dialog reads from outside about the identity providers: the server's
// login options and the core's state of a provider sign-in as the dialog polls it.
#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace korvane {

// One provider of the login options.
struct ConfigOP {
  QString name;
  std::optional<QString> icon;  // SVG text

  // Throws nlohmann::json::type_error for a map of the wrong shape.
  static ConfigOP fromJson(const nlohmann::ordered_json& map);
};

// The core's state of a provider sign-in.
struct OidcAuthState {
  QString stateMsg;
  QString failedMsg;
  QString url;
  bool urlLaunched = false;
  std::optional<nlohmann::ordered_json> authBody;
};
// None for an empty text or a JSON null; throws for invalid JSON, a value that is not an
// object, or a member of the wrong type.
std::optional<OidcAuthState> parseOidcAuthState(const QString& text);

}  // namespace korvane
