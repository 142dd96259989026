/*
 * Ties view properties to functions that are run again when the window rebuilds or the palette
 * changes, and removes views early. The text, tooltip and colour helpers all go through one event
 * filter object, which the view owns, so a binding ends with its view.
 */
#include "main/view_binding.hpp"

#include <QEvent>

#include "main/instance_context.hpp"
#include "main/refresh_wrapper.hpp"
#include "main/translate.hpp"

namespace korvane {

namespace {

// Lives as the view's child and re-runs the binding on the view's rebuild and palette change.
class ViewBinding : public QObject {
 public:
  ViewBinding(QWidget* view, std::function<void()> apply) : QObject(view), apply_(std::move(apply)) {
    view->installEventFilter(this);
    run();
  }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == RebuildEvent::eventType() || e->type() == QEvent::PaletteChange) run();
    // The event is only observed; the view still has to handle it.
    return false;
  }

 private:
  void run() {
    // A binding that sets the view's palette sees its own change: once is enough.
    if (running_) return;
    running_ = true;
    apply_();
    running_ = false;
  }
  std::function<void()> apply_;
  bool running_ = false;
};

}  // namespace

void bindView(QWidget* view, std::function<void()> apply) { new ViewBinding(view, std::move(apply)); }

void retireView(QWidget* view) {
  if (!view) return;
  // The parent must be read before it is cleared below. With the view as context, the connection
  // vanishes if the view is deleted first, so it is never deleted twice.
  if (QObject* owner = view->parent())
    QObject::connect(owner, &QObject::destroyed, view, [view] { delete view; });
  view->hide();
  view->setParent(nullptr);
  view->deleteLater();
}

void bindToolTip(QWidget* view, std::function<QString()> text) {
  bindView(view, [view, text = std::move(text)] { view->setToolTip(text()); });
}

void bindColor(QWidget* view, QPalette::ColorRole role, std::function<QColor()> color) {
  bindView(view, [view, role, color = std::move(color)] {
    QColor c = color();
    // Setting an equal colour would only cause another palette change.
    if (view->palette().color(role) == c) return;
    QPalette p = view->palette();
    p.setColor(role, c);
    view->setPalette(p);
  });
}

std::function<QString()> translated(InstanceContext& ctx, QString text) {
  return [&ctx, text = std::move(text)] { return ctx.translator().translate(text); };
}

}  // namespace korvane
