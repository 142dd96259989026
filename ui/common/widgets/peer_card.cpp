/*
 * Draws the cards for remote devices and works out what they show: name line, tags, note, password
 * key, colours and online dot. It also prepares the password and alias for a connection started
 * from a peer tab. PeerCardDelegate takes its view state by reference and keeps finished cards as
 * pixmaps. A paint builds a key from that state, the theme and the peer, reuses the drawing on a
 * match, and otherwise runs the card painters into a new pixmap. The static rectangle helpers
 * share one set of sizes, so layout and painting must be changed together.
 */
#include "common/widgets/peer_card.hpp"

#include <QDataStream>
#include <QFile>
#include <QFontMetrics>
#include <QPolygonF>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <cmath>
#include <memory>

#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/theme.hpp"
#include "models/ab_model.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

PeerViewShared::PeerViewShared(InstanceContext& ctx) : ctx_(ctx) {
  // The stored key as it is; an invalid one is replaced at the first match.
  sort.set(QString::fromStdString(ctx.bind().getLocalVantileOption("peer-sorting")));
}

// The option is read at the first call and then kept, so a later change to it is not seen by this
// object.
bool PeerViewShared::hideUserName() {
  if (!hideUserName_) hideUserName_ = ctx_.bind().mainGetBuildinOption("hide-username-on-card") == "Y";
  return *hideUserName_;
}

// A tag that is not a JSON string is shown as its JSON text, so the number 5 becomes "5" instead
// of throwing in get.
QString tagText(const Json& tag) {
  return tag.is_string() ? QString::fromStdString(tag.get<std::string>()) : QString::fromStdString(tag.dump());
}

QStringList peerTagTexts(const Peer& peer) {
  QStringList out;
  if (peer.tags.is_array())
    for (const Json& t : peer.tags) out << tagText(t);
  return out;
}

QStringList frontN(const QStringList& list, int n) { return list.size() > n ? list.mid(0, n) : list; }

// Lists the full set of tags, unlike the dots on the card, which go through frontN. An empty
// translate function is allowed and gives the untranslated word.
QString peerTagsTooltip(const Peer& peer, const std::function<QString(const QString&)>& translate) {
  const QStringList tags = peerTagTexts(peer);
  if (tags.isEmpty()) return {};
  return (translate ? translate("Tags") : QString("Tags")) + ": " + tags.join(", ");
}

// The "@" appears only when both parts are there: "sam" and "pc" give "sam@pc", while "pc" alone
// stays "pc".
QString peerNameLine(const Peer& peer, bool hideUserName) {
  if (hideUserName) return peer.hostname;
  const QString at = !peer.username.isEmpty() && !peer.hostname.isEmpty() ? "@" : "";
  return peer.username + at + peer.hostname;
}

QString peerDisplayName(const Peer& peer) { return peer.alias.isEmpty() ? formatID(peer.id) : peer.alias; }

// The painters pass tab -1 when they have no tab model and a personal book when they have no
// address book; either value keeps the key hidden.
bool shouldBuildPasswordIcon(int currentTab, bool currentBookPersonal, const Peer& peer) {
  return currentTab == static_cast<int>(PeerTabIndex::ab) && !currentBookPersonal && !peer.password.isEmpty();
}

bool showNote(PeerTabIndex tab, const Peer& peer) {
  return (tab == PeerTabIndex::ab || tab == PeerTabIndex::group) && !peer.note.isEmpty();
}

// Depends on id and platform alone, so renaming a peer or its going offline leaves the colour as
// it was.
QColor peerColor(const Peer& peer) { return str2color(peer.id + peer.platform, 127); }

// ---- tag dots ----

TagPainter::TagPainter(double radius, std::vector<QColor> colors) : radius_(radius), colors_(colors.rbegin(), colors.rend()) {}

// Lays the dots out leftwards from x = 0, in the reversed colour order the constructor stored, so
// the first tag ends up leftmost. With radius 4 and two tags, the last tag's dot spans x -9 to -1
// and the first tag's -14 to -6. Only the leftmost is a full circle; the others have a bite cut
// out where their left neighbour sits.
std::vector<std::pair<QPainterPath, QColor>> TagPainter::dots() const {
  std::vector<std::pair<QPainterPath, QColor>> out;
  const double r = radius_;
  double x = 0;
  for (std::size_t i = 0; i < colors_.size(); ++i) {
    x -= r + 1;
    QPainterPath path;
    const QRectF own(x - r, 0, 2 * r, 2 * r);
    if (i + 1 == colors_.size()) {
      path.addEllipse(own);
    } else {
      // Angles turn clockwise on screen; Qt's turn counter-clockwise.
      const QRectF bite(x - r - r, 0, 2 * r, 2 * r);
      // The bite circle's centre lies one radius left of this dot's, so the two cross at 120 and
      // 240 degrees. The first arc runs from the upper crossing round the right side to the lower
      // one, and the second follows the bite's edge. The next dot's centre is one radius plus 1 to
      // the left, which leaves a gap of about one unit.
      path.arcMoveTo(own, -240);
      path.arcTo(own, -240, -240);
      path.arcTo(bite, -300, -120);
      path.closeSubpath();
      // Both loops run the same way round, so a winding fill would paint the bite as well.
      // Odd-even counts it twice and leaves it open.
      path.setFillRule(Qt::OddEvenFill);
    }
    out.emplace_back(path, colors_[i]);
  }
  return out;
}

QRectF TagPainter::bounds() const {
  QRectF b;
  for (auto& [path, color] : dots()) b = b.united(path.boundingRect());
  return b;
}

// The origin is the right end of the row, at the dots' top edge; the dots grow to the left of it.
void TagPainter::paint(QPainter* painter, QPointF origin) const {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->translate(origin);
  painter->setPen(Qt::NoPen);
  for (auto& [path, color] : dots()) painter->fillPath(path, color);
  painter->restore();
}

// ---- connecting ----

QCoro::Task<ConnectExtras> peerTabConnectExtras(InstanceContext& ctx, AbModel* ab, PeerPtr peer, PeerTabIndex tab) {
  // These blank values are also what the early returns below hand back: another tab, no book, no
  // peer, or a personal book. ctx and ab are used again after the awaits, so both must outlive the
  // task.
  ConnectExtras extras;
  extras.password = QString();
  extras.isSharedPassword = false;
  if (tab != PeerTabIndex::ab || !ab || !peer) co_return extras;
  const std::string id = peer->id.toStdString();
  // The book's alias is copied to the local peer options only when none is stored there, so a
  // local name is not overwritten. This comes before the personal-book check, so it happens for
  // personal books too.
  if (!peer->alias.isEmpty()) {
    auto read = ctx.bind().mainGetPeerOption(id, "alias");
    std::string local = co_await read;
    if (local.empty()) {
      auto write = ctx.bind().mainSetPeerAlias(id, peer->alias.toStdString());
      co_await write;
    }
  }
  if (ab->current().isPersonal()) co_return extras;
  // The peer's own password wins over the book's default shared one; with neither, the password
  // stays blank and is not marked as shared.
  if (!peer->password.isEmpty()) {
    extras.password = peer->password;
    extras.isSharedPassword = true;
  } else if (auto shared = ab->getdefaultSharedPassword()) {
    extras.password = *shared;
    extras.isSharedPassword = true;
  }
  co_return extras;
}

QCoro::Task<> connectInPeerTab(InstanceContext& ctx, AbModel* ab, PeerPtr peer, PeerTabIndex tab, ConnectKinds kinds) {
  // Awaited first, so any alias is stored before the connection starts. That step accepts a null
  // peer, but peer->id below needs a real one.
  ConnectExtras extras = co_await peerTabConnectExtras(ctx, ab, peer, tab);
  FocusScope focus;  // named: GCC 12 destroys a brace-built temporary in a co_await twice
  co_await connect(ctx, focus, peer->id, kinds, extras);
}

// ---- painting ----

namespace {

constexpr int kGridW = 220, kGridH = 140, kTileW = 220, kTileH = 42, kListH = 45;
constexpr int kGridBar = 36;

// Returns the platform image from a cache keyed by image word and size, whose entries stay for the
// life of the process. An empty word gives a transparent pixmap. Use the reference before calling
// again, since an insert may move the hash's entries.
const QPixmap& platformPixmap(const QString& platform, int size) {
  static QHash<QString, QPixmap> cache;
  const QString word = platformImageWord(platform);
  const QString key = word + "/" + QString::number(size);
  auto it = cache.find(key);
  if (it != cache.end()) return *it;
  QPixmap pm(size * 2, size * 2);
  pm.fill(Qt::transparent);
  if (!word.isEmpty()) {
    QSvgRenderer svg(":/assets/" + word + ".svg");
    QPainter p(&pm);
    svg.render(&p);
  }
  // Set after the drawing, so the SVG fills plain pixels: size 60 is rendered at 120 by 120 and
  // then counts as 60 by 60.
  pm.setDevicePixelRatio(2);
  return *cache.insert(key, pm);
}

// Draws a ring in the upper left, a shaft to the lower right corner and one tooth. The line width
// follows the box but stays at least 1: a box of 12 gets 2, a box of 6 gets 1.
void paintKey(QPainter* p, QRectF box) {
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  QPen pen(Qt::white, std::max(1.0, box.width() / 6));
  p->setPen(pen);
  p->setBrush(Qt::NoBrush);
  const double d = box.width() * 0.45;
  p->drawEllipse(QRectF(box.left(), box.top(), d, d));
  const QPointF a(box.left() + d * 0.85, box.top() + d * 0.85), b(box.right(), box.bottom());
  p->drawLine(a, b);
  p->drawLine(QPointF(box.right() - box.width() * 0.25, box.bottom() - box.height() * 0.25),
              QPointF(box.right() - box.width() * 0.05, box.bottom() - box.height() * 0.45));
  p->restore();
}

QString elided(const QFont& f, const QString& s, int width) { return QFontMetrics(f).elidedText(s, Qt::ElideRight, width); }

// Scales the alpha the colour already has, so a half-transparent colour at 0.5 ends at a quarter.
QColor withAlpha(QColor c, double a) {
  c.setAlphaF(c.alphaF() * a);
  return c;
}

QColor titleColor(const ThemeData& t) { return t.textColor.value_or(t.palette.color(QPalette::WindowText)); }

}  // namespace

void paintOnlineDot(QPainter* painter, QPointF center, bool online) {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  painter->setBrush(online ? QColor(0x4C, 0xAF, 0x50) : QColor::fromRgba(kOfflineOrange));
  painter->drawEllipse(center, 3, 3);
  painter->restore();
}

PeerCardDelegate::PeerCardDelegate(const PeerCardState& state, QObject* parent) : QStyledItemDelegate(parent), state_(state) {}

// A cell is the card plus its gaps: 232 by 146 for the grid, 232 by 48 for a tile. A list cell is
// 57 high and as wide as the viewport, but at least 60.
QSize PeerCardDelegate::cellSize(PeerUiType type, int viewportWidth) {
  switch (type) {
    case PeerUiType::grid: return {kGridW + 12, kGridH + 6};
    case PeerUiType::tile: return {kTileW + 12, kTileH + 6};
    case PeerUiType::list: break;
  }
  return {std::max(viewportWidth, 60), kListH + 12};
}

QRect PeerCardDelegate::cardRect(PeerUiType type, const QRect& cell) {
  switch (type) {
    case PeerUiType::grid: return {cell.topLeft(), QSize(kGridW, kGridH)};
    case PeerUiType::tile: return {cell.topLeft(), QSize(kTileW, kTileH)};
    case PeerUiType::list: break;
  }
  // List cards sit 6 below the cell's top, which leaves 6 under them as well, and stop 12 short of
  // its right edge. Grid and tile cards keep their whole gap to the right and below.
  return {cell.left(), cell.top() + 6, cell.width() - 12, kListH};
}

QRect PeerCardDelegate::moreRect(PeerUiType type, const QRect& card) {
  // QRect's right() and bottom() name the last pixel inside. For a grid card at 0,0 the button
  // starts at 187,107, within the bar that covers rows 104 to 139.
  if (type == PeerUiType::grid) return {card.right() - 4 - 28, card.bottom() - kGridBar + 4, 28, 28};
  return {card.right() - 4 - 28, card.top() + (card.height() - 28) / 2, 28, 28};
}

QPointF PeerCardDelegate::onlineDotCenter(PeerUiType type, const QRect& card) {
  // The 1 makes up for bottom() being the last row: on a card at 0,0 the dot is at y = 122, the
  // middle of the bar.
  if (type == PeerUiType::grid) return {card.left() + 15.0, card.bottom() - kGridBar / 2.0 + 1};
  return {card.left() + 42 + 11.0, card.top() + 13.0};
}

QSize PeerCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const int w = option.widget ? option.widget->width() : 400;
  return cellSize(state_.uiType, w);
}

void PeerCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto peer = index.data(kPeerRole).value<PeerPtr>();
  if (!peer) return;
  const QRect card = cardRect(state_.uiType, option.rect);
  // A list cell 12 wide or less leaves no card, and so nothing to make a pixmap from.
  if (card.isEmpty()) return;
  const double ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
  const QByteArray key = cardKey(*peer, card.size(), ratio, option.widget);
  const QPixmap* drawing = cards_.object(key);
  if (!drawing) {
    auto fresh = std::make_unique<QPixmap>(card.size() * ratio);
    fresh->setDevicePixelRatio(ratio);
    fresh->fill(Qt::transparent);
    {
      // Drawn at 0,0 instead of the cell's position, so the pixmap can be reused when the card
      // moves. The block ends the painter before the pixmap is drawn or handed to the cache.
      QPainter p(fresh.get());
      paintCard(&p, QRect(QPoint(0, 0), card.size()), *peer, option.widget);
    }
    ++drawn_;
    // The cost is in bytes, at 4 per pixel: a grid card at ratio 2 is 440 by 280 pixels and costs
    // 492800.
    const qsizetype cost = qsizetype(fresh->width()) * fresh->height() * 4;
    drawing = fresh.get();
    // The cache takes ownership here. When it refuses the pixmap it deletes it at once, so
    // `drawing` must not be used and the card is painted directly.
    if (!cards_.insert(key, fresh.release(), cost)) {  // larger than the whole cache
      paintCard(painter, card, *peer, option.widget);
      return;
    }
  }
  painter->drawPixmap(card.topLeft(), *drawing);
}

// Everything the card painters read must be written here, or a change to it would keep showing the
// old drawing. Extend this together with paintGrid, paintRow, paintTags and paintMoreOrCheck.
QByteArray PeerCardDelegate::cardKey(const Peer& peer, QSize card, double pixelRatio, const QWidget* widget) const {
  const ThemeData& t = MyTheme::of(widget);
  const PeerTabModel* m = state_.tabModel;
  const bool hovered = state_.hoveredId == peer.id && !peer.id.isEmpty();
  QByteArray key;
  QDataStream out(&key, QIODevice::WriteOnly);
  out << int(state_.uiType) << card << pixelRatio << (widget ? widget->font() : QFont()).key();
  out << t.dark << t.primary.rgba() << t.schemeBackground.rgba() << t.pageBackground.rgba()
      << titleColor(t).rgba() << t.titleSmall;
  out << peer.id << peer.platform << peer.online << peerDisplayName(peer)
      << peerNameLine(peer, state_.hideUserName) << peerColor(peer).rgba();
  const bool note = showNote(state_.tab, peer);
  // The text is added only when the note is shown, so editing a hidden note does not cause a
  // redraw.
  out << note << (note ? peer.note : QString());
  out << shouldBuildPasswordIcon(m ? m->currentTab() : -1, state_.ab ? state_.ab->current().isPersonal() : true, peer);
  const QStringList tags = frontN(peerTagTexts(peer));
  // Colours stand in for the tags because the dots show nothing else; recolouring a tag therefore
  // changes the key. The count comes first to mark where the colours end.
  out << qint32(tags.size());
  for (const QString& tag : tags)
    out << (state_.ab ? QColor::fromRgba(state_.ab->getCurrentAbTagColor(tag)) : str2color2(tag)).rgba();
  // The button's hover counts only on the hovered card, so the other cards keep their keys while
  // the mouse moves.
  out << hovered << (hovered && state_.moreHovered);
  const bool multi = m && m->multiSelectionMode();
  out << multi;
  if (multi) out << (m->shiftDown() && peer.id == m->lastSelectedId()) << m->isPeerSelected(peer.id);
  return key;
}

void PeerCardDelegate::paintCard(QPainter* p, const QRect& card, const Peer& peer, const QWidget* widget) const {
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  if (state_.uiType == PeerUiType::grid)
    paintGrid(p, card, peer, widget);
  else
    paintRow(p, card, peer, widget);
  // The hover border, over the content.
  if (state_.hoveredId == peer.id && !peer.id.isEmpty()) {
    const ThemeData& t = MyTheme::of(widget);
    const double radius = state_.uiType == PeerUiType::grid ? 16 : 5;
    p->setPen(QPen(t.primary, 2));
    p->setBrush(Qt::NoBrush);
    // The pen is 2 wide and centred on its path, so moving in by 1 keeps the whole border inside
    // the card and its pixmap.
    p->drawRoundedRect(QRectF(card).adjusted(1, 1, -1, -1), radius, radius);
  }
  p->restore();
}

void PeerCardDelegate::paintTags(QPainter* p, const Peer& peer, QPointF origin, double radius) const {
  std::vector<QColor> colors;
  for (const QString& tag : frontN(peerTagTexts(peer)))
    colors.push_back(state_.ab ? QColor::fromRgba(state_.ab->getCurrentAbTagColor(tag)) : str2color2(tag));
  if (colors.empty()) return;
  TagPainter(radius, std::move(colors)).paint(p, origin);
}

void PeerCardDelegate::paintMoreOrCheck(QPainter* p, const QRect& r, const Peer& peer, const QWidget* widget) const {
  const ThemeData& t = MyTheme::of(widget);
  const PeerTabModel* m = state_.tabModel;
  // In multi-selection the checkbox takes the button's place, and the return below keeps the three
  // dots from being drawn over it.
  if (m && m->multiSelectionMode()) {
    const QRectF box = QRectF(r.center().x() - 8, r.center().y() - 8, 16, 16);
    const QColor blue = QColor::fromRgba(kSelectionBlue);
    // While shift is held, a 22 by 22 frame marks the peer selected last.
    if (m->shiftDown() && peer.id == m->lastSelectedId()) {
      p->setPen(QPen(blue, 1));
      p->setBrush(Qt::NoBrush);
      p->drawRect(box.adjusted(-3, -3, 3, 3));
    }
    if (m->isPeerSelected(peer.id)) {
      p->setPen(Qt::NoPen);
      p->setBrush(blue);
      p->drawRoundedRect(box, 3, 3);
      p->setPen(QPen(Qt::white, 2));
      p->drawPolyline(QPolygonF({box.topLeft() + QPointF(3.5, 8), box.topLeft() + QPointF(7, 11.5),
                                 box.topLeft() + QPointF(12.5, 4.5)}));
    } else {
      p->setPen(QPen(withAlpha(titleColor(t), 0.6), 1.5));
      p->setBrush(Qt::NoBrush);
      p->drawRoundedRect(box.adjusted(1, 1, -1, -1), 3, 3);
    }
    return;
  }
  const bool hovered = state_.moreHovered && state_.hoveredId == peer.id;
  p->setPen(Qt::NoPen);
  p->setBrush(hovered ? t.pageBackground : t.schemeBackground);
  p->drawEllipse(QRectF(r));
  p->setBrush(hovered ? titleColor(t) : withAlpha(titleColor(t), 0.5));
  const QPointF c = QRectF(r).center();
  for (int i = -1; i <= 1; ++i) p->drawEllipse(c + QPointF(0, i * 5), 1.6, 1.6);
}

void PeerCardDelegate::paintGrid(QPainter* p, const QRect& card, const Peer& peer, const QWidget* widget) const {
  const ThemeData& t = MyTheme::of(widget);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(card), 14, 14);
  p->save();
  // The clip rounds the outer corners of both fills while their shared edge stays straight;
  // restore lifts it before the content is drawn.
  p->setClipPath(shape);
  const QRect top(card.left(), card.top(), card.width(), card.height() - kGridBar);
  p->fillRect(top, peerColor(peer));
  const QRect bar(card.left(), top.bottom() + 1, card.width(), kGridBar);
  p->fillRect(bar, t.schemeBackground);
  p->restore();

  const bool note = showNote(state_.tab, peer);
  const QPixmap& img = platformPixmap(peer.platform, 60);
  // A note moves the image up by 6 to make room. The name then covers 72 to 88 and the note 88 to
  // 104, exactly where the coloured part ends.
  const int imgTop = top.top() + (note ? 6 : 12);
  p->drawPixmap(QRect(top.center().x() - 30, imgTop, 60, 60), img);
  QFont f = widget ? widget->font() : QFont();
  f.setPixelSize(12);
  p->setFont(f);
  p->setPen(QColor(255, 255, 255, 178));
  const QRect nameRect(top.left() + 8, imgTop + 66, top.width() - 16, 16);
  p->drawText(nameRect, Qt::AlignHCenter | Qt::AlignVCenter, elided(f, peerNameLine(peer, state_.hideUserName), nameRect.width()));
  if (note) {
    QFont nf = f;
    nf.setPixelSize(10);
    p->setFont(nf);
    p->setPen(QColor(255, 255, 255, 97));
    const QRect noteRect = nameRect.translated(0, 16);
    p->drawText(noteRect, Qt::AlignHCenter | Qt::AlignVCenter, elided(nf, peer.note, noteRect.width()));
  }

  paintOnlineDot(p, onlineDotCenter(PeerUiType::grid, card), peer.online);
  QFont tf = f;
  tf.setPixelSize(static_cast<int>(t.titleSmall));
  p->setFont(tf);
  p->setPen(titleColor(t));
  const QRect more = moreRect(PeerUiType::grid, card);
  // Starts after a margin of 12, the dot's 6 and a gap of 8, and ends 4 before the button: on a
  // grid card that leaves 157 for the name.
  const QRect nameBar(bar.left() + 12 + 6 + 8, bar.top(), more.left() - (bar.left() + 26) - 4, bar.height());
  p->drawText(nameBar, Qt::AlignVCenter | Qt::AlignLeft, elided(tf, peerDisplayName(peer), nameBar.width()));
  paintMoreOrCheck(p, more, peer, widget);

  if (shouldBuildPasswordIcon(state_.tabModel ? state_.tabModel->currentTab() : -1,
                              state_.ab ? state_.ab->current().isPersonal() : true, peer))
    paintKey(p, QRectF(card.left() + 12, card.top() + 4, 12, 12));
  paintTags(p, peer, QPointF(card.right() + 1 - 12, card.top() + 4), 4);
}

void PeerCardDelegate::paintRow(QPainter* p, const QRect& card, const Peer& peer, const QWidget* widget) const {
  const ThemeData& t = MyTheme::of(widget);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(card), 5, 5);
  p->save();
  p->setClipPath(shape);
  const QRect box(card.left(), card.top(), 42, card.height());
  p->fillRect(box, peerColor(peer));
  const QRect text(box.right() + 1, card.top(), card.width() - 42, card.height());
  p->fillRect(text, t.schemeBackground);
  p->restore();

  // center() rounds down, so 14 rather than 15 centres the image: in the box of 42 the centre is
  // 20, and the image starts at 6 with 6 left on each side.
  p->drawPixmap(QRect(box.center().x() - 14, box.center().y() - 14, 30, 30), platformPixmap(peer.platform, 30));
  if (shouldBuildPasswordIcon(state_.tabModel ? state_.tabModel->currentTab() : -1,
                              state_.ab ? state_.ab->current().isPersonal() : true, peer))
    paintKey(p, QRectF(card.left() + 1, card.top() + 1, 6, 6));

  const QRect more = moreRect(state_.uiType, card);
  const int left = text.left() + 8;
  paintOnlineDot(p, onlineDotCenter(state_.uiType, card), peer.online);
  QFont tf = widget ? widget->font() : QFont();
  tf.setPixelSize(static_cast<int>(t.titleSmall));
  p->setFont(tf);
  p->setPen(titleColor(t));
  // Leaves 14 for the dot and its gap, and 4 before the button. On a tile at 0,0 it runs from 64
  // to 183, and the second line from 50 to 183.
  const QRect line1(left + 6 + 8, text.top() + 3, more.left() - left - 18, 20);
  p->drawText(line1, Qt::AlignVCenter | Qt::AlignLeft, elided(tf, peerDisplayName(peer), line1.width()));
  QFont sf = tf;
  sf.setPixelSize(11);
  p->setFont(sf);
  p->setPen(withAlpha(titleColor(t), 0.6));
  QRect line2(left, text.top() + 23, more.left() - left - 4, 16);
  const QString name = peerNameLine(peer, state_.hideUserName);
  if (showNote(state_.tab, peer)) {
    // The name gets at most half the line, so a long one cannot push the note out. On a tile the
    // line is 133 wide: the name stops at 66 and the note keeps 63 after the indent of 4.
    const int nameW = std::min(QFontMetrics(sf).horizontalAdvance(name), line2.width() / 2);
    p->drawText(QRect(line2.left(), line2.top(), nameW, line2.height()), Qt::AlignVCenter | Qt::AlignLeft,
                elided(sf, name, nameW));
    const int indent = state_.uiType == PeerUiType::list ? 32 : 4;
    const QRect noteRect(line2.left() + nameW + indent, line2.top(), line2.width() - nameW - indent, line2.height());
    p->drawText(noteRect, Qt::AlignVCenter | Qt::AlignLeft, elided(sf, peer.note, noteRect.width()));
  } else {
    p->drawText(line2, Qt::AlignVCenter | Qt::AlignLeft, elided(sf, name, line2.width()));
  }
  paintMoreOrCheck(p, more, peer, widget);
  paintTags(p, peer, QPointF(card.right() + 1 - 10, card.top() + 2), 3);
}

}  // namespace korvane
