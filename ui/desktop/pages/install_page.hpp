// The whole content of the install window: the installation folder, the shortcut and
// printer options, the licence notice, and Accept and Install / Run without install /
// Cancel. The installation itself is the core's work.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "common/observable.hpp"

class QLineEdit;
class QProgressBar;
class QPushButton;

namespace korvane {

class DesktopTab;
class DesktopTabController;
class InstanceContext;

// The address of the licence text (a setting of the build).
QString licenseUrl();

// The options the page starts with, from the core's options JSON: a missing key leaves
// the two shortcut options on and the printer option off; a text that is no JSON object
// gives these defaults too (and a log line).
struct InstallOptions {
  bool startMenu = true;
  bool desktopIcon = true;
  bool printer = false;
};
InstallOptions installOptionsFrom(const QString& json, std::optional<QString>* failure = nullptr);
// " startmenu", " desktopicon" and " printer" for the options that are on, in this order.
QString installOptionsText(bool startMenu, bool desktopIcon, bool printer);

struct InstallPageSeams {
  // The system's folder picker at the given folder: the chosen folder, or none.
  std::function<QCoro::Task<std::optional<QString>>(QString start)> pickFolder;
};

class InstallPage : public QWidget {
  Q_OBJECT
 public:
  explicit InstallPage(InstanceContext& ctx, InstallPageSeams seams = {}, QWidget* parent = nullptr);
  ~InstallPage() override;

  QString path() const;
  bool startMenu() const { return startMenu_.value(); }
  bool desktopIcon() const { return desktopIcon_.value(); }
  bool printer() const { return printer_.value(); }
  bool installing() const { return installing_.value(); }
  bool controlsEnabled() const { return enabled_.value(); }

 private:
  QWidget* buildBody();
  QWidget* optionRow(const QString& name, std::function<QString()> label, Rx<bool>& flag);
  void changePath();
  void acceptAndInstall();
  void onWindowClose();

  InstanceContext& ctx_;
  InstallPageSeams seams_;
  std::shared_ptr<DesktopTabController> tabs_;
  DesktopTab* tab_ = nullptr;
  QPointer<QWidget> body_;
  QLineEdit* pathField_ = nullptr;
  Rx<bool> startMenu_{true};
  Rx<bool> desktopIcon_{true};
  Rx<bool> printer_{false};
  Rx<bool> installing_{false};
  Rx<bool> enabled_{true};
  std::function<void()> tabCloseHandler_;
  bool pickingFolder_ = false;
};

}  // namespace korvane
