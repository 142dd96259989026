// The toolbar's "Display Settings" menu of a remote-desktop or view-camera session: window
// adjustment, view and scroll style, image quality, codec, resolution, virtual displays,
// cursor options, display toggles and privacy mode. Every opening reads the core again;
// each section joins the open menu, in its place, as soon as its answers are in.
#pragma once

#include <QMenu>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>

#include "common/widgets/toolbar.hpp"
#include "desktop/widgets/resolutions_menu.hpp"
#include "desktop/widgets/screen_adjustor.hpp"
#include "desktop/widgets/toolbar_display_menu.hpp"

namespace korvane {

class FFI;
class InstanceContext;

class DisplayMenu {
 public:
  DisplayMenu(InstanceContext& ctx, std::string id, FFI& ffi, std::function<void(bool)> setFullscreen,
              toolbar::DisplayMenuSources sources, ScreenAdjustorServices screen);
  ~DisplayMenu();
  // The bar button that opens the menu.
  toolbar::IconSubmenuButton* makeButton(QWidget* parent);
  // Fills `menu` (the button's, rebuilt through `button`).
  void fill(toolbar::IconSubmenuButton& button, QMenu* menu);
  ScreenAdjustor& screenAdjustor() { return *adjustor_; }
  ResolutionsMenu& resolutions() { return *resolutions_; }

 private:
  // A place in the menu that a section's entries go before when they arrive.
  QPointer<QAction> slot(QMenu* menu, const char* name);
  void viewStyle(QMenu* menu, QPointer<QAction> at, QPointer<toolbar::IconSubmenuButton> button);
  void scrollStyle(QMenu* menu, QPointer<QAction> at, QPointer<toolbar::IconSubmenuButton> button);

  InstanceContext& ctx_;
  std::string id_;
  FFI& ffi_;
  toolbar::SessionRef session_;
  std::function<void(bool)> setFullscreen_;
  toolbar::DisplayMenuSources sources_;
  std::unique_ptr<ScreenAdjustor> adjustor_;
  std::unique_ptr<ResolutionsMenu> resolutions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The open menu the view style was last shown in, and whether it was custom then.
  QPointer<QMenu> customShownIn_;
  bool lastCustom_ = false;
};

}  // namespace korvane
