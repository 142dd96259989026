// Minimal root views for the window kinds whose own pages are not part of this build yet:
// the main window's tab page, the connection-manager page, the install page and the
// session screens. A session screen shows the peers it was asked to open as the tabs of
// its tab bar and answers the session-window methods that the window manager sends.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <QUuid>

#include <map>
#include <memory>
#include <vector>

#include "consts/consts.hpp"
#include "main/app_shell.hpp"

namespace korvane {

class DesktopTab;
class OverlayDialogManager;
struct SessionEnv;
class DesktopTabController;
class InstanceContext;

// The shell's root views made from the pages below.
RootViews shellPages();

// What a session's models take from the window that shows it: the cursor model reads the
// peer's show-remote-cursor state and marks its remote-cursor-moved state (both the
// window's per-peer states; missing ones count as false and are left alone), and an
// incoming print job opens its dialog on `dialogs`, the session's dialog manager.
void wireSessionEnv(InstanceContext& ctx, OverlayDialogManager& dialogs, SessionEnv& env);

QWidget* makeDesktopTabPage(InstanceContext& ctx);
// The connection manager's page; its tab controller is bound to the global session's
// controlled-side and chat models while the page lives.
QWidget* makeDesktopServerPage(InstanceContext& ctx);
// The tab controller of a page made by makeDesktopServerPage; null for any other widget.
DesktopTabController* cmTabsOf(QWidget* serverPage);
QWidget* makeInstallPage(InstanceContext& ctx);

// A session window's root: the tab bar with one tab per peer it was asked to open, each
// tab's page a placeholder until the window's own pages take its place.
class SessionScreen : public QWidget {
  Q_OBJECT
 public:
  SessionScreen(InstanceContext& ctx, WindowType kind, const nlohmann::ordered_json& argument);
  ~SessionScreen() override;
  // The peers of the tabs, in tab order.
  QStringList peers() const;
  DesktopTabController& controller() { return *controller_; }
  DesktopTab* tabView() const { return tab_; }
  // The window's handler of calls from other windows.
  QCoro::Task<nlohmann::ordered_json> handle(QString method, nlohmann::ordered_json arg, int from);

 private:
  void addPeer(const QString& id);
  QWidget* makePage(const QString& id);
  void dropUnusedPages();
  InstanceContext& ctx_;
  WindowType kind_;
  std::shared_ptr<DesktopTabController> controller_;
  DesktopTab* tab_ = nullptr;
  std::vector<QPointer<QWidget>> pages_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
