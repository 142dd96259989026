/*
 * Shows the accessible devices as one of four views, chosen from the login, error and loading
 * state: a login button, a network error, a spinner, or the body with the list of groups and users
 * beside the peers. Model changes lead to follow, which replaces the content only when another
 * view is due; inside the body, the left list follows the models by itself through rebuildList.
 * Taps and typing only write the selection and search text into the group model, and the list is
 * then redrawn from there, so the model alone holds that state.
 */
#include "common/widgets/my_group.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include "common/tasks.hpp"
#include "common/widgets/peer_card_menu.hpp"
#include "common/widgets/peer_tab_page.hpp"
#include "common/widgets/peers_view.hpp"
#include "main/account_state.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/network_error_widget.hpp"
#include "main/dialogs/shared_views.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/style.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "models/group_model.hpp"

namespace korvane {

namespace {

constexpr int kLeftPanelWidth = 150;
constexpr int kLeftPanelRadius = 12;
constexpr int kPanelGap = 12;
constexpr int kIconBox = 20;
constexpr int kIconGap = 4;
constexpr int kGroupGlyphSize = 19;
constexpr int kRowHeight = 32;
constexpr QRgb kGroupGlyphColor = 0xFF0071FF;
constexpr char16_t kSearchGlyph = 0xE8B6;

// A name made only of spaces counts as blank too, so it is never used as a label.
bool blank(const QString& s) { return s.trimmed().isEmpty(); }

// The device-group mark: four rounded tiles in a square, drawn in `color` inside a box of
// `box` with the glyph `size` across.
QPixmap deviceGroupGlyph(int box, int size, const QColor& color, qreal dpr) {
  // The pixmap has physical pixels, but with the ratio set below all drawing is in logical units:
  // box 20 at ratio 2 gives 40 by 40 pixels.
  QPixmap pm(QSize(box, box) * dpr);
  pm.setDevicePixelRatio(dpr);
  // A new pixmap's content is undefined until it is filled.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  // For box 20 and size 19 the origin is 0.5, the gap 2.28 and each tile 8.36, so two tiles and
  // the gap span exactly 19.
  const qreal origin = (box - size) / 2.0;
  const qreal gap = size * 0.12;
  const qreal tile = (size - gap) / 2.0;
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 2; ++col)
      p.drawRoundedRect(QRectF(origin + col * (tile + gap), origin + row * (tile + gap), tile, tile), 2, 2);
  return pm;
}

// A user's circle: its colour from the name, the first character of the label in white.
QPixmap userAvatar(const QString& name, const QString& label, qreal dpr) {
  QPixmap pm(QSize(kIconBox, kIconBox) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // Taken from the name, not the label, so a changed display name leaves the user's colour as it
  // was.
  p.setBrush(str2color(name, 175));
  p.drawEllipse(QRectF(0, 0, kIconBox, kIconBox));
  if (!label.isEmpty()) {
    QFont f = p.font();
    f.setPixelSize(11);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, kIconBox, kIconBox), Qt::AlignCenter, label.left(1).toUpper());
  }
  return pm;
}

// A label that shortens its text with an ellipsis to the width it is given.
class ElidedLabel : public QLabel {
 public:
  ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), full_(text) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setToolTip(text);
    setText(text);
  }
  QSize sizeHint() const override {
    // Measured on the full text: QLabel's own hint follows the shortened text, and a label once
    // narrowed would never ask for its width back.
    return {fontMetrics().horizontalAdvance(full_) + 2, QLabel::sizeHint().height()};
  }
  // Lets the layout squeeze the label well below its text, which is what leads to the elision.
  QSize minimumSizeHint() const override { return {1, QLabel::minimumSizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    // Always elides from full_, so widening the label brings the lost characters back. The width
    // hint does not change with this text, so the call starts no cycle of layouts.
    setText(fontMetrics().elidedText(full_, Qt::ElideRight, width()));
  }

 private:
  QString full_;
};

// A row of the left list: highlighted while it holds the selection, a faint line below it.
class ItemRow : public QWidget {
 public:
  // The highlight is fixed for the row's life; when the selection moves, rebuildList makes new
  // rows.
  ItemRow(bool highlighted, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), highlighted_(highlighted), onTap_(std::move(onTap)) {
    setObjectName("AccessibleItem");
    setFixedHeight(kRowHeight);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const ColorThemeExtension& colors = MyTheme::color(this);
    if (highlighted_) p.fillRect(rect(), colors.highlight);
    QColor line = colors.divider;
    line.setAlphaF(line.alphaF() * 0.1);
    p.fillRect(QRect(0, height() - 1, width(), 1), line);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // The tap rebuilds the list; the old rows, this one too, go only once the event is over.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_) onTap_();
    e->accept();
  }

 private:
  bool highlighted_;
  std::function<void()> onTap_;
};

// The left panel's outline in the theme's background colour.
class OutlinedPanel : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(MyTheme::of(this).schemeBackground, 1));
    p.setBrush(Qt::NoBrush);
    // Half a pixel inward puts the 1-pixel pen on pixel centres; on the bare rectangle half of the
    // line would be cut off at the widget's edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kLeftPanelRadius, kLeftPanelRadius);
  }
};

// One colour at three strengths: alpha 200 for the text, 20 for the fill and 100 for the border.
// The selector needs the label's object name to be MeBadge.
QString badgeStyle(const QColor& me) {
  auto rgba = [](QColor c, int alpha) {
    c.setAlpha(alpha);
    return QString("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
  };
  return QString("QLabel#MeBadge { color: %1; background: %2; border: 1px solid %3; border-radius: 2px;"
                 " padding: 1px 3px; font-size: 12px; }")
      .arg(rgba(me, 200), rgba(me, 20), rgba(me, 100));
}

}  // namespace

// Device groups come first, then users, each in the model's order. The search ignores case and
// matches anywhere in the name; for users the display name counts as well.
std::vector<AccessibleItem> accessibleItems(const GroupModel& group, const QString& ownUserName) {
  const QString search = group.searchAccessibleItemNameText().toLower();
  const bool groupSelected = group.isSelectedDeviceGroup();
  const QString& selected = group.selectedAccessibleItemName();
  std::vector<AccessibleItem> out;
  for (const DeviceGroupPayload& g : group.deviceGroups.items()) {
    if (!search.isEmpty() && !g.name.toLower().contains(search)) continue;
    // The highlight compares the kind as well as the name, so a group and a user with the same
    // name are never highlighted together.
    out.push_back({true, g.name, g.name, false, groupSelected && selected == g.name});
  }
  std::vector<const UserPayload*> users;
  for (const UserPayload& u : group.users.items())
    if (search.isEmpty() || u.name.toLower().contains(search) || u.displayNameOrName().toLower().contains(search))
      users.push_back(&u);
  auto labelOf = [](const UserPayload& u) { return blank(u.displayName) ? u.name : u.displayName; };
  std::map<QString, int> shared;
  // Counts only the users that passed the search. If ann and bob are both displayed as "Sam", they
  // show as "Sam (@ann)" and "Sam (@bob)"; a search for "ann" leaves one, shown as plain "Sam".
  for (const UserPayload* u : users) ++shared[labelOf(*u)];
  for (const UserPayload* u : users) {
    const QString label = labelOf(*u);
    // A user without a display name already shows the unique name, so no suffix is added even when
    // another user's display name equals it.
    const bool twice = shared[label] > 1 && !blank(u->displayName);
    out.push_back({false, u->name, twice ? u->displayName + " (@" + u->name + ")" : label, u->name == ownUserName,
                   !groupSelected && selected == u->name});
  }
  return out;
}

void tapAccessibleItem(GroupModel& group, bool isGroup, const QString& name) {
  group.isSelectedDeviceGroup = isGroup;
  // An empty name means no selection, so tapping the selected row again clears it.
  group.selectedAccessibleItemName = group.selectedAccessibleItemName() == name ? QString() : name;
}

MyGroup::MyGroup(InstanceContext& ctx, PeerTabModel& tabs, QWidget* parent)
    : QWidget(parent), ctx_(ctx), tabs_(tabs), group_(groupModelOf(ctx)) {
  setObjectName("MyGroup");
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  UserModel& user = userModelOf(ctx);
  // These are the values currentView reads; one added there must be listened to here as well, or
  // the view will not follow it.
  for (Notifier* n : std::initializer_list<Notifier*>{&user.userName, &user.networkError, &group_.loading,
                                                      &group_.deviceGroups, &group_.users, &group_.peers})
    n->listen(this, [this] { follow(); });
  // Builds the first view, without waiting for a notification.
  follow();
}

// The order sets the precedence: a missing login hides an error, and an error hides the loading
// state.
MyGroup::View MyGroup::currentView() const {
  UserModel& user = userModelOf(ctx_);
  if (!user.isLogin()) return View::login;
  if (!user.networkError().isEmpty()) return View::networkError;
  // The spinner appears only while there is nothing to show; a reload with lists already filled
  // keeps the body in place.
  if (group_.loading() && group_.deviceGroups.empty() && group_.users.empty() && group_.peers.empty())
    return View::loading;
  return View::body;
}

void MyGroup::follow() {
  const View next = currentView();
  // Notifications that lead to the same view stop here, so the search field, scroll position and
  // peers view survive data changes. built_ lets the first call through whatever view_ starts as.
  if (built_ && next == view_) return;
  built_ = true;
  view_ = next;
  if (content_) {
    retireView(content_);
  }
  // These point into the body just retired. With listLayout_ null, rebuildList and itemRows do
  // nothing until buildLeftPanel sets it again.
  search_ = nullptr;
  peers_ = nullptr;
  listHolder_ = nullptr;
  listLayout_ = nullptr;
  shown_.clear();
  switch (next) {
    case View::login:
      content_ = buildLogin();
      break;
    case View::networkError:
      content_ = netWorkErrorWidget(ctx_);
      break;
    case View::loading:
      content_ = buildLoading();
      break;
    case View::body:
      content_ = buildBody();
      break;
  }
  layout_->addWidget(content_);
  // A child added to a parent that is already visible stays hidden until it is shown itself.
  content_->show();
}

QWidget* MyGroup::buildLogin() {
  auto* w = new QWidget(this);
  w->setObjectName("MyGroupLogin");
  auto* l = new QVBoxLayout(w);
  l->addStretch(1);
  auto* button = new QPushButton(w);
  button->setObjectName("Login");
  setButtonStyle(button, ButtonStyle::filled);
  bindText(button, translated(ctx_, "Login"));
  InstanceContext* c = &ctx_;
  // Using `w` as the context ends the connection with the login view.
  connect(button, &QPushButton::clicked, w, [c] { openLoginDialog(*c); });
  l->addWidget(button, 0, Qt::AlignHCenter);
  l->addStretch(1);
  return w;
}

QWidget* MyGroup::buildLoading() {
  auto* w = new QWidget(this);
  w->setObjectName("MyGroupLoading");
  auto* l = new QVBoxLayout(w);
  l->addStretch(1);
  auto* spinner = new Spinner(ctx_.timers(), w);
  spinner->setObjectName("Spinner");
  l->addWidget(spinner, 0, Qt::AlignHCenter);
  l->addStretch(1);
  return w;
}

QWidget* MyGroup::buildBody() {
  auto* w = new QWidget(this);
  w->setObjectName("MyGroupBody");
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  GroupModel* group = &group_;
  // The callback captures the model, not this pane, and clears the error by emptying loadError.
  col->addWidget(buildErrorBanner(
      ctx_, [group] { group->loadError = QString(); }, group_.loadError, group_.loading));

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kPanelGap);
  row->addWidget(buildLeftPanel(w));
  if (group_.peersModel) {
    peers_ = makeMyGroupPeersView(ctx_, *group_.peersModel, tabs_, group_, w);
    // The tab page does not see this view: its cards get their menu here.
    InstanceContext* c = &ctx_;
    // The hook outlives no view it cannot test: the guarded pointer turns null when the view is
    // destroyed, and the hook then returns.
    QPointer<PeersView> view(peers_);
    peers_->setMenuHook([c, view](const PeerPtr& peer, QPoint global) {
      if (!view) return;
      // The hook gets screen coordinates, while the menu is placed in those of the view's window.
      const QPointF at = view->window()->mapFromGlobal(QPointF(global));
      detach(showPeerCardMenu(view, peerTabMenuEnv(*c), *peer, PeerTabIndex::group, at), &c->log(),
             "peer card menu");
    });
    row->addWidget(peers_, 1);
  } else {
    // Without a peers model the stretch takes the free width and keeps the left panel at the left
    // edge.
    row->addStretch(1);
  }
  col->addLayout(row, 1);
  return w;
}

QWidget* MyGroup::buildLeftPanel(QWidget* parent) {
  auto* panel = new OutlinedPanel(parent);
  panel->setObjectName("AccessibleItems");
  panel->setFixedWidth(kLeftPanelWidth);
  auto* col = new QVBoxLayout(panel);
  // One pixel on three sides leaves the outline uncovered; 12 / 2 = 6 at the bottom keeps the rows
  // away from the rounded corners.
  col->setContentsMargins(1, 1, 1, kLeftPanelRadius / 2);
  col->setSpacing(0);

  auto* header = new QWidget(panel);
  header->setObjectName("AccessibleSearch");
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(8, 4, 8, 4);
  hl->setSpacing(4);
  auto* icon = new QLabel(header);
  bindView(icon, [icon] {
    QColor c = icon->palette().color(QPalette::Text);
    c.setAlpha(140);
    icon->setPixmap(materialPixmap(kSearchGlyph, 18, c));
  });
  hl->addWidget(icon, 0, Qt::AlignVCenter);
  search_ = new QLineEdit(header);
  search_->setObjectName("AccessibleSearchField");
  search_->setFrame(false);
  search_->setStyleSheet("QLineEdit { border: none; background: transparent; }");
  QFont f = search_->font();
  f.setPixelSize(14);
  search_->setFont(f);
  search_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  bindView(search_, [this, field = search_] { field->setPlaceholderText(ctx_.translator().translate("Search")); });
  TextController& controller = ctx_.single<MyGroupSearch>().searchUserController;
  // The controller outlives this field, so the search text comes back when the body is rebuilt.
  // setText does not emit textEdited, so restoring it leaves the selection alone.
  search_->setText(controller.text);
  GroupModel* group = &group_;
  QLineEdit* field = search_;
  // textEdited fires for the user's edits only, not for setText, so the listener below cannot send
  // the text round in a loop.
  connect(search_, &QLineEdit::textEdited, search_, [&controller, group](const QString& text) {
    controller.text = text;
    controller.notifyListeners();
    group->searchAccessibleItemNameText = text;
    // The selected row may no longer match the new search, so each edit drops the selection.
    group->selectedAccessibleItemName = QString();
  });
  // Another pane of the window may hold the same text.
  controller.listen(search_, [&controller, field] {
    // The comparison spares the field being typed in, where setText would throw the cursor to the
    // end.
    if (field->text() != controller.text) field->setText(controller.text);
  });
  hl->addWidget(search_, 1);
  col->addWidget(header);

  auto* scroll = new QScrollArea(panel);
  scroll->setObjectName("AccessibleItemsScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Needs no parent here: setWidget hands it over to the scroll area.
  listHolder_ = new QWidget;
  listHolder_->setObjectName("AccessibleItemsList");
  listHolder_->setAutoFillBackground(false);
  listLayout_ = new QVBoxLayout(listHolder_);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(0);
  // Pushes the rows to the top and must stay the last entry; rebuildList counts on it.
  listLayout_->addStretch(1);
  scroll->setWidget(listHolder_);
  scroll->viewport()->setAutoFillBackground(false);
  col->addWidget(scroll, 1);

  UserModel& user = userModelOf(ctx_);
  for (Notifier* n : std::initializer_list<Notifier*>{&group_.deviceGroups, &group_.users,
                                                      &group_.searchAccessibleItemNameText,
                                                      &group_.isSelectedDeviceGroup,
                                                      &group_.selectedAccessibleItemName, &user.userName})
    n->listen(panel, [this] { rebuildList(); });
  rebuildList();
  return panel;
}

void MyGroup::rebuildList() {
  if (!listLayout_) return;
  std::vector<AccessibleItem> items = accessibleItems(group_, userModelOf(ctx_).userName());
  // The + 1 is the stretch: three items make four layout entries. Equal items with a matching
  // count mean the rows are current, so several notifications for one change rebuild only once.
  if (items == shown_ && listLayout_->count() == static_cast<int>(items.size()) + 1) return;
  shown_ = std::move(items);
  // Stops at one entry, which leaves the stretch in place.
  while (listLayout_->count() > 1) {
    QLayoutItem* it = listLayout_->takeAt(0);
    if (QWidget* w = it->widget()) {
      retireView(w);  // the tap that may have got here is still running
    }
    // takeAt passes ownership of the layout entry to the caller; deleting it does not delete the
    // widget.
    delete it;
  }
  GroupModel* group = &group_;
  int at = 0;
  for (const AccessibleItem& item : shown_) {
    // The tap captures copies of the item's values, since it leads back to rebuildList, which
    // replaces shown_ while the tap is still running.
    auto* row = new ItemRow(item.highlighted, [group, isGroup = item.isGroup, name = item.name] {
      tapAccessibleItem(*group, isGroup, name);
    }, listHolder_);
    row->setProperty("itemName", item.name);
    row->setProperty("isGroup", item.isGroup);
    row->setProperty("highlighted", item.highlighted);
    auto* rl = new QHBoxLayout(row);
    rl->setContentsMargins(8, 0, 6, 0);
    rl->setSpacing(0);
    auto* icon = new QLabel(row);
    icon->setObjectName(item.isGroup ? "DeviceGroupIcon" : "UserAvatar");
    icon->setFixedSize(kIconBox, kIconBox);
    // The initial is painted into the pixmap, where assistive tools cannot read it.
    if (!item.isGroup) icon->setAccessibleName(item.label.left(1).toUpper());
    const bool isGroup = item.isGroup;
    const QString name = item.name, label = item.label;
    bindView(icon, [icon, isGroup, name, label] {
      // Read on each run of the binding, so the pixmap is drawn at the ratio the label has then.
      const qreal dpr = icon->devicePixelRatioF();
      icon->setPixmap(isGroup ? deviceGroupGlyph(kIconBox, kGroupGlyphSize, QColor::fromRgba(kGroupGlyphColor), dpr)
                              : userAvatar(name, label, dpr));
    });
    rl->addWidget(icon);
    rl->addSpacing(kIconGap);
    auto* text = new ElidedLabel(item.label, row);
    text->setObjectName("AccessibleItemLabel");
    rl->addWidget(text);
    if (item.me) {
      rl->addSpacing(5);
      auto* badge = new QLabel(row);
      badge->setObjectName("MeBadge");
      bindText(badge, translated(ctx_, "Me"));
      bindView(badge, [badge] { badge->setStyleSheet(badgeStyle(MyTheme::color(badge).me)); });
      rl->addWidget(badge, 0, Qt::AlignVCenter);
    }
    rl->addStretch(1);
    // Inserting at a rising index keeps the order of the items and leaves the stretch behind them.
    listLayout_->insertWidget(at++, row);
    row->show();
  }
}

std::vector<QWidget*> MyGroup::itemRows() const {
  std::vector<QWidget*> out;
  if (!listLayout_) return out;
  for (int i = 0; i < listLayout_->count(); ++i)
    if (QWidget* w = listLayout_->itemAt(i)->widget()) out.push_back(w);
  return out;
}

QWidget* makeMyGroupPane(InstanceContext& ctx, PeerTabModel& tabs, QWidget* parent) {
  return new MyGroup(ctx, tabs, parent);
}

}  // namespace korvane
