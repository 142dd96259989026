// One peer of a peer tab drawn as a card: the texts it shows, the tag dots, the online
// dot, the "more" button and the selection box, painted by a delegate of the peers view
// in the grid, tile or list layout; and the one way a card starts a session.
#pragma once

#include <QByteArray>
#include <QCache>
#include <QColor>
#include <QPixmap>
#include <QPainterPath>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/observable.hpp"
#include "main/session_access.hpp"
#include "models/peer_model.hpp"
#include "models/peer_tab_model.hpp"

namespace korvane {

class AbModel;
class InstanceContext;

inline constexpr int kMaxTagDots = 25;
inline constexpr uint32_t kSelectionBlue = 0xFF0071FF;
inline constexpr uint32_t kOfflineOrange = 0xFFF5853B;

// What every peers view and card of one UI instance shares: the search text, the sort
// key, the card layout, whether the address-book pane hides its tag panel, and the
// hide-user-name flag read once.
class PeerViewShared {
 public:
  explicit PeerViewShared(InstanceContext& ctx);
  Rx<QString> searchText;
  Rx<QString> sort;
  Rx<PeerUiType> cardUiType{PeerUiType::grid};
  Rx<bool> hideAbTagsPanel{false};
  bool hideUserName();

 private:
  InstanceContext& ctx_;
  std::optional<bool> hideUserName_;
};

// A tag as text: a text tag is itself, any other JSON value its JSON form.
QString tagText(const nlohmann::ordered_json& tag);
QStringList peerTagTexts(const Peer& peer);
// The first `n` of a list.
QStringList frontN(const QStringList& list, int n = kMaxTagDots);
// "Tags: a, b" (translated "Tags"), or empty without tags.
QString peerTagsTooltip(const Peer& peer, const std::function<QString(const QString&)>& translate);

// user@host, the host alone when the user name is hidden or empty, the user alone when the
// host name is empty.
QString peerNameLine(const Peer& peer, bool hideUserName);
// The alias, else the formatted ID.
QString peerDisplayName(const Peer& peer);
// A shared (not personal) book in the address-book tab keeps a password for the peer.
bool shouldBuildPasswordIcon(int currentTab, bool currentBookPersonal, const Peer& peer);
bool showNote(PeerTabIndex tab, const Peer& peer);
// The half-transparent colour of the peer's platform area.
QColor peerColor(const Peer& peer);

// Dots of tag colours running right to left from the origin, the first tag leftmost and
// whole, every other with a bite where its left neighbour overlaps.
class TagPainter {
 public:
  TagPainter(double radius, std::vector<QColor> colors);
  // One path per dot, in walk order (the last tag first).
  std::vector<std::pair<QPainterPath, QColor>> dots() const;
  QRectF bounds() const;
  void paint(QPainter* painter, QPointF origin) const;

 private:
  double radius_;
  std::vector<QColor> colors_;  // reversed
};

// The password and the shared-password flag a session from this tab carries; an
// address-book alias is first written as the local alias when that is empty.
QCoro::Task<ConnectExtras> peerTabConnectExtras(InstanceContext& ctx, AbModel* ab, PeerPtr peer, PeerTabIndex tab);
QCoro::Task<> connectInPeerTab(InstanceContext& ctx, AbModel* ab, PeerPtr peer, PeerTabIndex tab,
                               ConnectKinds kinds = {});

// What the delegate reads of the view around it.
struct PeerCardState {
  PeerTabIndex tab = PeerTabIndex::recent;
  PeerUiType uiType = PeerUiType::grid;
  bool hideUserName = false;
  PeerTabModel* tabModel = nullptr;
  AbModel* ab = nullptr;
  std::function<QString(const QString&)> translate;
  QString hoveredId;      // the card under the pointer
  bool moreHovered = false;
};

// Row roles of the peers view's model.
inline constexpr int kPeerRole = Qt::UserRole + 1;

// Paints a peer card in the current layout; the view sets the cell sizes.
class PeerCardDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit PeerCardDelegate(const PeerCardState& state, QObject* parent = nullptr);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // The card inside a cell, and the "more" button (or selection box) inside a card.
  static QSize cellSize(PeerUiType type, int viewportWidth);
  static QRect cardRect(PeerUiType type, const QRect& cell);
  static QRect moreRect(PeerUiType type, const QRect& card);
  static QPointF onlineDotCenter(PeerUiType type, const QRect& card);

  void paintCard(QPainter* painter, const QRect& card, const Peer& peer, const QWidget* widget) const;
  // Everything a card's drawing depends on: equal keys draw equal cards.
  QByteArray cardKey(const Peer& peer, QSize card, double pixelRatio, const QWidget* widget) const;
  // Cards drawn afresh (not taken from the cache) so far.
  int cardsDrawn() const { return drawn_; }

 private:
  void paintGrid(QPainter* p, const QRect& card, const Peer& peer, const QWidget* widget) const;
  void paintRow(QPainter* p, const QRect& card, const Peer& peer, const QWidget* widget) const;
  void paintMoreOrCheck(QPainter* p, const QRect& r, const Peer& peer, const QWidget* widget) const;
  void paintTags(QPainter* p, const Peer& peer, QPointF origin, double radius) const;

  const PeerCardState& state_;
  // Each card's drawing until anything it shows changes: scrolling a large grid then
  // copies pixels instead of laying out texts, clip paths and antialiased shapes again.
  mutable QCache<QByteArray, QPixmap> cards_{16 * 1024 * 1024};  // cost: bytes, about 130 grid cards
  mutable int drawn_ = 0;
};

// The online dot of radius 3: green online, orange offline.
void paintOnlineDot(QPainter* painter, QPointF center, bool online);

}  // namespace korvane
