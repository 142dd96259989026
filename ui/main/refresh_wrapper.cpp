#include "main/refresh_wrapper.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QVBoxLayout>

#include <vector>

namespace korvane {

QEvent::Type RebuildEvent::eventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

RefreshWrapper::RefreshWrapper(Builder builder, std::optional<int> windowId, Hooks hooks,
                               QWidget* parent)
    : QWidget(parent), windowId_(windowId), hooks_(std::move(hooks)) {
  setObjectName("RefreshWrapper");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (builder) content_ = builder(this);
  if (content_) layout->addWidget(content_);
}

RefreshWrapper* RefreshWrapper::of(QWidget* w, const std::function<void(const QString&, SourceLocation)>& print) {
  for (QWidget* p = w; p; p = p->parentWidget())
    if (auto* r = qobject_cast<RefreshWrapper*>(p)) return r;
  if (print)
    print("RefreshWrapperState not exists in this context, perhaps RefreshWrapper is not exists?",
          SourceLocation::current());
  return nullptr;
}

void RefreshWrapper::rebuild() {
  QString id = windowId_ ? QString::number(*windowId_) : QStringLiteral("main");
  if (hooks_.print) hooks_.print("=====Global State Rebuild (win-" + id + ")=====", SourceLocation::current());
  if (content_) {
    // Every view below, even those that cache their content, and the overlays above the
    // content (they are the wrapper's children too).
    // A view may replace its children while it rebuilds: those already gone are skipped.
    std::vector<QPointer<QWidget>> views;
    for (QWidget* v : findChildren<QWidget*>()) views.emplace_back(v);
    for (const QPointer<QWidget>& v : views) {
      if (!v) continue;
      RebuildEvent ev;
      QCoreApplication::sendEvent(v, &ev);
      v->update();
    }
  }
  if (hooks_.updateSystemWindowTheme) hooks_.updateSystemWindowTheme();
  ++rebuilds_;
  update();
  Q_EMIT rebuilt();
}

}  // namespace korvane
