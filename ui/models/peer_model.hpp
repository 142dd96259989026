// One remote device as the main window lists it, and the observable lists of them that
// the core (or the list's owner) refills through a global event.
#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/observable.hpp"

namespace korvane {

class DebugLog;
class PlatformFFI;

enum class PeerTabIndex { recent, fav, lan, ab, group };

// A plain mutable record; two records are the same only when they are the same object,
// so every de-duplication goes by `id`.
struct Peer {
  using Json = nlohmann::ordered_json;

  QString id;
  QString hash;
  QString password;
  QString username;
  QString hostname;
  QString platform;
  QString alias;
  Json tags = Json::array();  // tag names; element types are kept as the server sent them
  bool forceAlwaysRelay = false;
  QString rdpPort;
  QString rdpUsername;
  bool online = false;  // follows the online queries; never in JSON
  QString loginName;
  QString deviceGroupName;
  QString note;
  std::optional<bool> sameServer;

  // Throws nlohmann::json::exception when a present field has the wrong type.
  static Peer fromJson(const Json& map);
  // Every field, `online` included; `tags` is a list of its own.
  static Peer copy(const Peer& other) { return other; }

  Json toJson() const;
  // The address book's cache form; "hash" only when withHash.
  Json toCustomJson(bool withHash) const;
  // The accessible devices' cache form.
  Json toGroupCacheJson() const;
  // What the lists sort by as "Remote ID".
  const QString& getId() const { return alias.isEmpty() ? id : alias; }
};

using PeerPtr = std::shared_ptr<Peer>;

enum class UpdateEvent { online, load };

// Records of a load event's "peers" text; anything malformed gives an empty list and
// the line "peers(): <error>".
std::vector<PeerPtr> decodePeers(const std::string& text, DebugLog& log);

// An observable list of peers fed by one global event. A list with `getInitPeers` takes
// its owner's very records, so online flags it sets are seen by the owner too.
class Peers : public Notifier {
  Q_OBJECT
 public:
  using InitPeers = std::function<std::vector<PeerPtr>()>;

  Peers(PlatformFFI& ffi, DebugLog& log, QString name, QString loadEvent, InitPeers getInitPeers = {});
  ~Peers() override;

  const QString& name() const { return name_; }
  const QString& loadEvent() const { return loadEvent_; }
  const std::vector<PeerPtr>& peers() const { return peers_; }
  const QStringList& ids() const { return ids_; }
  UpdateEvent event() const { return event_; }

  // The handlers, also reachable directly for owners that refill without an event.
  void updatePeers(const nlohmann::ordered_json& evt);
  void updateOnlineState(const nlohmann::ordered_json& evt);

 private:
  PlatformFFI& ffi_;
  DebugLog& log_;
  QString name_;
  QString loadEvent_;
  InitPeers getInitPeers_;
  std::vector<PeerPtr> peers_;
  QStringList ids_;
  UpdateEvent event_ = UpdateEvent::load;
  bool ownsOnlineHandler_ = false;
  bool ownsLoadHandler_ = false;
};

}  // namespace korvane
