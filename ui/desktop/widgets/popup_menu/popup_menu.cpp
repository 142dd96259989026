/*
 * Turns menu entries into Qt widgets, stacks them on a scrolling card and shows that card on an
 * overlay covering the window. showMenu creates the overlay, whose constructor passes a navigator
 * to the items builder; buildMenuEntries can supply the items. A click travels back through the
 * navigator to PopupMenuRoute::pop, which emits closed and so lets the waiting coroutine go on.
 * State that must outlast one menu lives in the shared entries, and the widgets only listen to it
 * and redraw.
 */
#include "desktop/widgets/popup_menu/popup_menu.hpp"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <coroutine>

#include "common/tasks.hpp"
#include "main/theme.hpp"

namespace korvane {

namespace {

constexpr double kDefaultElevation = 8;
constexpr int kItemHorizontalPadding = 16;
constexpr int kEntryHeight = 20;
constexpr double kCheckboxScale = 0.8;
constexpr int kCardBorder = 1;

// Rounds to the nearest whole pixel, halves away from zero: 14.4 gives 14 and 2.5 gives 3.
int px(double v) { return static_cast<int>(std::lround(v)); }

// A text button whose content is laid out by the caller: a row `height` high with
// `padding`, aligned to the start.
class MenuTextButton : public QAbstractButton {
 public:
  MenuTextButton(std::optional<QMargins> padding, QWidget* parent = nullptr) : QAbstractButton(parent) {
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(padding.value_or(QMargins()));
    row_->setSpacing(0);
    row_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Read back from the layout, so the margins must be set first. Padding of 4 above and below
    // gives 20 + 4 + 4 = 28.
    setFixedHeight(kEntryHeight + row_->contentsMargins().top() + row_->contentsMargins().bottom());
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
  }
  QHBoxLayout* row() const { return row_; }
  // The width follows the current label, while the height is the fixed one, whatever the label
  // asks for.
  QSize sizeHint() const override { return QSize(row_->sizeHint().width(), height()); }

 protected:
  void paintEvent(QPaintEvent*) override {
    // At rest nothing is drawn, so the card's background shows through; focus counts like hover so
    // that keyboard users see where they are.
    if (!underMouse() && !isDown() && !hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(MyTheme::of(this).hoverColor);
    p.drawRoundedRect(rect(), 4, 4);
  }

 private:
  QHBoxLayout* row_;
};

// The box an entry's button sits in: the config's width when given, else its content's.
QWidget* entryBox(QWidget* button, const MenuConfig& config) {
  auto* box = new QWidget;
  auto* l = new QHBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(button);
  if (config.entryWidth) box->setFixedWidth(px(*config.entryWidth));
  return box;
}

QWidget* buildButton(const std::shared_ptr<MenuEntryButton>& entry, const QWidget* context, const MenuConfig& config,
                     const MenuNavigator& navigator) {
  // The value is stored in the entry itself, so there is something to listen to below and a later
  // change of it reaches this button.
  if (!entry->enabled) entry->enabled = std::make_shared<Rx<bool>>(true);  // later builds share it
  auto* button = new MenuTextButton(entry->padding);
  const MenuTextStyle enabled = enabledStyle(context), disabled = disabledStyle();
  // The label is built anew on each change, since labelBuilder takes the style as an argument and
  // its widget cannot be restyled from here.
  auto relabel = [button, entry, enabled, disabled] {
    QHBoxLayout* row = button->row();
    // takeAt hands over only the layout item; the label widget stays a child of the button and has
    // to be deleted separately.
    while (QLayoutItem* old = row->takeAt(0)) {
      delete old->widget();
      delete old;
    }
    const MenuTextStyle& style = entry->isEnabled() ? enabled : disabled;
    if (QWidget* label = entry->labelBuilder ? entry->labelBuilder(style) : nullptr) row->addWidget(label);
    button->updateGeometry();
  };
  relabel();
  entry->enabled->listen(button, relabel);
  // A copy of its own for the click handler, as the reference may not outlive this call; the
  // lambda is mutable because press takes a non-const navigator.
  MenuNavigator nav = navigator;
  QObject::connect(button, &QAbstractButton::clicked, button, [entry, nav]() mutable { entry->press(nav); });
  // The outer item gets no tap action: a click on the inner button goes to press, and one that
  // lands on the item around it just closes the menu. The explicit empty margins replace the
  // default 16 at the sides.
  return new PopupMenuItem(entryBox(button, config), nullptr, navigator, QMargins(), kEntryHeight);
}

QWidget* buildSwitch(const std::shared_ptr<MenuEntrySwitchBase>& entry, const QWidget* context,
                     const MenuConfig& config, const MenuNavigator& navigator) {
  // Made once and kept in the entry, so a later build reuses this style even if the theme's text
  // colour has changed by then.
  if (!entry->textStyle) entry->textStyle = std::make_shared<Rx<MenuTextStyle>>(enabledStyle(context));
  auto* button = new MenuTextButton(entry->padding);
  auto* label = new QLabel(entry->text);
  auto restyle = [label, entry] { applyTextStyle(label, entry->textStyle->value()); };
  restyle();
  entry->textStyle->listen(label, restyle);
  auto* check = new QCheckBox;
  // 18 * 0.8 = 14.4, which rounds to a 14 pixel box.
  const int side = px(18 * kCheckboxScale);
  check->setStyleSheet(QString("QCheckBox::indicator { width: %1px; height: %1px; }").arg(side));
  // The row's button takes the keyboard focus, so the box is not a second tab stop.
  check->setFocusPolicy(Qt::NoFocus);
  button->row()->addWidget(label);
  button->row()->addStretch(1);
  button->row()->addWidget(check, 0, Qt::AlignRight | Qt::AlignVCenter);
  auto show = [check, entry] {
    // Blocks the box's own signals, so that showing the held value is not reported as a change by
    // the user.
    QSignalBlocker block(check);
    check->setChecked(entry->currentValue.value());
    check->setEnabled(entry->isEnabled());
  };
  show();
  entry->currentValue.listen(check, show);
  if (entry->enabled) entry->enabled->listen(check, show);

  MenuNavigator nav = navigator;
  // The text's click is fixed by the state at build time, while the checkbox tests the entry at
  // each click. A row built disabled keeps an inert text even if the entry is enabled while the
  // menu is open.
  const bool enabledAtBuild = entry->isEnabled();
  QObject::connect(button, &QAbstractButton::clicked, button, [entry, nav, enabledAtBuild] {
    if (!enabledAtBuild) return;
    spawn([entry, nav]() mutable -> QCoro::Task<> { co_await entry->pressText(nav, true); }, nullptr,
          "menu switch");
  });
  QObject::connect(check, &QCheckBox::clicked, check, [entry, nav, show](bool v) {
    // The box shows what the entry holds; the write decides whether that changes.
    show();
    if (!entry->isEnabled()) return;
    // v is the state Qt had already toggled to before show put the box back. With false held, a
    // click gives v = true, the box returns to unchecked, and true is what gets written.
    spawn([entry, nav, v]() mutable -> QCoro::Task<> { co_await entry->checkboxChanged(nav, v); }, nullptr,
          "menu switch");
  });
  // Without a fixed width the row spans the menu, so the box sits at the item's right end.
  QWidget* box = entryBox(button, config);
  // Expanding carries the flag that PopupMenuItem looks for when it decides whether its child
  // spans the item.
  if (!config.entryWidth) box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  return new PopupMenuItem(box, nullptr, navigator, QMargins(), kEntryHeight);
}

// Resumes once the route has closed (or gone with its window), on the next loop turn.
struct RouteClosed {
  QPointer<PopupMenuRoute> route;
  // A route that is already closed or deleted will send no further signal to wait for, so the
  // coroutine goes on without suspending.
  bool await_ready() const noexcept { return !route || !route->isOpen(); }
  void await_suspend(std::coroutine_handle<> h) {
    // Both connections share this flag. A normal close emits closed and later destroyed, and
    // resuming the same handle a second time would be undefined behaviour.
    auto done = std::make_shared<bool>(false);
    auto resume = [h, done] {
      if (*done) return;
      *done = true;
      // Queued, because closed is emitted in the middle of pop: the route finishes its own work
      // before the waiting code runs.
      QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    };
    // The application object is the context, so the connection does not hang on the life of the
    // menu's caller.
    QObject::connect(route.data(), &PopupMenuRoute::closed, QCoreApplication::instance(), resume);
    QObject::connect(route.data(), &QObject::destroyed, QCoreApplication::instance(), resume);
  }
  void await_resume() const noexcept {}
};

}  // namespace

MenuTextStyle enabledStyle(const QWidget* context) {
  const ThemeData& t = MyTheme::of(context);
  // Without a text colour in the theme, the palette's window text colour is used.
  return MenuTextStyle{14, 400, t.textColor.value_or(t.palette.color(QPalette::WindowText))};
}

MenuTextStyle disabledStyle() { return MenuTextStyle{14, 400, QColor(Qt::gray)}; }

void applyTextStyle(QWidget* view, const MenuTextStyle& style) {
  QFont f = view->font();
  f.setPixelSize(px(style.size));
  f.setWeight(static_cast<QFont::Weight>(style.weight));
  view->setFont(f);
  QPalette p = view->palette();
  // Labels, buttons and text views read different palette roles, so the colour is set on all
  // three.
  p.setColor(QPalette::WindowText, style.color);
  p.setColor(QPalette::ButtonText, style.color);
  p.setColor(QPalette::Text, style.color);
  view->setPalette(p);
}

PopupMenuItem::PopupMenuItem(QWidget* child, std::function<void()> onTap, MenuNavigator navigator,
                             std::optional<QMargins> padding, double height, QWidget* parent)
    : QAbstractButton(parent), child_(child), onTap_(std::move(onTap)), navigator_(std::move(navigator)),
      height_(px(height)) {
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(padding.value_or(QMargins(kItemHorizontalPadding, 0, kItemHorizontalPadding, 0)));
  l->setSpacing(0);
  // A child that asks for the width (a switch row) spans the item; others keep their own.
  const bool spans = child_ && (child_->sizePolicy().horizontalPolicy() & QSizePolicy::ExpandFlag);
  if (spans)
    l->addWidget(child_, 1, Qt::AlignVCenter);
  else if (child_)
    l->addWidget(child_, 0, Qt::AlignLeft | Qt::AlignVCenter);
  // Takes up the spare width, so a child of its own width stays at the start of a wide item.
  if (!spans) l->addStretch(1);
  setMinimumHeight(height_);
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(child_ ? child_->accessibleName() : QString());
  connect(this, &QAbstractButton::clicked, this, [this] {
    // Copies: closing the menu deletes this item later.
    std::function<void()> tap = onTap_;
    MenuNavigator nav = navigator_;
    // The action runs while the menu is still open, the reverse of MenuEntryButton::press. If the
    // action has closed the menu itself, canPop is false and there is no second pop.
    if (tap) tap();
    if (nav.canPop && nav.canPop() && nav.pop) nav.pop();
  });
}

QSize PopupMenuItem::sizeHint() const {
  QSize s = layout()->sizeHint();
  // The given height is a lower bound: content 30 high in an item of 20 gives 30, content 12 high
  // gives 20.
  return QSize(s.width(), std::max(s.height(), height_));
}

void PopupMenuItem::paintEvent(QPaintEvent*) {
  if (!underMouse() && !isDown() && !hasFocus()) return;
  QPainter p(this);
  p.fillRect(rect(), MyTheme::of(this).hoverColor);
}

PopupMenuDivider::PopupMenuDivider(double height, QWidget* parent) : QWidget(parent), height_(px(height)) {
  setFixedHeight(height_);
}

// Zero width, so a divider never decides how wide the menu is.
QSize PopupMenuDivider::sizeHint() const { return QSize(0, height_); }

void PopupMenuDivider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(QPen(MyTheme::of(this).popupMenuBorder, 1));
  // Integer halving: a divider 3 high draws at y = 1, its middle row.
  const int y = height() / 2;
  p.drawLine(0, y, width(), y);
}

// itemSizes_ is sized from the member items_, not the moved-from parameter, which works because
// items_ is declared first. The two vectors run in parallel, and a size stays empty until its item
// is first resized.
PopupMenu::PopupMenu(std::vector<QWidget*> items, std::optional<double> elevation, QWidget* parent)
    : QFrame(parent), items_(std::move(items)), itemSizes_(items_.size()),
      elevation_(elevation.value_or(kDefaultElevation)) {
  setObjectName("PopupMenu");
  // The card's look goes by this mark, so that an owner may name the menu.
  setProperty("popupMenuCard", true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea;
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
  column_ = new QWidget;
  auto* l = new QVBoxLayout(column_);
  l->setContentsMargins(0, px(kPopupMenuVerticalPadding), 0, px(kPopupMenuVerticalPadding));
  l->setSpacing(0);
  for (QWidget* item : items_) {
    l->addWidget(item);
    item->installEventFilter(this);
  }
  // Keeps the items together at the top when the view is taller than they are.
  l->addStretch(1);
  scroll_->setWidget(column_);
  outer->addWidget(scroll_);
  auto* shadow = new QGraphicsDropShadowEffect;  // owned by the widget once set
  // An elevation of 8 gives a blur radius of 16 and a shadow moved down by 4.
  shadow->setBlurRadius(elevation_ * 2);
  shadow->setOffset(0, elevation_ / 2);
  shadow->setColor(QColor(0, 0, 0, 70));
  setGraphicsEffect(shadow);
  applyLook();
}

// Adds up the items itself, because a scroll area's own hint does not follow its content in full.
// Two entries of 20 and a divider of 3, with 8 of padding above and below, give 16 + 43 + 2 = 61
// high.
QSize PopupMenu::sizeHint() const {
  std::vector<double> widths;
  int height = 2 * px(kPopupMenuVerticalPadding);
  for (QWidget* item : items_) {
    QSize s = item->sizeHint();
    // An entry asked to be wider than its content (as wide as a bar) widens the menu too.
    widths.push_back(std::max(s.width(), item->minimumWidth()));
    height += std::max(s.height(), item->minimumHeight());
  }
  // The card's border lies inside the menu.
  return QSize(px(popupMenuWidth(widths)) + 2 * kCardBorder, height + 2 * kCardBorder);
}

bool PopupMenu::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::Resize) {
    auto it = std::find(items_.begin(), items_.end(), watched);
    // The item's position gives the slot to write. Its size is already the new one when the resize
    // event arrives.
    if (it != items_.end()) itemSizes_[static_cast<std::size_t>(it - items_.begin())] = QSizeF((*it)->size());
  }
  return QFrame::eventFilter(watched, e);
}

void PopupMenu::changeEvent(QEvent* e) {
  // The look depends on the theme found from this widget, which a new parent can change as well as
  // a new palette.
  if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ParentChange) applyLook();
  QFrame::changeEvent(e);
}

void PopupMenu::applyLook() {
  const ThemeData& t = MyTheme::of(this);
  // arg fills the lowest remaining number first, so the calls go background, border colour,
  // radius, border width, although %4 stands before %2 in the text.
  const QString sheet = QString("*[popupMenuCard=\"true\"] { background: %1; border: %4px solid %2; border-radius: %3px; }")
                            .arg(t.cardColor.name(QColor::HexArgb), t.popupMenuBorder.name(QColor::HexArgb))
                            .arg(px(t.menuRadius))
                            .arg(kCardBorder);
  // Setting a style sheet can itself cause change events that lead back here; the comparison ends
  // that loop and spares needless restyling.
  if (styleSheet() != sheet) setStyleSheet(sheet);
}

PopupMenuRoute::PopupMenuRoute(QWidget* window, const ItemsBuilder& items, RelativeRect position,
                               std::optional<double> elevation)
    : QWidget(window), window_(window), position_(position) {
  setObjectName("PopupMenuRoute");
  // The navigator's copies end up in click handlers and may outlive the route. Through the guarded
  // pointer they then report that nothing can be popped, and pop does nothing.
  QPointer<PopupMenuRoute> self(this);
  MenuNavigator nav{[self] { return self && self->open_; },
                    [self] {
                      if (self) self->pop();
                    }};
  menu_ = new PopupMenu(items ? items(nav) : std::vector<QWidget*>{}, elevation, this);
  setFocusPolicy(Qt::StrongFocus);
  if (window_) {
    window_->installEventFilter(this);
    setGeometry(window_->rect());
  }
  // Placing needs the overlay's size, so this follows setGeometry. A child added to a visible
  // window stays hidden until show, raise puts it above its siblings, and the focus lets Escape
  // reach keyPressEvent.
  relayout();
  show();
  raise();
  setFocus(Qt::PopupFocusReason);
}

void PopupMenuRoute::setPadding(const EdgeInsets& padding) {
  padding_ = padding;
  relayout();
}

void PopupMenuRoute::setAvoidBounds(std::vector<QRectF> avoidBounds) {
  avoidBounds_ = std::move(avoidBounds);
  relayout();
}

void PopupMenuRoute::pop() {
  if (!open_) return;
  // Cleared before the signal, so a listener that calls pop again returns at once and the
  // navigator already answers no.
  open_ = false;
  hide();
  Q_EMIT closed();
  // Deferred, since pop is often called from the click handler of an item inside this very route.
  deleteLater();
}

bool PopupMenuRoute::eventFilter(QObject* watched, QEvent* e) {
  if (watched == window_ && e->type() == QEvent::Resize) {
    // The filter sees the event after the window has taken its new size, so rect is current. The
    // event is passed on, not consumed.
    setGeometry(window_->rect());
    relayout();
  }
  return QWidget::eventFilter(watched, e);
}

void PopupMenuRoute::mousePressEvent(QMouseEvent* e) {
  // Presses on the menu stay with its items; this is the barrier around it.
  if (!menu_->geometry().contains(e->position().toPoint())) pop();
  // Accepted in both cases; an ignored press would travel on to the window under the overlay.
  e->accept();
}

void PopupMenuRoute::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    pop();
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

void PopupMenuRoute::relayout() {
  const QSizeF overlay(size());
  const QSizeF max = popupMenuMaxSize(overlay, padding_);
  const QSize hint = menu_->sizeHint();
  // Capped before placing, so the position is worked out for the size really shown. A hint of 200
  // by 500 with a maximum height of 400 becomes 200 by 400, and the rest is reached by scrolling.
  const QSizeF menuSize(std::min<double>(hint.width(), max.width()), std::min<double>(hint.height(), max.height()));
  const QPointF at = popupMenuPosition(overlay, menuSize, position_, layoutDirection() == Qt::RightToLeft,
                                       padding_, avoidBounds_);
  menu_->setGeometry(px(at.x()), px(at.y()), px(menuSize.width()), px(menuSize.height()));
}

QCoro::Task<> showMenu(QWidget* context, PopupMenuRoute::ItemsBuilder items, QPointF at,
                       std::optional<double> elevation, std::function<void(PopupMenuRoute*)> opened) {
  QWidget* window = context->window();
  // The point is given in the context widget's coordinates. Mapping it rounds to whole pixels; a
  // point given for the window itself is used unchanged.
  const QPointF inWindow = context == window ? at : QPointF(context->mapTo(window, at.toPoint()));
  QPointer<PopupMenuRoute> route = new PopupMenuRoute(window, items, RelativeRect::atPoint(inWindow), elevation);
  // Called before the wait begins, so the callback can still adjust the route or even close it; in
  // that case the await below completes at once.
  if (opened) opened(route);
  RouteClosed untilClosed{route};
  co_await untilClosed;
}

// The new widgets have no parent yet and belong to the caller until a menu takes them. A null
// entry, or one of no known kind, yields an empty list.
std::vector<QWidget*> buildMenuEntry(const std::shared_ptr<MenuEntryBase>& entry, const QWidget* context,
                                     const MenuConfig& config, const MenuNavigator& navigator) {
  if (std::dynamic_pointer_cast<MenuEntryDivider>(entry)) return {new PopupMenuDivider(config.separatorHeight)};
  if (auto button = std::dynamic_pointer_cast<MenuEntryButton>(entry))
    return {buildButton(button, context, config, navigator)};
  if (auto sw = std::dynamic_pointer_cast<MenuEntrySwitchBase>(entry))
    return {buildSwitch(sw, context, config, navigator)};
  return {};
}

std::vector<QWidget*> buildMenuEntries(const std::vector<std::shared_ptr<MenuEntryBase>>& entries,
                                       const QWidget* context, const MenuConfig& config,
                                       const MenuNavigator& navigator) {
  std::vector<QWidget*> out;
  for (const auto& e : entries) {
    std::vector<QWidget*> items = buildMenuEntry(e, context, config, navigator);
    out.insert(out.end(), items.begin(), items.end());
  }
  return out;
}

}  // namespace korvane
