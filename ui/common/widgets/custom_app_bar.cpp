/*
 * Turns mouse movement into drag steps for a callback. Events reach the bar directly or through
 * the filter on its child, and both ways share one dragging flag and one last position.
 */
#include "common/widgets/custom_app_bar.hpp"

#include <QMouseEvent>
#include <QVBoxLayout>

namespace korvane {

CustomAppBar::CustomAppBar(QWidget* child, PanUpdate onPanUpdate, QWidget* parent)
    : QWidget(parent), onPanUpdate_(std::move(onPanUpdate)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child) {
    layout->addWidget(child);
    // Drags that start on the child move the window too.
    child->installEventFilter(this);
  }
}

QSize CustomAppBar::sizeHint() const { return {QWidget::sizeHint().width(), kPreferredHeight}; }

bool CustomAppBar::press(QPointF globalPos) {
  dragging_ = true;
  last_ = globalPos;
  // Not consumed, so the child still gets the press and can react to a click.
  return false;
}

bool CustomAppBar::move(QPointF globalPos) {
  if (!dragging_) return false;
  // Each step counts from the previous move, not from the press: x going 100, 103, 107 reports 3,
  // then 4. Global positions are needed because local ones would shift as the window follows the
  // pointer.
  QPointF delta = globalPos - last_;
  last_ = globalPos;
  if (onPanUpdate_ && !delta.isNull()) onPanUpdate_(delta);
  return true;
}

bool CustomAppBar::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      return press(static_cast<QMouseEvent*>(event)->globalPosition());
    case QEvent::MouseMove:
      return move(static_cast<QMouseEvent*>(event)->globalPosition());
    case QEvent::MouseButtonRelease: dragging_ = false; break;
    default: break;
  }
  return QWidget::eventFilter(watched, event);
}

void CustomAppBar::mousePressEvent(QMouseEvent* e) { press(e->globalPosition()); }
void CustomAppBar::mouseMoveEvent(QMouseEvent* e) { move(e->globalPosition()); }
void CustomAppBar::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }

}  // namespace korvane
