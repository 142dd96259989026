// The root of a view-camera window: its tab page over the whole window, with the window's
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
class ViewCameraTabPage;

class DesktopViewCameraScreen : public QWidget {
  Q_OBJECT
 public:
  // Has the core make its input source ready and reads it afresh.
  DesktopViewCameraScreen(InstanceContext& ctx, nlohmann::ordered_json params, QWidget* parent = nullptr);
  ~DesktopViewCameraScreen() override;

  const nlohmann::ordered_json& params() const { return params_; }
  ViewCameraTabPage* tabPage() const { return tabPage_; }
  // The window's global FfiModel; null when the instance has no global session.
  FfiModel* ffiModel() const;

 private:
  nlohmann::ordered_json params_;
  std::shared_ptr<FFI> globalFFI_;
  ViewCameraTabPage* tabPage_ = nullptr;
};

// The view-camera window's root view and its method handler.
SessionView makeViewCameraScreen(InstanceContext& ctx, const nlohmann::ordered_json& params);

}  // namespace korvane
