// The main window's first tab: what identifies this machine to incoming connections, the
// account entry and the help and permission cards on the left, the connection page on the
// right once somebody is signed in. It also owns the window's 1-second status tick and the
// "stop-service" flag that the status line and the settings look up.
#pragma once

#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "common/observable.hpp"
#include "desktop/pages/connection_page.hpp"
#include "common/timer_service.hpp"

class QBoxLayout;
class QLineEdit;
class QVBoxLayout;

namespace korvane {

class InstanceContext;
class RemoteConfig;

// The instance's remote configuration, created on first use and kept for the instance.
RemoteConfig& remoteConfigOf(InstanceContext& ctx);
// Makes the start-up's software-update check hand every "check_software_update_finish"
// event to the remote configuration before the update address is stored.
void installRemoteConfigUpdateCheck(InstanceContext& ctx);
// The connection page's ID suggestions from the ID autocomplete and their rows, where parts
// gives no suggestion source.
ConnectionPageParts withIdSuggestions(InstanceContext& ctx, ConnectionPageParts parts);

// What the page places but other parts build.
struct DesktopHomePageParts {
  // The right pane; the connection page when unset.
  std::function<QWidget*()> rightPane;
  // What the connection page places.
  ConnectionPageParts connection;
  // The update notice for a download address, with the action its button runs; the
  // remote configuration's when unset.
  std::function<QWidget*(const QString& url, std::function<void()> action)> updateNotice;
  // Download and install the update at the address (settings' update dialog).
  std::function<void(const QString& url)> handleUpdate;
  // Opens an address in the browser.
  std::function<void(const QString& url)> openUrl;
  // The sign-in dialog; the App's opener when unset.
  std::function<void()> loginDialog;
  // The settings page on its Account entry.
  std::function<void()> openAccountSettings;
};

// Which help card the slot shows, the first that applies.
enum class HelpCard { none, updateNotice, errorCard, permissions, quit };

class DesktopHomePage : public QWidget {
  Q_OBJECT
 public:
  explicit DesktopHomePage(InstanceContext& ctx, DesktopHomePageParts parts = {}, QWidget* parent = nullptr);
  ~DesktopHomePage() override;

  HelpCard helpCard() const { return helpCard_; }
  const QString& mainErrorText() const { return mainErrorText_; }
  std::shared_ptr<Rx<bool>> serviceStopped() const { return serviceStopped_; }
  QWidget* leftPane() const { return leftColumn_; }
  // The measured size of the compact left pane that the window last followed.
  QSize incomingOnlyHomeSize() const { return homeSize_; }

  // One run of the tick (the timer runs it every second).
  QCoro::Task<> tick();

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  bool isGuest() const;
  bool isCompact() const;
  bool isInHomePage() const;
  void rebuild();
  void rebuildHelpCards();
  QWidget* buildLeftPane();
  QWidget* buildAccountLink();
  QWidget* buildTip();
  QWidget* buildIDBoard();
  QWidget* buildHelpCardContent();
  QWidget* buildInstallCard(const QString& text);
  QWidget* buildMacPermissionsCard();
  void showAccountDialog();
  void applyWindowMode();
  void updateWindowSize();
  void afterFrame(std::function<void()> fn);
  void later(int64_t ms, std::function<void()> fn);
  void refreshOwnId(const QString& id);

  InstanceContext& ctx_;
  DesktopHomePageParts parts_;
  QString mainErrorText_;
  std::shared_ptr<Rx<bool>> serviceStopped_;
  std::shared_ptr<Rx<bool>> oneTimePasswordRevealed_ = std::make_shared<Rx<bool>>(false);
  bool awaitingScreenRecording_ = false;
  bool awaitingAccessibility_ = false;
  bool awaitingInputMonitoring_ = false;
  Timer homeTick_;
  Rx<bool> pageBlocked_{false};
  QSize homeSize_{280, 300};
  HelpCard helpCard_ = HelpCard::none;
  bool firstFrameDone_ = false;
  QString ownId_;

  QBoxLayout* row_ = nullptr;
  QPointer<QWidget> content_;
  QPointer<QWidget> leftColumn_;
  QPointer<QWidget> helpSlot_;
  QPointer<QLineEdit> idField_;
  std::vector<Timer> pending_;
};

}  // namespace korvane
