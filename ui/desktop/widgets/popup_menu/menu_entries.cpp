/*
 * Carries out what happens when a menu entry is activated. A button closes the menu and runs its
 * action; a switch closes it, awaits its writer and then updates currentValue. Closing comes first
 * in these paths and may do nothing, so the action or the write never depends on the menu being
 * open.
 */
#include "desktop/widgets/popup_menu/menu_entries.hpp"

#include "common/tasks.hpp"

namespace korvane {

void MenuEntryBase::tryPop(MenuNavigator& nav) {
  if (!dismissOnClicked || !nav.canPop || !nav.canPop()) return;
  // A navigator that can pop but has no pop function still counts as dismissed, so onDismissed
  // runs.
  if (nav.pop) nav.pop();
  if (onDismissed) onDismissed();
}

void MenuEntryButton::press(MenuNavigator& nav) {
  if (!isEnabled()) return;
  tryPop(nav);
  if (action) action();
}

QCoro::Task<> MenuEntrySwitchBase::pressText(MenuNavigator& nav, bool enabledAtBuild) {
  if (!enabledAtBuild) co_return;
  tryPop(nav);
  co_await setOption(!currentValue.value());
}

QCoro::Task<> MenuEntrySwitchBase::checkboxChanged(MenuNavigator& nav, bool v) {
  if (!isEnabled()) co_return;
  tryPop(nav);
  co_await setOption(v);
}

MenuEntrySwitch::MenuEntrySwitch(std::function<QCoro::Task<bool>()> readValue,
                                 std::function<QCoro::Task<>(bool)> writeValue)
    : readValue_(std::move(readValue)), writeValue_(std::move(writeValue)) {}

QCoro::Task<> MenuEntrySwitch::initialRead() { currentValue.set(co_await readValue_()); }

QCoro::Task<> MenuEntrySwitch::setOption(std::optional<bool> v) {
  if (!v) co_return;
  co_await writeValue_(*v);
  bool stored = co_await readValue_();
  // Refused write: false is held, true is asked for and false is read back, so nothing is set.
  if (stored != currentValue.value()) currentValue.set(stored);
}

std::shared_ptr<MenuEntrySwitch> makeMenuEntrySwitch(QString text, std::function<QCoro::Task<bool>()> readValue,
                                                     std::function<QCoro::Task<>(bool)> writeValue) {
  auto entry = std::make_shared<MenuEntrySwitch>(std::move(readValue), std::move(writeValue));
  entry->text = std::move(text);
  // The captured shared pointer keeps the entry alive for the closure's read.
  spawn([entry]() -> QCoro::Task<> { co_await entry->initialRead(); }, nullptr, "menu switch read");
  return entry;
}

MenuEntrySwitchSync::MenuEntrySwitchSync(bool current, std::function<QCoro::Task<>(bool)> writeValue)
    : writeValue_(std::move(writeValue)) {
  currentValue.set(current);
}

QCoro::Task<> MenuEntrySwitchSync::setOption(std::optional<bool> v) {
  if (!v) co_return;
  co_await writeValue_(*v);
  // With no reader to ask, the requested value counts as stored once the write completes.
  if (*v != currentValue.value()) currentValue.set(*v);
}

}  // namespace korvane
