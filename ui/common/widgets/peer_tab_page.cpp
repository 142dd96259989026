/*
 * Shows the peers page: a bar with tab icons and buttons above the view of the current tab. The
 * per-instance tab model is the centre: clicks, drags and selection actions change it, and its
 * notification leads to updateBar and updateContent, which bring the widgets in line. Card layout,
 * sort key, search text and the tag-panel flag live in a second shared object; all but the search
 * text are also written to local options. The bar swaps between its normal buttons and a selection
 * set. Actions that wait on the core first copy the pointers and values they need, since the page
 * can go meanwhile.
 */
#include "common/widgets/peer_tab_page.hpp"

#include <QApplication>
#include <QFrame>
#include <QTimer>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "common/widgets/animated_rotation_widget.hpp"
#include "common/widgets/dialog/address_book_dialogs.hpp"
#include "common/widgets/peer_card.hpp"
#include "common/widgets/peers_view.hpp"
#include "desktop/widgets/popup_menu/popup_menu.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/account_state.hpp"
#include "main/dialogs/icons.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

namespace {

namespace Glyph {
constexpr char16_t history = 0xE889;
constexpr char16_t star = 0xE838;
constexpr char16_t wifi = 0xE63E;
constexpr char16_t contacts = 0xE0BA;
constexpr char16_t devices = 0xE1B1;
constexpr char16_t search = 0xE8B6;
constexpr char16_t refresh = 0xE5D5;
constexpr char16_t checkboxOutline = 0xE835;
constexpr char16_t grid = 0xE5C3;
constexpr char16_t tile = 0xE8E9;
constexpr char16_t list = 0xE8EF;
constexpr char16_t sort = 0xE164;
constexpr char16_t tag = 0xE54E;
constexpr char16_t remove = 0xE872;
constexpr char16_t selectAll = 0xE162;
constexpr char16_t clear = 0xE14C;
constexpr char16_t close = 0xE5CD;
}  // namespace Glyph

// Indexed by tab number, so the order must match entries_ in the page: 0 recent, 1 favourites, 2
// discovered, 3 address book, 4 group.
constexpr char16_t kTabGlyphs[kPeerTabCount] = {Glyph::history, Glyph::star, Glyph::wifi, Glyph::contacts,
                                                Glyph::devices};
constexpr int kAbTab = static_cast<int>(PeerTabIndex::ab);
constexpr int kGroupTab = static_cast<int>(PeerTabIndex::group);
// Read as hidden for "Y" and as shown for any other text, including an empty one.
constexpr const char* kHideAbTagsPanelOption = "hideAbTagsPanel";

// The per-instance holder: the model wants the instance's core, log and clock.
struct PeerTabModelSingle {
  // The translator is fetched from the context at each call and not kept, so the closure needs
  // nothing but the context pointer, which must outlive the model.
  explicit PeerTabModelSingle(InstanceContext& ctx)
      : model(ctx.platformFFI(), ctx.log(), ctx.timers(),
              [c = &ctx](const QString& t) { return c->translator().translate(t); }) {}
  PeerTabModel model;
};

QLabel* iconLabel(char16_t glyph, int size, const QColor& color, QWidget* parent = nullptr) {
  auto* l = new QLabel(parent);
  l->setPixmap(materialPixmap(glyph, size, color));
  l->setFixedSize(size, size);
  return l;
}

// A theme without its own text colour falls back to the window text colour of its palette.
QColor textColor(const QWidget* w) {
  const ThemeData& t = MyTheme::of(w);
  return t.textColor.value_or(t.palette.color(QPalette::WindowText));
}

QColor hintColor(const QWidget* w) {
  const ThemeData& t = MyTheme::of(w);
  return t.hintColor.value_or(QColor(0x88, 0x88, 0x88));
}

// Copies the IDs out of the selection, so a loop with waits in it keeps its list when the
// selection changes in between.
std::vector<QString> idsOf(const std::vector<PeerPtr>& peers) {
  std::vector<QString> out;
  for (auto& p : peers) out.push_back(p->id);
  return out;
}

std::string s(const QString& q) { return q.toStdString(); }

}  // namespace

// The page, its menus and the dialogs' hooks reach the same model through this call, which is why
// a change made by one shows in the others.
PeerTabModel& peerTabModelOf(InstanceContext& ctx) { return ctx.single<PeerTabModelSingle>().model; }

// Fills the hooks that PeerCardMenuEnv::of leaves empty. They capture the context pointer and not
// the page, so an open dialog can still submit after the page is gone.
PeerCardMenuEnv peerTabMenuEnv(InstanceContext& ctx) {
  AbModel* ab = &abModelOf(ctx);
  PeerCardMenuEnv env = PeerCardMenuEnv::of(ctx, ab);
  InstanceContext* c = &ctx;
  // Asked when a menu opens, so the answer follows the tab shown at that moment. readPeerMenuFacts
  // uses it to decide whether the current book is taken off the list of target books.
  env.abTabIsCurrent = [c] { return peerTabModelOf(*c).currentTab() == kAbTab; };
  env.renameDialog = [c](QString oldName, std::function<QCoro::Task<>(QString)> submit) {
    // The dialog's submit expects no task back, so the renaming is detached here and the dialog
    // does not wait for it.
    renameDialog(*c, std::move(oldName), [c, submit = std::move(submit)](QString name) {
      detach(submit(std::move(name)), &c->log(), "rename");
    });
  };
  env.deleteConfirmDialog = [c](QString title, std::function<QCoro::Task<>()> submit) {
    deleteConfirmDialog(*c, std::move(submit), std::move(title));
  };
  env.addPeersToAbDialog = [c](std::vector<Peer> peers) {
    std::vector<PeerPtr> copies;
    // The dialog gets its own copies behind shared pointers, independent of the peers in the
    // lists.
    for (auto& p : peers) copies.push_back(std::make_shared<Peer>(Peer::copy(p)));
    const bool abShown = peerTabModelOf(*c).currentTab() == kAbTab;
    detach(addPeersToAbDialog(*c, std::move(copies), abShown), &c->log(), "add to address book");
  };
  env.editAbTagDialog = [c](AbJson initialTags, std::function<QCoro::Task<>(AbJson)> submit) {
    std::vector<QString> selected;
    // A value that is no array preselects nothing. Tags pass through the dialog as text and come
    // back as JSON strings: a tag stored as the number 5 is preselected as "5".
    if (initialTags.is_array())
      for (auto& t : initialTags) selected.push_back(tagText(t));
    editAbTagDialog(*c, std::move(selected), [submit = std::move(submit)](std::vector<QString> tags) {
      AbJson list = AbJson::array();
      for (auto& t : tags) list.push_back(s(t));
      return submit(std::move(list));
    });
  };
  env.editAbPeerNoteDialog = [c](QString id) { editAbPeerNoteDialog(*c, std::move(id)); };
  env.setSharedAbPasswordDialog = [c](QString bookName, Peer peer) {
    setSharedAbPasswordDialog(*c, std::move(bookName), std::make_shared<Peer>(std::move(peer)));
  };
  return env;
}

// ---- hover action ----

PeerTabHoverAction::PeerTabHoverAction(QWidget* child, std::function<void()> onTap, const QString& tooltip,
                                       std::function<void(QPoint)> onTapDown, Rx<bool>* hoverableWhenFalse,
                                       int padding, QWidget* parent)
    : QWidget(parent),
      onTap_(std::move(onTap)),
      onTapDown_(std::move(onTapDown)),
      hoverableWhenFalse_(hoverableWhenFalse) {
  auto* l = new QHBoxLayout(this);
  // The extra pixel at left and right leaves room for the gap paintEvent keeps beside the
  // background. An 18 pixel icon with padding 4 gives a button 28 wide and 26 high, with a
  // background of 26 by 26.
  l->setContentsMargins(padding + 1, padding, padding + 1, padding);
  child->setParent(this);
  // The child lets the mouse through, so presses and releases over the icon reach this widget and
  // one set of handlers covers the whole area.
  child->setAttribute(Qt::WA_TransparentForMouseEvents);
  l->addWidget(child);
  setToolTip(tooltip);
  setCursor(Qt::PointingHandCursor);
  if (hoverableWhenFalse_) hoverableWhenFalse_->listen(this, [this] { update(); });
}

// Besides hovering, a false flag keeps the background on. For the tags button the flag is "panel
// hidden", so the button looks pressed while the tag panel is shown. Without a flag just the
// pointer counts.
bool PeerTabHoverAction::backgroundShown() const {
  return hovered_ || (hoverableWhenFalse_ && !hoverableWhenFalse_->value());
}

void PeerTabHoverAction::paintEvent(QPaintEvent*) {
  if (!backgroundShown()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(MyTheme::of(this).hoverColor);
  // One pixel of margin left and right.
  p.drawRoundedRect(QRectF(rect()).adjusted(1, 0, -1, 0), 6, 6);
}

// onTapDown runs at the press and gets the global position, which the menu buttons use to place
// their popup. Accepting the event keeps it from travelling on to the parent widget.
void PeerTabHoverAction::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && onTapDown_) onTapDown_(e->globalPosition().toPoint());
  e->accept();
}

// A tap counts when the button is let go inside the widget; dragging out before the release
// cancels it.
void PeerTabHoverAction::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_) onTap_();
  e->accept();
}

void PeerTabHoverAction::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void PeerTabHoverAction::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

// ---- tab row ----

PeerTabRow::PeerTabRow(PeerTabModel& model, std::function<void(int)> onClick, std::function<void(QPoint)> onRightPress,
                       QWidget* parent)
    : QWidget(parent), model_(model), onClick_(std::move(onClick)), onRightPress_(std::move(onRightPress)) {
  setObjectName("PeerTabRow");
  // Without mouse tracking Qt sends move events just while a button is held, and the hover
  // background would not follow the pointer.
  setMouseTracking(true);
  model_.listen(this, [this] { update(); });
}

int PeerTabRow::count() const { return static_cast<int>(model_.visibleEnabledOrderedIndexs().size()); }

QRect PeerTabRow::itemRect(int position) const { return QRect(position * kItemWidth, 0, kItemWidth, height()); }

// Gives the place in the row, or -1 outside the shown tabs. Negative x is refused before the
// division because integer division rounds towards zero: x = -1 would otherwise land on place 0.
int PeerTabRow::positionAt(QPoint pos) const {
  if (pos.x() < 0 || pos.y() < 0 || pos.y() >= height()) return -1;
  const int i = pos.x() / kItemWidth;
  return i < count() ? i : -1;
}

// Turns a place into a tab number. The two differ once tabs are hidden or reordered: with tabs 3,
// 0 and 4 shown, place 0 is tab 3 and place 2 is tab 4.
int PeerTabRow::indexAt(QPoint pos) const {
  const int i = positionAt(pos);
  return i < 0 ? -1 : model_.visibleEnabledOrderedIndexs()[static_cast<std::size_t>(i)];
}

void PeerTabRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ThemeData& t = MyTheme::of(this);
  const auto shown = model_.visibleEnabledOrderedIndexs();
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const int index = shown[i];
    QRect r = itemRect(static_cast<int>(i));
    // While dragging, the pressed tab is drawn centred under the pointer and the others keep their
    // places; the order in the model changes at the release.
    if (dragging_ && static_cast<int>(i) == pressed_) r.moveCenter({dragX_, r.center().y()});
    const bool selected = index == model_.currentTab();
    const QColor color = selected ? t.primary : hintColor(this);
    // The hover background is left out for the selected tab, which has its underline, and for the
    // whole row during a drag.
    if (!selected && hovered_ == static_cast<int>(i) && !dragging_) {
      p.setPen(Qt::NoPen);
      p.setBrush(t.hoverColor);
      p.drawRoundedRect(QRectF(r).adjusted(1, 3, -1, -3), 6, 6);
    }
    const QPixmap icon = materialPixmap(kTabGlyphs[index], 20, color);
    p.drawPixmap(r.center().x() - 10, r.center().y() - 10, icon);
    // QRect's bottom is the last row inside the rectangle, so starting one above it with height 2
    // fills the lowest two rows: in a row 40 high, y 38 and 39. The line is 4 pixels shorter than
    // the item at both ends.
    if (selected) p.fillRect(QRect(r.left() + 4, r.bottom() - 1, r.width() - 8, 2), color);
  }
}

// One widget draws all the tabs, so the tooltip is chosen here by position. Beside the tabs an
// open tooltip is hidden, and the event counts as handled in both cases.
bool PeerTabRow::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(e);
    const int pos = positionAt(help->pos());
    if (pos < 0) {
      QToolTip::hideText();
    } else {
      const int index = model_.visibleEnabledOrderedIndexs()[static_cast<std::size_t>(pos)];
      // Above the item.
      const QRect r = itemRect(pos);
      QToolTip::showText(mapToGlobal(QPoint(r.left(), r.top() - 28)), model_.tabTooltip(index), this);
    }
    return true;
  }
  return QWidget::event(e);
}

void PeerTabRow::mousePressEvent(QMouseEvent* e) {
  // The right button opens the visibility menu and returns before the drag state is touched.
  if (e->button() == Qt::RightButton) {
    if (onRightPress_) onRightPress_(e->globalPosition().toPoint());
    return;
  }
  if (e->button() != Qt::LeftButton) return;
  // A press beside the tabs stores -1, which makes the move handler treat the pointer as hovering
  // and the release handler do nothing.
  pressed_ = positionAt(e->position().toPoint());
  pressPos_ = e->position().toPoint();
  dragging_ = false;
}

void PeerTabRow::mouseMoveEvent(QMouseEvent* e) {
  const QPoint pos = e->position().toPoint();
  // Move events carry the held buttons in buttons(), while button() is empty for them. Hover is
  // repainted just when the place under the pointer changes.
  if (!(e->buttons() & Qt::LeftButton) || pressed_ < 0) {
    const int h = positionAt(pos);
    if (h != hovered_) {
      hovered_ = h;
      update();
    }
    return;
  }
  // A drag starts once the pointer has moved sideways by the platform's drag distance; smaller
  // moves remain a click. Once begun it stays a drag, even if the pointer returns to where it
  // started.
  if (!dragging_ && std::abs(pos.x() - pressPos_.x()) >= QApplication::startDragDistance()) dragging_ = true;
  if (dragging_) {
    dragX_ = pos.x();
    update();
  }
}

void PeerTabRow::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // The press state is copied and cleared before the model or the click callback is called, so a
  // repaint they cause already sees the row at rest.
  const int from = pressed_;
  const bool dragged = dragging_;
  pressed_ = -1;
  dragging_ = false;
  update();
  if (from < 0) return;
  const QPoint pos = e->position().toPoint();
  if (dragged) {
    // The drop slot counts the places before the dragged tab is taken out: the number of
    // items whose middle lies left of the pointer.
    const int n = count();
    int slot = 0;
    while (slot < n && itemRect(slot).center().x() < pos.x()) ++slot;
    // Slots from and from + 1 are the gaps on both sides of the dragged tab itself, so dropping
    // there changes nothing. Example: with tab place 1 dragged past the middles of places 0, 1 and
    // 2, slot is 3 and the tab is reordered; slot 1 or 2 leaves it where it is.
    if (slot != from && slot != from + 1) model_.reorder(from, slot);
    return;
  }
  // A click needs press and release on the same place. The callback gets the tab number, not the
  // place.
  if (positionAt(pos) == from && onClick_)
    onClick_(model_.visibleEnabledOrderedIndexs()[static_cast<std::size_t>(from)]);
}

void PeerTabRow::leaveEvent(QEvent*) {
  hovered_ = -1;
  update();
}

// ---- page ----

PeerTabPage::PeerTabPage(InstanceContext& ctx, PeerTabPageParts parts, QWidget* parent)
    : QWidget(parent),
      ctx_(ctx),
      model_(peerTabModelOf(ctx)),
      shared_(ctx.single<PeerViewShared>()),
      parts_(std::move(parts)),
      env_(peerTabMenuEnv(ctx)) {
  setObjectName("PeerTabPage");
  InstanceContext* c = &ctx;
  const auto withMenu = [this](PeersView* v, PeerTabIndex tab) {
    QPointer<PeerTabPage> self(this);
    // The hook can fire after the page is gone, hence the guarded pointer. The peer is passed on
    // as a copy, and the global point is turned into window coordinates, as showPeerCardMenu
    // expects.
    v->setMenuHook([self, tab](const PeerPtr& peer, QPoint at) {
      if (!self) return;
      const QPointF inWindow(self->window()->mapFromGlobal(at));
      detach(showPeerCardMenu(self.data(), self->env_, *peer, tab, inWindow), &self->ctx_.log(), "peer card menu");
    });
    return v;
  };
  // The lists of the window's global FFI, which gets the core's list events.
  using ListOf = Peers& (FFI::*)();
  // Makes a factory that updateContent calls each time the tab is mounted. The member pointer
  // selects the list within the global FFI at that moment; without a global FFI the tab shows an
  // empty widget.
  const auto view = [this, c, withMenu](ListOf list, PeerTabIndex tab) {
    return [this, c, withMenu, list, tab](QWidget* p) -> QWidget* {
      std::shared_ptr<FFI> global = c->globalFFI();
      if (!global) return new QWidget(p);
      Peers& peers = ((*global).*list)();
      PeersView* v = tab == PeerTabIndex::recent ? makeRecentPeersView(*c, peers, model_, p)
                     : tab == PeerTabIndex::fav  ? makeFavoritePeersView(*c, peers, model_, p)
                                                 : makeDiscoveredPeersView(*c, peers, model_, p);
      return withMenu(v, tab);
    };
  };
  entries_[0].content = view(&FFI::recentPeersModel, PeerTabIndex::recent);
  entries_[1].content = view(&FFI::favoritePeersModel, PeerTabIndex::fav);
  entries_[2].content = view(&FFI::lanPeersModel, PeerTabIndex::lan);
  // Wraps a pane factory supplied by the owner of the page; when none was given the tab shows an
  // empty widget and the page still works.
  const auto pane = [this](const std::function<QWidget*(PeerTabModel&, QWidget*)>& make) {
    return [this, make](QWidget* p) -> QWidget* {
      QWidget* w = make ? make(model_, p) : new QWidget(p);
      // The panes' own menus sit 12 from the left and 3 from the right; so does the pane.
      if (w->layout() == nullptr) w->setContentsMargins(0, 0, 0, 0);
      return w;
    };
  };
  entries_[3].content = pane(parts_.addressBook);
  // hinted is true when the tab was chosen and false for the refresh button. Choosing the tab
  // leaves the decision to pull with the model, refreshing forces the list and the current book.
  entries_[3].load = [c](bool hinted) {
    std::optional<ForcePullAb> force;
    if (!hinted) force = ForcePullAb::listAndCurrent;
    detach(abModelOf(*c).pullAb(force), &c->log(), "pull ab");
  };
  entries_[4].content = pane(parts_.myGroup);
  entries_[4].load = [c](bool hinted) { detach(groupModelOf(*c).pull(!hinted), &c->log(), "pull group"); };

  // Fixed options are looked up once, here, and hold for the life of the page: one blocks tab
  // clicks, the other disables the visibility switches.
  visibilityFixed_ = ctx.options().isOptionFixed(kPeerTabVisibleOption);
  indexFixed_ = ctx.options().isOptionFixed(kPeerTabIndexOption);
  // The stored options are applied before the page listens to the shared state, so setting them
  // cannot call updateBar while the bar does not exist yet.
  loadLocalOptions();

  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  buildBar();
  contentHost_ = new QWidget(this);
  contentHost_->setObjectName("PeerTabContent");
  contentLayout_ = new QVBoxLayout(contentHost_);
  contentLayout_->setContentsMargins(0, 12, 0, 12);
  column_->addWidget(contentHost_, 1);

  // Runs for each change the model reports, including selection changes, so both methods must cope
  // with being called when nothing they show has changed.
  model_.listen(this, [this] {
    updateBar();
    updateContent();
  });
  AbModel& ab = abModelOf(ctx);
  ab.currentName.listen(this, [this] {
    watchCurrentBook();
    updateBar();
  });
  // A book can come (or be replaced) under the name that is already current, and which
  // books are writable decides the selection bar's "add to address book".
  ab.books.listen(this, [this] {
    watchCurrentBook();
    updateBar();
  });
  UserModel& user = userModelOf(ctx);
  user.userName.listen(this, [this] { updateBar(); });
  shared_.cardUiType.listen(this, [this] { updateBar(); });
  watchCurrentBook();
  updateBar();
  updateContent();
}

// Members are destroyed before QWidget's destructor deletes the child widgets. The bar is
// therefore deleted by hand, while abLoading_ still exists for its refresh button. Clearing the
// alive flag stops a repair timer that is still pending.
PeerTabPage::~PeerTabPage() {
  *alive_ = false;
  QObject::disconnect(bookLoading_);
  QObject::disconnect(bookTags_);
  // The refresh buttons hold the page's loading flag.
  delete bar_;
}

void PeerTabPage::loadLocalOptions() {
  const QString uiType = QString::fromStdString(ctx_.bind().getLocalVantileOption(kPeerCardUiTypeOption));
  // An empty option keeps the layout the shared state already has, and that layout is also handed
  // over as the fallback for reading the text.
  if (!uiType.isEmpty()) shared_.cardUiType.set(peerUiTypeFromOption(uiType, shared_.cardUiType()));
  shared_.hideAbTagsPanel.set(ctx_.bind().mainGetLocalOption(kHideAbTagsPanelOption) == "Y");
}

// Follows the book that is current now. The listeners on the former book are dropped first, so it
// can no longer change this page's state. It has to run again whenever the name or the set of
// books changes.
void PeerTabPage::watchCurrentBook() {
  QObject::disconnect(bookLoading_);
  BaseAb& book = abModelOf(ctx_).current();
  Rx<bool>* loading = &book.abLoading;
  // The refresh button is bound for good to the page's own flag. Copying the current book's
  // loading state into it lets the book change without rebuilding the button.
  abLoading_.set(loading->value());
  bookLoading_ = loading->listen(this, [this, loading] { abLoading_.set(loading->value()); });
  // "Edit Tag" is offered only while the book has tags.
  QObject::disconnect(bookTags_);
  bookTags_ = book.tags.listen(this, [this] {
    // The tags matter to the selection bar alone, so outside selection mode a change needs no
    // update.
    if (model_.multiSelectionMode()) updateBar();
  });
}

// Builds both bars once as siblings; updateBar later shows one and hides the other. The normal
// buttons stay alive and are found again by object name, while the selection buttons are made anew
// at each update.
void PeerTabPage::buildBar() {
  bar_ = new QWidget(this);
  bar_->setObjectName("PeerTabBar");
  bar_->setFixedHeight(kBarHeight);
  auto* stack = new QHBoxLayout(bar_);
  stack->setContentsMargins(0, 0, 0, 0);
  column_->addWidget(bar_);

  normalBar_ = new QWidget(bar_);
  normalBar_->setObjectName("PeerTabNormalBar");
  stack->addWidget(normalBar_);
  auto* row = new QHBoxLayout(normalBar_);
  row->setContentsMargins(0, 0, 12, 0);
  row->setSpacing(0);
  QPointer<PeerTabPage> self(this);
  tabRow_ = new PeerTabRow(
      model_,
      [this](int index) {
        // A fixed index leaves the items without reaction to clicks.
        if (indexFixed_) return;
        // The tab is switched first and the choice stored by a detached call, so the page does not
        // wait for the core.
        handleTabSelection(index);
        detachAwait(ctx_.bind().setLocalVantileOption(kPeerTabIndexOption, std::to_string(index)), &ctx_.log(),
                    kPeerTabIndexOption);
      },
      [this](QPoint at) { visibleContextMenu(at); }, normalBar_);
  row->addWidget(tabRow_, 1);

  row->addWidget(buildSearch());
  const QColor title = textColor(this);
  auto refreshIcon = [&] {
    QPixmap pm = materialPixmap(Glyph::refresh, 18, title);
    // Turned upside down.
    return QIcon(pm.transformed(QTransform().rotate(180)));
  };
  // Two refresh buttons exist because each is tied to one loading flag: the page's copy for the
  // address book and the group model's own. updateBar shows the one that fits the tab, and
  // refresh() looks at the tab again.
  auto* refreshAb = new RefreshWidget(ctx_.timers(), abLoading_, refreshIcon(), [this] { refresh(); }, normalBar_);
  refreshAb->setObjectName("refresh-ab");
  refreshAb->setToolTip(ctx_.translator().translate("Refresh"));
  row->addWidget(refreshAb);
  auto* refreshGroup =
      new RefreshWidget(ctx_.timers(), groupModelOf(ctx_).loading, refreshIcon(), [this] { refresh(); }, normalBar_);
  refreshGroup->setObjectName("refresh-group");
  refreshGroup->setToolTip(ctx_.translator().translate("Refresh"));
  row->addWidget(refreshGroup);

  auto* select = new PeerTabHoverAction(iconLabel(Glyph::checkboxOutline, 18, title), [this] {
    model_.setMultiSelectionMode(true);
  }, ctx_.translator().translate("Select"), {}, nullptr, 4, normalBar_);
  select->setObjectName("select");
  row->addWidget(select);

  layoutIcon_ = iconLabel(Glyph::grid, 18, title);
  // The tap slot is empty and the menu opens from onTapDown at the press, because that callback
  // carries the position.
  auto* layout = new PeerTabHoverAction(layoutIcon_, {}, ctx_.translator().translate("Change view"),
                                        [this](QPoint at) { openLayoutMenu(at); }, nullptr, 4, normalBar_);
  layout->setObjectName("layout");
  row->addWidget(layout);

  auto* sort = new PeerTabHoverAction(iconLabel(Glyph::sort, 18, title), {}, ctx_.translator().translate("Sort by"),
                                      [this](QPoint at) { openSortMenu(at); }, nullptr, 4, normalBar_);
  sort->setObjectName("sort");
  row->addWidget(sort);
  // The sort chooser's state comes with the page: an unknown key becomes "Remote ID".
  if (!kPeerSortTypes.contains(shared_.sort())) {
    shared_.sort.set(kPeerSortTypes.front());
    detachAwait(ctx_.bind().setLocalVantileOption("peer-sorting", s(kPeerSortTypes.front())), &ctx_.log(),
                "peer-sorting");
  }

  // Handing over hideAbTagsPanel keeps the button's background on while the panel is visible and
  // repaints it when the flag changes, whoever changes it.
  auto* tags = new PeerTabHoverAction(iconLabel(Glyph::tag, 18, title), [this] {
    detach(toggleTags(), &ctx_.log(), kHideAbTagsPanelOption);
  }, ctx_.translator().translate("Toggle Tags"), {}, &shared_.hideAbTagsPanel, 4, normalBar_);
  tags->setObjectName("tags");
  row->addWidget(tags);

  selectionBar_ = new QWidget(bar_);
  selectionBar_->setObjectName("PeerTabSelectionBar");
  // The empty layout must exist from the start: rebuildSelectionBar takes it from the widget and
  // casts it to QHBoxLayout.
  new QHBoxLayout(selectionBar_);
  stack->addWidget(selectionBar_);
}

QWidget* PeerTabPage::buildSearch() {
  auto* host = new QWidget(normalBar_);
  host->setObjectName("search-host");
  auto* l = new QHBoxLayout(host);
  l->setContentsMargins(0, 0, 13, 0);
  l->setSpacing(0);
  auto* closed = new PeerTabHoverAction(iconLabel(Glyph::search, 18, hintColor(this)), [this] { openSearch(); },
                                        ctx_.translator().translate("Search"), {}, nullptr, 4, host);
  closed->setObjectName("search");
  searchClosed_ = closed;
  l->addWidget(closed);
  l->addSpacing(2);

  searchBox_ = new QFrame(host);
  searchBox_->setObjectName("search-box");
  searchBox_->setFixedWidth(140);
  searchBox_->setStyleSheet(QString("#search-box { border-radius: 6px; background: %1; }")
                                .arg(MyTheme::of(this).inputFill.name(QColor::HexArgb)));
  auto* b = new QHBoxLayout(searchBox_);
  b->setContentsMargins(4, 0, 2, 0);
  b->setSpacing(2);
  b->addWidget(iconLabel(Glyph::search, 16, hintColor(this)));
  searchField_ = new QLineEdit(searchBox_);
  searchField_->setObjectName("search-field");
  searchField_->setFrame(false);
  QFont f = searchField_->font();
  f.setPixelSize(14);
  searchField_->setFont(f);
  searchField_->setStyleSheet("QLineEdit { border: none; background: transparent; }");
  // The search text belongs to the shared state and can be older than this page, so the field
  // starts with it, although the box itself starts closed.
  searchField_->setText(shared_.searchText());
  searchField_->setPlaceholderText(ctx_.translator().translate("Search ID"));
  searchField_->installEventFilter(this);
  b->addWidget(searchField_, 1);
  // textEdited fires for the user's typing and not for setText or clear, so code that changes the
  // field must also set the shared text itself, as closeSearch does.
  QObject::connect(searchField_, &QLineEdit::textEdited, this,
                   [this](const QString& text) { shared_.searchText.set(text); });
  auto* close = new PeerTabHoverAction(iconLabel(Glyph::close, 14, hintColor(this)), [this] { closeSearch(); },
                                       ctx_.translator().translate("Close"), {}, nullptr, 2, searchBox_);
  close->setObjectName("search-close");
  b->addWidget(close);
  l->addWidget(searchBox_);
  searchBox_->hide();
  return host;
}

// Asks isHidden and not isVisible: a widget is also invisible when its parent is hidden, so the
// search would seem closed during selection mode.
bool PeerTabPage::searchOpen() const { return searchBox_ && !searchBox_->isHidden(); }

void PeerTabPage::openSearch() {
  searchClosed_->hide();
  searchBox_->show();
  searchField_->setFocus(Qt::OtherFocusReason);
}

// Clearing the shared text as well lifts the filter from the peer lists; hiding the box alone
// would leave them filtered with no visible reason.
void PeerTabPage::closeSearch() {
  searchField_->clear();
  shared_.searchText.set(QString());
  searchBox_->hide();
  searchClosed_->show();
}

bool PeerTabPage::eventFilter(QObject* watched, QEvent* e) {
  if (watched == searchField_ && (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut)) {
    // The hint shows only while the field has no focus; the whole text is selected at
    // every change of the focus.
    const bool in = e->type() == QEvent::FocusIn;
    searchField_->setPlaceholderText(in ? QString() : ctx_.translator().translate("Search ID"));
    QPointer<QLineEdit> field(searchField_);
    // The selection waits for the next turn of the event loop. A mouse click first gives the field
    // focus and then places the cursor, which would undo a selection made right away.
    QTimer::singleShot(0, searchField_, [field] {
      if (field) field->selectAll();
    });
  }
  return QWidget::eventFilter(watched, e);
}

// Finds a bar button by the object name given in buildBar. updateBar uses the result without a
// null check, so the names in both places must agree.
QWidget* PeerTabPage::action(const QString& name) const { return bar_->findChild<QWidget*>(name); }

void PeerTabPage::updateBar() {
  const bool selecting = model_.multiSelectionMode();
  normalBar_->setVisible(!selecting);
  selectionBar_->setVisible(selecting);
  // In selection mode the buttons depend on the selection and the tab, so they are rebuilt and the
  // normal buttons are left as they are until the mode ends.
  if (selecting) {
    rebuildSelectionBar();
    return;
  }
  const int tab = model_.currentTab();
  action("refresh-ab")->setVisible(tab == kAbTab);
  action("refresh-group")->setVisible(tab == kGroupTab);
  // Selecting is offered when the current tab has cached peers. The sort button is missing on tab
  // 0, the recent peers.
  action("select")->setVisible(!model_.currentTabCachedPeers().empty());
  action("sort")->setVisible(tab != 0);
  action("tags")->setVisible(tab == kAbTab);
  const PeerUiType type = shared_.cardUiType();
  const char16_t glyph = type == PeerUiType::grid ? Glyph::grid : type == PeerUiType::tile ? Glyph::tile : Glyph::list;
  layoutIcon_->setPixmap(materialPixmap(glyph, 18, textColor(this)));
}

// True when a signed-in user has a writable book to add to. On the address-book tab the current
// book does not count: with "Home" and "Team" writable and "Team" current, "Home" is left and the
// button appears; with "Team" alone it does not.
bool PeerTabPage::canAddSelectionToAb() {
  if (!userModelOf(ctx_).isLogin()) return false;
  AbModel& ab = abModelOf(ctx_);
  std::vector<QString> books = ab.addressBooksCanWrite();
  if (model_.currentTab() == kAbTab) std::erase(books, ab.currentName());
  return !books.empty();
}

void PeerTabPage::rebuildSelectionBar() {
  auto* row = static_cast<QHBoxLayout*>(selectionBar_->layout());
  // takeAt hands over the layout item, which is deleted here, while its widget is a separate
  // object and goes through retireView. Stretch items have no widget, hence the check.
  while (QLayoutItem* item = row->takeAt(0)) {
    // The pressed button may still be on the stack.
    if (QWidget* w = item->widget()) retireView(w);
    delete item;
  }
  row->setContentsMargins(0, 0, 12, 0);
  row->setSpacing(0);
  const QColor title = textColor(this);
  const auto button = [this, row](const char* name, char16_t glyph, QColor color, const char* tip,
                                  std::function<void()> fn) {
    auto* a = new PeerTabHoverAction(iconLabel(glyph, 18, color), std::move(fn), ctx_.translator().translate(tip), {},
                                     nullptr, 4, selectionBar_);
    a->setObjectName(name);
    row->addWidget(a);
  };
  const int tab = model_.currentTab();
  if (!model_.selectedPeers().empty()) {
    // Deleting is not offered for the group tab. The favourites button belongs to tab 0 alone, and
    // the tag button needs the address-book tab, a signed-in user and a book with tags.
    if (tab != kGroupTab) button("delete", Glyph::remove, QColor(Qt::red), "Delete", [this] { deleteSelection(); });
    if (tab == 0)
      button("add-fav", Glyph::star, title, "Add to Favorites",
             [this] { detach(addSelectionToFav(), &ctx_.log(), "add to favourites"); });
    if (canAddSelectionToAb())
      button("add-ab", kTabGlyphs[kAbTab], title, "Add to address book", [this] { addSelectionToAb(); });
    if (userModelOf(ctx_).isLogin() && tab == kAbTab && !abModelOf(ctx_).currentAbTags().empty())
      button("edit-tags", Glyph::tag, title, "Edit Tag", [this] { editSelectionTags(); });
  }
  row->addStretch(1);
  auto* count = new QLabel(QString::number(model_.selectedPeers().size()) + " " +
                               ctx_.translator().translate("Selected"),
                           selectionBar_);
  count->setObjectName("count");
  row->addWidget(count);
  // Once as many peers are selected as the tab has cached, there is nothing left to add and the
  // button goes away.
  if (model_.selectedPeers().size() < model_.currentTabCachedPeers().size())
    button("select-all", Glyph::selectAll, title, "Select All", [this] { selectAll(); });
  button("close", Glyph::clear, title, "Close", [this] { closeSelection(); });
}

// Mounts the view of the current tab, or the empty area when no tab is shown. The former view is
// deleted before the next is created, so at most one tab view exists at a time.
void PeerTabPage::updateContent() {
  const auto shown = model_.visibleEnabledOrderedIndexs();
  int tab = -1;
  if (!shown.empty()) {
    tab = model_.currentTab();
    if (std::find(shown.begin(), shown.end(), tab) == shown.end()) {
      ctx_.log().print("should not happen! currentTab not in visibleIndexs");
      // This method also runs inside the model's notification, so the correction of the tab is put
      // on a zero timer instead of changing the model from there. The flag keeps further calls
      // from starting a second timer before the first has run.
      if (!repairScheduled_) {
        repairScheduled_ = true;
        std::weak_ptr<bool> alive = alive_;
        const int first = shown.front();
        ctx_.timers().start(0, [this, alive, first] {
          auto guard = alive.lock();
          if (!guard || !*guard) return;
          repairScheduled_ = false;
          model_.setCurrentTab(first);
        });
      }
      // Until the timer has set the first shown tab, the view of tab 0 stands in.
      tab = 0;
    }
  }
  // Most model changes do not switch the tab. Returning here keeps the mounted view, and with it
  // its scroll position, through selection changes and the like.
  if (tab == mountedTab_ && mounted_) return;
  if (mounted_) {
    contentLayout_->removeWidget(mounted_);
    delete mounted_.data();
  }
  mountedTab_ = tab;
  mounted_ = tab < 0 ? emptyArea() : entries_[static_cast<std::size_t>(tab)].content(contentHost_);
  contentLayout_->addWidget(mounted_);
  mounted_->show();
}

QWidget* PeerTabPage::emptyArea() {
  // A right press brings the tabs back.
  class Empty : public QWidget {
   public:
    // Takes the menu as a callback and emits no signals, so this class local to the function gets
    // by without the Q_OBJECT macro, which local classes cannot use.
    Empty(std::function<void(QPoint)> menu, QWidget* parent) : QWidget(parent), menu_(std::move(menu)) {}

   protected:
    void mousePressEvent(QMouseEvent* e) override {
      if (e->button() == Qt::RightButton) menu_(e->globalPosition().toPoint());
    }

   private:
    std::function<void(QPoint)> menu_;
  };
  auto* w = new Empty([this](QPoint at) { visibleContextMenu(at); }, contentHost_);
  w->setObjectName("PeerTabEmpty");
  return w;
}

void PeerTabPage::handleTabSelection(int index) {
  if (index < 0 || index >= kPeerTabCount) return;
  // The cached peers belong to the tab being left, so they are emptied before the switch;
  // otherwise the bar would offer to select peers of the former tab. Choosing the current tab
  // again keeps them.
  if (index != model_.currentTab()) model_.setCurrentTabCachedPeers({});
  model_.setCurrentTab(index);
  // Also runs when the tab was already current. The first three tabs have no loader, as their
  // lists come with the core's events.
  if (auto& load = entries_[static_cast<std::size_t>(index)].load) load(true);
}

void PeerTabPage::refresh() {
  const int tab = model_.currentTab();
  if (tab < 0 || tab >= kPeerTabCount) return;
  if (auto& load = entries_[static_cast<std::size_t>(tab)].load) load(false);
}

void PeerTabPage::visibleContextMenu(QPoint globalPos) {
  QPointer<PeerTabPage> self(this);
  // Carries the menu out of the builder, which can return it to showRightMenu alone. The guarded
  // pointer turns null if the menu is deleted before the theme is applied.
  auto built = std::make_shared<QPointer<QWidget>>();
  DesktopTab::showRightMenu(
      [self, built]() -> QWidget* {
        if (!self) return nullptr;
        PeerTabModel& m = self->model_;
        std::vector<std::shared_ptr<MenuEntryBase>> entries;
        // The switches start from the visibility at opening. Tabs that are not enabled get no
        // entry, and the entries follow the tab order as the user arranged it.
        const auto visible = m.isVisibleEnabled();
        for (int index : m.tabOrder()) {
          if (!m.tabEnabled()[static_cast<std::size_t>(index)]) continue;
          auto e = std::make_shared<MenuEntrySwitchSync>(visible[static_cast<std::size_t>(index)],
                                                         [self, index](bool on) -> QCoro::Task<> {
                                                           if (self) self->model_.setTabVisible(index, on);
                                                           co_return;
                                                         });
          e->text = m.tabTooltip(index);
          // The menu stays open while entries are toggled.
          e->dismissOnClicked = false;
          // A fixed option still shows the switches with their state, but they cannot be used.
          if (self->visibilityFixed_) e->enabled = std::make_shared<Rx<bool>>(false);
          entries.push_back(e);
        }
        // This navigator does nothing when asked to close, which fits a menu whose entries are
        // toggled one after the other.
        MenuNavigator nav{[] { return false; }, [] {}};
        auto* menu = new PopupMenu(buildMenuEntries(entries, self, MenuConfig{}, nav));
        menu->setObjectName("PeerTabVisibilityMenu");
        *built = menu;
        return menu;
      },
      globalPos);
  // The popup is a window of its own: it takes the page's theme.
  if (QWidget* menu = built->data()) applyTheme(menu->window(), windowIsDark(window()));
}

namespace {

// A 36-high row of a chooser menu: the icon or text, and the radio at the right.
QWidget* chooserRow(QWidget* label, bool checked, bool enabled) {
  auto* row = new QWidget;
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(label);
  l->addStretch(1);
  auto* radio = new QRadioButton(row);
  radio->setObjectName("radio");
  radio->setChecked(checked);
  radio->setEnabled(enabled);
  // The radio is a mere indicator: clicks pass through to the menu item around it, whose callback
  // changes the setting.
  radio->setAttribute(Qt::WA_TransparentForMouseEvents);
  l->addWidget(radio);
  row->setMinimumWidth(140);
  return row;
}

QWidget* chooserHeader(const QString& text) {
  auto* l = new QLabel(text);
  QFont f = l->font();
  f.setPixelSize(14);
  l->setFont(f);
  l->setEnabled(false);
  return l;
}

}  // namespace

void PeerTabPage::openLayoutMenu(QPoint globalPos) {
  QPointer<PeerTabPage> self(this);
  // When the option is fixed, the rows are disabled, the callback returns early and the items get
  // the navigator that closes nothing; the present layout can still be seen.
  const bool fixed = ctx_.options().isOptionFixed(kPeerCardUiTypeOption);
  PopupMenuRoute::ItemsBuilder items = [self, fixed](const MenuNavigator& nav) {
    std::vector<QWidget*> out;
    if (!self) return out;
    MenuNavigator none{[] { return false; }, [] {}};
    auto* header = new PopupMenuItem(chooserHeader(self->ctx_.translator().translate("Change view")), {}, none);
    header->setEnabled(false);
    out.push_back(header);
    struct Choice {
      PeerUiType type;
      char16_t glyph;
      const char* label;
    };
    const Choice choices[] = {{PeerUiType::grid, Glyph::grid, "Big tiles"},
                              {PeerUiType::tile, Glyph::tile, "Small tiles"},
                              {PeerUiType::list, Glyph::list, "List"}};
    for (const Choice& ch : choices) {
      QLabel* icon = iconLabel(ch.glyph, 18, textColor(self));
      icon->setToolTip(self->ctx_.translator().translate(ch.label));
      QWidget* row = chooserRow(icon, self->shared_.cardUiType() == ch.type, !fixed);
      const PeerUiType type = ch.type;
      auto* item = new PopupMenuItem(row, [self, type, fixed] {
        if (!self || fixed) return;
        // Setting the shared value comes first and updates the bar's icon through its listener;
        // the option is then stored as the number of the type, which loadLocalOptions reads back.
        self->shared_.cardUiType.set(type);
        detachAwait(self->ctx_.bind().setLocalVantileOption(kPeerCardUiTypeOption,
                                                             std::to_string(static_cast<int>(type))),
                    &self->ctx_.log(), kPeerCardUiTypeOption);
      }, fixed ? none : nav, std::nullopt, 36);
      item->setObjectName(ch.label);
      item->setEnabled(!fixed);
      out.push_back(item);
    }
    return out;
  };
  detach(showMenu(this, items, QPointF(mapFromGlobal(globalPos)), 8.0), &ctx_.log(), "layout menu");
}

void PeerTabPage::openSortMenu(QPoint globalPos) {
  QPointer<PeerTabPage> self(this);
  PopupMenuRoute::ItemsBuilder items = [self](const MenuNavigator&) {
    std::vector<QWidget*> out;
    if (!self) return out;
    // The menu stays open: its rows never close it.
    MenuNavigator stay{[] { return false; }, [] {}};
    auto* header = new PopupMenuItem(chooserHeader(self->ctx_.translator().translate("Sort by")), {}, stay);
    header->setEnabled(false);
    out.push_back(header);
    for (const QString& key : kPeerSortTypes) {
      auto* label = new QLabel(self->ctx_.translator().translate(key));
      QWidget* row = chooserRow(label, self->shared_.sort() == key, true);
      auto* radio = row->findChild<QRadioButton*>("radio");
      // Automatic exclusion is switched off so that the shared sort key alone decides which radio
      // is checked. Choosing a row sets the key, and the listener below then updates the radios.
      radio->setAutoExclusive(false);
      // The radios follow the key while the menu is open.
      self->shared_.sort.listen(radio, [radio, key, self] {
        if (self) radio->setChecked(self->shared_.sort() == key);
      });
      auto* item = new PopupMenuItem(row, [self, key] {
        if (!self) return;
        self->shared_.sort.set(key);
        detachAwait(self->ctx_.bind().setLocalVantileOption("peer-sorting", s(key)), &self->ctx_.log(),
                    "peer-sorting");
      }, stay, std::nullopt, 36);
      item->setObjectName(key);
      out.push_back(item);
    }
    return out;
  };
  detach(showMenu(this, items, QPointF(mapFromGlobal(globalPos)), 8.0), &ctx_.log(), "sort menu");
}

QCoro::Task<> PeerTabPage::toggleTags() {
  // The pointers are taken before the wait because this object may be deleted while the core
  // stores the option; the context and the shared state belong to the instance.
  InstanceContext* c = &ctx_;
  PeerViewShared* shared = &shared_;
  const bool hidden = shared->hideAbTagsPanel();
  // When the panel is hidden now, the stored text must mean "shown": an empty text normally, "N"
  // for a custom client. When it is shown now, "Y" is stored. Both "N" and the empty text are read
  // back as not hidden.
  const std::string value = hidden ? (c->options().isCustomClient() ? "N" : "") : "Y";
  auto store = c->bind().mainSetLocalOption(kHideAbTagsPanelOption, value);
  co_await store;
  // The flag flips after the core has stored the option, using the state read before the wait, so
  // it matches the text that was written.
  shared->hideAbTagsPanel.set(!hidden);
}

void PeerTabPage::deleteSelection() {
  QPointer<PeerTabPage> self(this);
  if (!env_.deleteConfirmDialog) return;
  // The confirmation can come much later than the click, so the page is looked up again and
  // nothing is deleted when it is gone. The selection is read at that point too.
  env_.deleteConfirmDialog(ctx_.translator().translate("Delete"), [self]() -> QCoro::Task<> {
    if (!self) co_return;
    auto run = self->applyDeleteSelection();
    co_await std::move(run);
  });
}

QCoro::Task<> PeerTabPage::applyDeleteSelection() {
  // The page may go while the core answers: keep what the steps need.
  InstanceContext* c = &ctx_;
  PeerTabModel* m = &model_;
  PeerCardMenuEnv env = env_;
  // Tab and IDs are fixed before the first wait, so switching the tab during the deletion cannot
  // send the remaining IDs to the wrong list.
  const int tab = m->currentTab();
  const std::vector<QString> ids = idsOf(m->selectedPeers());
  auto& core = c->bind();
  switch (tab) {
    case 0:
      for (const QString& id : ids) {
        auto remove = core.mainRemovePeer(s(id));
        co_await remove;
      }
      detachAwait(core.mainLoadRecentPeers(), &c->log(), "main_load_recent_peers");
      break;
    case 1: {
      auto reading = core.mainGetFav();
      bridge::StringList stored = co_await reading;
      std::vector<std::string> favs = stored.toVector();
      // Favourites are one stored list, so the IDs are taken out together and the list is written
      // once. The recent and discovered peers are removed by one call per ID instead, with a
      // single reload at the end.
      for (const QString& id : ids) std::erase(favs, s(id));
      auto store = core.mainStoreFav(favs);
      co_await store;
      detachAwait(core.mainLoadFavPeers(), &c->log(), "main_load_fav_peers");
      break;
    }
    case 2:
      for (const QString& id : ids) {
        auto remove = core.mainRemoveDiscovered(s(id));
        co_await remove;
      }
      detachAwait(core.mainLoadLanPeers(), &c->log(), "main_load_lan_peers");
      break;
    case kAbTab: {
      auto remove = abModelOf(*c).deletePeers(ids);
      co_await std::move(remove);
      break;
    }
    default:
      break;
  }
  // Selection mode ends after the core is done, as the selected peers no longer exist. The address
  // book is left out of the toast, as in the card menu's own delete.
  m->setMultiSelectionMode(false);
  if (tab != kAbTab && env.toast) env.toast(env.translate ? env.translate("Successful") : QString("Successful"));
}

// Appends the selected IDs that are not yet favourites and keeps the stored order. With favourites
// A, B and selection B, C the list becomes A, B, C. It is written and reported even if nothing was
// added.
QCoro::Task<> PeerTabPage::addSelectionToFav() {
  InstanceContext* c = &ctx_;
  PeerTabModel* m = &model_;
  PeerCardMenuEnv env = env_;
  const std::vector<QString> ids = idsOf(m->selectedPeers());
  auto& core = c->bind();
  auto reading = core.mainGetFav();
  bridge::StringList stored = co_await reading;
  std::vector<std::string> favs = stored.toVector();
  for (const QString& id : ids)
    if (std::find(favs.begin(), favs.end(), s(id)) == favs.end()) favs.push_back(s(id));
  auto store = core.mainStoreFav(favs);
  co_await store;
  m->setMultiSelectionMode(false);
  if (env.toast) env.toast(env.translate ? env.translate("Successful") : QString("Successful"));
}

void PeerTabPage::addSelectionToAb() {
  std::vector<Peer> peers;
  for (auto& p : model_.selectedPeers()) peers.push_back(Peer::copy(*p));
  if (env_.addPeersToAbDialog) env_.addPeersToAbDialog(std::move(peers));
  // Selection mode ends as soon as the dialog has been asked for, whatever the user decides there.
  // The dialog is not affected because the peers were copied before.
  model_.setMultiSelectionMode(false);
}

namespace {

// A free coroutine with parameters by value keeps what it needs in its own frame across the wait,
// independent of the page and of the dialog's closure. Selection mode ends whether or not the
// change succeeded.
QCoro::Task<> applySelectionTags(InstanceContext* c, PeerTabModel* m, PeerCardMenuEnv env, std::vector<QString> ids,
                                 AbJson tags) {
  auto change = abModelOf(*c).changeTagForPeers(std::move(ids), std::move(tags));
  const bool changed = co_await std::move(change);
  m->setMultiSelectionMode(false);
  // A failed change has shown its own error.
  if (changed && env.toast) env.toast(env.translate ? env.translate("Successful") : QString("Successful"));
}

}  // namespace

void PeerTabPage::editSelectionTags() {
  if (!env_.editAbTagDialog) return;
  InstanceContext* c = &ctx_;
  PeerTabModel* m = &model_;
  PeerCardMenuEnv env = env_;
  const std::vector<QString> ids = idsOf(model_.selectedPeers());
  // The dialog starts with no tag chosen, whatever tags the peers have, and the chosen list is
  // applied to the IDs selected when it was opened.
  env_.editAbTagDialog(AbJson::array(), [c, m, env, ids](AbJson tags) {
    return applySelectionTags(c, m, env, ids, std::move(tags));
  });
}

void PeerTabPage::selectAll() { model_.selectAll(); }

void PeerTabPage::closeSelection() { model_.setMultiSelectionMode(false); }

}  // namespace korvane
