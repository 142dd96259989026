// The root of every window's view tree. rebuild() makes every view of the window pick up
// new texts and colours (after a change of language or theme) without recreating it, so
// sessions and inputs survive.
#pragma once

#include <QEvent>
#include <QWidget>

#include <functional>
#include <optional>
#include "common/source_location.hpp"

namespace korvane {

// Sent to every view below a RefreshWrapper on rebuild; views that cache texts or colours
// re-read them when they receive it.
class RebuildEvent : public QEvent {
 public:
  static QEvent::Type eventType();
  RebuildEvent() : QEvent(eventType()) {}
};

class RefreshWrapper : public QWidget {
  Q_OBJECT
 public:
  using Builder = std::function<QWidget*(RefreshWrapper* parent)>;
  struct Hooks {
    // The window's debug console; the line is logged at the place given.
    std::function<void(const QString&, SourceLocation)> print;
    std::function<void()> updateSystemWindowTheme;
  };

  // `windowId`: the session window's id; none in the main window, the connection manager
  // and the install page.
  RefreshWrapper(Builder builder, std::optional<int> windowId, Hooks hooks, QWidget* parent = nullptr);

  // The window's content (its navigator context), once built.
  QWidget* content() const { return content_; }
  // The nearest wrapper above `w`, or nullptr after printing the reason to `print`.
  static RefreshWrapper* of(QWidget* w, const std::function<void(const QString&, SourceLocation)>& print);

  void rebuild();
  int rebuildCount() const { return rebuilds_; }

 Q_SIGNALS:
  void rebuilt();

 private:
  std::optional<int> windowId_;
  Hooks hooks_;
  QWidget* content_ = nullptr;
  int rebuilds_ = 0;
};

}  // namespace korvane
