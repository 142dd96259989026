// The root of a port-forward window: its tab page over the whole window, with the window's
// global session model shared with the views below.
#pragma once

#include <QWidget>

#include <nlohmann/json.hpp>

#include <memory>

#include "main/app_shell.hpp"

namespace korvane {

class FFI;
class FfiModel;
class InstanceContext;
class PortForwardTabPage;

class DesktopPortForwardScreen : public QWidget {
  Q_OBJECT
 public:
  DesktopPortForwardScreen(InstanceContext& ctx, nlohmann::ordered_json params, QWidget* parent = nullptr);
  ~DesktopPortForwardScreen() override;

  const nlohmann::ordered_json& params() const { return params_; }
  PortForwardTabPage* tabPage() const { return tabPage_; }
  // The window's global FfiModel; null when the instance has no global session.
  FfiModel* ffiModel() const;

 private:
  nlohmann::ordered_json params_;
  std::shared_ptr<FFI> globalFFI_;
  PortForwardTabPage* tabPage_ = nullptr;
};

// The port-forward window's root view and its method handler.
SessionView makePortForwardScreen(InstanceContext& ctx, const nlohmann::ordered_json& params);

}  // namespace korvane
