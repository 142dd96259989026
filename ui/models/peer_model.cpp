/*
 * Converts device records between JSON and Peer objects, and keeps observable lists of them up to
 * date from global events. A Peers list registers two handlers under its own name: its load event
 * replaces the records through updatePeers(), and "callback_query_onlines" flips flags in place
 * through updateOnlineState(). Decoding a list is all or nothing, because one record that makes
 * Peer::fromJson() throw leaves decodePeers() with an empty result. Online flags are not part of
 * the JSON, so a reload carries them over by id. The handlers capture the list itself, so they
 * must be removed before it goes.
 */
#include "models/peer_model.hpp"

#include <map>

#include "common/debug_log.hpp"
#include "common/json_text.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// Absent or null gives the empty text; another type throws the library's type error.
QString text(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return {};
  return q(it->get<std::string>());
}

// More lenient than text(): a value of another type gives the empty text instead of an exception.
QString textMember(const Json& evt, const char* key) {
  auto it = evt.find(key);
  return it != evt.end() && it->is_string() ? q(it->get<std::string>()) : QString();
}

}  // namespace

// The object check comes first because find() on another JSON type just reports nothing found,
// which would turn a number or a list into a record with empty fields.
Peer Peer::fromJson(const Json& map) {
  if (!map.is_object()) throw Json::type_error::create(302, "peer is not an object, but " + std::string(map.type_name()), &map);
  Peer p;
  p.id = text(map, "id");
  p.hash = text(map, "hash");
  p.password = text(map, "password");
  p.username = text(map, "username");
  p.hostname = text(map, "hostname");
  p.platform = text(map, "platform");
  p.alias = text(map, "alias");
  if (auto it = map.find("tags"); it != map.end() && !it->is_null()) {
    if (!it->is_array()) throw Json::type_error::create(302, "tags is not a list, but " + std::string(it->type_name()), &*it);
    p.tags = *it;
  }
  // Only the text "true" switches this on, the form toJson() writes. A JSON boolean true gives
  // false.
  if (auto it = map.find("forceAlwaysRelay"); it != map.end())
    p.forceAlwaysRelay = it->is_string() && it->get<std::string>() == "true";
  p.rdpPort = text(map, "rdpPort");
  p.rdpUsername = text(map, "rdpUsername");
  p.loginName = text(map, "loginName");
  p.deviceGroupName = text(map, "device_group_name");
  if (auto it = map.find("note"); it != map.end() && it->is_string()) p.note = q(it->get<std::string>());
  // Absent and null both leave the optional unset, which keeps "unknown" apart from false. A value
  // that is not a boolean throws.
  if (auto it = map.find("same_server"); it != map.end() && !it->is_null()) p.sameServer = it->get<bool>();
  return p;
}

// Writes the forms fromJson() reads back: the relay flag as text and an unset sameServer as null.
Json Peer::toJson() const {
  Json j = Json::object();
  j["id"] = s(id);
  j["hash"] = s(hash);
  j["password"] = s(password);
  j["username"] = s(username);
  j["hostname"] = s(hostname);
  j["platform"] = s(platform);
  j["alias"] = s(alias);
  j["tags"] = tags;
  j["forceAlwaysRelay"] = forceAlwaysRelay ? "true" : "false";
  j["rdpPort"] = s(rdpPort);
  j["rdpUsername"] = s(rdpUsername);
  j["loginName"] = s(loginName);
  j["device_group_name"] = s(deviceGroupName);
  j["note"] = s(note);
  j["same_server"] = sameServer ? Json(*sameServer) : Json(nullptr);
  return j;
}

// Leaves out the password along with the relay, RDP, login, group, note and server fields, so a
// record read back from this form has their defaults.
Json Peer::toCustomJson(bool withHash) const {
  Json j = Json::object();
  j["id"] = s(id);
  j["username"] = s(username);
  j["hostname"] = s(hostname);
  j["platform"] = s(platform);
  j["alias"] = s(alias);
  j["tags"] = tags;
  if (withHash) j["hash"] = s(hash);
  return j;
}

Json Peer::toGroupCacheJson() const {
  Json j = Json::object();
  j["id"] = s(id);
  j["username"] = s(username);
  j["hostname"] = s(hostname);
  j["platform"] = s(platform);
  j["loginName"] = s(loginName);
  j["device_group_name"] = s(deviceGroupName);
  return j;
}

// Empty text is a normal empty list and is not logged. A failure in any record discards those
// decoded before it, so callers never see a partial list.
std::vector<PeerPtr> decodePeers(const std::string& text, DebugLog& log) {
  if (text.empty()) return {};
  try {
    Json list = parseOutside<Json>(text, "peers");
    if (!list.is_array()) throw Json::type_error::create(302, "peers is not a list, but " + std::string(list.type_name()), &list);
    std::vector<PeerPtr> out;
    out.reserve(list.size());
    for (const Json& e : list) out.push_back(std::make_shared<Peer>(Peer::fromJson(e)));
    return out;
  } catch (const std::exception& e) {
    log.print(std::string("peers(): ") + e.what());
    return {};
  }
}

Peers::Peers(PlatformFFI& ffi, DebugLog& log, QString name, QString loadEvent, InitPeers getInitPeers)
    : ffi_(ffi), log_(log), name_(std::move(name)), loadEvent_(std::move(loadEvent)),
      getInitPeers_(std::move(getInitPeers)) {
  // Filled before the handlers exist, so the first event already meets the owner's records.
  if (getInitPeers_) peers_ = getInitPeers_();
  // A window's table keeps the first handler of a tag; a later list of the same name
  // stays without events.
  ownsOnlineHandler_ = ffi_.registerEventHandler("callback_query_onlines", s(name_),
                                                  [this](const Json& evt) -> QCoro::Task<> {
                                                    updateOnlineState(evt);
                                                    co_return;
                                                  });
  ownsLoadHandler_ = ffi_.registerEventHandler(s(loadEvent_), s(name_), [this](const Json& evt) -> QCoro::Task<> {
    updatePeers(evt);
    co_return;
  });
}

// A list that was refused a handler must not unregister it, since the name and tag would then
// match the other list's entry.
Peers::~Peers() {
  if (ownsOnlineHandler_) ffi_.unregisterEventHandler("callback_query_onlines", s(name_));
  if (ownsLoadHandler_) ffi_.unregisterEventHandler(s(loadEvent_), s(name_));
}

// Replaces the records but keeps what is known about who is online. The flags are collected first,
// as the old records may be released by the assignment.
void Peers::updatePeers(const Json& evt) {
  std::map<QString, bool> online;
  for (const PeerPtr& p : peers_) online[p->id] = p->online;
  if (getInitPeers_)
    peers_ = getInitPeers_();
  else
    peers_ = decodePeers(s(textMember(evt, "peers")), log_);
  // Emptied on each load, so an event without "ids" does not leave the previous ones behind. The
  // text "7,9" gives two entries.
  ids_.clear();
  if (auto it = evt.find("ids"); it != evt.end() && it->is_string()) ids_ = q(it->get<std::string>()).split(',');
  // An id that was not in the old list starts offline, even when the owner's record says
  // otherwise.
  for (const PeerPtr& p : peers_) {
    auto known = online.find(p->id);
    p->online = known != online.end() && known->second;
  }
  // Set before notifying, so that a listener asking event() learns which kind of change it is
  // being told about.
  event_ = UpdateEvent::load;
  notifyListeners();
}

void Peers::updateOnlineState(const Json& evt) {
  // Missing or non-text fields count as no IDs.
  int changes = 0;
  // Counts real flips only, so an answer that repeats the known state notifies nobody. Ids are
  // compared exactly, without trimming spaces around the commas.
  auto apply = [&](const char* key, bool state) {
    auto it = evt.find(key);
    if (it == evt.end() || !it->is_string()) return;
    for (const QString& id : q(it->get<std::string>()).split(','))
      for (const PeerPtr& p : peers_)
        if (p->id == id && p->online != state) {
          p->online = state;
          ++changes;
        }
  };
  apply("onlines", true);
  // Applied second, so an id found in both texts ends up offline.
  apply("offlines", false);
  if (changes > 0) {
    event_ = UpdateEvent::online;
    notifyListeners();
  }
}

}  // namespace korvane
