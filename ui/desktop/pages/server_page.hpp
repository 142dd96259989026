// The connection manager's window: one tab per connected client with its card (header,
// permission board, control panel), a side page with the client's chat or transfer log,
// the click guard that drops clicks the remote peer's own input produced, and the rules by
// which the window closes and ends the process.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "main/tab_controller.hpp"
#include "models/server_model/server_model.hpp"

class QLabel;
class QStackedWidget;
class QHBoxLayout;
class QVBoxLayout;

namespace korvane {

class InstanceContext;
class FFI;
class ChatModel;
class CmFileModel;
class DesktopTab;

// What the connection manager does to its own window, in one place: the real one goes
// through the window hub and the host, a test's records.
class CmWindowEffects {
 public:
  virtual ~CmWindowEffects() = default;
  // Opacity 1, shown, on top at the top right; opacity 0 and hidden.
  virtual QCoro::Task<> show() = 0;
  virtual QCoro::Task<> hide() = 0;
  virtual QCoro::Task<> bringToFront() = 0;
  virtual void minimize() = 0;
  virtual bool isMinimized() = 0;
  // Asks the window manager to close the window: the window reports that it closes.
  virtual void close() = 0;
  virtual void setTitle(const QString& title) = 0;
  virtual void startDrag() = 0;
  // Shown at width x height at the top right of its screen (the side page's toggle).
  virtual QCoro::Task<> resize(int width, int height) = 0;
  // Tells the host to end the process.
  virtual QCoro::Task<> terminate() = 0;
};

// The window of the instance through its hub, the shell's show and hide, and the host.
std::shared_ptr<CmWindowEffects> hubCmWindowEffects(InstanceContext& ctx);

// The local option "allow-remote-cm-modification" is "Y": no guards, no blocks. Read afresh
// at every use.
bool allowRemoteCMModification(InstanceContext& ctx);

// Runs the action only when the click came more than 120 ms after the last click the core
// attributes to the remote side of the connection; at once when the guards are off.
// A dropped click does nothing at all.
QCoro::Task<> checkClickTime(InstanceContext& ctx, int32_t connId, std::function<void()> action);

// The page view's split at width W: the control page (the cards) and the side page.
struct CmPageWidths {
  int control = 0;
  int side = 0;
};
CmPageWidths cmPageWidths(int width);

class ConnectionManager;

// The root view of the connection-manager process over the instance's global session.
class DesktopServerPage : public QWidget {
  Q_OBJECT
 public:
  DesktopServerPage(InstanceContext& ctx, std::shared_ptr<CmWindowEffects> effects = nullptr,
                    QWidget* parent = nullptr);
  ~DesktopServerPage() override;

  DesktopTabController& tabController() { return *tabs_; }
  ConnectionManager* connectionManager() const { return manager_; }
  CmWindowEffects& effects() { return *effects_; }
  // Closes the window without asking; the window's closing ends every connection, the
  // global session and then the process.
  void closeWindow();
  // The window manager's close request (the title bar's close): asks first with two tabs
  // or more unless "enable-confirm-closing-tabs" is "N". True when the window closes.
  QCoro::Task<bool> handleWindowCloseButton();
  // The window is closing: every connection and the global session close, then the host
  // is told to terminate. Runs once.
  QCoro::Task<> onWindowClose();
  bool closing() const { return closing_; }

 private:
  // Whether the window may close: at once with fewer than two tabs, else as the user says
  // unless "enable-confirm-closing-tabs" is "N".
  QCoro::Task<bool> askToClose();
  void bindModels();
  QWidget* makeCard(const CmTab& tab);
  void dropGoneCards();

  InstanceContext& ctx_;
  std::shared_ptr<FFI> ffi_;
  std::shared_ptr<CmWindowEffects> effects_;
  std::shared_ptr<DesktopTabController> tabs_;
  ConnectionManager* manager_ = nullptr;
  QWidget* cardHolder_ = nullptr;
  std::map<QString, QPointer<QWidget>> cards_;
  bool closing_ = false;
  bool closed_ = false;
};

// The tabs, or the "Waiting" face while no client is connected; the side page beside the
// selected client's card.
class ConnectionManager : public QWidget {
  Q_OBJECT
 public:
  ConnectionManager(InstanceContext& ctx, DesktopServerPage& page, ServerModel& server, ChatModel& chat,
                    CmFileModel& files, QWidget* parent = nullptr);
  ~ConnectionManager() override;

  std::shared_ptr<Rx<bool>> controlPageBlock() const { return controlPageBlock_; }
  std::shared_ptr<Rx<bool>> sidePageBlock() const { return sidePageBlock_; }
  // The selection handler of the tab controller, given a tab key.
  void onSelected(const QString& key);
  // The side page for the selected client: its transfer log or its chat; empty otherwise.
  QWidget* buildSidePage();
  // The application came back to the foreground.
  void onResumed();

  QWidget* waitingFace() const { return waiting_; }
  DesktopTab* tabFace() const { return tab_; }
  QWidget* sideHolder() const { return sideHolder_; }
  QWidget* controlHolder() const { return controlHolder_; }
  QWidget* sidePage() const { return sidePage_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void rebuild();
  void layoutPages();
  void refreshSidePage();

  InstanceContext& ctx_;
  DesktopServerPage& page_;
  ServerModel& server_;
  ChatModel& chat_;
  CmFileModel& files_;
  std::shared_ptr<Rx<bool>> controlPageBlock_ = std::make_shared<Rx<bool>>(false);
  std::shared_ptr<Rx<bool>> sidePageBlock_ = std::make_shared<Rx<bool>>(false);
  QStackedWidget* faces_ = nullptr;
  QWidget* waiting_ = nullptr;
  DesktopTab* tab_ = nullptr;
  QWidget* pageView_ = nullptr;
  QWidget* sideHolder_ = nullptr;
  QWidget* controlHolder_ = nullptr;
  QWidget* sidePage_ = nullptr;
  // What the side page shows: the client's connection id and whether it is its log.
  std::optional<std::pair<int32_t, bool>> sideShows_;
  std::vector<Timer> frames_;
};

// One client's card: header, permission board (remote and camera clients while connected)
// and control panel. Rebuilt whenever the controlled-side model notifies; the header, with
// its connection timer, stays.
class ConnectionCard : public QWidget {
  Q_OBJECT
 public:
  ConnectionCard(InstanceContext& ctx, DesktopServerPage& page, ServerModel& server, ChatModel& chat,
                 int32_t connId, QWidget* parent = nullptr);
  int32_t connId() const { return connId_; }
  QWidget* header() const { return header_; }
  QWidget* board() const { return board_; }
  QWidget* panel() const { return panel_; }
  int connectionTime() const { return connectionTime_; }

 private:
  void rebuild();
  void refreshHeader();

  InstanceContext& ctx_;
  DesktopServerPage& page_;
  ServerModel& server_;
  ChatModel& chat_;
  int32_t connId_;
  QVBoxLayout* column_ = nullptr;
  QWidget* header_ = nullptr;
  QLabel* avatarSlot_ = nullptr;
  QWidget* avatarHolder_ = nullptr;
  QString avatarShown_;
  bool avatarAuthorized_ = false;
  QLabel* name_ = nullptr;
  QLabel* peer_ = nullptr;
  QLabel* kinds_ = nullptr;
  QLabel* status_ = nullptr;
  QWidget* sideButton_ = nullptr;
  QWidget* board_ = nullptr;
  QWidget* panel_ = nullptr;
  int connectionTime_ = 0;
  std::string shownState_;
  Timer ticker_;
  Timer firstFrame_;
};

// The permission tiles of one client.
class PrivilegeBoard : public QWidget {
  Q_OBJECT
 public:
  PrivilegeBoard(InstanceContext& ctx, ServerModel& server, int32_t connId, QWidget* parent = nullptr);
  // The tiles by the permission name sent to the core, in order.
  const std::vector<std::pair<QString, QWidget*>>& tiles() const { return tiles_; }
  bool changeable() const { return changeable_; }

 private:
  InstanceContext& ctx_;
  ServerModel& server_;
  int32_t connId_;
  bool changeable_ = true;
  std::vector<std::pair<QString, QWidget*>> tiles_;
};

// The buttons at the bottom of a card; one of three faces by the client's state.
class CmControlPanel : public QWidget {
  Q_OBJECT
 public:
  enum class Face { unauthorized, authorized, disconnected };
  CmControlPanel(InstanceContext& ctx, DesktopServerPage& page, ServerModel& server, int32_t connId,
                 QWidget* parent = nullptr);
  Face face() const { return face_; }
  // The shown buttons by their (untranslated) label, top to bottom.
  const std::vector<std::pair<QString, QWidget*>>& buttons() const { return buttons_; }
  QWidget* button(const QString& label) const;

 private:
  QCoro::Task<> audioMenu(QPoint globalPos);
  InstanceContext& ctx_;
  DesktopServerPage& page_;
  ServerModel& server_;
  int32_t connId_;
  Face face_ = Face::unauthorized;
  std::vector<std::pair<QString, QWidget*>> buttons_;
};

// The transfer log of the current client as the side page shows it.
class FileTransferLogPage : public QWidget {
  Q_OBJECT
 public:
  FileTransferLogPage(InstanceContext& ctx, CmFileModel& files, QWidget* parent = nullptr);
  // The shown rows (empty while the "No transfers in progress" card shows).
  const std::vector<QWidget*>& rows() const { return rows_; }
  QWidget* emptyCard() const { return empty_; }

 private:
  void rebuild();
  InstanceContext& ctx_;
  CmFileModel& files_;
  QVBoxLayout* list_ = nullptr;
  QWidget* empty_ = nullptr;
  QWidget* scroll_ = nullptr;
  std::vector<QWidget*> rows_;
};

}  // namespace korvane
