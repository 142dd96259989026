// Menus described as lists of entries (buttons, switches, dividers); each entry's
// behaviour when activated. The navigator is the one of the open menu.
#pragma once

#include <QColor>
#include <QMargins>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "common/observable.hpp"

class QWidget;

namespace korvane {

// The look of an entry's label.
struct MenuTextStyle {
  double size = 14;
  int weight = 400;
  QColor color;
  bool operator==(const MenuTextStyle&) const = default;
};

// The navigator of an open menu: whether it can close the top route, and closing it.
struct MenuNavigator {
  std::function<bool()> canPop;
  std::function<void()> pop;
};

struct MenuConfig {
  double separatorHeight = 3;
  std::optional<double> entryWidth;
};

class MenuEntryBase {
 public:
  virtual ~MenuEntryBase() = default;
  bool dismissOnClicked = false;
  std::function<void()> onDismissed;
  std::shared_ptr<Rx<bool>> enabled;  // absent means enabled

  bool isEnabled() const { return !enabled || enabled->value(); }
  // Closes the menu (then runs onDismissed) when dismissOnClicked is set and the navigator
  // can pop; otherwise nothing.
  void tryPop(MenuNavigator& nav);
};

class MenuEntryButton : public MenuEntryBase {
 public:
  std::function<QWidget*(const MenuTextStyle&)> labelBuilder;
  std::function<void()> action;
  std::optional<QMargins> padding;
  // A press: ignored while disabled; else tryPop, then always the action.
  void press(MenuNavigator& nav);
};

class MenuEntrySwitchBase : public MenuEntryBase {
 public:
  QString text;
  std::optional<QMargins> padding;
  // Made with the enabled style at the first build when absent.
  std::shared_ptr<Rx<MenuTextStyle>> textStyle;
  Rx<bool> currentValue{false};
  virtual QCoro::Task<> setOption(std::optional<bool> v) = 0;
  // The entry's text pressed: tryPop, then setOption with the negated value. The action
  // exists only when the entry was enabled when the menu was built.
  QCoro::Task<> pressText(MenuNavigator& nav, bool enabledAtBuild);
  // The checkbox changed to `v` (only while enabled).
  QCoro::Task<> checkboxChanged(MenuNavigator& nav, bool v);
};

// A switch whose value lives in the owner's store: after a write it shows what the store
// reads back, not merely what was asked for.
class MenuEntrySwitch : public MenuEntrySwitchBase {
 public:
  MenuEntrySwitch(std::function<QCoro::Task<bool>()> readValue,
                  std::function<QCoro::Task<>(bool)> writeValue);
  QCoro::Task<> setOption(std::optional<bool> v) override;
  // The read that construction starts (makeMenuEntrySwitch).
  QCoro::Task<> initialRead();

 private:
  std::function<QCoro::Task<bool>()> readValue_;
  std::function<QCoro::Task<>(bool)> writeValue_;
};

// A switch entry whose first read has started.
std::shared_ptr<MenuEntrySwitch> makeMenuEntrySwitch(QString text, std::function<QCoro::Task<bool>()> readValue,
                                                     std::function<QCoro::Task<>(bool)> writeValue);

class MenuEntrySwitchSync : public MenuEntrySwitchBase {
 public:
  MenuEntrySwitchSync(bool current, std::function<QCoro::Task<>(bool)> writeValue);
  QCoro::Task<> setOption(std::optional<bool> v) override;

 private:
  std::function<QCoro::Task<>(bool)> writeValue_;
};

class MenuEntryDivider : public MenuEntryBase {};

}  // namespace korvane
