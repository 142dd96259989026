// The peer record as the address books read and write it. Kept here only until the shared
// peer record of peer_model takes its place (same names, same JSON forms).
#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace korvane::abpeer {

using Json = nlohmann::ordered_json;

struct Peer {
  QString id;
  QString hash;
  QString password;
  QString username;
  QString hostname;
  QString platform;
  QString alias;
  Json tags = Json::array();  // element types are not enforced
  bool forceAlwaysRelay = false;
  QString rdpPort;
  QString rdpUsername;
  bool online = false;
  QString loginName;
  QString deviceGroupName;
  QString note;
  std::optional<bool> sameServer;

  // Throws on a present member of the wrong type (a number where a text belongs).
  static Peer fromJson(const Json& j);
  static std::shared_ptr<Peer> copy(const Peer& other) { return std::make_shared<Peer>(other); }
  Json toJson() const;
  Json toCustomJson(bool includingHash) const;
  QString getId() const { return alias.isEmpty() ? id : alias; }
};

}  // namespace korvane::abpeer
