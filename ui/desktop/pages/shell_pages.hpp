// Minimal root views for the window kinds whose own pages are not part of this build yet:
// the main window's tab page, the connection-manager page, the install page and the
// session screens. A session screen keeps the peers it was asked to open as its tabs and
// answers the session-window methods that the window manager sends.
#pragma once

#include <QLabel>
#include <QStringList>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "consts/consts.hpp"
#include "main/app_shell.hpp"

namespace korvane {

class InstanceContext;

// The shell's root views made from the pages below.
RootViews shellPages();

QWidget* makeDesktopTabPage(InstanceContext& ctx);
QWidget* makeDesktopServerPage(InstanceContext& ctx);
QWidget* makeInstallPage(InstanceContext& ctx);

class SessionScreen : public QWidget {
  Q_OBJECT
 public:
  SessionScreen(InstanceContext& ctx, WindowType kind, const nlohmann::ordered_json& argument);
  const QStringList& peers() const { return peers_; }
  // The window's handler of calls from other windows.
  QCoro::Task<nlohmann::ordered_json> handle(QString method, nlohmann::ordered_json arg, int from);

 protected:
  bool event(QEvent* e) override;

 private:
  void addPeer(const QString& id);
  void refresh();
  InstanceContext& ctx_;
  WindowType kind_;
  QStringList peers_;
  QLabel* title_;
  QLabel* tabs_;
};

}  // namespace korvane
