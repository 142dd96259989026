/*
 * Converts a peer to and from JSON. Reading builds a fresh peer member by member and throws on the
 * first badly typed one, so a caller never gets a half-filled peer. Writing has a full form that
 * reads back through the same keys, and a shorter one without password, relay, RDP or note data.
 */
#include "models/ab_peer.hpp"

#include <stdexcept>

namespace korvane::abpeer {
namespace {

// An absent or null member gives an empty string, so callers cannot tell it from a stored "".
QString text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("type of \"") + key + "\" is not a text");
  return QString::fromStdString(it->get<std::string>());
}

Json str(const QString& s) { return s.toStdString(); }

}  // namespace

Peer Peer::fromJson(const Json& j) {
  if (!j.is_object()) throw std::runtime_error("peer is not a map");
  Peer p;
  p.id = text(j, "id");
  p.hash = text(j, "hash");
  p.password = text(j, "password");
  p.username = text(j, "username");
  p.hostname = text(j, "hostname");
  p.platform = text(j, "platform");
  p.alias = text(j, "alias");
  // Only the outer list is checked; its elements are kept unchecked, so a non-text tag passes
  // through.
  if (auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw std::runtime_error("type of \"tags\" is not a list");
    p.tags = *it;
  }
  auto relay = j.find("forceAlwaysRelay");
  // The flag travels as text: "true" sets it, while a JSON boolean true reads as false.
  p.forceAlwaysRelay = relay != j.end() && relay->is_string() && relay->get<std::string>() == "true";
  p.rdpPort = text(j, "rdpPort");
  p.rdpUsername = text(j, "rdpUsername");
  p.loginName = text(j, "loginName");
  p.deviceGroupName = text(j, "device_group_name");
  // Unlike the text() members, a note of another type is skipped instead of rejecting the peer.
  if (auto it = j.find("note"); it != j.end() && it->is_string())
    p.note = QString::fromStdString(it->get<std::string>());
  if (auto it = j.find("same_server"); it != j.end() && it->is_boolean()) p.sameServer = it->get<bool>();
  return p;
}

Json Peer::toJson() const {
  Json j = Json::object();
  j["id"] = str(id);
  j["hash"] = str(hash);
  j["password"] = str(password);
  j["username"] = str(username);
  j["hostname"] = str(hostname);
  j["platform"] = str(platform);
  j["alias"] = str(alias);
  j["tags"] = tags;
  j["forceAlwaysRelay"] = forceAlwaysRelay ? "true" : "false";
  j["rdpPort"] = str(rdpPort);
  j["rdpUsername"] = str(rdpUsername);
  j["loginName"] = str(loginName);
  j["device_group_name"] = str(deviceGroupName);
  j["note"] = str(note);
  // Null keeps "unknown" apart from false; fromJson leaves the member unset for it.
  j["same_server"] = sameServer ? Json(*sameServer) : Json(nullptr);
  return j;
}

Json Peer::toCustomJson(bool includingHash) const {
  Json j = Json::object();
  j["id"] = str(id);
  j["username"] = str(username);
  j["hostname"] = str(hostname);
  j["platform"] = str(platform);
  j["alias"] = str(alias);
  j["tags"] = tags;
  if (includingHash) j["hash"] = str(hash);
  return j;
}

}  // namespace korvane::abpeer
