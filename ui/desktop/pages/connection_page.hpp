// The right pane of the home page: the connect card (remote-ID field with suggestions, the
// Connect button and the menu of further connection kinds), the peer tabs, and the status
// line of the controlled side's service.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "common/formatter/id_formatter.hpp"
#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "main/session_access.hpp"
#include "models/peer_model.hpp"
#include "models/state_model.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace korvane {

class InstanceContext;

// Where the ID field's suggestions come from: the merged peers of every list with their
// online states. `init` hands over the page's redraw.
class IdSuggestionSource {
 public:
  virtual ~IdSuggestionSource() = default;
  virtual void init(std::function<void()> refresh) = 0;
  virtual bool isPeersLoading() const = 0;
  virtual bool isPeersLoaded() const = 0;
  virtual const std::vector<Peer>& peers() const = 0;
  virtual void getAllPeers() = 0;
  virtual void queryOnlines(const std::vector<Peer>& peers) = 0;
  virtual void clear() = 0;
};

// What the page places but other parts build.
struct ConnectionPageParts {
  // The suggestions' source; no suggestions when unset.
  std::function<std::unique_ptr<IdSuggestionSource>()> suggestions;
  // One suggestion row; a plain button when unset.
  std::function<QWidget*(const Peer& peer, std::function<void()> onSelected)> suggestionTile;
  // The peer tabs under the card; an empty area when unset.
  std::function<QWidget*()> peerTabPage;
};

// The text the suggestions are matched against: without spaces when that reads as a whole
// number, else as typed; lower-cased.
QString suggestionQuery(const QString& text);
// The peers, in their order, whose id, user name, host name or alias contains the query.
std::vector<Peer> matchSuggestions(const std::vector<Peer>& peers, const QString& query);
// The height of the panel for n suggestions.
int suggestionPanelHeight(int n);
// One poll answer applied to the window's state; false when it is not a status object.
bool applyConnectStatus(StateGlobal& state, const QString& statusText);

// The status line of the controlled side's service.
class OnlineStatusWidget : public QWidget {
  Q_OBJECT
 public:
  OnlineStatusWidget(InstanceContext& ctx, std::function<void()> onSvcStatusChanged = {}, bool isCompact = false,
                     QWidget* parent = nullptr);
  ~OnlineStatusWidget() override;
  bool compact() const { return compact_; }
  QString statusText() const;
  QColor dotColor() const;
  // One pass of the poll (the timer runs it every second).
  QCoro::Task<> updateStatus();

 private:
  void redraw();
  bool serviceStopped() const;

  InstanceContext& ctx_;
  std::function<void()> onSvcStatusChanged_;
  bool compact_;
  std::shared_ptr<Rx<bool>> stopService_;
  Timer poll_;
  QWidget* dot_ = nullptr;
  QLabel* text_ = nullptr;
  QPushButton* startLink_ = nullptr;
};

class ConnectionPage : public QWidget {
  Q_OBJECT
 public:
  explicit ConnectionPage(InstanceContext& ctx, ConnectionPageParts parts = {}, QWidget* parent = nullptr);
  ~ConnectionPage() override;

  IDTextEditingController& idController() { return *idController_; }
  QLineEdit* field() const { return field_; }
  const std::vector<Peer>& suggestions() const { return suggestions_; }
  // The panel under the field; null when no suggestion is shown.
  QWidget* suggestionPanel() const;
  bool menuOpen() const { return menuOpen_(); }

  void onConnect(ConnectKinds kinds = {});

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QWidget* buildCard();
  void onFieldEdited(const QString& text);
  void onFocusChanged(bool focused);
  void showFieldText();
  void refreshSuggestions();
  void rebuildPanel();
  void placePanel();
  void select(const Peer& peer);
  void openMenu(QPoint at);
  QCoro::Task<> prefillLastId();

  InstanceContext& ctx_;
  ConnectionPageParts parts_;
  std::shared_ptr<IDTextEditingController> idController_;
  std::shared_ptr<TextController> fieldController_;
  std::unique_ptr<IdSuggestionSource> loader_;
  Rx<bool> fieldFocused_{false};
  Rx<bool> menuOpen_{false};
  std::vector<Peer> suggestions_;
  bool placeholder_ = false;
  bool updating_ = false;
  QString shownText_;
  QLineEdit* field_ = nullptr;
  QPushButton* moreButton_ = nullptr;
  QPointer<QFrame> panel_;
  QMetaObject::Connection closeConnection_;
};

}  // namespace korvane
