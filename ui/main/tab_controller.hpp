// The tabs of one window and the index of the selected one. The tab bar and the window
// frame observe the controller; the page that owns the window adds, selects and closes tabs
// through it and learns of selections and removals through two callbacks. One controller
// per window, registered by type in the instance's container.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "consts/consts.hpp"

namespace korvane {

class InstanceContext;

enum class DesktopTabType { main, cm, remoteScreen, fileTransfer, viewCamera, portForward, terminal, install };

// "DesktopTabType.main" and so on.
QString desktopTabTypeText(DesktopTabType t);

struct TabInfo {
  QString key;
  QString label;
  // Icon glyphs drawn while selected and while not; no icon unless both are set.
  QString activeIcon;
  QString inactiveIcon;
  bool canClose = true;
  // Runs instead of removing the tab when its close button is pressed.
  std::function<void()> closeAction;
  // Runs after a tap has selected the tab.
  std::function<void()> tapAction;
  // Owned by the page that made the tab.
  QPointer<QWidget> page;
  // The current display of the session the page holds, when the page is a view-camera
  // page (isCamera) or a remote-desktop page (!isCamera); nothing otherwise.
  std::function<std::optional<int>(bool isCamera)> sessionDisplay;
};

// The tab strip's horizontal scroll controller: the item count is the controller's, the
// rest is attached by the strip.
struct TabScrollController {
  int itemCount = 0;
  std::function<double()> offset;
  std::function<double()> viewportExtent;
  std::function<double()> maxScrollExtent;
  std::function<void(double target, int durationMs)> animateTo;
  bool attached() const { return offset && viewportExtent && maxScrollExtent && animateTo; }
};

// The page view's controller, attached by the page view.
struct TabPageController {
  std::function<void(int page)> jumpToPage;
  bool attached() const { return bool(jumpToPage); }
};

struct DesktopTabState {
  std::vector<TabInfo> tabs;
  int selected = 0;
  TabScrollController scrollController;
  TabPageController pageController;
};

// Deletes the pages no tab shows any more and forgets them; the bar may still list one
// until its own rebuild, so they go later.
template <class Page>
void dropUnusedTabPages(std::vector<QPointer<Page>>& pages, const DesktopTabState& state) {
  std::vector<QPointer<Page>> kept;
  for (auto& p : pages) {
    if (!p) continue;
    bool used = false;
    for (const TabInfo& t : state.tabs) used = used || t.page == p;
    if (used)
      kept.push_back(p);
    else
      p->deleteLater();
  }
  pages = std::move(kept);
}

// Restores the saved frame of the window of `type` and `windowId` on the next turn of the
// event loop, once the window's page is built; nothing when `owner` is gone by then.
void restoreTabWindowPositionLater(QObject* owner, InstanceContext& ctx, WindowType type, int windowId);

// Where the strip animates to bring tab i into view (Algorithms of jumpTo); nothing when
// it stays.
std::optional<double> tabScrollTarget(int index, int itemCount, double offset, double viewport,
                                      double maxExtent);

class DesktopTabController {
 public:
  DesktopTabController(InstanceContext& ctx, DesktopTabType type);

  // Observers rebuild on every change of the state.
  Notifier state;
  const DesktopTabState& value() const { return state_; }
  DesktopTabState& mutableValue() { return state_; }
  DesktopTabType tabType() const { return type_; }

  std::function<void(const QString& key)> onTabSelected;
  std::function<void(int index, const QString& key)> onTabRemoved;
  // A terminal window's own close: closeConnection runs it instead of closing one tab.
  std::function<QCoro::Task<>()> onCloseWindow;

  void add(TabInfo tab);
  bool jumpTo(int index, bool callOnSelected = true);
  bool jumpToByKey(const QString& key);
  bool jumpToByKeyAndDisplay(const QString& key, int display, bool isCamera = false);
  void closeBy(std::optional<QString> key = std::nullopt);
  void remove(int index);
  void clear();
  QWidget* widget(const QString& key) const;
  int length() const { return static_cast<int>(state_.tabs.size()); }
  int indexOf(const QString& key) const;

 private:
  void pageStep(int index);
  InstanceContext& ctx_;
  DesktopTabType type_;
  DesktopTabState state_;
  std::vector<Timer> steps_;
};

}  // namespace korvane
