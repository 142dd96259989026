/*
 * Turns item records into QMenu entries and draws the bar buttons that open such menus. A press on
 * a submenu button pops up its menu, whose aboutToShow signal empties it and hands it to the
 * button's fill function, which can pass records to addMenuItems. Entries and radio groups
 * therefore live only until the next fill, and pointers to them must not be kept beyond it. The
 * session is held weakly and locked when needed: hovering stores the pointer position in its input
 * model, and choosing an entry that closes the menu asks the session for a refresh before the
 * entry's own function runs.
 */
#include "common/widgets/toolbar.hpp"

#include <QButtonGroup>
#include <QCursor>
#include <QEnterEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadioButton>
#include <QSvgRenderer>

#include "main/theme.hpp"
#include "models/session_model/input_model.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane::toolbar {

// Does nothing when the session is gone or has no refresh function. The locked pointer keeps the
// session alive during the call.
void menuDismissCallback(const SessionRef& session) {
  if (auto p = session.lock())
    if (p->refreshMousePos) p->refreshMousePos();
}

void trackPointer(QMenu* menu, const SessionRef& session, QWidget* reference) {
  // The menu can outlive the reference widget. The QPointer then reads null and the global
  // position is stored unconverted.
  QPointer<QWidget> ref(reference);
  QObject::connect(menu, &QMenu::hovered, menu, [session, ref](QAction*) {
    auto p = session.lock();
    if (!p || !p->inputModel) return;
    const QPoint global = QCursor::pos();
    // In the coordinates of the area the pointer events of the session come from.
    QWidget* area = ref;
    while (area && !area->property(kPointerAreaProperty).toBool() && area->parentWidget()) area = area->parentWidget();
    // The walk stops at the first widget carrying the property or, failing that, at the topmost
    // parent.
    p->inputModel->lastPointerPos = area ? QPointF(area->mapFromGlobal(global)) : QPointF(global);
  });
}

QColor ToolbarTheme::borderColor(const QWidget* view) { return MyTheme::color(view).border; }
QColor ToolbarTheme::dividerColor(const QWidget* view) { return MyTheme::color(view).divider; }

void ToolbarTheme::applyMenuStyle(QMenu* menu, const QWidget* view) {
  const auto& t = MyTheme::of(view);
  // All selectors in the sheet below use this name, so a menu without it gets none of the style.
  menu->setObjectName("ToolbarMenu");
  // A popup is a window of its own: it takes the theme of the view it opens from.
  if (view && view->window()) menu->setPalette(view->window()->palette());
  // The arguments fill %1 to %6 in order. The hover colour is written with its alpha, which plain
  // name() would drop.
  menu->setStyleSheet(
      QString("QMenu#ToolbarMenu { background: %1; color: %4; border: 1px solid %2; border-radius: 5px;"
              " padding: 4px 0px; }"
              "QMenu#ToolbarMenu::item { padding: 6px 24px 6px 24px; }"
              "QMenu#ToolbarMenu::item:selected { background: %5; }"
              "QMenu#ToolbarMenu::item:disabled { color: %6; }"
              "QMenu#ToolbarMenu::separator { height: 1px; background: %3; margin: 4px 0px; }"
              "QMenu#ToolbarMenu QRadioButton { color: %4; }"
              "QMenu#ToolbarMenu QRadioButton:disabled { color: %6; }")
          .arg(t.menuBarBg.name(), borderColor(view).name(), dividerColor(view).name(), t.onSurface.name(),
               t.hoverColor.name(QColor::HexArgb), QColor(0x9e, 0x9e, 0x9e).name()));
}

QAction* addMenuButton(QMenu* menu, const QString& child, std::function<void()> onPressed, const SessionRef& session,
                       const QIcon& trailingIcon) {
  auto* a = menu->addAction(child);
  a->setObjectName("MenuButton");
  if (!trailingIcon.isNull()) a->setIcon(trailingIcon);
  // Tested before `onPressed` is moved into the handler, after which it could no longer tell
  // whether an action was given.
  a->setEnabled(static_cast<bool>(onPressed));
  if (onPressed)
    QObject::connect(a, &QAction::triggered, a, [session, onPressed = std::move(onPressed)] {
      menuDismissCallback(session);
      onPressed();
    });
  return a;
}

QAction* addCkbMenuButton(QMenu* menu, const QString& child, bool value, std::function<void(bool)> onChanged,
                          const SessionRef& session) {
  auto* a = menu->addAction(child);
  a->setObjectName("CkbMenuButton");
  a->setCheckable(true);
  // setChecked does not emit triggered, so building the entry never calls `onChanged`.
  a->setChecked(value);
  a->setEnabled(static_cast<bool>(onChanged));
  if (onChanged)
    QObject::connect(a, &QAction::triggered, a, [session, onChanged = std::move(onChanged)](bool checked) {
      menuDismissCallback(session);
      onChanged(checked);
    });
  return a;
}

// Text and check state are kept both on the action, where code going through the menu's actions
// finds them, and on the radio, which is what the user sees. The tests of `onChanged_` use the
// member because the parameter has already been moved from.
RdoMenuEntry::RdoMenuEntry(QMenu* menu, const QString& child, QString value, bool selected,
                           std::function<void(const QString&)> onChanged)
    : QWidgetAction(menu), value_(std::move(value)), onChanged_(std::move(onChanged)) {
  setObjectName("RdoMenuButton");
  setText(child);
  setCheckable(true);
  setChecked(selected);
  auto* row = new QWidget(menu);
  row->setObjectName("RdoMenuRow");
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(12, 4, 12, 4);
  radio_ = new QRadioButton(child, row);
  radio_->setChecked(selected);
  radio_->setEnabled(static_cast<bool>(onChanged_));
  l->addWidget(radio_);
  // The action owns the row from here on.
  setDefaultWidget(row);
  setEnabled(static_cast<bool>(onChanged_));
  // Listens to clicked, not toggled, so neither choose() setting the radio nor the group clearing
  // it calls the function again.
  QObject::connect(radio_, &QRadioButton::clicked, this, [this] { choose(); });
}

void RdoMenuEntry::choose() {
  if (!onChanged_) return;
  setChecked(true);
  radio_->setChecked(true);
  // The function may rebuild the menu, which deletes this entry and `onChanged_` with it; the copy
  // lasts until the call returns.
  auto fn = onChanged_;
  fn(value_);
}

QAction* addRdoMenuButton(QMenu* menu, const QString& child, const QString& value, const QString& groupValue,
                          std::function<void(const QString&)> onChanged, const SessionRef& session,
                          bool closeOnActivate) {
  const bool selected = value == groupValue;
  // `session` is not used on this branch, which is why these radios refresh nothing.
  if (!closeOnActivate) {
    auto* entry = new RdoMenuEntry(menu, child, value, selected, std::move(onChanged));
    // The radios of one group in this menu: one button group per group value.
    const QString groupName = "RdoGroup:" + groupValue;
    auto* group = menu->findChild<QButtonGroup*>(groupName, Qt::FindDirectChildrenOnly);
    if (!group) {
      // Qt makes radio buttons exclusive by themselves only among siblings, and each radio here
      // sits in a row of its own, so a group has to link them.
      group = new QButtonGroup(menu);
      group->setObjectName(groupName);
      group->setExclusive(true);
    }
    group->addButton(entry->radio());
    menu->addAction(entry);
    return entry;
  }
  auto* a = menu->addAction(child);
  a->setObjectName("RdoMenuButton");
  a->setCheckable(true);
  a->setChecked(selected);
  a->setEnabled(static_cast<bool>(onChanged));
  if (onChanged)
    QObject::connect(a, &QAction::triggered, a, [session, value, onChanged = std::move(onChanged), a] {
      // Triggering toggles a checkable action, so choosing the one already selected would clear
      // its mark without this.
      a->setChecked(true);
      menuDismissCallback(session);
      onChanged(value);
    });
  return a;
}

// Fills the submenu at once, not when it opens, so it shows the state at the time its parent was
// filled. Without a reference widget the style follows the parent menu.
QMenu* addSubmenuButton(QMenu* menu, const QString& child, const std::function<void(QMenu*)>& fill,
                        const SessionRef& session, QWidget* reference) {
  auto* sub = menu->addMenu(child);
  sub->menuAction()->setObjectName("SubmenuButton");
  ToolbarTheme::applyMenuStyle(sub, reference ? reference : menu);
  trackPointer(sub, session, reference);
  if (fill) fill(sub);
  return sub;
}

void addMenuItems(QMenu* menu, const std::vector<MenuItem>& items, const SessionRef& session,
                  bool radioCloseOnActivate) {
  // The functions are copied out of the records, so the same list can fill a menu again at the
  // next opening.
  for (const auto& item : items) {
    if (auto* t = std::get_if<TTextMenu>(&item)) {
      if (t->divider)
        menu->addSeparator();
      else
        addMenuButton(menu, t->child, t->onPressed, session, t->trailingIcon);
    } else if (auto* c = std::get_if<TToggleMenu>(&item)) {
      addCkbMenuButton(menu, c->child, c->value, c->onChanged, session);
    } else if (auto* r = std::get_if<TRadioMenu>(&item)) {
      addRdoMenuButton(menu, r->child, r->value, r->groupValue, r->onChanged, session, radioCloseOnActivate);
    }
  }
}

QPixmap whiteIcon(const QString& assetName, int size, qreal devicePixelRatio) {
  // The image is made in device pixels: size 32 at ratio 1.5 gives 48. The lower bound keeps a
  // size of zero from giving a null image, which could not be painted on.
  const int side = qMax(1, qRound(size * devicePixelRatio));
  QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QString path = assetName.startsWith(":") ? assetName : ":/" + assetName;
  QSvgRenderer svg(path);
  {
    // The block ends the painter before the image is converted to a pixmap.
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // If the file can't be read as an image, nothing is drawn. The white fill only takes effect
    // where there is already opacity, so the result is a fully transparent pixmap.
    if (svg.isValid()) svg.render(&p, QRectF(0, 0, side, side));
    // Every painted pixel takes white, keeping its opacity.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(img.rect(), Qt::white);
  }
  QPixmap pm = QPixmap::fromImage(img);
  pm.setDevicePixelRatio(devicePixelRatio);
  return pm;
}

IconBarButton::IconBarButton(std::function<QString(const QString&)> translate, IconButtonOptions options,
                             QWidget* parent)
    : QToolButton(parent), o_(std::move(options)), translate_(std::move(translate)) {
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  setAutoRaise(true);
  setFocusPolicy(Qt::NoFocus);
  setOptions(o_);
}

void IconBarButton::setOptions(IconButtonOptions options) {
  o_ = std::move(options);
  setToolTip(translate_ ? translate_(o_.tooltip) : o_.tooltip);
  setAccessibleName(o_.tooltip);
  // Must follow the assignment of `o_`, from which sizeHint() computes the size.
  setFixedSize(sizeHint());
  update();
}

// The margins belong to the button, so a click in the gap around the box still counts.
QSize IconBarButton::sizeHint() const { return QSize(o_.width + 2 * o_.hMargin, 32 + 2 * o_.vMargin); }

void IconBarButton::enterEvent(QEnterEvent* e) {
  QToolButton::enterEvent(e);
  hovering_ = true;
  update();
}

void IconBarButton::leaveEvent(QEvent* e) {
  QToolButton::leaveEvent(e);
  hovering_ = false;
  update();
}

// The base class is not called, so no standard frame, text or pressed look appears; hovering is
// the only state that changes the fill.
void IconBarButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(o_.hMargin, o_.vMargin, o_.width, 32);
  QPainterPath path;
  path.addRoundedRect(box, 8, 8);
  p.fillPath(path, fill());
  if (!o_.icon.isNull()) {
    // The icon is a centred square no larger than the box: a width of 48 gives 32 with 8 free on
    // each side, a width of 24 gives 24 with 4 free above and below.
    const int s = qMin(o_.width, 32);
    o_.icon.paint(&p, QRect(int(box.x() + (o_.width - s) / 2.0), int(box.y() + (32 - s) / 2.0), s, s));
  } else {
    const QPixmap pm = whiteIcon(o_.assetName, 32, devicePixelRatioF());
    p.drawPixmap(QPointF(box.x() + (o_.width - 32) / 2.0, box.y()), pm);
  }
}

IconMenuButton::IconMenuButton(std::function<QString(const QString&)> translate, IconButtonOptions options,
                               std::function<void()> onPressed, QWidget* parent)
    : IconBarButton(std::move(translate), std::move(options), parent) {
  setObjectName("IconMenuButton");
  // An empty function is not connected, because calling one throws.
  if (onPressed) connect(this, &QToolButton::clicked, this, [fn = std::move(onPressed)] { fn(); });
}

IconSubmenuButton::IconSubmenuButton(std::function<QString(const QString&)> translate, IconButtonOptions options,
                                     SessionRef session, Fill fill, QWidget* parent)
    : IconBarButton(std::move(translate),
                    [&] {
                      // Colours and margins passed by the caller are overwritten here, before the
                      // base class computes the button's size from them.
                      options.color = ToolbarTheme::activeColor();
                      options.hoverColor = ToolbarTheme::hoverActiveColor();
                      options.hMargin = 2;
                      options.vMargin = 6;
                      return std::move(options);
                    }(),
                    parent),
      session_(std::move(session)),
      fill_(std::move(fill)) {
  setObjectName("IconSubmenuButton");
  menu_ = new QMenu(this);
  ToolbarTheme::applyMenuStyle(menu_, this);
  trackPointer(menu_, session_, this);
  // Tied to the signal and not to openMenu(), so the menu is filled however it comes to be shown.
  connect(menu_, &QMenu::aboutToShow, this, [this] { fillMenu(); });
  connect(this, &QToolButton::clicked, this, [this] { openMenu(); });
}

void IconSubmenuButton::fillMenu() {
  // Applied again at every fill because the button may have been put into a window, or the theme
  // changed, since construction.
  ToolbarTheme::applyMenuStyle(menu_, this);
  menu_->clear();
  // Deleted at once, since addRdoMenuButton looks groups up by name: the new radios would
  // otherwise join an old group and lose it when a deferred deletion ran.
  for (auto* g : menu_->findChildren<QButtonGroup*>(QString(), Qt::FindDirectChildrenOnly)) delete g;
  // clear() does not delete submenus, as a submenu's action belongs to the submenu and not to this
  // menu. Without this they would pile up with every opening.
  for (auto* m : menu_->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) m->deleteLater();
  for (auto* w : menu_->findChildren<QWidget*>("RdoMenuRow", Qt::FindDirectChildrenOnly)) w->deleteLater();
  if (fill_) fill_(*this, menu_);
}

void IconSubmenuButton::rebuild() {
  // A hidden menu needs no work, since its next opening fills it anyway.
  if (!menu_->isVisible()) return;
  fillMenu();
  // The panel was sized for the old entries when it popped up.
  menu_->adjustSize();
}

void IconSubmenuButton::openMenu() {
  if (menu_->isVisible()) return;
  // The lower left corner of the painted box, not of the button: with a height of 44 and the
  // margins of 2 and 6 that is (2, 38).
  menu_->popup(mapToGlobal(QPoint(o_.hMargin, height() - o_.vMargin)));
}

}  // namespace korvane::toolbar
