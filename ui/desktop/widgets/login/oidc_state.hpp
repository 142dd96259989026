// The core's state of a provider sign-in as the sign-in dialog polls it.
#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace korvane {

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
