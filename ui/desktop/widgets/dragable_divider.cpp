/*
 * Draws a one-pixel vertical line between paddings and turns mouse moves into horizontal steps for
 * a callback. A press stores the starting x; each move reports its distance from the last stored
 * x.
 */
#include "desktop/widgets/dragable_divider.hpp"

#include <QMouseEvent>
#include <QPainter>

namespace korvane {

DraggableDivider::DraggableDivider(std::function<void(double)> onPointerMove, QMargins padding, QWidget* parent)
    : QWidget(parent), onPointerMove_(std::move(onPointerMove)), padding_(padding) {
  setCursor(Qt::SizeHorCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  setFixedWidth(1 + padding_.left() + padding_.right());
}

QSize DraggableDivider::sizeHint() const { return QSize(1 + padding_.left() + padding_.right(), 0); }

void DraggableDivider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(QRect(padding_.left(), padding_.top(), 1, height() - padding_.top() - padding_.bottom()),
             QColor::fromRgba(kColor));
}

void DraggableDivider::mousePressEvent(QMouseEvent* e) { lastX_ = e->globalPosition().x(); }

void DraggableDivider::mouseMoveEvent(QMouseEvent* e) {
  // Global coordinates, because local ones would shift whenever the callback's resizing moves the
  // divider itself.
  double x = e->globalPosition().x();
  double dx = x - lastX_;
  // Updated before the button check.
  lastX_ = x;
  if (e->buttons() == Qt::NoButton) return;
  if (onPointerMove_) onPointerMove_(dx);
}

}  // namespace korvane
