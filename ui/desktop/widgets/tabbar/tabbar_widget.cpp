/*
 * Shows a desktop window's tab bar and page stack, and turns clicks, wheel turns and window events
 * into calls on the tab controller. The controller's state leads: a change of it runs rebuild(),
 * which keeps tab views whose shown data is the same, refills the page stack and decides whether
 * the drop-down of scrolled-out tabs is needed. In the other direction the controller moves pages
 * and strip through callbacks that the constructor installs and the destructor takes back. Closing
 * runs as a coroutine that saves the frame, asks where needed, leaves full screen and then hides
 * the window, checking after its waits that the widget still exists.
 */
#include "desktop/widgets/tabbar/tabbar_widget.hpp"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidgetAction>
#include <QWindow>

#include <algorithm>
#include <exception>

#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/app_shell.hpp"
#include "main/dialogs/icons.hpp"
#include "main/instance_context.hpp"
#include "main/multi_window_manager.hpp"
#include "main/refresh_wrapper.hpp"
#include "main/shell_helpers.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "main/window_hub.hpp"
#include "main/window_position.hpp"
#include "models/state_model.hpp"

namespace korvane {

namespace {

QColor rgba(unsigned v) { return QColor::fromRgba(v); }

// The toolkit's close and drop-down glyphs, drawn as text.
const QString kCloseGlyph = QString(QChar(0x2715));
const QString kDropDownGlyph = QString(QChar(0x25BE));

// When true, rebuildStrip makes no tab views: an install window has none at any count, and a main
// window gets them from its second tab on.
bool isHideSingleItem(const DesktopTabController& c) {
  return c.tabType() == DesktopTabType::install || (c.tabType() == DesktopTabType::main && c.length() == 1);
}

// Main and install bars carry a divider one pixel high, so their tabs get 27 and the sum stays at
// the bar's 28.
int contentHeight(DesktopTabType t) {
  return t == DesktopTabType::main || t == DesktopTabType::install ? 27 : 28;
}

// A tab's close button: an 18-wide slot that shows the close icon while the tab is hovered.
class TabCloseButton : public QWidget {
 public:
  TabCloseButton(QWidget* parent) : QWidget(parent) { setFixedSize(18, 18); }
  bool shown = false;
  bool selected = false;
  std::function<void()> onTap;

 protected:
  void paintEvent(QPaintEvent*) override {
    // An unshown button paints nothing but keeps its 18 pixels, so a tab does not change its width
    // when the pointer enters.
    if (!shown) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const TabbarTheme& t = TabbarTheme::of(this);
    if (underMouse()) {
      p.setPen(Qt::NoPen);
      p.setBrush(t.closeHoverColor);
      p.drawEllipse(rect());
    }
    p.setPen(selected ? t.activeCloseIconColor : t.inactiveIconColor);
    p.drawText(rect(), Qt::AlignCenter, kCloseGlyph);
  }
  // Press and release are both accepted so that they do not travel on to the tab view below, whose
  // release handler would select the tab being closed.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    e->accept();
    if (shown && rect().contains(e->position().toPoint()) && onTap) onTap();
  }
  // paintEvent asks underMouse() for the round background, so entering and leaving each need a
  // repaint.
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }
};

}  // namespace

// ---- theme ----

const TabbarTheme& TabbarTheme::light() {
  static const TabbarTheme t = [] {
    TabbarTheme x;
    x.activeTabIconColor = rgba(0xFF0071FF);
    x.inactiveTabIconColor = rgba(0xFFA2CBF1);
    x.activeLabelColor = rgba(0xFF000000);
    x.inactiveLabelColor = rgba(0xFF707070);
    x.activeCloseIconColor = rgba(0xFF1A1A1A);
    x.inactiveIconColor = rgba(0xFF606060);
    x.separatorColor = rgba(0xFFEEEEEE);
    x.actionHoverColor = rgba(0x8AFFFFFF);
    x.closeHoverColor = rgba(0xFFFFFFFF);
    x.activeTabBackgroundColor = rgba(0x8AFFFFFF);
    return x;
  }();
  return t;
}

const TabbarTheme& TabbarTheme::dark() {
  static const TabbarTheme t = [] {
    TabbarTheme x;
    x.activeTabIconColor = rgba(0xFF0071FF);
    x.inactiveTabIconColor = rgba(0xFF1E4162);
    x.activeLabelColor = rgba(0xFFFFFFFF);
    x.inactiveLabelColor = rgba(0xFFC0C0C0);
    x.activeCloseIconColor = rgba(0xFFC0C0C0);
    x.inactiveIconColor = rgba(0xFFFFFFFF);
    x.separatorColor = rgba(0xFF404040);
    x.actionHoverColor = rgba(0x42000000);
    x.closeHoverColor = rgba(0xFF000000);
    x.activeTabBackgroundColor = rgba(0x42000000);
    return x;
  }();
  return t;
}

// A null view gets the light theme. The result refers to one of two static objects, so callers may
// keep the reference.
const TabbarTheme& TabbarTheme::of(const QWidget* view) {
  return view && windowIsDark(view->window()) ? dark() : light();
}

// Mixes field by field. A colour added to the theme has to be added here and in operator== too, or
// the mixed theme keeps that field's default and a change of it goes unnoticed.
TabbarTheme TabbarTheme::lerp(const TabbarTheme& o, double t) const {
  TabbarTheme r;
  r.activeTabIconColor = lerpColor(activeTabIconColor, o.activeTabIconColor, t);
  r.inactiveTabIconColor = lerpColor(inactiveTabIconColor, o.inactiveTabIconColor, t);
  r.activeLabelColor = lerpColor(activeLabelColor, o.activeLabelColor, t);
  r.inactiveLabelColor = lerpColor(inactiveLabelColor, o.inactiveLabelColor, t);
  r.activeCloseIconColor = lerpColor(activeCloseIconColor, o.activeCloseIconColor, t);
  r.inactiveIconColor = lerpColor(inactiveIconColor, o.inactiveIconColor, t);
  r.separatorColor = lerpColor(separatorColor, o.separatorColor, t);
  r.actionHoverColor = lerpColor(actionHoverColor, o.actionHoverColor, t);
  r.closeHoverColor = lerpColor(closeHoverColor, o.closeHoverColor, t);
  r.activeTabBackgroundColor = lerpColor(activeTabBackgroundColor, o.activeTabBackgroundColor, t);
  return r;
}

// With null or an extension of another type there is nothing to mix with, so the result is a copy
// of this theme whatever `t` is.
std::unique_ptr<ThemeExtension> TabbarTheme::lerpWith(const ThemeExtension* other, double t) const {
  if (auto* o = dynamic_cast<const TabbarTheme*>(other)) return std::make_unique<TabbarTheme>(lerp(*o, t));
  return std::make_unique<TabbarTheme>(*this);
}

bool TabbarTheme::operator==(const TabbarTheme& o) const {
  return activeTabIconColor == o.activeTabIconColor && inactiveTabIconColor == o.inactiveTabIconColor &&
         activeLabelColor == o.activeLabelColor && inactiveLabelColor == o.inactiveLabelColor &&
         activeCloseIconColor == o.activeCloseIconColor && inactiveIconColor == o.inactiveIconColor &&
         separatorColor == o.separatorColor && actionHoverColor == o.actionHoverColor &&
         closeHoverColor == o.closeHoverColor && activeTabBackgroundColor == o.activeTabBackgroundColor;
}

// ---- ActionIcon ----

ActionIcon::ActionIcon(InstanceContext& ctx, QString icon, double iconSize, double boxSize, QWidget* parent)
    : QWidget(parent), ctx_(ctx), icon_(std::move(icon)), iconSize_(iconSize) {
  setObjectName("ActionIcon");
  setFixedSize(qRound(boxSize), qRound(boxSize));
  setAttribute(Qt::WA_Hover);
}

void ActionIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const TabbarTheme& t = TabbarTheme::of(this);
  if (hover_ && !transparentHover) p.fillRect(rect(), isClose ? rgba(0xFFC42B1C) : t.actionHoverColor);
  // A missing onTap comes first: the icon is grey even when hovered. Otherwise a hovered close
  // icon turns white against the red fill, and the rest use the theme's icon colour.
  QColor c = !onTap ? QColor(Qt::gray) : (isClose && hover_ ? QColor(Qt::white) : t.inactiveIconColor);
  const QString glyph = tabbarGlyph(icon_);
  QFont f = font();
  f.setPixelSize(qRound(iconSize_));
  p.setFont(isIconGlyph(glyph) ? iconFont(f, qRound(iconSize_)) : f);
  p.setPen(c);
  p.drawText(rect(), Qt::AlignCenter, glyph);
}

void ActionIcon::enterEvent(QEnterEvent*) {
  hover_ = true;
  update();
  if (!message.isEmpty()) {
    // The timer can fire after the button was deleted or the pointer has left, so the callback
    // tests the guarded pointer first and then hover_.
    QPointer<ActionIcon> self(this);
    tooltip_ = singleShot(ctx_.timers(), 1000, [self] {
      if (self && self->hover_)
        QToolTip::showText(self->mapToGlobal(QPoint(0, self->height())), self->toolTip(), self);
    });
  }
}

void ActionIcon::leaveEvent(QEvent*) {
  hover_ = false;
  tooltip_.cancel();
  update();
}

bool ActionIcon::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) return true;  // shown by our own 1 s timer
  // `message` stays untranslated and is translated anew on each of these events, which is how a
  // new language reaches the tooltip.
  if (e->type() == QEvent::Polish || e->type() == QEvent::LanguageChange || e->type() == RebuildEvent::eventType())
    setToolTip(message.isEmpty() ? QString() : ctx_.translator().translate(message));
  return QWidget::event(e);
}

void ActionIcon::mousePressEvent(QMouseEvent* e) {
  e->accept();
  // Runs on the press, before onTap on the release, so a handler can note the position that onTap
  // then uses, as the tab drop-down does.
  if (onTapDown) onTapDown(e->globalPosition().toPoint());
}

void ActionIcon::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  // After an accepted press Qt sends the release here even when the pointer has moved off, so the
  // position decides whether it was a tap.
  if (rect().contains(e->position().toPoint()) && onTap) onTap();
}

ActionIcon* makeAddButton(InstanceContext& ctx, QWidget* parent) {
  auto* b = new ActionIcon(ctx, QString(QChar(0xE664)), 12, 27, parent);
  b->setObjectName("AddButton");
  b->message = "New Connection";
  b->setToolTip(ctx.translator().translate(b->message));
  InstanceContext* c = &ctx;
  // The tap only starts the call to the main window; the click handler returns before the answer
  // comes, and the answer is dropped.
  b->onTap = [c] {
    spawn([c]() -> QCoro::Task<> {
      (void)co_await korvaneWinManager(*c).call(WindowType::Main, "main_window_on_top", Json(""));
    }, &c->log(), "main_window_on_top");
  };
  return b;
}

// Closes the window through the hub, and only while the hub still has it open. transparentHover
// suppresses the hover fill, and since `message` is not set no tooltip timer is started.
ActionIcon* makeCmCloseButton(InstanceContext& ctx, QWidget* parent) {
  auto* b = new ActionIcon(ctx, QString(QChar(0xE668)), 18, 27, parent);
  b->setObjectName("CmCloseButton");
  b->transparentHover = true;
  InstanceContext* c = &ctx;
  b->onTap = [c] {
    AppShell& shell = shellOf(*c);
    if (shell.hub().isOpen(shell.windowId())) shell.hub().close(shell.windowId());
  };
  return b;
}

// ---- one tab ----

class DesktopTabView : public QWidget {
 public:
  // Copies the key, label and icons out of `info`, because shows() compares them later with the
  // controller's list, whose entries may have moved or gone by then. The view is a child of the
  // owner's row, so the owner reference holds for its whole life.
  DesktopTabView(DesktopTab& owner, int index, const TabInfo& info)
      : QWidget(owner.row_), owner_(owner), index_(index), key_(info.key), label0_(info.label),
        activeIcon_(info.activeIcon), inactiveIcon_(info.inactiveIcon) {
    setObjectName("Tab:" + info.key);
    setAttribute(Qt::WA_Hover);
    const DesktopTabController& c = owner.controller_;
    const bool selected = index == c.value().selected;
    setFixedHeight(contentHeight(c.tabType()));
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(8, 0, 4, 0);
    l->setSpacing(4);

    icon_ = new QLabel(this);
    icon_->setObjectName("icon");
    // Both icons have to be set for the icon to appear; with just one, a change of selection would
    // leave the tab without a glyph.
    const bool hasIcons = !info.activeIcon.isEmpty() && !info.inactiveIcon.isEmpty();
    applyIcon(selected);
    icon_->setVisible(hasIcons);

    label_ = new QLabel(this);
    label_->setObjectName("label");
    label_->setAlignment(Qt::AlignCenter);
    applyColors();
    // With labelGetter set, info.label is taken as the peer id and the text is built from that
    // peer's alias. Otherwise the value simply starts as the label. Either way applyLabel reads it
    // through labelText_.
    labelText_ = owner.options_.labelGetter ? DesktopTab::tablabelGetter(owner.ctx_, info.label)
                                            : std::make_shared<Rx<QString>>(info.label);
    labelText_->listen(label_, [this] { applyLabel(); });
    // Also on every rebuild of the window: a new language.
    bindView(label_, [this] { applyLabel(); });

    // A builder receives the finished icon and label and returns the widget that goes in their
    // place. The close button is added after it in both cases.
    if (owner.options_.tabBuilder) {
      QWidget* content = owner.options_.tabBuilder(info.key, icon_, label_, TabThemeConf{});
      l->addWidget(content);
    } else {
      l->addWidget(icon_);
      l->addWidget(label_);
    }
    close_ = new TabCloseButton(this);
    close_->setObjectName("close");
    close_->selected = selected;
    canClose_ = info.canClose;
    DesktopTab* o = &owner;
    QString key = info.key;
    // The index is looked up on the tap, since it may have shifted after the view was made: with
    // tabs a, b, c and a removed, c's button finds 1 instead of 2. A tab's own closeAction takes
    // the place of the removal, so the controller is not called here then.
    close_->onTap = [o, key] {
      int i = o->controller_.indexOf(key);
      if (i < 0) return;
      const TabInfo& t = o->controller_.value().tabs[static_cast<std::size_t>(i)];
      if (t.closeAction)
        t.closeAction();
      else
        o->controller_.remove(i);
    };
    l->addWidget(close_);
  }

  const QString& key() const { return key_; }
  bool hovered() const { return hover_; }
  QLabel* label() const { return label_; }
  // Whether this view shows `info` as it is; a changed tab gets a new view.
  bool shows(const TabInfo& info) const {
    // The tap and close actions are not compared, because the handlers fetch them from the
    // controller when they are needed; a change in them alone keeps the view.
    return info.key == key_ && info.label == label0_ && info.activeIcon == activeIcon_ &&
           info.inactiveIcon == inactiveIcon_ && info.canClose == canClose_;
  }
  // Moves the view to `index` and shows the controller's selection.
  void place(int index) {
    // Set before applyColors(), which works out the selection from index_. Even at an unchanged
    // index the rest must run, since the selection may have moved to or away from this tab.
    index_ = index;
    const bool selected = index_ == owner_.controller_.value().selected;
    applyIcon(selected);
    applyColors();
    close_->selected = selected;
    close_->update();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (index_ != owner_.controller_.value().selected) return;
    QPainter p(this);
    p.fillRect(rect(), TabbarTheme::of(this).activeTabBackgroundColor);
    if (owner_.options_.selectedBorderColor) p.fillRect(0, height() - 1, width(), 1, *owner_.options_.selectedBorderColor);
  }
  // A new theme reaches the window as a new style sheet: the colours follow it.
  void changeEvent(QEvent* e) override {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::StyleChange || e->type() == QEvent::PaletteChange) applyColors();
  }
  void enterEvent(QEnterEvent*) override { setHover(true); }
  void leaveEvent(QEvent*) override { setHover(false); }
  // Pans that start on a tab are the tab's: the window does not move.
  void mouseMoveEvent(QMouseEvent* e) override { e->accept(); }
  void mousePressEvent(QMouseEvent* e) override {
    e->accept();
    // The second test demands that no other button is held, so a right press during a left drag
    // opens no menu.
    if (e->button() == Qt::RightButton && e->buttons() == Qt::RightButton && owner_.options_.tabMenuBuilder) {
      auto builder = owner_.options_.tabMenuBuilder;
      QString key = key_;
      DesktopTab::showRightMenu([builder, key] { return builder(key); }, e->globalPosition().toPoint());
    }
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    e->accept();
    if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
    DesktopTabController& c = owner_.controller_;
    int i = c.indexOf(key_);
    if (i < 0) return;
    // Copied before the jump, because jumpTo can change the state and its listeners then run while
    // this handler is still active; a reference into the tab list might not survive that.
    std::function<void()> tap = c.value().tabs[static_cast<std::size_t>(i)].tapAction;
    c.jumpTo(i, true);
    if (tap) tap();
  }

 private:
  void setHover(bool on) {
    hover_ = on;
    // The button ignores taps while not shown, so a tab with canClose_ false can be neither seen
    // nor used as closable.
    close_->shown = on && canClose_;
    close_->update();
  }
  // The icon and label colours of the window's current theme; a sheet is set only when its
  // colour changed (setting one is itself a style change).
  void applyColors() {
    // Style changes can arrive while the constructor is still running, before both labels exist.
    if (!icon_ || !label_) return;
    const bool selected = index_ == owner_.controller_.value().selected;
    const TabbarTheme& th = TabbarTheme::of(&owner_);
    auto paint = [](QLabel* l, const QColor& c) {
      const QString sheet = QString("color: %1").arg(c.name());
      if (l->styleSheet() != sheet) l->setStyleSheet(sheet);
    };
    paint(icon_, selected ? th.activeTabIconColor : th.inactiveTabIconColor);
    paint(label_, selected ? th.activeLabelColor : th.inactiveLabelColor);
  }
  void applyIcon(bool selected) {
    const QString glyph = tabbarGlyph(selected ? activeIcon_ : inactiveIcon_);
    // Selecting a tab whose two icons give the same glyph needs no new text or font. Empty text
    // does not count as a match, so the first call sets the font too.
    if (icon_->text() == glyph && !icon_->text().isEmpty()) return;
    icon_->setText(glyph);
    QFont f = icon_->font();
    f.setPixelSize(18);
    icon_->setFont(isIconGlyph(glyph) ? iconFont(f, 18) : f);
  }
  void applyLabel() {
    const QString text = labelText_->value();
    const bool isMain = owner_.controller_.tabType() == DesktopTabType::main;
    // Only a main window's labels go through the translator. Elsewhere the label is shown as
    // given, and since it may be cut to maxLabelWidth the tooltip holds it in full.
    const QString shown = isMain ? owner_.ctx_.translator().translate(text) : text;
    QFontMetrics fm(label_->font());
    const int max = qRound(owner_.options_.maxLabelWidth);
    label_->setText(fm.elidedText(shown, Qt::ElideRight, max));
    label_->setMaximumWidth(max);
    label_->setToolTip(isMain ? QString() : shown);
  }

  DesktopTab& owner_;
  int index_;
  QString key_;
  QString label0_, activeIcon_, inactiveIcon_;
  QLabel* icon_ = nullptr;
  QLabel* label_ = nullptr;
  TabCloseButton* close_ = nullptr;
  std::shared_ptr<Rx<QString>> labelText_;
  bool hover_ = false;
  bool canClose_ = false;
};

// ---- DesktopTab ----

DesktopTab::DesktopTab(InstanceContext& ctx, DesktopTabController& controller, DesktopTabOptions options,
                       QWidget* parent)
    : QWidget(parent), ctx_(ctx), controller_(controller), options_(std::move(options)) {
  setObjectName("DesktopTab");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);

  bar_ = new QWidget(this);
  bar_->setObjectName("tabBar");
  bar_->setFixedHeight(28);
  bar_->installEventFilter(this);
  auto* bv = new QVBoxLayout(bar_);
  bv->setContentsMargins(0, 0, 0, 0);
  bv->setSpacing(0);
  auto* row = new QWidget(bar_);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  if (kSystemButtonsGap > 0) h->addSpacing(kSystemButtonsGap);

  strip_ = new QScrollArea(row);
  strip_->setObjectName("tabStrip");
  strip_->setFrameShape(QFrame::NoFrame);
  strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The row keeps its own width, which SetFixedSize on its layout derives from the tabs. It can
  // therefore grow wider than the strip, and that excess is what the hidden scroll bar scrolls
  // over.
  strip_->setWidgetResizable(false);
  strip_->viewport()->installEventFilter(this);
  strip_->viewport()->setAutoFillBackground(false);
  row_ = new QWidget;
  row_->setObjectName("tabRow");
  rowLayout_ = new QHBoxLayout(row_);
  rowLayout_->setContentsMargins(0, 0, 0, 0);
  rowLayout_->setSpacing(0);
  rowLayout_->setSizeConstraint(QLayout::SetFixedSize);
  strip_->setWidget(row_);
  row_->installEventFilter(this);
  h->addWidget(strip_, 1);
  // Scrolling moves tabs in and out of view without any change of the controller, so the list
  // behind the drop-down has to be worked out here as well.
  connect(strip_->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { updateVisibility(); });

  // WindowActionPanel: the drop-down of hidden tabs, then the tail.
  dropDown_ = new ActionIcon(ctx_, kDropDownGlyph, 12, 27, row);
  dropDown_->setObjectName("TabDropDownButton");
  // The press stores the point and the release opens the menu there, so the menu appears where the
  // button was pressed even if the pointer moved a little within it.
  dropDown_->onTapDown = [this](QPoint p) { dropDownPos_ = p; };
  dropDown_->onTap = [this] { openDropDown(dropDownPos_)->popup(dropDownPos_); };
  h->addWidget(dropDown_);
  if (options_.tail) {
    options_.tail->setParent(row);
    h->addWidget(options_.tail);
  }
  bv->addWidget(row);
  const bool withDivider = controller_.tabType() == DesktopTabType::main || controller_.tabType() == DesktopTabType::install;
  row->setFixedHeight(withDivider ? 27 : 28);
  if (withDivider) {
    divider_ = new QFrame(bar_);
    divider_->setObjectName("divider");
    divider_->setFixedHeight(1);
    divider_->setStyleSheet("background: palette(mid)");
    bv->addWidget(divider_);
  }
  v->addWidget(bar_);
  StateGlobal& sg = ctx_.stateGlobal();
  sg.showTabBar.listen(this, [this, &sg] { bar_->setVisible(sg.showTabBar.value()); });
  bar_->setVisible(sg.showTabBar.value());

  pages_ = new QStackedWidget(this);
  pages_->setObjectName("pageView");
  // The window's size decides the page's, not the other way round (compact windows).
  pages_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  if (controller_.tabType() == DesktopTabType::remoteScreen) pages_->setStyleSheet("QStackedWidget#pageView{background:black}");
  // A builder may wrap the stack in a widget of its own; what it returns goes into the layout,
  // while page changes still act on pages_.
  QWidget* shown = options_.pageViewBuilder ? options_.pageViewBuilder(pages_) : pages_;
  v->addWidget(shown, 1);

  // Controllers the state's steps drive.
  DesktopTabState& st = controller_.mutableValue();
  // The controller is not owned here and may call these functions late, so each one tests the
  // guarded pointer and answers 0 or does nothing when the view is gone.
  QPointer<DesktopTab> self(this);
  st.pageController.jumpToPage = [self](int page) {
    // A page number outside the stack is ignored and the current page stays.
    if (self && page >= 0 && page < self->pages_->count()) self->pages_->setCurrentIndex(page);
  };
  st.scrollController.offset = [self] { return self ? double(self->strip_->horizontalScrollBar()->value()) : 0.0; };
  st.scrollController.viewportExtent = [self] { return self ? double(self->strip_->viewport()->width()) : 0.0; };
  st.scrollController.maxScrollExtent = [self] {
    return self ? double(self->strip_->horizontalScrollBar()->maximum()) : 0.0;
  };
  st.scrollController.animateTo = [self](double target, int ms) {
    if (self) self->animateStrip(target, ms);
  };
  controller_.state.listen(this, [this] { rebuild(); });
  invisibleTabKeys_.listen(this, [this] { dropDown_->setVisible(showTabDropDown()); });
  // Fills the strip and the stack from the tabs the controller already holds; the listener above
  // covers the changes that follow.
  rebuild();

  fullscreenQuery = [this] {
    NativeWindow* w = window();
    // A window the hub no longer has open counts as not in full screen, so closing does not wait
    // for it.
    return w && w->isFullScreen();
  };
  startDragging = [this] {
    if (NativeWindow* w = window())
      if (QWindow* handle = w->windowHandle()) handle->startSystemMove();
  };
  // Lets eventFilter see the activation, state, move and resize events of the top-level window,
  // which never reach this child widget.
  if (NativeWindow* w = window()) w->installEventFilter(this);
  shellOf(ctx_).windowCloseHandler = [self] {
    if (self) detach(self->onWindowClose(), &self->ctx_.log(), "onWindowClose");
  };
  // The window may have been maximised before this view existed.
  startCheck_ = singleShot(ctx_.timers(), 500, [this] {
    NativeWindow* w = window();
    const bool maximized = w && w->isMaximized();
    if (!isMainKind()) ctx_.log().print(QString("isMaximized ") + (maximized ? "true" : "false"));
    if (maximized != ctx_.stateGlobal().isMaximized.value()) ctx_.stateGlobal().setMaximized(maximized);
  });
}

DesktopTab::~DesktopTab() {
  // Takes back what the constructor handed to the controller, the window and the shell, since
  // these can go on without the view. The pointer guards alone would leave dead callbacks in
  // place.
  DesktopTabState& st = controller_.mutableValue();
  st.pageController = {};
  st.scrollController.offset = nullptr;
  st.scrollController.viewportExtent = nullptr;
  st.scrollController.maxScrollExtent = nullptr;
  st.scrollController.animateTo = nullptr;
  if (NativeWindow* w = window()) w->removeEventFilter(this);
  shellOf(ctx_).windowCloseHandler = nullptr;
  // The pages go with the page view that holds them.
}

// Picks the close path in onWindowClose: these kinds are just hidden with their tabs kept, while
// the others go through sessionCloseStep, which clears the tabs.
bool DesktopTab::isMainKind() const {
  auto t = controller_.tabType();
  return t == DesktopTabType::main || t == DesktopTabType::cm || t == DesktopTabType::install;
}

// Null once the hub has no open window under the shell's id, which can happen while this view
// still exists, so callers test the result.
NativeWindow* DesktopTab::window() const {
  AppShell& shell = shellOf(ctx_);
  WindowHub& hub = shell.hub();
  int id = shell.windowId();
  return hub.isOpen(id) ? hub.window(id) : nullptr;
}

int DesktopTab::windowId() const { return shellOf(ctx_).windowId(); }

// Reads the alias at the time of the call and wraps the label in a new value, so two calls for one
// peer do not share later changes.
std::shared_ptr<Rx<QString>> DesktopTab::tablabelGetter(InstanceContext& ctx, const QString& peerId) {
  QString alias = QString::fromStdString(ctx.bind().mainGetPeerOptionSync(peerId.toStdString(), "alias"));
  return std::make_shared<Rx<QString>>(getDesktopTabLabel(ctx, peerId, alias));
}

std::function<void()> DesktopTab::showRightMenu(std::function<QWidget*()> builder, QPoint globalPos) {
  static QPointer<QFrame> current;
  if (current) current->deleteLater();  // one such popup at a time
  auto* popup = new QFrame(nullptr, Qt::Popup | Qt::FramelessWindowHint);
  popup->setObjectName("TabRightMenu");
  popup->setAttribute(Qt::WA_DeleteOnClose);
  popup->setAttribute(Qt::WA_TranslucentBackground);
  auto* l = new QVBoxLayout(popup);
  l->setContentsMargins(0, 0, 0, 0);
  if (QWidget* content = builder()) l->addWidget(content);
  popup->adjustSize();
  // Right-top of the point, kept on the screen.
  QPoint at(globalPos.x(), globalPos.y() - popup->height());
  // The popup stands above the point unless it would pass the top edge: with the point at y 50 and
  // a popup 120 high, y becomes -70, so its top goes to 50 and it opens downwards.
  if (at.y() < 0) at.setY(globalPos.y());
  popup->move(at);
  popup->show();
  current = popup;
  QPointer<QFrame> p(popup);
  QTimer::singleShot(300 * 1000, popup, [popup] { popup->close(); });  // shown at most 300 s
  // The popup deletes itself on closing, so the returned function may be called at any later time
  // and then does nothing.
  return [p] {
    if (p) p->close();
  };
}

std::vector<QWidget*> DesktopTab::tabWidgets() const { return tabs_; }

QWidget* DesktopTab::separatorAfter(int index) const {
  if (index < 0 || index >= static_cast<int>(separators_.size())) return nullptr;
  return separators_[static_cast<std::size_t>(index)];
}

void DesktopTab::rebuild() {
  // The strip comes first because it also measures which tabs are visible, and the drop-down below
  // depends on that result.
  rebuildStrip();
  rebuildPages();
  dropDown_->setVisible(showTabDropDown());
}

void DesktopTab::rebuildStrip() {
  // Views of tabs that are still there as they were stay; the rest go, later, since they
  // may still be on the stack of a running event handler.
  std::vector<DesktopTabView*> old;
  for (QWidget* w : tabs_) old.push_back(static_cast<DesktopTabView*>(w));
  std::vector<QWidget*> next;
  if (!isHideSingleItem(controller_)) {
    const auto& tabs = controller_.value().tabs;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      // A view that is taken over is set to null in `old`, so it serves one tab only. With views
      // a, b, c and tabs now c, a, the first two places reuse c and a, and b is left over for the
      // loop that removes views.
      auto same = std::find_if(old.begin(), old.end(), [&](DesktopTabView* v) { return v && v->shows(tabs[i]); });
      DesktopTabView* t = nullptr;
      if (same != old.end()) {
        t = *same;
        *same = nullptr;
        t->place(static_cast<int>(i));
      } else {
        t = new DesktopTabView(*this, static_cast<int>(i), tabs[i]);
      }
      next.push_back(t);
    }
  }
  for (DesktopTabView* v : old) {
    if (!v) continue;
    rowLayout_->removeWidget(v);
    v->hide();
    v->deleteLater();
  }
  // Separators are all alike, so only their number matters: surplus ones go from the end, missing
  // ones are added, and afterwards there is one for each view. The loop that fills the row indexes
  // both lists together and relies on this.
  while (separators_.size() > next.size()) {
    QWidget* sep = separators_.back();
    separators_.pop_back();
    rowLayout_->removeWidget(sep);
    sep->hide();
    sep->deleteLater();
  }
  while (separators_.size() < next.size()) {
    auto* sep = new QWidget(row_);
    sep->setObjectName("separator");
    sep->setFixedWidth(1);
    sep->setFixedHeight(contentHeight(controller_.tabType()) - 20);
    sep->setAutoFillBackground(true);
    separators_.push_back(sep);
  }
  // The row holds the views in tab order, each followed by its separator.
  for (QWidget* w : tabs_) rowLayout_->removeWidget(w);
  for (QWidget* sep : separators_) rowLayout_->removeWidget(sep);
  // Until this line tabs_ also lists the dropped views. Taking them out of the layout once more is
  // fine because deleteLater leaves them alive until control is back in the event loop.
  tabs_ = std::move(next);
  const QColor separatorColor = TabbarTheme::of(this).separatorColor;
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    rowLayout_->addWidget(tabs_[i]);
    tabs_[i]->show();
    QWidget* sep = separators_[i];
    QPalette pal = sep->palette();
    pal.setColor(QPalette::Window, separatorColor);
    sep->setPalette(pal);
    rowLayout_->addWidget(sep, 0, Qt::AlignVCenter);
  }
  updateSeparators();
  // The row needs its new size before updateVisibility compares the tabs with the viewport, and
  // hidden separators have to be settled before the row is measured.
  row_->adjustSize();
  updateVisibility();
}

void DesktopTab::updateSeparators() {
  const int s = controller_.value().selected;
  for (std::size_t i = 0; i < separators_.size(); ++i) {
    const int idx = static_cast<int>(i);
    // Hides the separators on both sides of the selected tab: with tab 2 selected, those after
    // tabs 1 and 2 go. With tab 0 selected there is only the one after it.
    separators_[i]->setVisible(!(idx == s || idx + 1 == s));
  }
}

void DesktopTab::rebuildPages() {
  const auto& tabs = controller_.value().tabs;
  std::vector<QPointer<QWidget>> next;
  // Outside cm windows an equal count keeps the page list as it is, and one tab more appends just
  // the last tab's page: 3 pages and 4 tabs add that of tab 3. Any other difference, and each
  // rebuild in a cm window, lists the pages afresh.
  if (controller_.tabType() != DesktopTabType::cm && tabs.size() == pageList_.size()) {
    next = pageList_;
  } else if (controller_.tabType() != DesktopTabType::cm && tabs.size() == pageList_.size() + 1) {
    next = pageList_;
    next.push_back(tabs.back().page);
  } else {
    for (const TabInfo& t : tabs) next.push_back(t.page);
  }
  // The stack holds exactly the listed pages, in order; pages stay their owners'.
  while (pages_->count() > 0) {
    QWidget* w = pages_->widget(0);
    // Removing does not delete the page, which is why one that is no longer listed is hidden
    // below.
    pages_->removeWidget(w);
    bool kept = std::any_of(next.begin(), next.end(), [w](const QPointer<QWidget>& p) { return p == w; });
    if (!kept) w->hide();
  }
  for (auto& p : next) {
    // The guarded pointer is null when the page was never set or has been deleted. The empty
    // widget keeps stack positions equal to tab positions, which jumpToPage depends on.
    if (p) pages_->addWidget(p);
    else pages_->addWidget(new QWidget);  // a tab without page keeps its place
  }
  pageList_ = std::move(next);
}

void DesktopTab::updateVisibility() {
  if (tabs_.empty()) return;
  const QRect viewport = strip_->viewport()->rect();
  for (QWidget* w : tabs_) {
    auto* t = static_cast<DesktopTabView*>(w);
    // Mapped to the viewport, so the scroll position is already part of the rectangle. A tab 100
    // wide with 60 inside gives 0.6, and a tab without width gives 0.
    QRect r(t->mapTo(strip_->viewport(), QPoint(0, 0)), t->size());
    double visible = r.width() > 0 ? double(r.intersected(viewport).width()) / r.width() : 0.0;
    if (!strip_->isVisible() && !isVisible()) visible = 1.0;  // not laid out yet
    onVisibilityChanged(t->key(), visible);
  }
}

void DesktopTab::onVisibilityChanged(const QString& key, double fraction) {
  // Three quarters in view is enough: 80 of 100 pixels takes the key off the list, 60 puts it on.
  if (fraction >= 0.75) {
    invisibleTabKeys_.remove(key);
    return;
  }
  // The test keeps a key from being listed twice. Keys of tabs that have since closed are then
  // sorted out, and the list is assigned only when something was dropped, so listeners are not run
  // for an unchanged list.
  if (!invisibleTabKeys_.contains(key)) invisibleTabKeys_.add(key);
  std::vector<QString> kept;
  for (const QString& k : invisibleTabKeys_.items())
    if (controller_.indexOf(k) >= 0) kept.push_back(k);
  if (kept.size() != invisibleTabKeys_.size()) invisibleTabKeys_.assign(std::move(kept));
}

QStringList DesktopTab::existingInvisibleTabs() const {
  QStringList out;
  // Filtered again on reading, because the key of a closed tab can stay on the list until another
  // tab is next found out of view.
  for (const QString& k : invisibleTabKeys_.items())
    if (controller_.indexOf(k) >= 0) out << k;
  return out;
}

bool DesktopTab::showTabDropDown() const {
  auto t = controller_.tabType();
  bool kind = t == DesktopTabType::remoteScreen || t == DesktopTabType::fileTransfer || t == DesktopTabType::viewCamera ||
              t == DesktopTabType::portForward || t == DesktopTabType::cm;
  // Main and install windows never get the drop-down, and neither does a single tab, however
  // little of it is in view.
  return controller_.length() > 1 && kind && !existingInvisibleTabs().isEmpty();
}

QMenu* DesktopTab::openDropDown(QPoint) {
  auto* menu = new QMenu(this);
  menu->setObjectName("TabDropDownMenu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const auto& tabs = controller_.value().tabs;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const TabInfo& t = tabs[i];
    if (!invisibleTabKeys_.contains(t.key)) continue;
    QString label = options_.labelGetter ? tablabelGetter(ctx_, t.key)->value() : t.label;
    auto* action = new QWidgetAction(menu);
    auto* item = new QWidget(menu);
    item->setObjectName("item:" + t.key);
    item->setFixedHeight(32);
    item->setAttribute(Qt::WA_Hover);
    auto* l = new QHBoxLayout(item);
    l->setContentsMargins(12, 0, 6, 0);
    // The number is the tab's place in the whole strip, not in the menu: with five tabs of which
    // the last two are out of view, the entries begin with 4 and 5.
    auto* text = new QLabel(QString::number(i + 1) + ". " + label, item);
    text->setObjectName("text");
    l->addWidget(text, 1);
    QString key = t.key;
    if (t.closeAction) {
      auto* close = new ActionIcon(ctx_, kCloseGlyph, 14, 24, item);
      close->setObjectName("close");
      close->isClose = true;
      // Copied, since the tab list can change while the menu is open. For the same reason the jump
      // below goes by key and not by index.
      std::function<void()> closeAction = t.closeAction;
      close->onTap = [closeAction, menu] {
        closeAction();
        menu->close();
      };
      // Hidden until the pointer is over the entry. eventFilter recognises entries by the "item:"
      // prefix and finds this icon by its name "close", so those names must stay in step.
      close->setVisible(false);
      l->addWidget(close);
      item->installEventFilter(this);
    }
    action->setDefaultWidget(item);
    action->setData(key);
    connect(action, &QAction::triggered, this, [this, key] { controller_.jumpToByKey(key); });
    menu->addAction(action);
  }
  return menu;
}

void DesktopTab::onWheel(double deltaY) {
  if (strip_->horizontalScrollBar()->maximum() <= 0) return;
  // Overwritten rather than added up, so the timer works with the latest delta. One usual wheel
  // notch of 120 moves the strip 2.5 * 120 = 300 pixels to the right, and -120 the same way back,
  // within the limits animateStrip sets.
  pendingDelta_ = deltaY;
  scrollDebounce_ = singleShot(ctx_.timers(), 50, [this] {
    double target = strip_->horizontalScrollBar()->value() + 2.5 * pendingDelta_;
    animateStrip(target, 200);
  });
}

void DesktopTab::animateStrip(double target, int ms) {
  QScrollBar* bar = strip_->horizontalScrollBar();
  // Keeps the target inside the scroll range: with a maximum of 180, a request for 300 ends at 180
  // and -40 ends at 0.
  target = std::clamp(target, 0.0, double(bar->maximum()));
  ++scrollAnimations_;
  lastScrollTarget_ = target;
  // A running animation has to stop first, or both would write to the scroll bar in turn. The new
  // one starts from the bar's present value, so the movement goes on from where it was.
  if (animation_) animation_->stop();
  auto* a = new QVariantAnimation(this);
  a->setStartValue(double(bar->value()));
  a->setEndValue(target);
  a->setDuration(ms);
  a->setEasingCurve(QEasingCurve::InOutQuad);
  connect(a, &QVariantAnimation::valueChanged, bar, [bar](const QVariant& v) { bar->setValue(qRound(v.toDouble())); });
  animation_ = a;
  a->start(QAbstractAnimation::DeleteWhenStopped);
}

// ---- window frame ----

QCoro::Task<bool> DesktopTab::toggleMaximize() {
  NativeWindow* w = window();
  if (!w) co_return false;
  // The result is the state just asked for, not one read back from the window; onBarTap passes it
  // on to the global state.
  if (!w->isMaximized()) {
    w->showMaximized();
    co_return true;
  }
  w->showNormal();
  co_return false;
}

void DesktopTab::setMaximizedFlag(bool v) {
  ctx_.stateGlobal().setMaximized(v);
  // Detached because the caller is an event filter, which cannot wait for the save.
  detach(saveFrame(), &ctx_.log(), "Error saving window position");
  update();
}

QCoro::Task<> DesktopTab::saveFrame(bool flush) {
  try {
    if (controller_.tabType() == DesktopTabType::main) {
      // A main window is saved without an id. Other kinds need both type and id in the context,
      // and without them nothing is saved.
      co_await windowPositions(ctx_).saveWindowPosition(WindowType::Main, std::nullopt, flush);
    } else if (ctx_.kWindowType && ctx_.kWindowId) {
      co_await windowPositions(ctx_).saveWindowPosition(*ctx_.kWindowType, *ctx_.kWindowId, flush);
    }
  } catch (const Cancelled&) {
    // Passed on, so that a cancelled task really ends. Other standard exceptions are only logged,
    // which lets onWindowClose continue after a failed save.
    throw;
  } catch (const std::exception& e) {
    ctx_.log().print(std::string("Error saving window position: ") + e.what());
  }
}

void DesktopTab::onBarTap() {
  // In an incoming-only build the bar does not react to taps while the first tab is selected.
  if (ctx_.bind().isIncomingOnly() && controller_.value().selected == 0) return;
  if (!options_.showMaximize) return;
  BarTapMemory& m = ctx_.single<BarTapMemory>();
  const int64_t now = ctx_.timers().wallMs();
  const std::optional<int64_t> previous = m.lastTapMs;
  // Stored before the comparison, so each tap is measured against the one just before it. With a
  // double-click time of 500 ms, taps at 0 and 300 toggle the window, while one at 900 comes 600
  // after the last and does not.
  m.lastTapMs = now;
  if (!previous || now - *previous >= ctx_.bind().getDoubleClickTime()) return;
  QPointer<DesktopTab> self(this);
  spawn([self]() -> QCoro::Task<> {
    // The view can go before the task starts or during the toggle, so it is tested on both sides
    // of the wait.
    if (!self) co_return;
    bool maximized = co_await self->toggleMaximize();
    if (self) self->ctx_.stateGlobal().setMaximized(maximized);
  }, &ctx_.log(), "toggleMaximize");
}

void DesktopTab::restoreWait(std::function<bool()> check, std::function<void()> closeStep) {
  restorePollCount_ = 0;
  restorePoll_ = periodic(ctx_.timers(), 30, [this, check, closeStep] {
    ++restorePollCount_;
    // Goes on as soon as the check turns false, or at the 30th poll whatever it says, so closing
    // cannot hang on it. That is at most 30 * 30 = 900 ms, and closeStep follows 700 ms later; if
    // the check ends at the third poll, closeStep runs after about 90 + 700 = 790 ms.
    if (check() && restorePollCount_ < 30) return;
    restorePoll_.cancel();
    closeStepTimer_ = singleShot(ctx_.timers(), 700, closeStep);
  });
}

void DesktopTab::sessionCloseStep() {
  if (controller_.length() > 0) {
    ctx_.log().print("close not empty multiwindow from taskbar");
    controller_.clear();
  }
  const int id = windowId();
  WindowHub& hub = shellOf(ctx_).hub();
  // The window is hidden and not closed, and the manager is told by id afterwards. The task below
  // holds the manager and the id instead of `this`, so it does not need the view to stay.
  if (hub.isOpen(id)) hub.hide(id);
  KorvaneMultiWindowManager* wm = &korvaneWinManager(ctx_);
  spawn([wm, id]() -> QCoro::Task<> { co_await wm->sessionWindowHidden(id); }, &ctx_.log(), "hide");
}

QCoro::Task<> DesktopTab::onWindowClose() {
  QPointer<DesktopTab> self(this);
  // Saved first, while the window still has the frame the user left it with; leaving full screen
  // further down would change it. The view may be gone after the wait, so its members are used
  // only past the check.
  co_await saveFrame(true);
  if (!self) co_return;
  WindowHub& hub = shellOf(ctx_).hub();
  const int id = windowId();
  if (isMainKind()) {
    KorvaneMultiWindowManager& wm = korvaneWinManager(ctx_);
    const std::vector<int>& active = wm.activeWindows();
    // Window 0 is taken off the active list only if it is on it, so closing a window that is
    // already hidden does not unregister it twice.
    if (std::find(active.begin(), active.end(), 0) != active.end()) co_await wm.unregisterActiveWindow(0);
    if (!self) co_return;
    WindowHub* h = &hub;
    // Holds the hub and the id rather than `this`, and asks again whether the window is open,
    // because after full screen it runs only when the waits in restoreWait are over.
    auto hide = [h, id] {
      if (h->isOpen(id)) h->hide(id);
    };
    if (fullscreenQuery()) {
      if (hub.isOpen(id)) hub.setFullscreen(id, false);
      restoreWait(fullscreenQuery, hide);
    } else {
      hide();
    }
    co_return;
  }
  if (options_.onWindowCloseButton) {
    bool go = co_await options_.onWindowCloseButton();
    // A refusal leaves the window exactly as it was: the question comes before full screen is left
    // and before any tab is cleared.
    if (!self || !go) co_return;
  }
  if (fullscreenQuery()) {
    if (hub.isOpen(id)) hub.setFullscreen(id, false);
    ctx_.stateGlobal().setFullscreen(false, false);
    // The tabs are cleared only after the wait, so the session pages stay in place while the
    // window returns from full screen.
    restoreWait(fullscreenQuery, [this] { sessionCloseStep(); });
  } else {
    sessionCloseStep();
  }
}

bool DesktopTab::eventFilter(QObject* watched, QEvent* e) {
  if (!strip_ || !row_) return false;  // still being built
  // Window events are only observed here: this branch returns false, so the window still handles
  // them itself.
  if (watched == window()) {
    StateGlobal& sg = ctx_.stateGlobal();
    switch (e->type()) {
      case QEvent::WindowActivate:
        sg.isFocused.set(true);
        break;
      case QEvent::WindowDeactivate:
        sg.isFocused.set(false);
        break;
      case QEvent::WindowStateChange: {
        auto* w = static_cast<QWidget*>(watched);
        auto old = static_cast<QWindowStateChangeEvent*>(e)->oldState();
        if (w->isMinimized()) {
          sg.isMinimized = true;
          // A minimised window is neither maximised nor saved; the flag comes back through the
          // next branch if it is restored to maximised.
          sg.setMaximized(false);
        } else if (w->isMaximized()) {
          sg.isMinimized = false;
          setMaximizedFlag(true);
        } else if (old & (Qt::WindowMaximized | Qt::WindowMinimized)) {
          sg.isMinimized = false;
          setMaximizedFlag(false);
        }
        break;
      }
      case QEvent::Move:
      case QEvent::Resize:
        detach(saveFrame(), &ctx_.log(), "Error saving window position");
        break;
      default:
        break;
    }
    return false;
  }
  if (watched == strip_->viewport() && e->type() == QEvent::Wheel) {
    onWheel(static_cast<QWheelEvent*>(e)->angleDelta().y());
    // Consumed, so the scroll area does not also scroll by itself next to the animation.
    return true;
  }
  if ((watched == strip_->viewport() || watched == row_) && e->type() == QEvent::Resize) updateVisibility();
  if (watched->objectName().startsWith("item:")) {
    auto* item = static_cast<QWidget*>(watched);
    if (auto* close = item->findChild<ActionIcon*>("close")) {
      if (e->type() == QEvent::HoverEnter || e->type() == QEvent::Enter) close->setVisible(true);
      if (e->type() == QEvent::HoverLeave || e->type() == QEvent::Leave) close->setVisible(false);
    }
    return false;
  }
  // The empty bar: pans move the window, taps count towards a double click.
  if (watched == bar_ || watched == strip_->viewport() || watched == row_) {
    if (e->type() == QEvent::MouseButtonPress) {
      auto* me = static_cast<QMouseEvent*>(e);
      if (me->button() == Qt::LeftButton) {
        // Set by a left press alone, so moves and releases that belong to other buttons find no
        // start point and are ignored.
        pressPos_ = me->globalPosition().toPoint();
        panning_ = false;
      }
    } else if (e->type() == QEvent::MouseMove && pressPos_) {
      auto* me = static_cast<QMouseEvent*>(e);
      // Small movements still count as a tap. With a drag distance of 10, moving 6 across and 4
      // down adds up to 10 and starts the pan; panning_ then keeps startDragging to one call per
      // press.
      if (!panning_ && (me->globalPosition().toPoint() - *pressPos_).manhattanLength() >= QApplication::startDragDistance()) {
        panning_ = true;
        if (startDragging) startDragging();
      }
    } else if (e->type() == QEvent::MouseButtonRelease && pressPos_) {
      // An unaccepted mouse event travels on to the parent widgets, which are filtered here too.
      // Clearing the point at first sight makes one release count as one tap, not several.
      pressPos_.reset();
      // A release that ends a pan is not a tap, so dragging the window twice in a row does not
      // maximise it.
      if (panning_) {
        panning_ = false;
        WindowHub& hub = shellOf(ctx_).hub();
        if (hub.isOpen(windowId())) hub.setMovable(windowId(), false);
      } else {
        onBarTap();
      }
    }
  }
  return QWidget::eventFilter(watched, e);
}

}  // namespace korvane
