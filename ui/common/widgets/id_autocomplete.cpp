/*
 * Builds the suggestion list for the remote-ID field and paints its rows. A change notice from a
 * peer source, or the first load, merges the sources afresh into a list of copies, onto which the
 * last reported online states are laid again. Suggestions handed in by the page wait out a
 * debounce and go out as one query; the states come back as a callback_query_onlines event, which
 * updates both the merged list and the current suggestions. Redraws pass through the callback
 * given to init. After clear, merges, new queries and redraws stop until init is called again.
 */
#include "common/widgets/id_autocomplete.hpp"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include <map>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "common/widgets/peer_card.hpp"
#include "main/dialogs/pictures.hpp"
#include "main/dialogs/toast.hpp"
#include "main/session_access.hpp"
#include "main/theme.hpp"
#include "models/ab_model.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

namespace {

using Json = nlohmann::ordered_json;

// The parts of a comma-separated text, empty parts dropped; anything else is empty.
QSet<QString> splitPeerIds(const Json& event, const char* key) {
  QSet<QString> out;
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return out;
  // "a,,b" gives the set {a, b}. The parts are not trimmed, so a blank beside a comma would stay
  // in the ID and match no record.
  for (const QString& part : QString::fromStdString(it->get<std::string>()).split(',', Qt::SkipEmptyParts))
    out.insert(part);
  return out;
}

// The gap stands below the tile and at both its sides, so the widget is 42 + 5 = 47 high while
// only the upper 42 are painted.
constexpr int kTileHeight = 42;
constexpr int kTileGap = 5;

}  // namespace

std::vector<PeerPtr> mergeAutocompletePeers(const std::vector<PeerPtr>& abPeers, const std::vector<PeerPtr>& groupPeers,
                                            const std::vector<PeerPtr>& lanPeers,
                                            const std::vector<PeerPtr>& recentPeers, const QStringList& recentIds) {
  std::vector<PeerPtr> out;
  // Shares its records with `out`: a change made through the map shows in the list, whose order
  // stays that of first appearance.
  std::map<QString, PeerPtr> byId;
  for (const auto* source : {&abPeers, &groupPeers, &lanPeers, &recentPeers}) {
    for (const PeerPtr& p : *source) {
      if (!p || p->id.isEmpty()) continue;
      auto it = byId.find(p->id);
      if (it == byId.end()) {
        // The copy lets the online state be changed later without touching the record that the
        // source model holds.
        auto copy = std::make_shared<Peer>(Peer::copy(*p));
        byId.emplace(copy->id, copy);
        out.push_back(std::move(copy));
      } else if (p->online) {
        // If the address book lists an ID as offline and the LAN list has it online, the result
        // keeps the address book's alias and tags but counts as online.
        it->second->online = true;
      }
    }
  }
  for (const QString& id : recentIds) {
    if (id.isEmpty() || byId.count(id)) continue;
    auto bare = std::make_shared<Peer>(Peer::fromJson(Json{{"id", id.toStdString()}}));
    // Entering the bare record here also makes a repeated recent ID fall out at the test above.
    byId.emplace(id, bare);
    out.push_back(std::move(bare));
  }
  return out;
}

QStringList autocompleteOnlineQueryIds(const std::vector<PeerPtr>& options) {
  QStringList out;
  QSet<QString> seen;
  for (const PeerPtr& p : options) {
    if (!p || p->id.isEmpty() || seen.contains(p->id)) continue;
    seen.insert(p->id);
    out.push_back(p->id);
    // Tested after the insertion, so the limit counts accepted IDs: null, empty and repeated
    // records use up none of the 20 places.
    if (out.size() >= kAutocompleteQueryLimit) break;
  }
  return out;
}

bool updateAutocompletePeerOnlineStates(const std::vector<PeerPtr>& peers, const QSet<QString>& offline,
                                        const QSet<QString>& online) {
  bool changed = false;
  for (const PeerPtr& p : peers) {
    if (!p) continue;
    // Online is tested first, so an ID in both sets ends online. An ID in neither set keeps the
    // state its record already has.
    if (online.contains(p->id)) {
      if (!p->online) {
        p->online = true;
        changed = true;
      }
    } else if (offline.contains(p->id) && p->online) {
      p->online = false;
      changed = true;
    }
  }
  return changed;
}

AllPeersLoader::AllPeersLoader(AllPeersSources sources) : src_(std::move(sources)) {}

// The listeners, the event handler and the debounce timer all capture `this`, so clear must take
// them down before the members go.
AllPeersLoader::~AllPeersLoader() {
  clear();
  *alive_ = false;
}

// Calling it again while listening only swaps the callback and registers nothing twice. After a
// clear it starts the loader again.
void AllPeersLoader::init(SetState setStateCallback) {
  setStateCallback_ = std::move(setStateCallback);
  disposed_ = false;
  if (listening_) return;
  listening_ = true;
  recentListener_ = src_.recent.addListener([this] { mergeAllPeers(); });
  lanListener_ = src_.lan.addListener([this] { mergeAllPeers(); });
  if (src_.ab) src_.ab->addPeerUpdateListener([this] { mergeAllPeers(); });
  if (src_.addGroupPeerUpdateListener) src_.addGroupPeerUpdateListener([this] { mergeAllPeers(); });
  src_.ffi.registerEventHandler(
      "callback_query_onlines", kAllPeersLoaderName,
      [this](const Json& event) -> QCoro::Task<> {
        updateOnlineState(event);
        co_return;
      },
      true);
}

void AllPeersLoader::clear() {
  if (listening_) {
    listening_ = false;
    Notifier::removeListener(recentListener_);
    Notifier::removeListener(lanListener_);
    if (src_.ab) src_.ab->removePeerUpdateListener();
    if (src_.removeGroupPeerUpdateListener) src_.removeGroupPeerUpdateListener();
    src_.ffi.unregisterEventHandler("callback_query_onlines", kAllPeersLoaderName);
  }
  // A query still waiting out its debounce would otherwise be sent for a page that has ended.
  queryTimer_.cancel();
  currentOptions_.clear();
  setStateCallback_ = nullptr;
  disposed_ = true;
}

// Runs once: a load in progress or a finished one makes further calls return at once. Later
// changes reach the list through the listeners set up by init.
void AllPeersLoader::getAllPeers() {
  if (isPeersLoaded_ || isPeersLoading_) return;
  isPeersLoading_ = true;
  // The answers come back as load events of the lists, whose notifications merge again.
  if (src_.recent.peers().empty()) detachAwait(src_.ffi.ffiBind().mainLoadRecentPeers(), &src_.log, "load recent peers");
  if (src_.lan.peers().empty()) detachAwait(src_.ffi.ffiBind().mainLoadLanPeers(), &src_.log, "load lan peers");
  // Merges at once with whatever the sources already hold, so the page need not wait for the two
  // loads.
  mergeAllPeers();
}

void AllPeersLoader::mergeAllPeers() {
  if (disposed_) return;
  std::vector<PeerPtr> ab = src_.ab ? src_.ab->allPeers() : std::vector<PeerPtr>{};
  std::vector<PeerPtr> group = src_.groupPeers ? src_.groupPeers() : std::vector<PeerPtr>{};
  peers_ = mergeAutocompletePeers(ab, group, src_.lan.peers(), src_.recent.peers(), src_.recent.ids());
  // The merge has just made new copies that carry the sources' states, so the last reported states
  // have to be laid over them each time.
  applyLastOnlineState(peers_);
  // The flags change inside the callback, so the page sees them together with the redraw.
  scheduleSetState([this] {
    isPeersLoading_ = false;
    isPeersLoaded_ = true;
  });
}

bool AllPeersLoader::applyLastOnlineState(const std::vector<PeerPtr>& list) {
  return updateAutocompletePeerOnlineStates(list, offlineIds_, onlineIds_);
}

void AllPeersLoader::updateOnlineState(const Json& event) {
  if (disposed_) return;
  // Each event replaces both sets whole; states from earlier events are not accumulated.
  onlineIds_ = splitPeerIds(event, "onlines");
  offlineIds_ = splitPeerIds(event, "offlines");
  bool changed = applyLastOnlineState(peers_);
  // The call stands left of `||` on purpose: the other way round, a change in peers_ would
  // short-circuit it and leave the suggestions with old states.
  changed = applyLastOnlineState(currentOptions_) || changed;
  if (changed) scheduleSetState([] {});
}

// Without a callback the change still runs, only without a redraw; after clear it is dropped
// altogether.
void AllPeersLoader::scheduleSetState(const std::function<void()>& change) {
  if (disposed_) return;
  if (!setStateCallback_) {
    change();
    return;
  }
  setStateCallback_(change);
}

void AllPeersLoader::queryOnlines(const std::vector<PeerPtr>& options) {
  if (disposed_) return;
  currentOptions_ = options;
  const QStringList list = autocompleteOnlineQueryIds(currentOptions_);
  QSet<QString> ids(list.begin(), list.end());
  // Cancelled before the early returns too, so a query for suggestions that have since been
  // replaced is never sent.
  queryTimer_.cancel();
  if (ids.isEmpty()) return;
  // The same set asked again 2000 ms after the last successful query is skipped, at 5000 ms it
  // goes out. A different set is not held back by this test, only by the debounce.
  if (ids == lastQueriedIds_ && src_.timers.wallMs() - lastQueryTime_ < kAutocompleteRequeryMs) return;
  queryTimer_ = singleShot(src_.timers, kAutocompleteDebounceMs, [this, ids] { sendQuery(ids); });
}

void AllPeersLoader::sendQuery(QSet<QString> ids) {
  std::vector<std::string> list;
  for (const QString& id : ids) list.push_back(id.toStdString());
  // Held weakly so that the coroutine can tell whether the loader is gone: alive_ is its sole
  // owner and dies with it. After the await no member may be read before this test.
  std::weak_ptr<bool> alive = alive_;
  spawn(
      [this, alive, ids, list]() -> QCoro::Task<> {
        try {
          auto call = src_.ffi.ffiBind().queryOnlines(list);
          co_await call;
        } catch (const std::exception& e) {
          if (alive.expired()) co_return;
          src_.log.print(QString("query autocomplete online state failed: ") + e.what());
          co_return;
        }
        if (alive.expired() || disposed_) co_return;
        // Noted only on success, so a failed query does not block the next attempt for the same
        // IDs.
        lastQueriedIds_ = ids;
        lastQueryTime_ = src_.timers.wallMs();
      },
      &src_.log, "query autocomplete online state");
}

// ---- the suggestion row ----------------------------------------------------------------

AutocompletePeerTile::AutocompletePeerTile(PeerPtr peer, std::function<void()> onSelect,
                                           std::function<uint32_t(const QString&)> tagColor,
                                           std::function<QString(const QString&)> translate, QWidget* parent)
    : QWidget(parent), peer_(std::move(peer)), onSelect_(std::move(onSelect)), tagColor_(std::move(tagColor)) {
  setObjectName("autocompletePeerTile");
  setFixedHeight(kTileHeight + kTileGap);
  setCursor(Qt::PointingHandCursor);
  const QStringList tags = peerTagTexts(*peer_);
  QString tip;
  if (!tags.isEmpty()) tip = (translate ? translate("Tags") : QString("Tags")) + ": " + tags.join(", ");
  setToolTip(tip);
  if (!peer_->platform.isEmpty()) {
    QWidget* icon = getPlatformImage(peer_->platform, 30);
    icon->setParent(this);
    // Lets a press on the icon reach the tile, which handles the selection.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Centres the 30-pixel icon in the 42-pixel box: x = 5 + 6 = 11, y = 6.
    icon->move(kTileGap + (kTileHeight - 30) / 2, (kTileHeight - 30) / 2);
  }
}

QString AutocompletePeerTile::titleText() const {
  return peer_->alias.isEmpty() ? formatID(peer_->id) : peer_->alias;
}

QString AutocompletePeerTile::subtitleText() const {
  // The "@" appears only between two non-empty parts: "ann" and "pc" give "ann@pc", "pc" alone
  // stays "pc".
  QString sep = !peer_->username.isEmpty() && !peer_->hostname.isEmpty() ? QStringLiteral("@") : QString();
  return peer_->username + sep + peer_->hostname;
}

int AutocompletePeerTile::tagDotCount() const {
  return static_cast<int>(std::min<qsizetype>(peerTagTexts(*peer_).size(), kMaxTagDots));
}

void AutocompletePeerTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRect tile(kTileGap, 0, width() - 2 * kTileGap, kTileHeight);
  const QRect box(tile.left(), tile.top(), kTileHeight, kTileHeight);
  p.fillRect(box, str2color(peer_->id + peer_->platform, 127));
  // QRect::right() is the last column inside the box, hence the + 1 for the first column beside
  // it.
  const QRect right(box.right() + 1, tile.top(), tile.width() - kTileHeight, kTileHeight);
  // The theme of the tile's window, not the palette that the floating panel inherits.
  const ThemeData& theme = MyTheme::of(this);
  p.fillRect(right, theme.schemeBackground);

  const QColor text = theme.palette.color(QPalette::Text);
  // The online dot of the peer cards.
  const int x0 = right.left() + 8;
  p.setPen(Qt::NoPen);
  p.setBrush(peer_->online ? QColor(0x00, 0xC8, 0x53) : QColor(0xFF, 0x98, 0x00));
  p.drawEllipse(QPointF(x0 + 4, right.top() + 12), 4, 4);

  QFont titleFont = font();
  QFont smallFont = font();
  smallFont.setPixelSize(11);
  const int textLeft = x0 + 14;
  const int textRight = right.right() - 6;
  QFontMetrics fm(titleFont);
  QFontMetrics sm(smallFont);
  QString idPart = peer_->alias.isEmpty() ? QString() : "(" + peer_->id + ")";
  // The ID's width is set aside before the title is shortened, so a long alias is elided while the
  // ID after it stays whole.
  const int idWidth = idPart.isEmpty() ? 0 : sm.horizontalAdvance(idPart) + 4;
  const QString title = fm.elidedText(titleText(), Qt::ElideRight, std::max(0, textRight - textLeft - idWidth));
  p.setPen(text);
  p.setFont(titleFont);
  // drawText takes the baseline; half the ascent below y = 12 roughly centres the text on the
  // online dot.
  p.drawText(QPoint(textLeft, right.top() + 12 + fm.ascent() / 2 - 1), title);
  if (!idPart.isEmpty()) {
    p.setFont(smallFont);
    p.drawText(QPoint(textLeft + fm.horizontalAdvance(title) + 4, right.top() + 12 + sm.ascent() / 2 - 1), idPart);
  }
  QColor sub = text;
  sub.setAlphaF(0.6f);
  p.setPen(sub);
  p.setFont(smallFont);
  p.drawText(QPoint(x0, right.top() + 31 + sm.ascent() / 2 - 1),
             sm.elidedText(subtitleText(), Qt::ElideRight, std::max(0, textRight - x0)));

  // The first 25 tag colours as dots in the top-right corner.
  const QStringList tags = peerTagTexts(*peer_);
  p.setPen(Qt::NoPen);
  // tagDotCount never exceeds the number of tags, so tags[i] stays in range.
  for (int i = 0; i < tagDotCount(); ++i) {
    QColor c = QColor::fromRgba(tagColor_ ? tagColor_(tags[i]) : 0xFF9E9E9Eu);
    p.setBrush(c);
    // Dots run from right to left every 5 pixels; at 6 pixels across, each overlaps the one before
    // it by one.
    p.drawEllipse(QPointF(right.right() - 6 - i * 5, right.top() + 5), 3, 3);
  }
}

// Selection happens on the press, not the release. Other buttons go to the base class, as does a
// left press when no callback is set.
void AutocompletePeerTile::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && onSelect_) {
    onSelect_();
    e->accept();
    return;
  }
  QWidget::mousePressEvent(e);
}

}  // namespace korvane
