/*
 * Watches the mouse events of a region and its child through one event filter and swallows clicks,
 * releases, wheel turns and moves. Hover moves are turned into window coordinates and passed to
 * the input model, while presses, entering and leaving only call the optional hooks.
 */
#include "desktop/widgets/camera_pointer_region.hpp"

#include <QEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "models/session_model/input_model.hpp"

namespace korvane {

CameraRawPointerMouseRegion::CameraRawPointerMouseRegion(InputModel& inputModel, QWidget* child, Hooks hooks,
                                                         QWidget* parent)
    : QWidget(parent), input_(inputModel), child_(child), hooks_(std::move(hooks)) {
  setObjectName("CameraRawPointerMouseRegion");
  // Without tracking Qt reports moves only while a button is held, and those are the ones handle()
  // drops.
  setMouseTracking(true);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  if (child_) {
    box->addWidget(child_);
    child_->setMouseTracking(true);
    // The child receives the events over its own area first, so it needs the filter as well as the
    // region.
    child_->installEventFilter(this);
  }
  installEventFilter(this);
}

bool CameraRawPointerMouseRegion::eventFilter(QObject* watched, QEvent* e) {
  if ((watched == this || watched == child_) && handle(e)) return true;
  return QWidget::eventFilter(watched, e);
}

bool CameraRawPointerMouseRegion::handle(QEvent* e) {
  switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      if (hooks_.onPointerDown) hooks_.onPointerDown();
      return true;
    case QEvent::MouseButtonRelease:
    case QEvent::Wheel: return true;
    case QEvent::MouseMove: {
      auto* m = static_cast<QMouseEvent*>(e);
      // Only the hover of the pointer counts; a drag over a camera moves nothing.
      if (m->buttons() != Qt::NoButton) return true;
      // In the window's coordinates, as the canvas measures them; above the window's top the
      // pointer counts as on its edge.
      const QPointF at = window() ? window()->mapFromGlobal(m->globalPosition()) : mapFromGlobal(m->globalPosition());
      ++hovers_;
      // A pointer 3 pixels above the window's top gives y = -3 and is passed on as 0.
      input_.handlePointerDevicePos("mouse", true, "", at.x(), std::max(0.0, at.y()));
      return true;
    }
    case QEvent::Enter:
      if (hooks_.onEnter) hooks_.onEnter();
      // Not consumed, so Qt's own handling of entering still runs.
      return false;
    case QEvent::Leave:
      if (hooks_.onExit) hooks_.onExit();
      return false;
    default: return false;
  }
}

}  // namespace korvane
