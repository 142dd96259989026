/*
 * Wraps a given widget in a rounded, coloured box and turns pointer events into a repaint, a
 * delayed tooltip and a call to onPressed. The outer widget receives the events and keeps the
 * hover and press flags, while the inner box asks it for the fill whenever it paints. A change of
 * the hover flag therefore has to be followed by an update of the box.
 */
#include "desktop/widgets/menu_button.hpp"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QToolTip>

namespace korvane {

namespace {

// The rounded box; its owner tells it the fill.
class MenuButtonBox : public QWidget {
 public:
  MenuButtonBox(MenuButton* owner) : QWidget(owner), owner_(owner) { setObjectName("MenuButtonBox"); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), MenuButton::kRadius, MenuButton::kRadius);
    p.fillPath(path, owner_->fill());
  }

 private:
  MenuButton* owner_;
};

}  // namespace

MenuButton::MenuButton(TimerService& timers, QWidget* child, MenuButtonOptions options, QWidget* parent)
    : QWidget(parent), timers_(timers), o_(std::move(options)), child_(child) {
  setObjectName("MenuButton");
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(o_.padding);
  outer->setSpacing(0);
  box_ = new MenuButtonBox(this);
  outer->addWidget(box_);
  auto* inner = new QHBoxLayout(box_);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(0);
  // The button takes the pointer, not its box or content.
  box_->setAttribute(Qt::WA_TransparentForMouseEvents);
  child_->setAttribute(Qt::WA_TransparentForMouseEvents);
  inner->addWidget(child_);
  setToolTip(o_.tooltip);
}

void MenuButton::enterEvent(QEnterEvent* e) {
  QWidget::enterEvent(e);
  hover_ = true;
  box_->update();
  if (o_.tooltip.isEmpty()) return;
  QPointer<MenuButton> self(this);
  // The callback can come due after the button is gone or the pointer has left, so it tests the
  // guarded pointer first and the hover flag second.
  tooltipTimer_ = singleShot(timers_, kTooltipDelayMs, [self] {
    if (self && self->hover_)
      QToolTip::showText(self->mapToGlobal(QPoint(0, self->height())), self->o_.tooltip, self);
  });
}

void MenuButton::leaveEvent(QEvent* e) {
  QWidget::leaveEvent(e);
  hover_ = false;
  pressed_ = false;
  tooltipTimer_.cancel();
  box_->update();
}

void MenuButton::mousePressEvent(QMouseEvent* e) {
  e->accept();
  pressed_ = e->button() == Qt::LeftButton;
}

void MenuButton::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  // Pressing inside, dragging out and letting go there is no tap, because the release point must
  // lie within the button.
  const bool tap = pressed_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
  pressed_ = false;
  if (tap && o_.onPressed) {
    // Calls a copy: the callback may delete this button, and o_.onPressed would then be destroyed
    // while it is running.
    auto fn = o_.onPressed;
    fn();
  }
}

bool MenuButton::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) return true;  // shown by the button's own timer
  return QWidget::event(e);
}

}  // namespace korvane
