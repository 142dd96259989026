#include <QVBoxLayout>

#include "desktop/pages/desktop_setting_page.hpp"

namespace korvane {

QWidget* makeGeneralTab(InstanceContext& ctx) {
  return new SettingTabView(ctx, "_General", [](SettingTabView*, QVBoxLayout*) {});
}

void setSettingsFolderPicker(std::function<QCoro::Task<std::optional<QString>>(InstanceContext&, QString)>) {}

}  // namespace korvane
