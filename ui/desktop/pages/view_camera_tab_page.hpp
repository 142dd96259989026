// The tab bar of a view-camera window: one tab per peer, each a camera page. It answers the
// window's methods, titles the window after the selected tab, decides what the window's
// close button does and closes the window when its last tab goes. It is the remote-desktop
// window's pattern without the restart, lock and Ctrl+Alt+Del entries, with a connection
// token in place of a switch id.
#pragma once

#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvane {

class DesktopTab;
class DesktopTabController;
class InstanceContext;
class ViewCameraPage;

// "[View Camera Page] call <method> with args <args> from window <id>", with passwords,
// tokens and switch ids redacted.
QString viewCameraMethodLogLine(const QString& method, const nlohmann::ordered_json& args, int fromWindow);
// What the main window gets for "move_tab_to_new_window": "<window>,<peer>,<session>,ViewCamera".
QString viewCameraMoveTabArgument(int windowId, const QString& peerId, const QUuid& sessionId);

enum class ViewCameraTabMenuEntry { toggleToolbar, moveTab, divider, copyFingerprint, close };
// The tab menu's entries for a window of `tabCount` tabs.
std::vector<ViewCameraTabMenuEntry> viewCameraTabMenuEntries(int tabCount);

class ViewCameraTabPage : public QWidget {
  Q_OBJECT
 public:
  // `params`: the window arguments ("windowId", "id", "session_id", "tab_window_id",
  // "display", "displays", "screen_rect", "password", "connToken", "forceRelay",
  // "isSharedPassword").
  ViewCameraTabPage(InstanceContext& ctx, nlohmann::ordered_json params, QWidget* parent = nullptr);
  ~ViewCameraTabPage() override;

  DesktopTabController& controller() { return *controller_; }
  DesktopTab* tabView() const { return tab_; }
  int windowId() const { return windowId_; }
  ViewCameraPage* page(const QString& peerId) const;
  QStringList peers() const;
  // Pages built so far (one per tab added; a request for a peer with a tab builds none).
  int pagesBuilt() const { return pagesBuilt_; }

  // A window method and its reply (null for most).
  QCoro::Task<nlohmann::ordered_json> handle(QString method, nlohmann::ordered_json arg, int from);
  // Whether the window may close.
  QCoro::Task<bool> handleWindowCloseButton();
  // The close button of a tab and the tab menu's "Close": the session's end note first.
  QCoro::Task<> closeTab(QString peerId);
  // The right-click menu of a peer's tab; `closeMenu` closes the popup it is shown in.
  QWidget* buildTabMenu(const QString& peerId, std::function<void()> closeMenu);
  // The content of a tab: icon, connection picture with its tooltip, label, unread count.
  QWidget* buildTab(const QString& peerId, QWidget* icon, QWidget* label);

 private:
  // Adds the tab of a request; a peer with a tab already only has it selected. False when
  // the request was refused (no peer id, or a session id that is no UUID).
  bool addTab(const nlohmann::ordered_json& request);
  void onTabSelected(const QString& peerId);
  void onRemoveId(const QString& peerId);
  void dropUnusedPages();
  void updateRemoteCount();

  InstanceContext& ctx_;
  nlohmann::ordered_json params_;
  int windowId_ = 0;
  std::shared_ptr<DesktopTabController> controller_;
  DesktopTab* tab_ = nullptr;
  std::vector<QPointer<ViewCameraPage>> pages_;
  int pagesBuilt_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
