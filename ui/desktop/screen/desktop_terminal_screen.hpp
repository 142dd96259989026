// The root of a terminal window: its tab page over the whole window, with the window's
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
class TerminalTabPage;

class DesktopTerminalScreen : public QWidget {
  Q_OBJECT
 public:
  DesktopTerminalScreen(InstanceContext& ctx, nlohmann::ordered_json params, QWidget* parent = nullptr);
  ~DesktopTerminalScreen() override;

  const nlohmann::ordered_json& params() const { return params_; }
  TerminalTabPage* tabPage() const { return tabPage_; }
  // The window's global FfiModel; null when the instance has no global session.
  FfiModel* ffiModel() const;

 private:
  nlohmann::ordered_json params_;
  std::shared_ptr<FFI> globalFFI_;
  TerminalTabPage* tabPage_ = nullptr;
};

// The terminal window's root view and its method handler.
SessionView makeTerminalScreen(InstanceContext& ctx, const nlohmann::ordered_json& params);

}  // namespace korvane
