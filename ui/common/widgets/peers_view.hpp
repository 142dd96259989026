// The peers of one tab as cards in a Qt item view: the tab's filter, the shared sort key
// and search text, at most 1000 cards in the chosen layout, and the online states of the
// cards on screen asked from the core after a load, after a scroll and periodically.
#pragma once

#include <QLabel>
#include <QPoint>
#include <QPointer>
#include <QStackedWidget>
#include <QWidget>

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "common/timer_service.hpp"
#include "common/widgets/peer_card.hpp"
#include "common/widgets/row_list_view.hpp"
#include "models/list_model.hpp"
#include "models/peer_model.hpp"
#include "models/peer_tab_model.hpp"

namespace korvane {

class AbModel;
class GroupModel;
class InstanceContext;

inline constexpr int kMaxPeersShown = 1000;
inline const QStringList kPeerSortTypes = {"Remote ID", "Remote Host", "Username", "Status"};

// "Untagged" selects the peers without tags; the named tags select by any (or, with the
// intersection flag, every) tag.
bool hitTag(const QStringList& selectedTags, const nlohmann::ordered_json& peerTags, bool intersection);

// What decides which peers of a tab's list are shown and in which order.
struct PeerMatchRules {
  PeerTabIndex tab = PeerTabIndex::recent;
  QString loadEvent;
  std::function<bool(const Peer&)> filter;
  // Stores a replaced sort key ("peer-sorting").
  std::function<void(const QString&)> storeSort;
};

// The tab's filter, the sort (the recent tab keeps the core's order), then the search.
std::vector<PeerPtr> matchPeers(const QString& searchText, const QString& sortKey, std::vector<PeerPtr> peers,
                                const PeerMatchRules& rules);

// Which cards are visible and when to ask the core for their online states.
class PeersOnlineLoop {
 public:
  using Query = std::function<void(const std::vector<QString>&)>;
  static constexpr int64_t kPassMs = 300;
  static constexpr int64_t kPublicIntervalMs = 20000;
  static constexpr int64_t kPrivateIntervalMs = 6000;
  static constexpr int kPublicQueries = 3;
  static constexpr int64_t kStableMs = 1000;

  // `isPublicServer` is asked once; the passes start when it answers.
  PeersOnlineLoop(TimerService& timers, Query query, std::function<QCoro::Task<bool>()> isPublicServer);
  ~PeersOnlineLoop();

  void onVisibilityChanged(const QString& id, bool visible);
  // After a load: every shown peer counts as visible and is queried at once.
  void loadShown(const std::vector<QString>& ids);
  void onWindowFocus();
  void onWindowBlur();
  void dispose();

  const std::set<QString>& visibleIds() const { return visibleIds_; }
  int queryCount() const { return queryCount_; }
  int64_t queryInterval() const { return queryInterval_; }
  bool windowActive() const { return windowActive_; }
  bool disposed() const { return disposed_; }
  // The passes run (the server question was answered).
  bool started() const { return loop_.isActive(); }

 private:
  void queryOnlines(bool load);
  void pass();

  TimerService& timers_;
  Query query_;
  std::set<QString> visibleIds_;
  std::set<QString> lastQueriedIds_;
  int64_t lastChangeTime_;
  int64_t lastQueryTime_;
  int queryCount_ = 0;
  int64_t queryInterval_ = kPublicIntervalMs;
  bool publicServer_ = true;
  bool windowActive_ = true;
  bool disposed_ = false;
  Timer loop_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A row of the view: the peer and the online state it was drawn with, so that a change of
// that state alone repaints the row.
struct PeerRow {
  PeerPtr peer;
  bool online = false;
  bool operator==(const PeerRow& o) const { return peer == o.peer && online == o.online; }
};

class PeerRows : public ListModel<PeerRow> {
 public:
  PeerRows();

 protected:
  QVariant rowData(const PeerRow& row, int role) const override;
};

// What makes one tab's view: its tab, its own filter and the work of every build.
struct PeersViewConfig {
  PeerTabIndex tab = PeerTabIndex::recent;
  std::function<bool(const Peer&)> filter;
  // Called on every build (the load calls of the recent, favourites and discovered tabs).
  std::function<void()> onBuild;
  // What the filter reads: a change of any of them matches the list again.
  std::vector<Notifier*> filterInputs;
};

class PeersView : public QWidget {
  Q_OBJECT
 public:
  using ConnectFn = std::function<void(const PeerPtr&)>;
  static constexpr int64_t kLongPressMs = 500;
  // Right click or release on the "more" button: the peer and the global position of the press.
  using MenuFn = std::function<void(const PeerPtr&, QPoint)>;

  PeersView(InstanceContext& ctx, Peers& list, PeerTabModel& tabModel, PeersViewConfig config, AbModel* ab = nullptr,
            QWidget* parent = nullptr);
  ~PeersView() override;

  void setConnect(ConnectFn fn) { connect_ = std::move(fn); }
  void setMenuHook(MenuFn fn) { menu_ = std::move(fn); }

  RowListView* listView() const { return view_; }
  PeerRows& rows() { return rows_; }
  PeersOnlineLoop& onlineLoop() { return *loop_; }
  const PeerCardState& cardState() const { return state_; }
  QLabel* emptyText() const { return emptyText_; }
  bool showsEmpty() const;
  // The ids of the cards that meet the viewport.
  std::set<QString> cardsOnScreen() const;
  QRect cardRectOf(const QString& id) const;
  QRect moreRectOf(const QString& id) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* e) override;

 private:
  void build();
  void rematch();
  void applyLayout();
  void reportVisibility();
  PeerPtr peerAt(QPoint viewportPos) const;
  void setHover(const QString& id, bool more);

  InstanceContext& ctx_;
  Peers& list_;
  PeerTabModel& tabModel_;
  PeersViewConfig config_;
  AbModel* ab_;
  PeerViewShared& shared_;
  PeerCardState state_;
  PeerRows rows_;
  QStackedWidget* stack_;
  QWidget* emptyPage_;
  QLabel* emptyText_;
  RowListView* view_;
  PeerCardDelegate* delegate_;
  std::unique_ptr<PeersOnlineLoop> loop_;
  UpdateEvent buildEvent_ = UpdateEvent::load;
  ConnectFn connect_;
  MenuFn menu_;
  QPoint menuPos_;
  bool afterDoubleClick_ = false;
  Timer longPress_;
  bool longPressed_ = false;
  QPointer<QWidget> watchedWindow_;
};

// The three views of the tab page, the address-book pane's and the accessible-devices pane's.
PeersView* makeRecentPeersView(InstanceContext& ctx, Peers& list, PeerTabModel& m, QWidget* parent = nullptr);
PeersView* makeFavoritePeersView(InstanceContext& ctx, Peers& list, PeerTabModel& m, QWidget* parent = nullptr);
PeersView* makeDiscoveredPeersView(InstanceContext& ctx, Peers& list, PeerTabModel& m, QWidget* parent = nullptr);
PeersView* makeAddressBookPeersView(InstanceContext& ctx, Peers& list, PeerTabModel& m, AbModel& ab,
                                    QWidget* parent = nullptr);
// Over `group`'s device list (its peersModel, which the caller passes as `list`).
PeersView* makeMyGroupPeersView(InstanceContext& ctx, Peers& list, PeerTabModel& m, GroupModel& group,
                                QWidget* parent = nullptr);

// The accessible-devices tab's own filter, on the model's search text and selection of the
// pane's left list: with a search text a device passes when its login user is a listed user
// whose name or shown name contains it, or when its device group is a listed group whose
// name contains it; with a selection it passes only when its group (a group selected) or its
// login user (a user selected) carries the selected name.
struct MyGroupPeerView {
  static bool filter(const GroupModel& group, const Peer& peer);
};

}  // namespace korvane
