// The port-forward window's tabs: one per peer, each a PortForwardPage with its own
// session, and the window's answers to the methods other windows send it.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

#include "desktop/pages/port_forward_page.hpp"

namespace korvane {

class DesktopTab;
class DesktopTabController;
class InstanceContext;

class PortForwardTabPage : public QWidget {
  Q_OBJECT
 public:
  // `params`: the window arguments ("windowId", "id", "isRDP", "password",
  // "isSharedPassword", "forceRelay", "connToken"); the first tab is the peer's.
  PortForwardTabPage(InstanceContext& ctx, const nlohmann::ordered_json& params, QWidget* parent = nullptr);
  ~PortForwardTabPage() override;

  DesktopTabController& controller() { return *tabController_; }
  DesktopTab* tabView() const { return tab_; }
  // The peers of the tabs, in tab order.
  QStringList peers() const;
  // The page of a peer's tab; nullptr when it has none.
  PortForwardPage* page(const QString& peerId) const;

  // The window's handler of calls from other windows: "new_port_forward", "onDestroy",
  // "rebuild"; anything else does nothing.
  QCoro::Task<nlohmann::ordered_json> handle(QString method, nlohmann::ordered_json arg, int fromWindowId);

 private:
  void addTab(PortForwardPageArgs args);
  void endUnusedPages();

  InstanceContext& ctx_;
  std::shared_ptr<DesktopTabController> tabController_;
  bool isRDP_ = false;
  DesktopTab* tab_ = nullptr;
  std::vector<QPointer<PortForwardPage>> pages_;
};

}  // namespace korvane
