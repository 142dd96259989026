// One tab of the port-forward window: the peer's port-forward session and either its list
// of TCP tunnels (read from the stored peer record's "port_forwards", changed through the
// session) or, for an RDP session, the row that starts a new RDP connection through it.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/observable.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QGridLayout;

namespace korvane {

class DebugLog;
class DesktopTabController;
class FFI;
class InstanceContext;
class OverlayDialogManager;

// One tunnel: a local port forwarded to a host and port reached through the peer.
struct PortForward {
  int localPort = 0;
  std::string remoteHost;
  int remotePort = 0;
  bool operator==(const PortForward&) const = default;
};

// Whether a port field may hold `text`: a decimal integer from 0 to 65535 without leading
// zeros.
bool isPortText(const QString& text);

// The tunnels of a stored peer record (its JSON text) in stored order. None, logged, when
// the record is not a JSON object or has no "port_forwards" list; an entry that is not
// [integer port, text, integer port] is skipped with a log line.
std::optional<std::vector<PortForward>> tunnelsOfPeerRecord(const std::string& peerId, const std::string& recordText,
                                                            DebugLog& log);

// The connection parameters of a tab, fixed when the tab is made.
struct PortForwardPageArgs {
  QString id;
  bool isRDP = false;
  std::string password;
  bool isSharedPassword = false;
  bool forceRelay = false;
  std::optional<std::string> connToken;
};

class PortForwardPage : public QWidget {
  Q_OBJECT
 public:
  // Adds and starts the session and registers it as "pf_" + the peer id.
  PortForwardPage(InstanceContext& ctx, std::shared_ptr<DesktopTabController> tabController, PortForwardPageArgs args,
                  QWidget* parent = nullptr);
  ~PortForwardPage() override;

  const QString& id() const { return args_.id; }
  bool isRDP() const { return args_.isRDP; }
  const std::shared_ptr<FFI>& ffi() const { return ffi_; }
  OverlayDialogManager& dialogManager() { return *dialogs_; }
  const RxList<PortForward>& tunnels() const { return tunnels_; }
  static QString registryTag(const QString& peerId) { return "pf_" + peerId; }

  // Replaces the tunnels with the stored record's list; an unreadable list leaves them.
  void refreshTunnelConfig();
  // The Add button: adds the tunnel of the three fields (when they hold one), then empties
  // them (unless the core refused it) and reads the list again.
  QCoro::Task<> addTunnel();
  // A row's delete button.
  QCoro::Task<> removeTunnel(int localPort);
  // The "New RDP" button; does not wait for the core.
  void newRdp();
  // Ends the page once its tab is gone: closes the session, dismisses its dialogs and
  // removes its registration. Runs once; the destructor runs it when nothing did.
  void end();

  // ---- the views, for the window and its tests ----
  QWidget* statusBar() const { return statusBar_; }
  QLineEdit* localPortField() const { return localPort_; }
  QLineEdit* remoteHostField() const { return remoteHost_; }
  QLineEdit* remotePortField() const { return remotePort_; }
  QPushButton* addButton() const { return addButton_; }
  QPushButton* rdpButton() const { return rdpButton_; }
  // The data rows in list order (none in RDP mode).
  std::vector<QWidget*> dataRows() const;

 private:
  void startSession();
  void buildPrompt(QVBoxLayout* into);
  QWidget* buildTunnel();
  QWidget* buildRdp();
  QWidget* buildHeader(const std::vector<QString>& titles);
  QWidget* buildTunnelAddRow();
  QLineEdit* buildTunnelInputCell(const QString& hint, bool port);
  QWidget* buildTunnelDataRow(const PortForward& tunnel, int index);
  void rebuildDataRows();

  InstanceContext& ctx_;
  std::shared_ptr<DesktopTabController> tabController_;
  PortForwardPageArgs args_;
  std::unique_ptr<OverlayDialogManager> dialogs_;
  std::shared_ptr<FFI> ffi_;
  RxList<PortForward> tunnels_;
  bool ended_ = false;

  QWidget* statusBar_ = nullptr;
  QLineEdit* localPort_ = nullptr;
  QLineEdit* remoteHost_ = nullptr;
  QLineEdit* remotePort_ = nullptr;
  QPushButton* addButton_ = nullptr;
  QPushButton* rdpButton_ = nullptr;
  QVBoxLayout* rows_ = nullptr;  // the data rows' column
  std::vector<QPointer<QWidget>> dataRows_;
};

}  // namespace korvane
