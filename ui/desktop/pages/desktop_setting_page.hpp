// The settings page of the main window: a column of tab entries on the left and the page
// of the selected entry on the right, protected while a remote user controls the machine.
#pragma once

#include <QLabel>
#include <QScrollArea>
#include <QStackedWidget>
#include <QString>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/observable.hpp"
#include "common/timer_service.hpp"

namespace korvane {

class InstanceContext;
class InputBlocker;

enum class SettingsTabKey { general, safety, network, display, account, printer, about };

QString settingsTabName(SettingsTabKey key);  // "general", "safety", ...
std::optional<SettingsTabKey> settingsTabFromName(const QString& name);

// The tabs this build shows, in order; computed on the instance's first use and kept.
const std::vector<SettingsTabKey>& settingsTabKeys(InstanceContext& ctx);

// The page controller the page registers under "settingPageController": which page of
// the stack is shown; a jump is reported to its listeners.
class SettingPageController : public Notifier {
 public:
  explicit SettingPageController(int page) : page_(page) {}
  int page() const { return page_; }
  void jumpToPage(int page) {
    page_ = page;
    notifyListeners();
  }

 private:
  int page_;
};

inline constexpr const char* kSettingPageTabKeyTag = "settingPageTabKey";
inline constexpr const char* kSettingPageControllerTag = "settingPageController";

// The view of one tab. General, Display, Account and About are made anew each time they
// are shown; Security and Network are kept for the page's life.
using SettingTabBuilder = std::function<QWidget*(InstanceContext& ctx)>;
// Replaces the view of a tab (the tabs built elsewhere register theirs).
void setSettingTabBuilder(SettingsTabKey key, SettingTabBuilder builder);

class DesktopSettingPage : public QWidget {
  Q_OBJECT
 public:
  DesktopSettingPage(InstanceContext& ctx, SettingsTabKey initialPage, QWidget* parent = nullptr);
  ~DesktopSettingPage() override;

  // Brings the settings tab forward at `key`; nothing when the build does not show it.
  static void switch2page(InstanceContext& ctx, SettingsTabKey key);

  SettingsTabKey selectedTab() const { return selectedTab_->value(); }
  QStackedWidget* pages() const { return stack_; }
  // The view made for the tab, or nullptr while it has not been shown.
  QWidget* tabView(SettingsTabKey key) const;
  // The left column's entry of a tab (nullptr when not listed).
  QWidget* entry(SettingsTabKey key) const;
  // A tap on an entry.
  void tapEntry(SettingsTabKey key);

  // The two protections: dimmed and inert while a video connection may control the
  // machine; inert while the pointer follows remote input.
  bool dimmed() const;
  Rx<bool>& blockFlag() { return *block_; }
  Rx<bool>& canBeBlockedFlag() { return canBeBlocked_; }
  QWidget* dimLayer() const { return dim_; }
  // What pointer entry and the return to the foreground run.
  QCoro::Task<> testBlock();

 private:
  void showPage(int index);
  void refreshEntries();
  void refreshDim();
  void refreshCanBeBlocked();

  InstanceContext& ctx_;
  std::vector<SettingsTabKey> keys_;
  std::shared_ptr<Rx<SettingsTabKey>> selectedTab_;
  std::shared_ptr<SettingPageController> controller_;
  std::shared_ptr<Rx<bool>> block_ = std::make_shared<Rx<bool>>(false);
  Rx<bool> canBeBlocked_{false};
  QStackedWidget* stack_ = nullptr;
  std::vector<QWidget*> slots_;
  std::vector<QWidget*> views_;
  std::vector<QWidget*> entries_;
  QWidget* outer_ = nullptr;
  QWidget* dim_ = nullptr;
  InputBlocker* outerBlocker_ = nullptr;
  Timer refresh_;
  bool listedAsTab_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ---- the tabs of this page ----

QWidget* makeGeneralTab(InstanceContext& ctx);
QWidget* makeDisplayTab(InstanceContext& ctx);
QWidget* makeSafetyTab(InstanceContext& ctx);
QWidget* makeNetworkTab(InstanceContext& ctx);
QWidget* makeAccountTab(InstanceContext& ctx);
QWidget* makeAboutTab(InstanceContext& ctx);
// The maker's web site the About tab links to (a build setting).
QUrl settingsWebsite();

// The proxy dialog of the Network tab: reads the stored setting, tests a new server and
// stores the three texts; returns once the dialog is shown.
QCoro::Task<> changeSocks5Proxy(InstanceContext& ctx);
// The part of a proxy address that is tested: after the first "://" (up to a second one),
// else the whole text.
QString socks5HostPart(const QString& proxy);

// The sign-in dialog the General tab awaits before it turns on the note at connection end
// (it lives in a library above the pages): true after a successful sign-in.
void setSettingsLoginDialog(std::function<QCoro::Task<std::optional<bool>>(InstanceContext&)> open);
QCoro::Task<std::optional<bool>> settingsLoginDialog(InstanceContext& ctx);
// The sign-out confirmation the Account tab opens (it lives in the same library as the
// sign-in dialog).
void setSettingsLogOutDialog(std::function<void(InstanceContext&)> open);
// The folder picker of the recording folder (tests give their own): the chosen folder.
void setSettingsFolderPicker(std::function<QCoro::Task<std::optional<QString>>(InstanceContext&, QString)> pick);
// The system's folder picker, without a nested event loop: the chosen folder.
QCoro::Task<std::optional<QString>> systemFolderPicker(QString start);

// A tab's view that builds its rows into itself and can be built again ("rebuild"): the
// old rows go after the event that asked for it.
class SettingTabView : public QWidget {
  Q_OBJECT
 public:
  using Build = std::function<void(SettingTabView* tab, QVBoxLayout* column)>;
  SettingTabView(InstanceContext& ctx, QString name, Build build, QWidget* parent = nullptr);
  void rebuild();
  QWidget* content() const { return content_; }
  InstanceContext& context() { return ctx_; }
  QScrollArea* scroll() const { return scroll_; }

 private:
  InstanceContext& ctx_;
  Build build_;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
};

}  // namespace korvane
