// The tab bar of a file-transfer window: one tab per peer, each a file manager page. It
// answers the window's methods, decides what the window's close button does and closes
// the window when its last tab goes.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

namespace korvane {

class DesktopTab;
class DesktopTabController;
class InstanceContext;
class FileManagerPage;

class FileManagerTabPage : public QWidget {
  Q_OBJECT
 public:
  FileManagerTabPage(InstanceContext& ctx, nlohmann::ordered_json params, QWidget* parent = nullptr);
  ~FileManagerTabPage() override;

  DesktopTabController& controller() { return *controller_; }
  DesktopTab* tabView() const { return tab_; }
  int windowId() const { return windowId_; }
  FileManagerPage* page(const QString& peerId) const;

  // A window method; every call answers nothing.
  QCoro::Task<nlohmann::ordered_json> handle(QString method, nlohmann::ordered_json arg, int from);
  // Whether the window may close.
  QCoro::Task<bool> handleWindowCloseButton();
  // The close button of a tab: the session's end note first, then the tab goes.
  QCoro::Task<> closeTab(QString peerId);
  // Adds the tab of a request ("id", "password", "isSharedPassword", "forceRelay",
  // "connToken"); the tab there is for its peer is only selected.
  void addTab(const nlohmann::ordered_json& request);

 private:
  void onRemoveId();
  void dropUnusedPages();
  InstanceContext& ctx_;
  nlohmann::ordered_json params_;
  int windowId_ = 0;
  std::shared_ptr<DesktopTabController> controller_;
  DesktopTab* tab_ = nullptr;
  std::vector<QPointer<FileManagerPage>> pages_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
