#include <QVBoxLayout>

#include "desktop/pages/desktop_setting_page.hpp"

namespace korvane {

QWidget* makeDisplayTab(InstanceContext& ctx) {
  return new SettingTabView(ctx, "_Display", [](SettingTabView*, QVBoxLayout*) {});
}

}  // namespace korvane
