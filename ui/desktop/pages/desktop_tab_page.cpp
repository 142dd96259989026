/*
 * Builds the main window's tab view and manages its Home and Settings tabs. The constructor shares
 * the tab controller and the page parts through the instance's registry; the static onAddSetting
 * later finds both there, so it needs no pointer to the page. Each tab selection reported by the
 * controller passes through compactWindowRule, which may resize the native window.
 */
#include "desktop/pages/desktop_tab_page.hpp"

#include <QVBoxLayout>

#include <exception>

#include "common/helpers.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/app_shell.hpp"
#include "main/instance_context.hpp"
#include "main/main.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/tab_controller.hpp"

namespace korvane {

namespace {

// Material glyphs of home and build (spanner). The icon font has one form of each, so the
// selected and the other tab differ by colour only.
const QString kHomeSharp = QString(QChar(0xE88A));
// Must stay below the glyph it copies: constants at namespace scope are initialised in the order
// they are defined in a file.
const QString kHomeOutlined = kHomeSharp;
const QString kBuildSharp = QString(QChar(0xE869));
const QString kBuildOutlined = kBuildSharp;

}  // namespace

DesktopTabPage::DesktopTabPage(InstanceContext& ctx, DesktopTabPageParts parts, QWidget* parent)
    : QWidget(parent), ctx_(ctx), parts_(std::make_shared<DesktopTabPageParts>(std::move(parts))) {
  setObjectName("DesktopTabPage");
  setAutoFillBackground(true);
  controller_ = std::make_shared<DesktopTabController>(ctx, DesktopTabType::main);
  RemoteCountState::init(ctx.registry());
  ctx.registry().put<DesktopTabController>(controller_);
  ctx.registry().put<DesktopTabPageParts>(parts_);

  TabInfo home;
  home.key = "Home";
  home.label = "Home";
  home.activeIcon = kHomeSharp;
  home.inactiveIcon = kHomeOutlined;
  home.canClose = false;
  // Runs after both registry entries are put, so code that builds the home page can already look
  // them up.
  if (parts_->homePage) {
    home.page = parts_->homePage();
    if (home.page) home.page->setObjectName(home.page->objectName().isEmpty() ? "Home" : home.page->objectName());
  }
  controller_->add(home);
  // Set only after Home has been added, so adding that first tab cannot resize the window through
  // this callback.
  controller_->onTabSelected = [this](const QString& key) { compactWindowRule(key); };

  settingsIcon_ = new ActionIcon(ctx, QString(QChar(0xE628)), 12, 27);
  settingsIcon_->setObjectName("SettingsIcon");
  settingsIcon_->message = "Settings";
  InstanceContext* c = &ctx;
  settingsIcon_->onTap = [c] { onAddSetting(*c); };
  DesktopTabOptions o;
  o.tail = settingsIcon_;
  tab_ = new DesktopTab(ctx, *controller_, o, this);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(tab_);
  refreshSettingsIcon();
}

DesktopTabPage::~DesktopTabPage() {
  // The registry shares the controller and may keep it longer than the page. Clearing the callback
  // first keeps it from calling a destroyed page.
  controller_->onTabSelected = nullptr;
  // Deleted by hand because ~QWidget deletes children only after the members are gone, and the tab
  // view was built on *controller_.
  delete tab_;
  tab_ = nullptr;
}

void DesktopTabPage::refreshSettingsIcon() {
  auto& core = ctx_.bind();
  const bool hidden = !parts_->canUseSettings() || core.isIncomingOnly() || core.isDisableSettings();
  settingsIcon_->setVisible(!hidden);
}

void DesktopTabPage::compactWindowRule(const QString& key) {
  if (!ctx_.bind().isIncomingOnly() && !parts_->userName().isEmpty()) return;
  NativeWindow* w = shellOf(ctx_).window();
  if (!w) return;
  // Home is unlocked, resized and locked again; another tab gets a resizable 768 by 600 window.
  // The unlock comes first because an earlier visit to Home may have left the size fixed.
  if (key == "Home") {
    setResizable(w, true);
    w->resize(getIncomingOnlyHomeSize());
    setResizable(w, false);
  } else {
    setResizable(w, true);
    w->resize(kIncomingOnlySettingsSize);
  }
}

void DesktopTabPage::onAddSetting(InstanceContext& ctx, const QString& initialPage) {
  try {
    auto controller = ctx.registry().find<DesktopTabController>();
    auto parts = ctx.registry().tryFind<DesktopTabPageParts>();
    TabInfo settings;
    settings.key = "Settings";
    settings.label = "Settings";
    settings.activeIcon = kBuildSharp;
    settings.inactiveIcon = kBuildOutlined;
    settings.canClose = true;
    // A page is built only while no Settings tab exists, so initialPage has no effect on one that
    // is already open.
    if (controller->indexOf("Settings") < 0 && parts && parts->settingsPage) {
      settings.page = parts->settingsPage(initialPage);
      if (settings.page) settings.page->setObjectName("Settings");
    }
    controller->add(settings);
  } catch (const std::exception& e) {
    ctx.log().print(std::string("onAddSetting: ") + e.what());
  }
}

}  // namespace korvane
