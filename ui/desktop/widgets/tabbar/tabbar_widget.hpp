// The view at the root of every tabbed window: a 28-high bar with the tabs of the window's
// controller above a page view showing the selected tab's page. The bar is also the window's
// title bar: its empty part moves the window and a double click on it maximises or restores
// it; the view keeps the instance's window flags in step, saves the window's position and
// handles the window's close.
#pragma once

#include <QColor>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStringList>
#include <QVariantAnimation>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "main/tab_controller.hpp"
#include "main/theme.hpp"
#include "main/window_hub.hpp"

class QLabel;
class QMenu;
class QHBoxLayout;

namespace korvane {

class InstanceContext;

struct TabbarTheme : ThemeExtension {
  QColor activeTabIconColor, inactiveTabIconColor, activeLabelColor, inactiveLabelColor, activeCloseIconColor,
      inactiveIconColor, separatorColor, actionHoverColor, closeHoverColor, activeTabBackgroundColor;
  static const TabbarTheme& light();
  static const TabbarTheme& dark();
  // The set of the view's window (light or dark).
  static const TabbarTheme& of(const QWidget* view);
  TabbarTheme lerp(const TabbarTheme& o, double t) const;
  std::unique_ptr<ThemeExtension> lerpWith(const ThemeExtension* other, double t) const override;
  bool operator==(const TabbarTheme& o) const;
};

struct TabThemeConf {
  double iconSize = 18;
};

// A square icon button of the bar.
class ActionIcon : public QWidget {
  Q_OBJECT
 public:
  ActionIcon(InstanceContext& ctx, QString icon, double iconSize, double boxSize, QWidget* parent = nullptr);
  QString message;  // tooltip, translated, after the pointer rests 1 s
  std::function<void()> onTap;
  std::function<void(QPoint globalPos)> onTapDown;
  bool isClose = false;
  bool transparentHover = false;
  bool hovered() const { return hover_; }
  QString icon() const { return icon_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  bool event(QEvent* e) override;

 private:
  InstanceContext& ctx_;
  QString icon_;
  double iconSize_;
  bool hover_ = false;
  Timer tooltip_;
};

// "New Connection": brings the main window to the front.
ActionIcon* makeAddButton(InstanceContext& ctx, QWidget* parent = nullptr);

// The close button of the connection-manager window's own title bar: asks the window
// manager to close the window, which raises the window's close event.
ActionIcon* makeCmCloseButton(InstanceContext& ctx, QWidget* parent = nullptr);

struct DesktopTabOptions {
  bool showMaximize = true;
  std::function<QWidget*(QWidget* pageView)> pageViewBuilder;
  std::function<QWidget*(const QString& key)> tabMenuBuilder;
  QWidget* tail = nullptr;
  // Asked before a session window closes: false keeps it open.
  std::function<QCoro::Task<bool>()> onWindowCloseButton;
  std::function<QWidget*(const QString& key, QWidget* icon, QWidget* label, TabThemeConf)> tabBuilder;
  // Session windows: tab labels through DesktopTab::tablabelGetter.
  bool labelGetter = false;
  double maxLabelWidth = 200;
  std::optional<QColor> selectedBorderColor;
};

class DesktopTabView;

class DesktopTab : public QWidget {
  Q_OBJECT
 public:
  DesktopTab(InstanceContext& ctx, DesktopTabController& controller, DesktopTabOptions options = {},
             QWidget* parent = nullptr);
  ~DesktopTab() override;

  // The label of a peer's tab: the tab label of its id and stored alias, computed once.
  static std::shared_ptr<Rx<QString>> tablabelGetter(InstanceContext& ctx, const QString& peerId);
  // Shows the builder's view as a popup at the global point; returns its close action.
  static std::function<void()> showRightMenu(std::function<QWidget*()> builder, QPoint globalPos);

  DesktopTabController& controller() { return controller_; }
  const DesktopTabOptions& options() const { return options_; }
  bool isMainKind() const;

  // ---- the view, for the window and its tests ----
  QWidget* bar() const { return bar_; }
  QScrollArea* strip() const { return strip_; }
  QStackedWidget* pageView() const { return pages_; }
  // The tab entries in the strip, in order (empty while the strip shows none).
  std::vector<QWidget*> tabWidgets() const;
  QWidget* separatorAfter(int index) const;
  ActionIcon* dropDownButton() const { return dropDown_; }
  const RxList<QString>& invisibleTabKeys() const { return invisibleTabKeys_; }
  // The keys of invisibleTabKeys that a tab still has.
  QStringList existingInvisibleTabs() const;
  bool showTabDropDown() const;
  // The drop-down list of the hidden tabs, built and opened as a tap on the button does.
  QMenu* openDropDown(QPoint globalPos);
  int scrollAnimations() const { return scrollAnimations_; }
  double lastScrollTarget() const { return lastScrollTarget_; }

  // ---- the window frame ----
  // The window's fullscreen state as its frame reports it (replaceable by tests).
  std::function<bool()> fullscreenQuery;
  // Hands the window to the system, which moves it with the pointer (replaceable by tests:
  // an offscreen window cannot be moved by the system).
  std::function<void()> startDragging;
  QCoro::Task<bool> toggleMaximize();
  QCoro::Task<> saveFrame(bool flush = false);
  QCoro::Task<> onWindowClose();
  // A tap on the empty bar (double-click detection).
  void onBarTap();
  bool restoreWaitRunning() const { return restorePoll_.isActive(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  friend class DesktopTabView;
  void rebuild();
  void rebuildStrip();
  void rebuildPages();
  void updateSeparators();
  void updateVisibility();
  void onVisibilityChanged(const QString& key, double fraction);
  void onWheel(double deltaY);
  void animateStrip(double target, int ms);
  void setMaximizedFlag(bool v);
  void restoreWait(std::function<bool()> check, std::function<void()> closeStep);
  void sessionCloseStep();
  NativeWindow* window() const;
  int windowId() const;

  InstanceContext& ctx_;
  DesktopTabController& controller_;
  DesktopTabOptions options_;
  QWidget* bar_ = nullptr;
  QWidget* divider_ = nullptr;
  QScrollArea* strip_ = nullptr;
  QWidget* row_ = nullptr;
  QHBoxLayout* rowLayout_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  ActionIcon* dropDown_ = nullptr;
  std::vector<QWidget*> tabs_;
  std::vector<QWidget*> separators_;
  std::vector<QPointer<QWidget>> pageList_;
  RxList<QString> invisibleTabKeys_;
  Timer scrollDebounce_;
  double pendingDelta_ = 0;
  QPointer<QVariantAnimation> animation_;
  int scrollAnimations_ = 0;
  double lastScrollTarget_ = 0;
  Timer startCheck_;
  Timer restorePoll_;
  Timer closeStepTimer_;
  int restorePollCount_ = 0;
  QPoint dropDownPos_;
  // Pan on the bar.
  std::optional<QPoint> pressPos_;
  bool panning_ = false;
};

// The instance-wide time of the previous tap on a bar.
struct BarTapMemory {
  explicit BarTapMemory(InstanceContext&) {}
  std::optional<int64_t> lastTapMs;
};

}  // namespace korvane
