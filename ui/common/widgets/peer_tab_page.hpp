// The lower half of the connection page: the bar with the row of peer tabs and the shown
// tab's actions (search, refresh, select, layout, sort, tag panel), or the selection bar
// while peers are being picked, and under it the shown tab's peers or pane.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <array>
#include <functional>
#include <optional>

#include "common/observable.hpp"
#include "common/widgets/peer_card_menu.hpp"
#include "models/peer_tab_model.hpp"

class QHBoxLayout;
class QStackedLayout;
class QVBoxLayout;

namespace korvane {

class InstanceContext;
class PeerViewShared;
class RefreshWidget;

// The window's peer-tab state: one per UI instance, shared by the page, its views and the
// card menus.
PeerTabModel& peerTabModelOf(InstanceContext& ctx);

// The card menu's environment with the shell's and the address books' dialogs; the
// address-book tab counts as current when the instance's peer tabs show it.
PeerCardMenuEnv peerTabMenuEnv(InstanceContext& ctx);

// The address-book and accessible-devices panes; a plain empty area when unset.
struct PeerTabPageParts {
  std::function<QWidget*(PeerTabModel&, QWidget*)> addressBook, myGroup;
};

// The small icon button of the bar: the child with padding around it, a tooltip, a
// rounded background while hovered (and always while `hoverableWhenFalse` is false).
class PeerTabHoverAction : public QWidget {
  Q_OBJECT
 public:
  PeerTabHoverAction(QWidget* child, std::function<void()> onTap, const QString& tooltip,
                     std::function<void(QPoint globalPos)> onTapDown = {}, Rx<bool>* hoverableWhenFalse = nullptr,
                     int padding = 4, QWidget* parent = nullptr);
  bool backgroundShown() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  std::function<void()> onTap_;
  std::function<void(QPoint)> onTapDown_;
  Rx<bool>* hoverableWhenFalse_;
  bool hovered_ = false;
};

// The tab icons in their order, drawn by the row itself so that a drag survives the
// model's notifications.
class PeerTabRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kItemWidth = 28;
  PeerTabRow(PeerTabModel& model, std::function<void(int index)> onClick, std::function<void(QPoint)> onRightPress,
             QWidget* parent = nullptr);
  int count() const;
  QRect itemRect(int position) const;
  // The tab index at a point of the row, or -1.
  int indexAt(QPoint pos) const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  bool event(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  int positionAt(QPoint pos) const;

  PeerTabModel& model_;
  std::function<void(int)> onClick_;
  std::function<void(QPoint)> onRightPress_;
  int pressed_ = -1;
  QPoint pressPos_;
  bool dragging_ = false;
  int dragX_ = 0;
  int hovered_ = -1;
};

class PeerTabPage : public QWidget {
  Q_OBJECT
 public:
  // One tab: its content made when the tab is mounted, and the pull of its data (a pull
  // without hint is forced).
  struct Entry {
    std::function<QWidget*(QWidget* parent)> content;
    std::function<void(bool hinted)> load;
  };
  static constexpr int kBarHeight = 32;

  explicit PeerTabPage(InstanceContext& ctx, PeerTabPageParts parts = {}, QWidget* parent = nullptr);
  ~PeerTabPage() override;

  PeerTabModel& model() { return model_; }
  // The hooks of the card menus and of the selection bar's dialogs.
  PeerCardMenuEnv& menuEnv() { return env_; }
  bool visibilityFixed() const { return visibilityFixed_; }

  void handleTabSelection(int index);
  // The shown tab's forced pull.
  void refresh();
  void visibleContextMenu(QPoint globalPos);
  void openLayoutMenu(QPoint globalPos);
  void openSortMenu(QPoint globalPos);
  QCoro::Task<> toggleTags();

  void deleteSelection();
  QCoro::Task<> applyDeleteSelection();
  QCoro::Task<> addSelectionToFav();
  void addSelectionToAb();
  void editSelectionTags();
  void selectAll();
  void closeSelection();
  bool canAddSelectionToAb();

  // The parts, for the window's tests; actions by object name ("search", "refresh-ab",
  // "refresh-group", "select", "layout", "sort", "tags"; on the selection bar "delete",
  // "add-fav", "add-ab", "edit-tags", "count", "select-all", "close").
  QWidget* bar() const { return bar_; }
  QWidget* selectionBar() const { return selectionBar_; }
  PeerTabRow* tabRow() const { return tabRow_; }
  QWidget* content() const { return mounted_; }
  int mountedTab() const { return mountedTab_; }
  QLineEdit* searchField() const { return searchField_; }
  bool searchOpen() const;
  QWidget* action(const QString& name) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void loadLocalOptions();
  void buildBar();
  QWidget* buildSearch();
  void openSearch();
  void closeSearch();
  void rebuildSelectionBar();
  void updateBar();
  void updateContent();
  void watchCurrentBook();
  QWidget* emptyArea();

  InstanceContext& ctx_;
  PeerTabModel& model_;
  PeerViewShared& shared_;
  PeerTabPageParts parts_;
  PeerCardMenuEnv env_;
  std::array<Entry, kPeerTabCount> entries_;
  bool visibilityFixed_ = false;
  bool indexFixed_ = false;
  Rx<bool> abLoading_{false};
  QMetaObject::Connection bookLoading_, bookTags_;

  QVBoxLayout* column_ = nullptr;
  QWidget* bar_ = nullptr;
  QWidget* normalBar_ = nullptr;
  QWidget* selectionBar_ = nullptr;
  PeerTabRow* tabRow_ = nullptr;
  QWidget* searchClosed_ = nullptr;
  QWidget* searchBox_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  QLabel* layoutIcon_ = nullptr;
  QWidget* contentHost_ = nullptr;
  QVBoxLayout* contentLayout_ = nullptr;
  QPointer<QWidget> mounted_;
  int mountedTab_ = -2;  // -1: the empty area
  bool repairScheduled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
