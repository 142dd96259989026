// The tab page of a session window as the window tests see it: the remote-desktop window's
// own tab page, or the placeholder screen of the kinds that have no page of their own yet.
#pragma once

#include <QStringList>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "desktop/pages/shell_pages.hpp"
#include "desktop/screen/desktop_remote_screen.hpp"
#include "main/tab_controller.hpp"

namespace korvane::testing {

struct SessionTabs {
  SessionScreen* placeholder = nullptr;
  ConnectionTabPage* remote = nullptr;

  static SessionTabs of(QWidget* window) {
    SessionTabs t;
    if (!window) return t;
    t.remote = window->findChild<ConnectionTabPage*>();
    if (!t.remote) t.placeholder = window->findChild<SessionScreen*>();
    return t;
  }
  explicit operator bool() const { return placeholder || remote; }
  QStringList peers() const {
    if (placeholder) return placeholder->peers();
    QStringList out;
    for (const TabInfo& t : remote->controller().value().tabs) out << t.key;
    return out;
  }
  DesktopTabController& controller() const { return placeholder ? placeholder->controller() : remote->controller(); }
  DesktopTab* tabView() const { return placeholder ? placeholder->tabView() : remote->tabView(); }
  QCoro::Task<nlohmann::ordered_json> handle(QString method, nlohmann::ordered_json arg, int from) const {
    return placeholder ? placeholder->handle(std::move(method), std::move(arg), from)
                       : remote->handle(std::move(method), std::move(arg), from);
  }
  // The object name of the page of a peer's tab.
  QString pageName(const QString& peer) const { return (remote ? "RemotePage:" : "SessionPage:") + peer; }
};

}  // namespace korvane::testing
