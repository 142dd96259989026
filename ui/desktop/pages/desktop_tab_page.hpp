// The main window's root view: a tab bar with the fixed "Home" tab, the "Settings" tab the
// settings icon at the end of the bar opens, and the compact-window rule of incoming-only
// builds and of a main window nobody is signed in to.
#pragma once

#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace korvane {

class ActionIcon;
class DesktopTab;
class DesktopTabController;
class InstanceContext;

// The pages the tabs hold and what the page reads of the signed-in user; put into the
// instance's container by the page, so that onAddSetting finds them.
struct DesktopTabPageParts {
  std::function<QWidget*()> homePage;
  std::function<QWidget*(const QString& initialPage)> settingsPage;
  // The signed-in user's name (empty: nobody) and whether they may use the settings.
  std::function<QString()> userName = [] { return QString(); };
  std::function<bool()> canUseSettings = [] { return true; };
};

inline constexpr QSize kIncomingOnlySettingsSize{768, 600};

class DesktopTabPage : public QWidget {
  Q_OBJECT
 public:
  DesktopTabPage(InstanceContext& ctx, DesktopTabPageParts parts, QWidget* parent = nullptr);
  ~DesktopTabPage() override;

  // Adds the "Settings" tab opened at initialPage, or selects the one there is.
  static void onAddSetting(InstanceContext& ctx, const QString& initialPage = "general");

  DesktopTabController& controller() { return *controller_; }
  DesktopTab* tabView() const { return tab_; }
  ActionIcon* settingsIcon() const { return settingsIcon_; }
  // Shows or hides the settings icon; runs whenever the user model changes.
  void refreshSettingsIcon();

 private:
  void compactWindowRule(const QString& key);
  InstanceContext& ctx_;
  std::shared_ptr<DesktopTabController> controller_;
  std::shared_ptr<DesktopTabPageParts> parts_;
  DesktopTab* tab_ = nullptr;
  ActionIcon* settingsIcon_ = nullptr;
};

}  // namespace korvane
