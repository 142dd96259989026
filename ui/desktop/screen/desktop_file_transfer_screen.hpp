// The root of a file-transfer window: the tab page inside the window's border.
#pragma once

#include <QWidget>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "main/app_shell.hpp"

namespace korvane {

class FileManagerTabPage;
class InstanceContext;

// The window's root view and its method handler.
SessionView fileTransferSessionView(InstanceContext& ctx, const nlohmann::ordered_json& params);

class DesktopFileTransferScreen : public QWidget {
  Q_OBJECT
 public:
  DesktopFileTransferScreen(InstanceContext& ctx, const nlohmann::ordered_json& params, QWidget* parent = nullptr);
  FileManagerTabPage* tabPage() const { return tabs_; }
  QCoro::Task<nlohmann::ordered_json> handle(QString method, nlohmann::ordered_json arg, int from);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  FileManagerTabPage* tabs_;
};

}  // namespace korvane
