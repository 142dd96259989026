/*
 * Turns one tab's peer list into cards and keeps their online states fresh. A change of the list,
 * search text, sort key or filter input leads to rematch, which runs matchPeers, caps the result,
 * hands it to the tab model and the rows, and reports the cards on screen to PeersOnlineLoop. The
 * loop holds that visible set and decides on a timer when the core is asked about it. Mouse input
 * comes through an event filter on the list's viewport and becomes selection, menu or connect
 * calls. The factories at the end differ only in the tab, filter, load work and inputs they
 * configure.
 */
#include "common/widgets/peers_view.hpp"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QMouseEvent>
#include <QHelpEvent>
#include <QScrollBar>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/instance_context.hpp"
#include "main/shell_helpers.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "models/ab_model.hpp"
#include "models/group_model.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

// Tests "Untagged" apart from the named tags, since no peer carries it as a real tag. With
// "Untagged" and "work" selected, a peer without tags passes at once, a peer tagged "work" passes
// by name, and a peer tagged "home" fails, with or without the intersection flag.
bool hitTag(const QStringList& selectedTags, const Json& peerTags, bool intersection) {
  if (selectedTags.isEmpty()) return true;
  QStringList named;
  for (const QString& t : selectedTags)
    if (t != "Untagged") named << t;
  QStringList tags;
  // Anything other than an array counts as no tags, so such a peer passes under "Untagged".
  if (peerTags.is_array())
    for (const Json& t : peerTags) tags << tagText(t);
  if (selectedTags.contains("Untagged")) {
    if (tags.isEmpty()) return true;
    // Must come before the all_of below, which is true for an empty range and would let every
    // tagged peer through when only "Untagged" is selected.
    if (named.isEmpty()) return false;
  }
  if (intersection) {
    return std::all_of(named.begin(), named.end(), [&](const QString& t) { return tags.contains(t); });
  }
  return std::any_of(named.begin(), named.end(), [&](const QString& t) { return tags.contains(t); });
}

// Works on its own copy of the vector, so sorting and erasing leave the order of the caller's list
// alone. The peers themselves are shared pointers and must not be null.
std::vector<PeerPtr> matchPeers(const QString& searchText, const QString& sortKey, std::vector<PeerPtr> peers,
                                const PeerMatchRules& rules) {
  if (rules.filter) std::erase_if(peers, [&](const PeerPtr& p) { return !rules.filter(*p); });
  QString key = sortKey;
  // An unknown key falls back to "Remote ID" and the replacement is handed to storeSort. This
  // happens for the recent tab too, although its order is then left as it is.
  if (!kPeerSortTypes.contains(key)) {
    key = kPeerSortTypes.front();
    if (rules.storeSort) rules.storeSort(key);
  }
  if (rules.loadEvent != "load_recent_peers") {
    // The sorts are stable, so peers with equal keys keep the list's order. Ids compare
    // case-sensitively, host and user names in lower case.
    if (key == "Remote ID") {
      std::stable_sort(peers.begin(), peers.end(), [](const PeerPtr& a, const PeerPtr& b) {
        return QString::compare(a->getId(), b->getId(), Qt::CaseSensitive) < 0;
      });
    } else if (key == "Remote Host") {
      std::stable_sort(peers.begin(), peers.end(),
                       [](const PeerPtr& a, const PeerPtr& b) { return a->hostname.toLower() < b->hostname.toLower(); });
    } else if (key == "Username") {
      std::stable_sort(peers.begin(), peers.end(),
                       [](const PeerPtr& a, const PeerPtr& b) { return a->username.toLower() < b->username.toLower(); });
    } else {
      // The key was checked above, so only "Status" gets here: online peers move to the front, and
      // both halves keep their order.
      std::stable_partition(peers.begin(), peers.end(), [](const PeerPtr& p) { return p->online; });
    }
  }
  const QString search = searchText.trimmed();
  if (search.isEmpty()) return peers;
  const QString lower = search.toLower();
  // matchPeer receives the search text already trimmed and in lower case; a search of blanks alone
  // has returned every peer above.
  std::erase_if(peers, [&](const PeerPtr& p) { return !matchPeer(lower, *p, rules.tab); });
  return peers;
}

// ---- online loop ----

PeersOnlineLoop::PeersOnlineLoop(TimerService& timers, Query query, std::function<QCoro::Task<bool>()> isPublicServer)
    : timers_(timers), query_(std::move(query)), lastChangeTime_(timers.nowMs()), lastQueryTime_(timers.nowMs()) {
  // The coroutine can resume after the loop is destroyed, so it holds only a weak reference to the
  // flag.
  std::weak_ptr<bool> alive = alive_;
  spawn([this, alive, ask = std::move(isPublicServer)]() -> QCoro::Task<> {
    bool isPublic = true;
    try {
      auto answer = ask();
      isPublic = co_await answer;
    } catch (const std::exception&) {
      // Unknown server: the public one's limits are the safe ones.
    }
    auto guard = alive.lock();
    // The guard has to be tested before disposed_, because reading a member is valid only while
    // the object lives. The disposed_ test covers a loop that was stopped but not yet destroyed;
    // without it the timer would start after dispose().
    if (!guard || !*guard || disposed_) co_return;
    publicServer_ = isPublic;
    if (!isPublic) queryInterval_ = kPrivateIntervalMs;
    loop_ = periodic(timers_, kPassMs, [this] { pass(); });
  });
}

PeersOnlineLoop::~PeersOnlineLoop() {
  *alive_ = false;
  dispose();
}

// May be called more than once: PeersView's destructor calls it, then the loop's own destructor
// does. The flag also stops queryOnlines and pass.
void PeersOnlineLoop::dispose() {
  disposed_ = true;
  loop_.cancel();
}

void PeersOnlineLoop::onVisibilityChanged(const QString& id, bool visible) {
  if (visible)
    visibleIds_.insert(id);
  else
    visibleIds_.erase(id);
  // Restarts the one-second wait in pass, so a long scroll causes one query at its end instead of
  // one for each card that goes by.
  lastChangeTime_ = timers_.nowMs();
}

void PeersOnlineLoop::loadShown(const std::vector<QString>& ids) {
  // Takes in peers below the visible area as well. When the view is showing, the reportVisibility
  // call that follows in rematch drops those off screen, and once that settles pass queries the
  // smaller set.
  visibleIds_ = std::set<QString>(ids.begin(), ids.end());
  queryOnlines(true);
}

// Resetting the count gives a public server's cards another three periodic queries after each
// return to the window.
void PeersOnlineLoop::onWindowFocus() {
  queryCount_ = 0;
  windowActive_ = true;
}

// Stops only the periodic queries; pass still asks once when the visible set has changed while the
// window is inactive.
void PeersOnlineLoop::onWindowBlur() {
  queryCount_ = kPublicQueries;
  windowActive_ = false;
}

// Sends the visible set at once and records it as queried, even when it is empty, so that pass
// stops seeing a difference. An empty set sends nothing.
void PeersOnlineLoop::queryOnlines(bool load) {
  if (disposed_) return;
  const int64_t now = timers_.nowMs();
  if (!visibleIds_.empty()) {
    query_({visibleIds_.begin(), visibleIds_.end()});
    queryCount_ = 0;
  }
  lastQueriedIds_ = visibleIds_;
  if (load)
    lastChangeTime_ = now;
  else
    lastQueryTime_ = now - queryInterval_;
}

// Example for a public server, with the last card change at 0 and passes on multiples of 300 ms:
// 1200 is the first pass over the 1000 ms limit and queries the new set. The pass at 1500 repeats
// it because of the backdated time, then 21600 and 41700 follow, each the first pass at least
// 20000 ms after the one before. That makes three periodic queries, and they stop until the count
// is reset. A private server is asked every 6000 ms or so with no such limit.
void PeersOnlineLoop::pass() {
  if (disposed_) return;
  const int64_t now = timers_.nowMs();
  if (visibleIds_ != lastQueriedIds_) {
    // The cards must have stopped appearing and disappearing for a second.
    if (now - lastChangeTime_ > kStableMs) queryOnlines(false);
    // Leaves even when the cards are still moving, so the periodic branch never runs for a set
    // that differs from the last one queried.
    return;
  }
  if (windowActive_ && (queryCount_ < kPublicQueries || !publicServer_) && now - lastQueryTime_ >= queryInterval_ &&
      !visibleIds_.empty()) {
    query_({visibleIds_.begin(), visibleIds_.end()});
    lastQueryTime_ = now;
    ++queryCount_;
  }
}

// ---- rows ----

PeerRows::PeerRows() : ListModel<PeerRow>([](const PeerRow& r) { return r.peer->id; }) {}

QVariant PeerRows::rowData(const PeerRow& row, int role) const {
  if (role == kPeerRole) return QVariant::fromValue(row.peer);
  if (role == Qt::DisplayRole) return peerDisplayName(*row.peer);
  return {};
}

// ---- the view ----

namespace {

// Returns translation keys, not texts; rematch translates them. A list with another load event
// gets the plain "Empty".
QString emptyTip(const QString& loadEvent) {
  if (loadEvent == "load_recent_peers") return "empty_recent_tip";
  if (loadEvent == "load_fav_peers") return "empty_favorite_tip";
  if (loadEvent == "load_lan_peers") return "empty_lan_tip";
  if (loadEvent == "load_address_book_peers") return "empty_address_book_tip";
  return "Empty";
}

// The list mode sizes its rows by the viewport.
class PeersDelegate : public PeerCardDelegate {
 public:
  using PeerCardDelegate::PeerCardDelegate;
  // The viewport is narrower than the view when a scroll bar takes up room, so rows sized by it
  // are not cut off. The option is const, hence the copy.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (auto* area = qobject_cast<const QAbstractScrollArea*>(option.widget)) {
      QStyleOptionViewItem o = option;
      o.widget = area->viewport();
      return PeerCardDelegate::sizeHint(o, index);
    }
    return PeerCardDelegate::sizeHint(option, index);
  }
};

}  // namespace

PeersView::PeersView(InstanceContext& ctx, Peers& list, PeerTabModel& tabModel, PeersViewConfig config, AbModel* ab,
                     QWidget* parent)
    : QWidget(parent),
      ctx_(ctx),
      list_(list),
      tabModel_(tabModel),
      config_(std::move(config)),
      ab_(ab),
      shared_(ctx.single<PeerViewShared>()) {
  setObjectName("PeersView");
  state_.tab = config_.tab;
  state_.tabModel = &tabModel_;
  state_.ab = ab_;
  state_.hideUserName = shared_.hideUserName();
  state_.translate = [&ctx](const QString& t) { return ctx.translator().translate(t); };

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(this);
  layout->addWidget(stack_);

  emptyPage_ = new QWidget(stack_);
  auto* emptyLayout = new QVBoxLayout(emptyPage_);
  emptyLayout->addStretch();
  auto* face = new QLabel(QString(QChar(0x2639)), emptyPage_);
  face->setObjectName("EmptyFace");
  QFont ff = face->font();
  ff.setPixelSize(40);
  face->setFont(ff);
  face->setAlignment(Qt::AlignCenter);
  emptyLayout->addWidget(face);
  emptyLayout->addSpacing(10);
  emptyText_ = new QLabel(emptyPage_);
  emptyText_->setObjectName("EmptyText");
  emptyText_->setAlignment(Qt::AlignCenter);
  emptyLayout->addWidget(emptyText_);
  emptyLayout->addStretch();
  const QColor label = MyTheme::of(this).tabLabel;
  face->setStyleSheet(QString("color: %1").arg(label.name(QColor::HexArgb)));
  stack_->addWidget(emptyPage_);

  view_ = new RowListView(stack_);
  view_->setObjectName("PeersList");
  view_->setFrameShape(QFrame::NoFrame);
  view_->setModel(&rows_);
  delegate_ = new PeersDelegate(state_, view_);
  view_->setItemDelegate(delegate_);
  // Selection lives in the tab model, not in Qt's selection model, so the item view's own is
  // turned off.
  view_->setSelectionMode(QAbstractItemView::NoSelection);
  // Without tracking, move events arrive only while a button is held and the hover state would not
  // follow the pointer.
  view_->setMouseTracking(true);
  view_->setMovement(QListView::Static);
  view_->setResizeMode(QListView::Adjust);
  view_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  view_->viewport()->installEventFilter(this);
  view_->viewport()->setAttribute(Qt::WA_Hover);
  stack_->addWidget(view_);

  // The default action of a double click; setConnect replaces it.
  connect_ = [this](const PeerPtr& peer) { detach(connectInPeerTab(ctx_, ab_, peer, config_.tab), &ctx_.log(), "connect"); };

  auto* core = &ctx.platformFFI();
  // Has to exist before the first rematch below, which reports loads and visible cards to it.
  loop_ = std::make_unique<PeersOnlineLoop>(
      ctx.timers(),
      [core, this](const std::vector<QString>& ids) {
        std::vector<std::string> wire;
        for (const QString& id : ids) wire.push_back(id.toStdString());
        detachAwait(core->ffiBind().queryOnlines(wire), &ctx_.log(), "query_onlines");
      },
      [core]() -> QCoro::Task<bool> {
        auto ask = core->ffiBind().mainIsUsingPublicServer();
        bool answer = co_await ask;
        co_return answer;
      });

  QObject::connect(view_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { reportVisibility(); });
  list_.listen(this, [this] { rematch(); });
  shared_.searchText.listen(this, [this] { rematch(); });
  shared_.sort.listen(this, [this] { rematch(); });
  shared_.cardUiType.listen(this, [this] { applyLayout(); });
  // Only repaints. rematch itself writes to the tab model, so matching again from here could feed
  // back into itself.
  tabModel_.listen(this, [this] { view_->viewport()->update(); });
  if (ab_) {
    // The shown tags decide which peers pass the filter.
    ab_->current().selectedTags.listen(this, [this] { rematch(); });
    ab_->filterByIntersection.listen(this, [this] { rematch(); });
    ab_->currentName.listen(this, [this] { rematch(); });
  }
  // Filters are opaque functions, so whatever they read must be listed here or passed as the
  // address book, or the cards go stale when it changes.
  for (Notifier* input : config_.filterInputs) input->listen(this, [this] { rematch(); });

  applyLayout();
  // Starts the tab's load before the first match, which shows what the list already holds; later
  // results come in through the list's listener.
  if (config_.onBuild) config_.onBuild();
  rematch();
}

PeersView::~PeersView() {
  if (watchedWindow_) watchedWindow_->removeEventFilter(this);
  loop_->dispose();
  // The rows and the card state go before the child list that shows them.
  view_->viewport()->removeEventFilter(this);
  view_->setModel(nullptr);
}

bool PeersView::showsEmpty() const { return stack_->currentWidget() == emptyPage_; }

// Rebuilds the shown cards from the list and the shared search and sort. The empty page depends on
// the list alone: when peers exist but the filter or search rejects them all, the card view is
// shown with no rows.
void PeersView::rematch() {
  if (list_.peers().empty()) {
    tabModel_.setCurrentTabCachedPeers({});
    rows_.assign({});
    emptyText_->setText(ctx_.translator().translate(emptyTip(list_.loadEvent())));
    stack_->setCurrentWidget(emptyPage_);
    return;
  }
  buildEvent_ = list_.event();
  PeerMatchRules rules;
  rules.tab = config_.tab;
  rules.loadEvent = list_.loadEvent();
  rules.filter = config_.filter;
  auto* core = &ctx_.platformFFI();
  rules.storeSort = [core, this](const QString& key) {
    detachAwait(core->ffiBind().setLocalVantileOption("peer-sorting", key.toStdString()), &ctx_.log(), "peer-sorting");
  };
  std::vector<PeerPtr> shown = matchPeers(shared_.searchText(), shared_.sort(), list_.peers(), rules);
  // Cut after sorting and searching, so the cap keeps the first 1000 matches in display order. The
  // tab model, the loop and the rows all get this same cut list.
  if (shown.size() > static_cast<std::size_t>(kMaxPeersShown)) shown.resize(kMaxPeersShown);
  tabModel_.setCurrentTabCachedPeers(shown);
  // Only a load queries every shown peer at once; for other events the loop learns just what
  // reportVisibility finds on screen.
  if (buildEvent_ == UpdateEvent::load) {
    std::vector<QString> ids;
    for (const PeerPtr& p : shown) ids.push_back(p->id);
    loop_->loadShown(ids);
  }
  std::vector<PeerRow> next;
  next.reserve(shown.size());
  for (const PeerPtr& p : shown) next.push_back({p, p->online});
  rows_.assign(std::move(next));
  // Must come before reportVisibility, which does nothing while the list is hidden behind the
  // empty page.
  stack_->setCurrentWidget(view_);
  reportVisibility();
}

void PeersView::applyLayout() {
  state_.uiType = shared_.cardUiType();
  if (state_.uiType == PeerUiType::list) {
    view_->setViewMode(QListView::ListMode);
    // An empty grid size turns the grid off, so each row takes its size from the delegate's
    // sizeHint.
    view_->setGridSize(QSize());
  } else {
    view_->setViewMode(QListView::IconMode);
    view_->setFlow(QListView::LeftToRight);
    view_->setWrapping(true);
    view_->setGridSize(PeerCardDelegate::cellSize(state_.uiType, 0));
  }
  // Icon mode lets items be moved by default; Static keeps the cards where the layout puts them.
  view_->setMovement(QListView::Static);
  view_->setSpacing(0);
  // Lays out now, because reportVisibility reads the cards' rectangles and would otherwise work
  // from the old layout.
  view_->doItemsLayout();
  view_->viewport()->update();
  reportVisibility();
}

std::set<QString> PeersView::cardsOnScreen() const {
  std::set<QString> out;
  if (!view_->isVisible()) return out;
  const QRect area = view_->viewport()->rect();
  for (int i = 0; i < rows_.rowCount(); ++i)
    if (view_->visualRect(rows_.index(i)).intersects(area)) out.insert(rows_.at(i).peer->id);
  return out;
}

// Tells the loop only the differences: with A, B, C known and B, C, D on screen, A is reported
// gone and D new. Unchanged cards must not be reported, since each report restarts the loop's
// one-second wait.
void PeersView::reportVisibility() {
  // A hidden list has no cards on screen; going on would drop every id from the loop each time
  // another tab is shown.
  if (!view_->isVisible()) return;
  const std::set<QString> now = cardsOnScreen();
  // A copy is needed: onVisibilityChanged erases from the loop's set while this one is being
  // walked.
  const std::set<QString> before = loop_->visibleIds();
  for (const QString& id : before)
    if (!now.count(id)) loop_->onVisibilityChanged(id, false);
  for (const QString& id : now)
    if (!before.count(id)) loop_->onVisibilityChanged(id, true);
}

// Gives the card's rectangle in viewport coordinates, or a null one when the id has no row, which
// moreRectOf passes on.
QRect PeersView::cardRectOf(const QString& id) const {
  auto i = rows_.indexOf(id);
  if (!i) return {};
  return PeerCardDelegate::cardRect(state_.uiType, view_->visualRect(rows_.index(*i)));
}

QRect PeersView::moreRectOf(const QString& id) const {
  const QRect card = cardRectOf(id);
  return card.isNull() ? QRect() : PeerCardDelegate::moreRect(state_.uiType, card);
}

PeerPtr PeersView::peerAt(QPoint pos) const {
  const QModelIndex ix = view_->indexAt(pos);
  if (!ix.isValid()) return nullptr;
  PeerPtr peer = rows_.at(ix.row()).peer;
  // The cell can be larger than the card drawn in it, so a point in the gap between cards belongs
  // to no peer.
  return cardRectOf(peer->id).contains(pos) ? peer : nullptr;
}

void PeersView::setHover(const QString& id, bool more) {
  // Called for every mouse move; without this check each one would repaint. On a real change just
  // the old and the new card are updated.
  if (id == state_.hoveredId && more == state_.moreHovered) return;
  const QString old = state_.hoveredId;
  state_.hoveredId = id;
  state_.moreHovered = more;
  for (const QString& k : {old, id})
    if (auto i = rows_.indexOf(k)) view_->viewport()->update(view_->visualRect(rows_.index(*i)));
}

void PeersView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  QWidget* w = window();
  // The window is known only once the view is shown, and it can change when the view is given
  // another parent, so the filter moves to the new one.
  if (w != watchedWindow_.data()) {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = w;
    // Focus and blur of the window pause and resume the periodic queries.
    if (w && w != this) w->installEventFilter(this);
  }
  // Reports made while the view was hidden were skipped, so the set is brought up to date here.
  reportVisibility();
}

// Serves two objects. Window events are only observed and passed on; for the viewport, returning
// true keeps the event from the list view.
bool PeersView::eventFilter(QObject* watched, QEvent* event) {
  if (watchedWindow_ && watched == watchedWindow_.data()) {
    if (event->type() == QEvent::WindowActivate) loop_->onWindowFocus();
    if (event->type() == QEvent::WindowDeactivate) loop_->onWindowBlur();
    return false;
  }
  if (watched != view_->viewport()) return false;
  switch (event->type()) {
    case QEvent::Resize:
      reportVisibility();
      break;
    case QEvent::MouseMove: {
      const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
      PeerPtr peer = peerAt(pos);
      setHover(peer ? peer->id : QString(), peer && moreRectOf(peer->id).contains(pos));
      break;
    }
    case QEvent::Leave:
      setHover({}, false);
      break;
    case QEvent::ToolTip: {
      auto* he = static_cast<QHelpEvent*>(event);
      PeerPtr peer = peerAt(he->pos());
      QString text;
      if (peer) {
        const QPointF dot = PeerCardDelegate::onlineDotCenter(state_.uiType, cardRectOf(peer->id));
        // A box of 14 by 14 pixels around the dot: for a dot at (100, 20) it spans 93 to 107
        // across and 13 to 27 down. Over it the tip is the online state, elsewhere on the card the
        // tags.
        if (QRectF(dot - QPointF(7, 7), QSizeF(14, 14)).contains(he->pos()))
          text = state_.translate(peer->online ? "Online" : "Offline");
        else
          text = peerTagsTooltip(*peer, state_.translate);
      }
      if (text.isEmpty())
        QToolTip::hideText();
      else
        QToolTip::showText(he->globalPos(), text, view_->viewport());
      return true;
    }
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(event);
      PeerPtr peer = peerAt(me->position().toPoint());
      if (!peer) break;
      // The menu of the "more" button opens on release, but at the point kept here from the press.
      if (moreRectOf(peer->id).contains(me->position().toPoint())) menuPos_ = me->globalPosition().toPoint();
      if (me->button() == Qt::RightButton && menu_) menu_(peer, me->globalPosition().toPoint());
      if (me->button() == Qt::LeftButton) {
        longPressed_ = false;
        // The timer holds the peer itself, not its row, so a rematch during the press cannot make
        // it select another one.
        longPress_ = singleShot(ctx_.timers(), kLongPressMs, [this, peer] {
          longPressed_ = true;
          tabModel_.select(peer);
        });
      }
      return true;
    }
    case QEvent::MouseButtonRelease: {
      auto* me = static_cast<QMouseEvent*>(event);
      const QPoint pos = me->position().toPoint();
      PeerPtr peer = peerAt(pos);
      if (!peer) break;
      longPress_.cancel();
      // Both flags are cleared by reading them, so each suppresses one release. Without the
      // long-press flag, the release would call select a second time for the same peer.
      const bool afterDouble = std::exchange(afterDoubleClick_, false);
      const bool afterLong = std::exchange(longPressed_, false);
      const bool onMore = !tabModel_.multiSelectionMode() && moreRectOf(peer->id).contains(pos);
      if (onMore) {
        if (menu_) menu_(peer, menuPos_);
      } else if (me->button() == Qt::LeftButton && !afterDouble && !afterLong) {
        tabModel_.select(peer);
      }
      return true;
    }
    case QEvent::MouseButtonDblClick: {
      auto* me = static_cast<QMouseEvent*>(event);
      PeerPtr peer = peerAt(me->position().toPoint());
      // Qt sends press, release, double click, release. The first release selects as usual; this
      // flag makes the second one do nothing.
      afterDoubleClick_ = true;
      if (peer && me->button() == Qt::LeftButton && !tabModel_.multiSelectionMode() && connect_) connect_(peer);
      return true;
    }
    default:
      break;
  }
  return false;
}

// ---- the tab views ----

PeersView* makeRecentPeersView(InstanceContext& ctx, Peers& list, PeerTabModel& m, QWidget* parent) {
  PeersViewConfig config{PeerTabIndex::recent, {}, [&ctx] {
                           detachAwait(ctx.bind().mainLoadRecentPeers(), &ctx.log(), "main_load_recent_peers");
                         }};
  return new PeersView(ctx, list, m, std::move(config), nullptr, parent);
}

PeersView* makeFavoritePeersView(InstanceContext& ctx, Peers& list, PeerTabModel& m, QWidget* parent) {
  PeersViewConfig config{PeerTabIndex::fav, {}, [&ctx] {
                           detachAwait(ctx.bind().mainLoadFavPeers(), &ctx.log(), "main_load_fav_peers");
                         }};
  return new PeersView(ctx, list, m, std::move(config), nullptr, parent);
}

PeersView* makeDiscoveredPeersView(InstanceContext& ctx, Peers& list, PeerTabModel& m, QWidget* parent) {
  PeersViewConfig config{PeerTabIndex::lan, {}, [&ctx] {
                           detach(
                               [](InstanceContext* c) -> QCoro::Task<> {
                                 // Awaited in turn, so discovery starts only after the load call
                                 // has finished. The context is a parameter because the coroutine
                                 // frame copies parameters, while a capture would be gone with the
                                 // temporary lambda at the first suspension.
                                 auto load = c->bind().mainLoadLanPeers();
                                 co_await load;
                                 auto discover = c->bind().mainDiscover();
                                 co_await discover;
                               }(&ctx),
                               &ctx.log(), "main_load_lan_peers");
                         }};
  return new PeersView(ctx, list, m, std::move(config), nullptr, parent);
}

// Has no load work of its own. Passing the book to the view makes it match again when the tags,
// the intersection flag or the current book change, so the filter can read them afresh for each
// peer.
PeersView* makeAddressBookPeersView(InstanceContext& ctx, Peers& list, PeerTabModel& m, AbModel& ab, QWidget* parent) {
  AbModel* book = &ab;
  PeersViewConfig config{PeerTabIndex::ab,
                         [book](const Peer& p) {
                           QStringList selected;
                           for (const QString& t : book->selectedTags().items()) selected << t;
                           return hitTag(selected, p.tags, book->filterByIntersection());
                         },
                         {}};
  return new PeersView(ctx, list, m, std::move(config), &ab, parent);
}

bool MyGroupPeerView::filter(const GroupModel& group, const Peer& peer) {
  const QString search = group.searchAccessibleItemNameText();
  if (!search.isEmpty()) {
    const QString text = search.toLower();
    const auto& users = group.users.items();
    const bool byUser = std::any_of(users.begin(), users.end(), [&](const UserPayload& u) {
      // The login name must equal the listed user's name exactly, case included; only the search
      // text is compared in lower case. Searching "AL" finds a device of the listed user "alice",
      // but not one whose login name is "Alice".
      return u.name == peer.loginName &&
             (u.name.toLower().contains(text) || u.displayNameOrName().toLower().contains(text));
    });
    const auto& groups = group.deviceGroups.items();
    const bool byGroup = peer.deviceGroupName.toLower().contains(text) &&
                         std::any_of(groups.begin(), groups.end(),
                                     [&](const DeviceGroupPayload& g) { return g.name == peer.deviceGroupName; });
    if (!byUser && !byGroup) return false;
  }
  const QString& selected = group.selectedAccessibleItemName();
  if (selected.isEmpty()) return true;
  // The flag tells which field the selected name belongs to, so a user and a device group of the
  // same name are kept apart.
  return selected == (group.isSelectedDeviceGroup() ? peer.deviceGroupName : peer.loginName);
}

// The inputs listed are the five values MyGroupPeerView::filter reads; a new one read there has to
// be added here too. The group model must outlive the view, which keeps pointers into it.
PeersView* makeMyGroupPeersView(InstanceContext& ctx, Peers& list, PeerTabModel& m, GroupModel& group,
                                QWidget* parent) {
  GroupModel* model = &group;
  PeersViewConfig config{PeerTabIndex::group,
                         [model](const Peer& p) { return MyGroupPeerView::filter(*model, p); },
                         {},
                         {&group.searchAccessibleItemNameText, &group.selectedAccessibleItemName,
                          &group.isSelectedDeviceGroup, &group.users, &group.deviceGroups}};
  return new PeersView(ctx, list, m, std::move(config), nullptr, parent);
}

}  // namespace korvane
