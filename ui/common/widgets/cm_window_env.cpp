/*
 * Fills a table of callbacks through which a model acts on its window, so the model itself needs
 * neither the shell nor the tab controller. The hooks look up the shell, registry or options when
 * they are called, not when the table is built. They hold plain pointers to the instance and the
 * tab controller, so both must outlive every copy of the table.
 */
#include "common/widgets/cm_window_env.hpp"

#include <QGuiApplication>
#include <QScreen>

#include "common/formatter/id_formatter.hpp"
#include "main/app_shell.hpp"
#include "main/instance_context.hpp"
#include "main/link_handler.hpp"
#include "main/main.hpp"
#include "main/options.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/tab_controller.hpp"
#include "main/translate.hpp"
#include "main/window_hub.hpp"

namespace korvane {

CmWindowEnv cmWindowEnv(InstanceContext& ctx, DesktopTabController* tabs) {
  InstanceContext* c = &ctx;
  CmWindowEnv env;
  env.isCm = ctx.desktopType == DesktopType::cm;
  env.hideCm = [c] { return shellOf(*c).hideCm; };
  env.showCmWindow = [c]() -> QCoro::Task<> { co_await showCmWindow(*c); };
  env.hideCmWindow = [c]() -> QCoro::Task<> { co_await hideCmWindow(*c); };
  env.windowOnTop = [c](std::optional<int> id) -> QCoro::Task<> { co_await windowOnTop(*c, id); };
  env.windowId = [c] { return shellOf(*c).windowId(); };
  env.closeWindow = [c] {
    AppShell& shell = shellOf(*c);
    shell.hub().close(shell.windowId());
  };
  env.minimizeWindow = [c] {
    if (NativeWindow* w = shellOf(*c).window()) w->showMinimized();
  };
  env.isMinimized = [c]() -> QCoro::Task<bool> {
    NativeWindow* w = shellOf(*c).window();
    // With no native window the answer is false, the same as for a window that is open.
    co_return w && w->isMinimized();
  };
  env.alignedResize = [c](int width, int height) -> QCoro::Task<> {
    NativeWindow* w = shellOf(*c).window();
    if (!w) co_return;
    w->show();
    w->resize(width, height);
    QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (screen) {
      const QRect area = screen->availableGeometry();
      // QRect::right() is the last column inside the area, hence the + 1. In an area of columns 0
      // to 1919, a width of 300 gives 1919 - 300 + 1 = 1620, and the window covers 1620 to 1919.
      w->move(area.right() - width + 1, area.top());
    }
  };
  // Without a tab controller these hooks stay unassigned, so a caller has to allow for that.
  if (tabs) {
    env.addTab = [tabs](const CmTab& t) {
      TabInfo info;
      info.key = t.key;
      info.label = t.label;
      info.canClose = false;
      tabs->add(std::move(info));
    };
    env.removeTab = [tabs](int index) { tabs->remove(index); };
    env.clearTabs = [tabs] { tabs->clear(); };
    env.jumpToTab = [tabs](int index) { tabs->jumpTo(index); };
    env.selectedTabKey = [tabs]() -> std::optional<QString> {
      const auto& v = tabs->value();
      // The selected index can lie outside the list, for instance when no tab is left; that reads
      // as no key.
      if (v.selected < 0 || v.selected >= static_cast<int>(v.tabs.size())) return std::nullopt;
      return v.tabs[static_cast<std::size_t>(v.selected)].key;
    };
  }
  // A session window's own tabs, registered in the container by type.
  env.sessionTabSelected = [c](const QString& key) -> std::optional<bool> {
    // There are three answers: nullopt when there is no controller or no tab with this key,
    // otherwise whether that tab is the selected one.
    auto controller = c->registry().tryFind<DesktopTabController>();
    if (!controller) return std::nullopt;
    const auto& v = controller->value();
    int index = controller->indexOf(key);
    if (index < 0) return std::nullopt;
    return index == v.selected;
  };
  env.selectSessionTab = [c](const QString& key) {
    if (auto controller = c->registry().tryFind<DesktopTabController>()) controller->jumpToByKey(key);
  };
  env.raiseUnreadChatCount = [c](const QString& peerId) {
    // The tag gives each peer its own counter. If none is registered, nothing is counted.
    if (auto counter = c->registry().tryFind<Rx<int>>(UnreadChatCountState.tag(peerId))) counter->set(counter->value() + 1);
  };
  // The key is taken by value because the coroutine can suspend, and a reference might dangle by
  // then.
  env.getBoolOption = [c](QString key) -> QCoro::Task<bool> { co_return co_await c->options().mainGetBoolOption(key); };
  env.setBoolOption = [c](QString key, bool value) -> QCoro::Task<> {
    co_await c->options().mainSetBoolOption(key, value);
  };
  env.translate = [c](const QString& text) { return c->translator().translate(text); };
  env.formatId = [](const QString& id) { return formatID(id); };
  return env;
}

}  // namespace korvane
