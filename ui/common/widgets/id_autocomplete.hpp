// Suggestions for the remote-ID field: the peers of the address books, the accessible
// devices, the discovered devices and the recent sessions merged into one list without
// repeated IDs, their online states kept current by debounced queries, and the row that
// draws one suggestion. The connection page does the text matching itself.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "common/timer_service.hpp"
#include "models/peer_model.hpp"

namespace korvane {

class AbModel;
class DebugLog;
class PlatformFFI;

inline constexpr const char* kAllPeersLoaderName = "AllPeersLoader";
inline constexpr int kAutocompleteQueryLimit = 20;
inline constexpr int64_t kAutocompleteDebounceMs = 300;
inline constexpr int64_t kAutocompleteRequeryMs = 5000;

// The address-book peers, then the accessible devices, the discovered and the recent
// peers; the first source that lists an ID gives its record (a copy), a later one can
// only turn it online. Recent IDs without a record follow as bare records. Empty IDs
// are skipped.
std::vector<PeerPtr> mergeAutocompletePeers(const std::vector<PeerPtr>& abPeers, const std::vector<PeerPtr>& groupPeers,
                                            const std::vector<PeerPtr>& lanPeers,
                                            const std::vector<PeerPtr>& recentPeers, const QStringList& recentIds);

// The distinct non-empty IDs of the list in order, at most 20.
QStringList autocompleteOnlineQueryIds(const std::vector<PeerPtr>& options);

// Online for an ID in `online`, offline for one only in `offline`; true when a record
// changed.
bool updateAutocompletePeerOnlineStates(const std::vector<PeerPtr>& peers, const QSet<QString>& offline,
                                        const QSet<QString>& online);

// Where the loader's peers come from. The accessible devices are given as functions so
// that the page can hand over whichever model holds them.
struct AllPeersSources {
  PlatformFFI& ffi;
  TimerService& timers;
  DebugLog& log;
  Peers& recent;
  Peers& lan;
  AbModel* ab = nullptr;
  std::function<std::vector<PeerPtr>()> groupPeers;
  // Sets (replaces) and removes the accessible devices' peer-update listener of the
  // loader ("AllPeersLoader").
  std::function<void(std::function<void()>)> addGroupPeerUpdateListener;
  std::function<void()> removeGroupPeerUpdateListener;
};

// One per connection page: `init` at the page's start, `clear` at its end.
class AllPeersLoader {
 public:
  // Runs a change and redraws the page.
  using SetState = std::function<void(const std::function<void()>&)>;

  explicit AllPeersLoader(AllPeersSources sources);
  ~AllPeersLoader();
  AllPeersLoader(const AllPeersLoader&) = delete;
  AllPeersLoader& operator=(const AllPeersLoader&) = delete;

  void init(SetState setStateCallback);
  void clear();
  // The first load; the page starts it when the field gains the focus.
  void getAllPeers();
  // The debounced online query for the suggestions the page just computed.
  void queryOnlines(const std::vector<PeerPtr>& options);

  const std::vector<PeerPtr>& peers() const { return peers_; }
  bool isPeersLoading() const { return isPeersLoading_; }
  bool isPeersLoaded() const { return isPeersLoaded_; }
  bool disposed() const { return disposed_; }
  const QSet<QString>& lastQueriedIds() const { return lastQueriedIds_; }
  const std::vector<PeerPtr>& currentOptions() const { return currentOptions_; }
  bool queryPending() const { return queryTimer_.isActive(); }

 private:
  void mergeAllPeers();
  bool applyLastOnlineState(const std::vector<PeerPtr>& list);
  void updateOnlineState(const nlohmann::ordered_json& event);
  void scheduleSetState(const std::function<void()>& change);
  void sendQuery(QSet<QString> ids);

  AllPeersSources src_;
  std::vector<PeerPtr> peers_;
  bool isPeersLoading_ = false;
  bool isPeersLoaded_ = false;
  QSet<QString> lastQueriedIds_;
  int64_t lastQueryTime_ = 0;  // wall milliseconds; the epoch before the first query
  Timer queryTimer_;
  std::vector<PeerPtr> currentOptions_;
  QSet<QString> onlineIds_;
  QSet<QString> offlineIds_;
  SetState setStateCallback_;
  bool disposed_ = false;
  QMetaObject::Connection recentListener_;
  QMetaObject::Connection lanListener_;
  bool listening_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// One suggestion row, 42 high with 5 of space at the sides and below; a press anywhere
// selects it.
class AutocompletePeerTile : public QWidget {
  Q_OBJECT
 public:
  // tagColor gives the current address book's colour of a tag (ARGB).
  AutocompletePeerTile(PeerPtr peer, std::function<void()> onSelect, std::function<uint32_t(const QString&)> tagColor,
                       std::function<QString(const QString&)> translate, QWidget* parent = nullptr);

  const Peer& peer() const { return *peer_; }
  QString titleText() const;
  QString subtitleText() const;
  int tagDotCount() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  PeerPtr peer_;
  std::function<void()> onSelect_;
  std::function<uint32_t(const QString&)> tagColor_;
};

}  // namespace korvane
