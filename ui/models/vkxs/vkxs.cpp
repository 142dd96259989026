/*
 * Turns the account server's JSON into plain records and writes back the forms that are stored or
 * cached. Each fromJson first insists on an object, then treats absent and null texts as empty and
 * throws type_error for texts of another type. A few members are checked for type without being
 * kept. Peers take one more step, in which toPeer builds an intermediate JSON object and lets
 * Peer::fromJson read it.
 */
#include "models/vkxs/vkxs.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// 302 is the JSON library's own number for a type mismatch, so callers catch this together with
// the errors that get throws.
void requireObject(const Json& map, const char* what) {
  if (!map.is_object())
    throw Json::type_error::create(302, std::string(what) + " is not an object, but " + map.type_name(), &map);
}

// Absent or null gives the empty text; another type throws.
QString text(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return {};
  return q(it->get<std::string>());
}

// Accepted when absent, null or of the given kind; not stored.
template <typename Pred>
void check(const Json& map, const char* key, Pred ok, const char* kind) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null() || ok(*it)) return;
  throw Json::type_error::create(302, std::string(key) + " must be " + kind + ", but is " + it->type_name(), &*it);
}

}  // namespace

// The reverse of the mapping in UserPayload::fromJson. Other numbers are read as kNormal, so a 2
// is written back as 1.
int userStatusValue(UserStatus st) {
  switch (st) {
    case UserStatus::kDisabled: return 0;
    case UserStatus::kUnverified: return -1;
    case UserStatus::kNormal: break;
  }
  return 1;
}

UserPayload UserPayload::fromJson(const Json& map) {
  requireObject(map, "user");
  UserPayload u;
  u.name = text(map, "name");
  u.displayName = text(map, "display_name");
  u.avatar = text(map, "avatar");
  u.email = text(map, "email");
  u.note = text(map, "note");
  // Only an integer is looked at: null, text or 1.0 leaves the default kNormal instead of throwing
  // as the text fields do.
  if (auto it = map.find("status"); it != map.end() && it->is_number_integer()) {
    auto v = it->get<int64_t>();
    u.status = v == 0 ? UserStatus::kDisabled : v == -1 ? UserStatus::kUnverified : UserStatus::kNormal;
  }
  if (auto it = map.find("is_admin"); it != map.end()) u.isAdmin = it->is_boolean() && it->get<bool>();
  check(map, "verifier", [](const Json& v) { return v.is_string(); }, "text");
  return u;
}

// The JSON type keeps insertion order, so the order of these lines is the order in the stored
// text, which the tests compare exactly.
Json UserPayload::toJson() const {
  Json j = Json::object();
  j["name"] = s(name);
  j["display_name"] = s(displayName);
  j["avatar"] = s(avatar);
  j["note"] = s(note);
  j["is_admin"] = isAdmin;
  j["status"] = userStatusValue(status);
  return j;
}

Json UserPayload::toGroupCacheJson() const {
  Json j = Json::object();
  j["name"] = s(name);
  j["display_name"] = s(displayName);
  return j;
}

const QString& UserPayload::displayNameOrName() const {
  return displayName.trimmed().isEmpty() ? name : displayName;
}

PeerPayload PeerPayload::fromJson(const Json& map) {
  requireObject(map, "peer");
  PeerPayload p;
  p.id = text(map, "id");
  // Any other type leaves the empty object, so toPeer can look up members without testing again.
  if (auto it = map.find("info"); it != map.end() && it->is_object()) p.info = *it;
  p.userName = text(map, "user_name");
  p.deviceGroupName = text(map, "device_group_name");
  p.note = text(map, "note");
  check(map, "status", [](const Json& v) { return v.is_number_integer(); }, "an integer");
  check(map, "user", [](const Json& v) { return v.is_string(); }, "text");
  return p;
}

// "macOS / 13.4" is cut to "macos" and gives "Mac OS". "Ubuntu Linux 22" has no separator, matches
// no name and is caught by the search for "linux".
std::optional<QString> PeerPayload::platformOf(const Json& os) {
  if (os.is_null()) return std::nullopt;
  // A value that is not text is searched in its JSON form, so an unexpected type gives a name or
  // none but does not throw.
  QString whole = os.is_string() ? q(os.get<std::string>()) : q(os.dump());
  QString first = whole.split(" / ").first().toLower();
  if (first == "windows") return QString("Windows");
  if (first == "linux") return QString("Linux");
  if (first == "macos") return QString("Mac OS");
  if (first == "android") return QString("Android");
  // Searches the whole text, not just the first part, so "Debian / LINUX" is found too.
  if (whole.toLower().contains("linux")) return QString("Linux");
  return std::nullopt;
}

Peer PeerPayload::toPeer() const {
  // An absent member becomes null, so absent and null are handled alike below.
  auto member = [this](const char* key) {
    auto it = info.find(key);
    return it == info.end() ? Json(nullptr) : *it;
  };
  Json m = Json::object();
  m["id"] = s(id);
  m["loginName"] = s(userName);
  Json username = member("username");
  // A null user name is replaced by empty text here, while a null platform or hostname is passed
  // on for Peer::fromJson to handle.
  m["username"] = username.is_null() ? Json("") : username;
  auto platform = platformOf(member("os"));
  m["platform"] = platform ? Json(s(*platform)) : Json(nullptr);
  m["hostname"] = member("device_name");
  m["device_group_name"] = s(deviceGroupName);
  m["note"] = s(note);
  return Peer::fromJson(m);
}

DeviceGroupPayload DeviceGroupPayload::fromJson(const Json& map) {
  requireObject(map, "device group");
  DeviceGroupPayload g;
  g.name = text(map, "name");
  return g;
}

Json DeviceGroupPayload::toGroupCacheJson() const {
  Json j = Json::object();
  j["name"] = s(name);
  return j;
}

// The base class is initialised before the members, so the message has read err before it is moved
// into error.
RequestException::RequestException(int code, QString err)
    : std::runtime_error("RequestException, statusCode: " + std::to_string(code) + ", error: " + err.toStdString()),
      statusCode(code),
      error(std::move(err)) {}

}  // namespace korvane
