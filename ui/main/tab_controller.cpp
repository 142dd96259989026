/*
 * Keeps a window's tab list and selection, and brings the page view and tab strip along after each
 * change. Adding, closing and the jumps by key all end in jumpTo(), which records the selection,
 * notifies observers at once and leaves the paging and scrolling to a timer. The page view and the
 * strip attach their functions separately, so the delayed step checks for each before using it.
 */
#include "main/tab_controller.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include <QMetaObject>
#include <QPointer>

#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/instance_context.hpp"
#include "main/window_position.hpp"

namespace korvane {

QString desktopTabTypeText(DesktopTabType t) {
  // Indexed by the enum's value, so the order must follow DesktopTabType.
  static const char* names[] = {"main",        "cm",          "remoteScreen", "fileTransfer",
                                "viewCamera",  "portForward", "terminal",     "install"};
  return QString("DesktopTabType.") + names[static_cast<int>(t)];
}

void restoreTabWindowPositionLater(QObject* owner, InstanceContext& ctx, WindowType type, int windowId) {
  QPointer<QObject> self(owner);
  // The context is captured by address and must outlive the queued call; only the owner's lifetime
  // is checked.
  InstanceContext* c = &ctx;
  QMetaObject::invokeMethod(
      owner,
      [self, c, type, windowId] {
        if (!self) return;
        detach(windowPositions(*c).restoreWindowPosition(type, windowId), &c->log(), "restoring the window position");
      },
      Qt::QueuedConnection);
}

std::optional<double> tabScrollTarget(int index, int itemCount, double offset, double viewport,
                                      double maxExtent) {
  if (index < 0 || index >= itemCount) return std::nullopt;
  // Tabs count as equally wide. With a viewport of 300, an extent of 200 and 5 tabs, each is 100
  // wide: from offset 0, tab 4 scrolls to 200, while tab 2 already fits and stays.
  double w = itemCount < 1 ? 0 : (viewport + maxExtent) / itemCount;
  double end = (index + 1) * w - viewport;
  double start = index * w;
  double target;
  if (offset < end)
    target = end;
  else if (offset > start)
    target = start;
  else
    return std::nullopt;
  return std::clamp(target, 0.0, std::max(0.0, maxExtent));
}

DesktopTabController::DesktopTabController(InstanceContext& ctx, DesktopTabType type)
    : ctx_(ctx), type_(type) {}

int DesktopTabController::indexOf(const QString& key) const {
  for (std::size_t i = 0; i < state_.tabs.size(); ++i)
    if (state_.tabs[i].key == key) return static_cast<int>(i);
  return -1;
}

void DesktopTabController::add(TabInfo tab) {
  int index = indexOf(tab.key);
  // A known key only selects the existing tab; the new TabInfo is dropped.
  if (index < 0) {
    state_.tabs.push_back(std::move(tab));
    state_.scrollController.itemCount = length();
    state.notifyListeners();
    index = length() - 1;
  }
  try {
    jumpTo(index, false);
  } catch (const std::exception& e) {
    ctx_.log().print(std::string("Failed to jumpTo: ") + e.what());
  }
}

void DesktopTabController::pageStep(int index) {
  if (state_.pageController.attached()) state_.pageController.jumpToPage(index);
  TabScrollController& sc = state_.scrollController;
  sc.itemCount = length();
  // The tab may have been closed during the delay, so the index is checked again.
  if (!sc.attached() || index >= sc.itemCount) return;
  auto target = tabScrollTarget(index, sc.itemCount, sc.offset(), sc.viewportExtent(), sc.maxScrollExtent());
  if (target) sc.animateTo(*target, 300);
}

bool DesktopTabController::jumpTo(int index, bool callOnSelected) {
  if (index < 0) return false;
  state_.selected = index;
  // Finished timers are dropped so that the list does not grow with every jump.
  std::erase_if(steps_, [](const Timer& t) { return !t.isActive(); });
  steps_.push_back(singleShot(ctx_.timers(), 100, [this, index] { pageStep(index); }));
  state.notifyListeners();
  auto& core = ctx_.bind();
  // Even when the caller asks for no callback, an incoming-only or outgoing-only core still gets
  // it.
  if (!(core.isIncomingOnly() || core.isOutgoingOnly() || callOnSelected)) return true;
  if (index < length() && onTabSelected) onTabSelected(state_.tabs[static_cast<std::size_t>(index)].key);
  return true;
}

bool DesktopTabController::jumpToByKey(const QString& key) { return jumpTo(indexOf(key), true); }

bool DesktopTabController::jumpToByKeyAndDisplay(const QString& key, int display, bool isCamera) {
  for (int i = 0; i < length(); ++i) {
    const TabInfo& t = state_.tabs[static_cast<std::size_t>(i)];
    if (t.key != key || !t.sessionDisplay) continue;
    // Tabs sharing the key but showing another display are passed over, and the search goes on.
    std::optional<int> current = t.sessionDisplay(isCamera);
    if (current && *current == display) return jumpTo(i, true);
  }
  return false;
}

void DesktopTabController::closeBy(std::optional<QString> key) {
  int index;
  if (!key) {
    if (state_.selected >= length()) return;
    index = state_.selected;
  } else {
    // An unknown key gives -1, which remove() ignores.
    index = indexOf(*key);
  }
  remove(index);
}

void DesktopTabController::remove(int index) {
  const int n = length();
  if (index < 0 || index > n - 1) return;
  const int s = state_.selected;
  QString key = state_.tabs[static_cast<std::size_t>(index)].key;
  int t;
  // Closing an earlier tab keeps the same one selected: with tab 2 selected, removing tab 0
  // selects index 1, where that tab now sits.
  if (index == n - 1 || index < s)
    t = std::max(0, s - 1);
  else
    t = 0;
  state_.tabs.erase(state_.tabs.begin() + index);
  state_.scrollController.itemCount = length();
  // After the last tab is gone this still sets the selection to 0, but onTabSelected is skipped.
  // onTabRemoved follows with the index the tab had before removal.
  jumpTo(t, true);
  if (onTabRemoved) onTabRemoved(index, key);
}

void DesktopTabController::clear() {
  state_.tabs.clear();
  state.notifyListeners();
}

QWidget* DesktopTabController::widget(const QString& key) const {
  int i = indexOf(key);
  // Also null when the tab exists but its page has already been deleted.
  return i < 0 ? nullptr : state_.tabs[static_cast<std::size_t>(i)].page.data();
}

}  // namespace korvane
