// The remote-desktop window: its root view and the tab page with one tab per peer, each a
// remote page. The tab page answers the methods other windows send to remote-desktop
// windows, decides what closing a tab or the window does, shows the connection icon and
// the tab menu in each tab, and hands a running session to another window.
#pragma once

#include <QPointer>
#include <QRectF>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

#include "main/app_shell.hpp"

#include <QLabel>

namespace korvane {

class AppLifecycleSource;
class DesktopTab;
class DesktopTabController;
class FFI;
class FfiModel;
class InstanceContext;
class RemotePage;

class ConnectionTabPage : public QWidget {
  Q_OBJECT
 public:
  ConnectionTabPage(InstanceContext& ctx, nlohmann::ordered_json params, QWidget* parent = nullptr);
  ~ConnectionTabPage() override;

  int windowId() const { return windowId_; }
  DesktopTabController& controller() { return *controller_; }
  DesktopTab* tabView() const { return tab_; }
  RemotePage* page(const QString& peerId) const;
  // The hint in the tab bar's tail (shown only while the selected session is in relative
  // mouse mode).
  QWidget* relativeMouseHint() const { return hint_; }
  // The pages' lifecycle source (tests drive their own); the toolkit's when null.
  static void setLifecycleForTesting(InstanceContext& ctx, AppLifecycleSource* source);

  // A window method with its reply (null for most).
  QCoro::Task<nlohmann::ordered_json> handle(QString method, nlohmann::ordered_json arg, int fromWindowId);
  // Whether the window may close.
  QCoro::Task<bool> handleWindowCloseButton();
  // The tab's close button and the tab menu's "Close": the end note first.
  QCoro::Task<bool> closeTab(QString peerId);
  // The right-click menu of a tab.
  QWidget* buildTabMenu(const QString& peerId, std::function<void()> dismiss);
  // The row of a tab's label: icon, connection icon with its tooltip, label, unread badge.
  QWidget* buildTabLabel(const QString& peerId, QWidget* icon, QWidget* label);

 private:
  // Builds the page of a request and adds its tab; a peer that has a tab already only gets
  // it selected (no page is built, so its live states stay as they are).
  void addTab(const nlohmann::ordered_json& request, const std::optional<QUuid>& sessionId);
  void onTabSelected(const QString& peerId);
  void onRemoveId(const QString& peerId);
  void updateRemoteCount();
  void refreshHint();
  void moveTabToNewWindow(const QString& peerId);
  QCoro::Task<nlohmann::ordered_json> newRemoteDesktop(nlohmann::ordered_json arg);
  nlohmann::ordered_json cachedSessionData(const nlohmann::ordered_json& arg);
  QCoro::Task<nlohmann::ordered_json> remoteWindowCoords();
  void dropUnusedPages();

  InstanceContext& ctx_;
  nlohmann::ordered_json params_;
  int windowId_ = 0;
  std::optional<QString> firstId_;
  bool hasScreenRect_ = false;
  std::optional<int> firstDisplay_;
  std::shared_ptr<DesktopTabController> controller_;
  DesktopTab* tab_ = nullptr;
  QLabel* hint_ = nullptr;
  std::vector<QPointer<RemotePage>> pages_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class DesktopRemoteScreen : public QWidget {
  Q_OBJECT
 public:
  DesktopRemoteScreen(InstanceContext& ctx, nlohmann::ordered_json params, QWidget* parent = nullptr);
  ~DesktopRemoteScreen() override;
  ConnectionTabPage* tabPage() const { return tabPage_; }
  // The window's global FfiModel; null when the instance has no global session.
  FfiModel* ffiModel() const;

 private:
  std::shared_ptr<FFI> globalFFI_;
  ConnectionTabPage* tabPage_ = nullptr;
};

// The remote-desktop window's root view and its method handler.
SessionView makeRemoteScreen(InstanceContext& ctx, const nlohmann::ordered_json& params);

}  // namespace korvane
