// Address books of the signed-in account: the books' server protocol (one request per
// change, paged reads), the old whole-book interface, and the model that holds every book,
// picks the current one, caches them in the core and merges recent sessions into them.
#pragma once

#include <QMap>
#include <QUrl>
#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include "common/source_location.hpp"
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "models/peer_model.hpp"

namespace korvane {

class DebugLog;
class PlatformFFI;
namespace http {
struct HttpEnv;
struct HttpResponse;
}

using AbPeer = Peer;
using PeerPtr = std::shared_ptr<AbPeer>;
using AbJson = nlohmann::ordered_json;
using AbHeaders = QMap<QString, QString>;

inline const QString kPersonalAbName = QStringLiteral("My address book");
inline const QString kLegacyAbName = QStringLiteral("Legacy address book");
inline const QString kDummyAbName = QStringLiteral("dummpy");
inline constexpr uint32_t kUntaggedColor = 0xFF0071FF;
inline constexpr int kAbPageSize = 100;
// A server that reports a huge total with empty pages must not keep a pull running.
inline constexpr int kAbMaxPages = 1000;

enum class AbMethod { get, post, put, del };

struct AbReply {
  int statusCode = 0;
  QString body;  // decoded text of the reply
};

// A failure whose text is what the user sees (after translation).
class AbError : public std::runtime_error {
 public:
  explicit AbError(const QString& text) : std::runtime_error(text.toStdString()) {}
  QString text() const { return QString::fromStdString(what()); }
};

enum class AbToastKind { plain, red, lightBlue };

// What the books need of the window around them. The shell fills it from its HTTP
// service, its user model, its toasts and the instance's core binding.
struct AbEnv {
  // One request; throws on a transport failure (no reply).
  std::function<QCoro::Task<AbReply>(QUrl url, AbMethod method, AbHeaders headers,
                                     std::optional<QString> body)>
      send;
  std::function<AbHeaders()> httpHeaders;  // {"Authorization": "Bearer " + token}
  std::function<QString(const QString&)> translate;
  std::function<void(const QString&, AbToastKind)> toast;
  std::function<bool()> isLogin;
  std::function<QString()> networkError;
  std::function<QString()> userName;
  // Local sign-out after a 401: clears the stored sign-in and resets the account models.
  std::function<QCoro::Task<>()> signOut;
  std::function<bool()> isCustomClient;
  // The accessible devices, for filling legacy entries.
  std::function<std::vector<PeerPtr>()> groupPeers;
  PlatformFFI* core = nullptr;
  DebugLog* log = nullptr;
  TimerService* timers = nullptr;
  bool mainWindow = false;
};

// AbEnv::send through the instance's HTTP service (the core's route or the UI's own client).
std::function<QCoro::Task<AbReply>(QUrl, AbMethod, AbHeaders, std::optional<QString>)> abHttpSender(
    http::HttpEnv env);

// Reply decoding shared by every address-book request.
void setEmptyBody(AbHeaders& headers);
AbJson jsonDecodeRespMap(const QString& body, int statusCode);   // throws AbError
AbJson jsonDecodeRespList(const QString& body, int statusCode);  // throws AbError
QString jsonDecodeActionResp(const AbReply& reply);              // "" on success
// Inflates a body the reply marks as gzip (and that starts like gzip); throws AbError.
void gunzipIfNeeded(http::HttpResponse& r);

// The colour of an address-book tag: named palette colours, else one picked by the name's
// code units that avoids the colours in use where it can.
uint32_t str2color2(const QString& name, const std::vector<int64_t>& used);

struct AbProfile {
  QString guid;
  QString name;
  QString owner;
  QString note;
  std::optional<AbJson> info;
  int64_t rule = 0;
  static AbProfile fromJson(const AbJson& j);  // throws on a member of another type
};

struct AbTag {
  QString name;
  std::optional<int64_t> color;  // a tag without one gets a derived colour
  static AbTag fromJson(const AbJson& j);
};

namespace ShareRule {
inline constexpr int64_t read = 1;
inline constexpr int64_t readWrite = 2;
inline constexpr int64_t fullControl = 3;
QString desc(int64_t rule, const std::function<QString(const QString&)>& translate);
}  // namespace ShareRule

enum class ForcePullAb { listAndCurrent, current };
QString forcePullAbText(ForcePullAb f);

// Tag name -> ARGB colour, kept in insertion order (it is written out in that order).
class TagColors : public RxBase {
 public:
  const std::vector<std::pair<QString, int64_t>>& items() const { return items_; }
  std::optional<int64_t> value(const QString& tag) const;
  bool contains(const QString& tag) const { return value(tag).has_value(); }
  std::vector<int64_t> values() const;
  void set(const QString& tag, int64_t color);
  void remove(const QString& tag);
  void assign(std::vector<std::pair<QString, int64_t>> items);
  void clear() { assign({}); }
  AbJson toJson() const;

 private:
  std::vector<std::pair<QString, int64_t>> items_;
};

class AbModel;

class BaseAb : public std::enable_shared_from_this<BaseAb> {
 public:
  explicit BaseAb(AbModel& model) : model_(model) {}
  virtual ~BaseAb() = default;
  BaseAb(const BaseAb&) = delete;
  BaseAb& operator=(const BaseAb&) = delete;

  RxList<PeerPtr> peers;
  RxList<QString> tags;
  TagColors tagColors;
  RxList<QString> selectedTags;
  Rx<QString> pullError;
  Rx<QString> pushError;
  Rx<bool> abLoading{false};
  bool pulling = false;
  bool initialized = false;

  virtual QString name() const = 0;
  bool isPersonal() const { return name() == kPersonalAbName || name() == kLegacyAbName; }
  // Never fails; a second call during a pull returns at once.
  QCoro::Task<> pullAb(bool quiet);
  virtual QCoro::Task<bool> pullAbImpl(bool quiet) = 0;

  // Peer maps in the JSON form of a peer; the maps are changed (members stripped).
  virtual QCoro::Task<std::optional<QString>> addPeers(std::vector<AbJson>& peerMaps) = 0;
  virtual QCoro::Task<bool> deletePeers(std::vector<QString> ids) = 0;
  virtual QCoro::Task<bool> changeTagForPeers(std::vector<QString> ids, AbJson tagList) = 0;
  virtual QCoro::Task<bool> addTags(std::vector<QString> names,
                                    std::map<QString, int64_t> colors) = 0;
  virtual QCoro::Task<bool> renameTag(QString oldName, QString newName) = 0;
  virtual QCoro::Task<bool> deleteTag(QString name) = 0;
  virtual QCoro::Task<bool> setTagColor(QString name, int64_t color) = 0;
  virtual QCoro::Task<bool> changeAlias(QString alias, QString id) = 0;
  virtual QCoro::Task<bool> changeNote(QString id, QString note) = 0;
  virtual QCoro::Task<bool> changeSharedPassword(QString id, QString password) = 0;
  virtual QCoro::Task<bool> changePersonalHashPassword(QString id, QString hash) = 0;
  virtual QCoro::Task<> syncFromRecent(std::vector<PeerPtr> recent) = 0;

  void removeNonExistentTags(AbJson& peerMap) const;
  bool tagContainBy(const QString& tag) const { return tags.contains(tag); }
  PeerPtr findPeer(const QString& id) const;

 protected:
  // One request with the books' headers; remembers the status for the 401 rule.
  QCoro::Task<AbReply> request(QString path, AbMethod method, std::optional<QString> body,
                               bool readOnly, QString query = {}, AbHeaders extra = {});
  void setPullFailure(const QString& error, bool quiet);
  const AbEnv& env() const;
  void debug(const QString& line, SourceLocation where = SourceLocation::current()) const;

  AbModel& model_;
  int lastStatus_ = 0;
};

// A book of the current server interface: the personal one or one shared with the user.
class Ab : public BaseAb {
 public:
  Ab(AbModel& model, AbProfile profile, bool personal)
      : BaseAb(model), sharedProfile_(std::move(profile)), personal_(personal) {}
  QString name() const override { return personal_ ? kPersonalAbName : sharedProfile_.name; }
  const AbProfile& sharedProfile() const { return sharedProfile_; }
  void setSharedProfile(AbProfile p) { sharedProfile_ = std::move(p); }
  bool personal() const { return personal_; }

  QCoro::Task<bool> pullAbImpl(bool quiet) override;
  QCoro::Task<std::optional<QString>> addPeers(std::vector<AbJson>& peerMaps) override;
  QCoro::Task<bool> deletePeers(std::vector<QString> ids) override;
  QCoro::Task<bool> changeTagForPeers(std::vector<QString> ids, AbJson tagList) override;
  QCoro::Task<bool> addTags(std::vector<QString> names, std::map<QString, int64_t> colors) override;
  QCoro::Task<bool> renameTag(QString oldName, QString newName) override;
  QCoro::Task<bool> deleteTag(QString name) override;
  QCoro::Task<bool> setTagColor(QString name, int64_t color) override;
  QCoro::Task<bool> changeAlias(QString alias, QString id) override;
  QCoro::Task<bool> changeNote(QString id, QString note) override;
  QCoro::Task<bool> changeSharedPassword(QString id, QString password) override;
  QCoro::Task<bool> changePersonalHashPassword(QString id, QString hash) override;
  QCoro::Task<> syncFromRecent(std::vector<PeerPtr> recent) override;

 private:
  struct Edit {
    AbMethod method;
    QString path;
    AbJson body;
  };
  // Sends the edits in order and stops at the first failure (red toast, false).
  QCoro::Task<bool> sendEdits(QString opName, std::vector<Edit> edits);
  QCoro::Task<bool> fetchPeers(std::vector<PeerPtr>& into);
  QCoro::Task<bool> fetchTags(std::vector<AbTag>& into);
  QCoro::Task<bool> trySyncOnePeer(PeerPtr bookPeer, PeerPtr recent, bool& saveWanted);
  QString guid() const { return sharedProfile_.guid; }

  AbProfile sharedProfile_;
  bool personal_;
};

// The single book of the old interface, read and written whole.
class LegacyAb : public BaseAb {
 public:
  using BaseAb::BaseAb;
  QString name() const override { return kLegacyAbName; }

  QCoro::Task<bool> pullAbImpl(bool quiet) override;
  QCoro::Task<bool> pushAb(bool toastIfFail = true, bool toastIfSucc = true);
  QCoro::Task<std::optional<QString>> addPeers(std::vector<AbJson>& peerMaps) override;
  QCoro::Task<bool> deletePeers(std::vector<QString> ids) override;
  QCoro::Task<bool> changeTagForPeers(std::vector<QString> ids, AbJson tagList) override;
  QCoro::Task<bool> addTags(std::vector<QString> names, std::map<QString, int64_t> colors) override;
  QCoro::Task<bool> renameTag(QString oldName, QString newName) override;
  QCoro::Task<bool> deleteTag(QString name) override;
  QCoro::Task<bool> setTagColor(QString name, int64_t color) override;
  QCoro::Task<bool> changeAlias(QString alias, QString id) override;
  QCoro::Task<bool> changeNote(QString id, QString note) override;
  QCoro::Task<bool> changeSharedPassword(QString id, QString password) override;
  QCoro::Task<bool> changePersonalHashPassword(QString id, QString hash) override;
  QCoro::Task<> syncFromRecent(std::vector<PeerPtr> recent) override;

  AbJson serialize();
  // Replaces the local book with a parsed book text; throws, leaving the book as it was,
  // when the text is not a readable book.
  void deserialize(const AbJson& book);
  static void merge(const AbPeer& source, AbPeer& bookPeer);
  void mergePeerFromGroup(AbPeer& bookPeer) const;
  static bool peerSyncEqual(const AbPeer& a, const AbPeer& b);
  // The last pull failed: edits and pushes wait for a good pull, so that a partial local
  // book never replaces the server's.
  bool pullFailed() const { return pullFailed_; }

 private:
  void fillMissingColors();
  bool refuseAfterFailedPull(bool toastIfFail);

  bool pullFailed_ = false;
};

// The placeholder while no book is chosen; it sends and keeps nothing.
class DummyAb : public BaseAb {
 public:
  using BaseAb::BaseAb;
  QString name() const override { return kDummyAbName; }
  QCoro::Task<bool> pullAbImpl(bool) override { co_return false; }
  QCoro::Task<std::optional<QString>> addPeers(std::vector<AbJson>&) override {
    co_return kDummyAbName;
  }
  QCoro::Task<bool> deletePeers(std::vector<QString>) override { co_return false; }
  QCoro::Task<bool> changeTagForPeers(std::vector<QString>, AbJson) override { co_return false; }
  QCoro::Task<bool> addTags(std::vector<QString>, std::map<QString, int64_t>) override {
    co_return false;
  }
  QCoro::Task<bool> renameTag(QString, QString) override { co_return false; }
  QCoro::Task<bool> deleteTag(QString) override { co_return false; }
  QCoro::Task<bool> setTagColor(QString, int64_t) override { co_return false; }
  QCoro::Task<bool> changeAlias(QString, QString) override { co_return false; }
  QCoro::Task<bool> changeNote(QString, QString) override { co_return false; }
  QCoro::Task<bool> changeSharedPassword(QString, QString) override { co_return false; }
  QCoro::Task<bool> changePersonalHashPassword(QString, QString) override { co_return false; }
  QCoro::Task<> syncFromRecent(std::vector<PeerPtr>) override { co_return; }
};

bool shouldSyncAb(PlatformFFI& core);
bool shouldSortTags(PlatformFFI& core);
bool filterAbTagByIntersection(PlatformFFI& core);

class AbModel {
 public:
  explicit AbModel(AbEnv env);
  ~AbModel();
  AbModel(const AbModel&) = delete;
  AbModel& operator=(const AbModel&) = delete;

  // Books by name in insertion order.
  class Books : public RxBase {
   public:
    const std::vector<std::pair<QString, std::shared_ptr<BaseAb>>>& items() const {
      return items_;
    }
    BaseAb* find(const QString& name) const;
    std::shared_ptr<BaseAb> findShared(const QString& name) const;
    bool contains(const QString& name) const { return find(name) != nullptr; }
    std::size_t size() const { return items_.size(); }
    void put(const QString& name, std::shared_ptr<BaseAb> book);
    void removeIf(const std::function<bool(const QString&)>& pred);
    void clear();

   private:
    std::vector<std::pair<QString, std::shared_ptr<BaseAb>>> items_;
  };

  Books books;
  Rx<QString> currentName;
  DummyAb placeholderBook{*this};
  Rx<QString> listPullError;
  std::optional<QString> personalGuid;
  Rx<bool> legacyMode{false};
  std::vector<std::pair<QString, std::function<void()>>> peerUpdateListeners;
  Rx<bool> sortTags{false};
  Rx<bool> filterByIntersection{false};
  bool syncAllFromRecent = true;
  bool syncFromRecentLock = false;
  int64_t tickCount = 0;
  bool cacheLoadTried = false;
  bool pulledOnce = false;
  bool listInitialized = false;
  int64_t maxPeerOneAb = 0;
  bool pullInProgress = false;
  // The address-book tab's list of the current book's peers; null without a core binding.
  std::unique_ptr<Peers> peersModel;

  BaseAb& current();
  RxList<PeerPtr>& currentAbPeers() { return current().peers; }
  RxList<QString>& currentAbTags() { return current().tags; }
  RxList<QString>& selectedTags() { return current().selectedTags; }
  bool currentAbLoading() { return current().abLoading(); }
  QString currentAbPushError() { return current().pushError(); }
  QString abPullError();
  bool currentAbEmpty() { return current().peers.empty() && current().tags.empty(); }
  bool isWritable(BaseAb& book);
  bool isInitialized(BaseAb& book) const { return book.initialized; }

  QCoro::Task<> pullAb(std::optional<ForcePullAb> force = std::nullopt);
  QCoro::Task<> loadCache();
  QCoro::Task<> reset();
  QCoro::Task<> setCurrentName(QString name);
  void trySetCurrentToLast();
  std::vector<QString> addressBookNames() const;
  QString translatedName(const QString& name) const;
  std::vector<QString> addressBooksCanWrite();
  std::vector<PeerPtr> allPeers() const;
  PeerPtr find(const QString& id);
  bool idContainByCurrent(const QString& id) { return find(id) != nullptr; }
  std::vector<QString> idExistIn(const QString& id) const;
  QString getPeerNote(const QString& id);
  AbJson getPeerTags(const QString& id);
  uint32_t getCurrentAbTagColor(const QString& tag);
  std::optional<QString> getdefaultSharedPassword();
  bool isCurrentAbFull();

  QCoro::Task<std::optional<QString>> addIdToCurrent(QString id, QString alias, QString password,
                                                     AbJson tagList, QString note);
  QCoro::Task<std::optional<QString>> addPeersTo(std::vector<AbJson> peerMaps, QString name);
  QCoro::Task<bool> deletePeers(std::vector<QString> ids);
  QCoro::Task<bool> addTags(std::vector<QString> names);
  QCoro::Task<bool> renameTag(QString oldName, QString newName);
  QCoro::Task<bool> deleteTag(QString name);
  QCoro::Task<bool> setTagColor(QString name, int64_t color);
  QCoro::Task<bool> changeTagForPeers(std::vector<QString> ids, AbJson tagList);
  QCoro::Task<bool> changeAlias(QString id, QString alias);
  QCoro::Task<bool> changeNote(QString id, QString note);
  QCoro::Task<bool> changeSharedPassword(QString bookName, QString id, QString password);
  QCoro::Task<bool> changePersonalHashPassword(QString id, QString hash);
  QCoro::Task<> pullNonLegacyAfterChange(std::optional<QString> name = std::nullopt);

  QCoro::Task<> setShouldAsync(bool on);
  void clearPullErrors();
  void unsetSelectedTags() { current().selectedTags.clear(); }
  void addPeerUpdateListener(std::function<void()> fn);
  void removePeerUpdateListener();

  void saveCache();
  AbJson serializeCache();
  void refreshTab();
  void callbackPeerUpdate();
  QCoro::Task<> syncFromRecentNow() { return syncFromRecent(); }

  const AbEnv& env() const { return env_; }
  void debug(const QString& line, SourceLocation where = SourceLocation::current()) const;

 private:
  friend class BaseAb;
  QCoro::Task<> pullAbSequence(std::optional<ForcePullAb> force, bool quiet);
  QCoro::Task<bool> getPersonalAbGuid(bool quiet);
  QCoro::Task<bool> getAbSettings(bool quiet);
  QCoro::Task<bool> getSharedAbProfiles(std::vector<AbProfile>& profiles, bool quiet);
  QCoro::Task<AbReply> listRequest(QString path, QString query = {});
  QCoro::Task<> setListPullError(QString error, bool quiet, std::optional<int> status);
  void deserializeCache(const AbJson& cache);
  void tick();
  QCoro::Task<> syncFromRecent();
  QCoro::Task<> syncFromRecentWithoutLock();
  QCoro::Task<std::vector<PeerPtr>> getRecentPeers();
  QCoro::Task<> readdCheck(std::vector<QString> ids);
  std::shared_ptr<BaseAb> currentShared();
  std::shared_ptr<BaseAb> bookShared(const QString& name);

  AbEnv env_;
  Timer timer_;
  Timer readdTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
