/*
 * Turns the JSON of a provider entry and of the core's sign-in state into typed values. Both
 * readers check types strictly and throw a JSON type error on a mismatch, so a malformed state
 * reaches the polling code as a failed query and not as an empty one.
 */
#include "desktop/widgets/login/oidc_state.hpp"

#include <string>

#include "common/json_text.hpp"

namespace korvane {

namespace {

using Json = nlohmann::ordered_json;

QString q(const std::string& s) { return QString::fromStdString(s); }

// A text member, or `fallback` when absent or null; another type throws.
QString textMember(const Json& map, const char* key, bool nullable) {
  auto it = map.find(key);
  // Null passes only for nullable members: a null "url" gives an empty text, while a null
  // "state_msg" goes on to the type check and throws.
  if (it == map.end() || (nullable && it->is_null())) return {};
  if (!it->is_string()) throw Json::type_error::create(302, std::string(key) + " is not a text, but " + it->type_name(), &*it);
  return q(it->get<std::string>());
}

}  // namespace

ConfigOP ConfigOP::fromJson(const Json& map) {
  if (!map.is_object()) throw Json::type_error::create(302, "provider is not an object, but " + std::string(map.type_name()), &map);
  auto name = map.find("name");
  if (name == map.end() || !name->is_string()) throw Json::type_error::create(302, "provider name is not a text", &map);
  ConfigOP op;
  op.name = q(name->get<std::string>());
  auto icon = map.find("icon");
  // A missing or null icon leaves the field unset; an empty text is stored as given.
  if (icon != map.end() && !icon->is_null()) {
    if (!icon->is_string()) throw Json::type_error::create(302, "provider icon is not a text", &*icon);
    op.icon = q(icon->get<std::string>());
  }
  return op;
}

std::optional<OidcAuthState> parseOidcAuthState(const QString& text) {
  // No value means there is nothing to report yet, which the caller ignores; JSON null below
  // counts the same.
  if (text.isEmpty()) return std::nullopt;
  Json j = parseOutside<Json>(text.toStdString(), "account authentication state");
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) throw Json::type_error::create(302, "state is not an object, but " + std::string(j.type_name()), &j);
  OidcAuthState s;
  s.stateMsg = textMember(j, "state_msg", false);
  s.failedMsg = textMember(j, "failed_msg", false);
  s.url = textMember(j, "url", true);
  if (auto it = j.find("url_launched"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) throw Json::type_error::create(302, "url_launched is not a bool", &*it);
    s.urlLaunched = it->get<bool>();
  }
  // A null body leaves authBody unset, so the sign-in counts as unfinished; an object, even an
  // empty one, completes it.
  if (auto it = j.find("auth_body"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw Json::type_error::create(302, "auth_body is not an object", &*it);
    s.authBody = *it;
  }
  return s;
}

}  // namespace korvane
