// The terminal window's tabs: one per remote terminal, keyed "<peer id>_<terminal id>",
// several per peer sharing the peer's session. The page numbers new terminals, decides
// when closing a tab also closes its remote shell and when the shell is kept for a later
// restore, restores kept shells, answers the window's methods, handles the window's
// shortcuts and tab menu, and shows the notice for a remote program's clipboard write.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/terminal_clipboard_writer/terminal_clipboard_writer.hpp"

class QKeyEvent;
class QPushButton;

namespace korvane {

class DebugLog;
class DesktopTab;
class DesktopTabController;
class InstanceContext;
class OverlayDialogManager;
class TerminalPage;

struct TerminalTabKey {
  QString peerId;
  int32_t terminalId = 0;
  bool operator==(const TerminalTabKey&) const = default;
};

// "<peer id>_<terminal id>".
QString terminalTabKey(const QString& peerId, int32_t terminalId);
// Split at the last "_", which must stand past index 0, with a decimal integer after it;
// peer ids may hold "_" themselves. Anything else is logged and gives none.
std::optional<TerminalTabKey> parseTerminalTabKey(const QString& key, DebugLog* log = nullptr);

// Terminal ids the window hands out or restores: 1 to 2^31 - 2, so that the next id
// after any of them still fits.
inline constexpr int32_t kMaxTerminalId = INT32_MAX - 1;
// Kept shells restored from one answer of the core at most; the rest are logged.
inline constexpr int kMaxRestoredPerAnswer = 32;
inline constexpr int kRestoreIntervalMs = 300;
inline constexpr int kCloseAllTimeoutMs = 4000;

class TerminalTabPage : public QWidget {
  Q_OBJECT
 public:
  // What the window does besides the core; set by tests.
  struct Seams {
    // Replaces step 5 of the keep-or-close decision (the model's closeTerminal).
    std::function<QCoro::Task<>(QString tabKey)> closeRemoteTerminal;
  };

  // `params`: the window arguments ("windowId", "id", "terminalId", "password",
  // "isSharedPassword", "forceRelay", "connToken", "isTerminalAdmin").
  TerminalTabPage(InstanceContext& ctx, nlohmann::ordered_json params, QWidget* parent = nullptr);
  ~TerminalTabPage() override;

  DesktopTabController& controller() { return *controller_; }
  DesktopTab* tabView() const { return tab_; }
  Seams& seams() { return seams_; }
  // The keys of the tabs, in tab order.
  QStringList tabKeys() const;
  TerminalPage* page(const QString& tabKey) const;
  int32_t nextTerminalId() const { return nextTerminalId_; }
  const std::set<QString>& closingTabKeys() const { return closingTabKeys_; }
  bool isClosingAllTabs() const { return isClosingAllTabs_; }
  TerminalClipboardNoticeCoordinator& clipboardCoordinator() { return coordinator_; }
  // The clipboard notice while it is shown.
  QFrame* clipboardNotice() const { return notice_; }
  // The dialogs of a peer's session, made with the session.
  OverlayDialogManager* dialogsOf(const QString& peerId) const;

  // The window's handler of calls from other windows.
  QCoro::Task<nlohmann::ordered_json> handle(QString method, nlohmann::ordered_json arg, int fromWindowId);

  void addNewTerminalForCurrentPeer();
  void addNewTerminal(const QString& peerId, std::optional<int32_t> terminalId = std::nullopt);
  QCoro::Task<> closeTab(QString tabKey);
  QCoro::Task<> closeTerminalSessionIfNeeded(QString tabKey, std::optional<int> peerTabCount = std::nullopt,
                                             bool persistAll = false);
  QCoro::Task<> closeAllTabs();
  QCoro::Task<bool> handleWindowCloseButton();
  QCoro::Task<> restoreSessions(QString text);
  // The window's keys, whatever has the focus; true when the event is consumed.
  bool handleKeyEvent(QKeyEvent* e);
  // The right-click menu of a tab (an empty view for a key that does not parse).
  QWidget* buildTabMenu(const QString& tabKey);

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  struct ConnectionParams {
    std::string password;
    bool isSharedPassword = false;
    bool forceRelay = false;
    std::optional<std::string> connToken;
  };
  void addTab(const QString& peerId, int32_t terminalId, const ConnectionParams& params, bool admin = false);
  std::optional<int32_t> takeTerminalId(std::optional<int32_t> given);
  int tabCountOfPeer(const QString& peerId) const;
  std::vector<int32_t> terminalIdsOfPeer(const QString& peerId) const;
  QCoro::Task<> closeWindowFromConnection();
  void onRemoveId();
  void dropUnusedPages();
  void setTitleFor(const QString& peerIdOrKey, bool isKey);
  // The dialogs of the peer's sessions, shown over this window.
  OverlayDialogManager& dialogsFor(const QString& peerId);

  // The clipboard notice.
  bool canConfigureClipboardPermission();
  bool canHandleClipboardWriteRequest();
  bool canWriteClipboard(const TerminalClipboardSource& source);
  void handleClipboardWriteBlocked(const TerminalClipboardSource& source, const QString& text);
  void handleClipboardWriteSucceeded(const TerminalClipboardSource& source);
  void showClipboardNotice(const TerminalClipboardNoticeRequest& request);
  void refreshClipboardNotice();
  QCoro::Task<> positiveClipboardAction();
  QCoro::Task<> negativeClipboardAction();
  void closeClipboardNotice();
  void clipboardNoticeClosed();
  void closeClipboardNoticeForTab(const QString& tabKey);
  void placeNotice();

  InstanceContext& ctx_;
  nlohmann::ordered_json params_;
  int windowId_ = 0;
  Seams seams_;
  int32_t nextTerminalId_ = 1;
  std::set<QString> closingTabKeys_;
  bool isClosingAllTabs_ = false;
  TerminalClipboardNoticeCoordinator coordinator_;
  std::function<void()> noticeCloser_;
  QPointer<QFrame> notice_;
  QPushButton* noticePositive_ = nullptr;
  QPushButton* noticeNegative_ = nullptr;
  std::shared_ptr<DesktopTabController> controller_;
  DesktopTab* tab_ = nullptr;
  std::vector<QPointer<TerminalPage>> pages_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
