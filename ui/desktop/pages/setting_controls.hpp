// The controls every settings tab builds its rows from: the option check box, the radio
// row, the titled card, the button, the labelled sub-row, the drop-down and the lock bar
// of a protected tab.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QString>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvane {

class InstanceContext;
class SettingTabView;

// The label colour of a disabled row: the theme's title text at 60 %.
QColor settingDisabledTextColor(const QWidget* view);
// Gives `label` the disabled colour while `enabled` is false (and the normal one else).
void setSettingLabelEnabled(QLabel* label, bool enabled);

struct OptionCheckBoxOptions {
  bool enabled = true;
  bool isServer = true;  // main option; false: local option
  bool reverse = false;
  std::optional<bool> fakeValue;
  std::function<bool()> optGetter;
  std::function<QCoro::Task<>(QString key, bool value)> optSetter;
  std::function<void(bool)> update;  // the value read back after a write (not negated)
};

// A check box row bound to one boolean option. Read when built; a change is written, read
// back and shown. A fixed option or a disabled row takes no taps; only `enabled` false dims
// the label.
class OptionCheckBox : public QWidget {
  Q_OBJECT
 public:
  OptionCheckBox(InstanceContext& ctx, const QString& label, const QString& key, OptionCheckBoxOptions o = {},
                 QWidget* parent = nullptr);
  QCheckBox* box() const { return box_; }
  QLabel* label() const { return label_; }
  bool active() const { return active_; }
  // Toggles as a tap would; nothing when inactive.
  void tap();
  // Takes no taps from now on; the label keeps its colour (a read-only option).
  void setInactive();

 protected:
  void mousePressEvent(QMouseEvent* e) override;

 private:
  bool read();
  QCoro::Task<> change(bool shown);

  InstanceContext& ctx_;
  QString key_;
  OptionCheckBoxOptions o_;
  QCheckBox* box_ = nullptr;
  QLabel* label_ = nullptr;
  bool active_ = true;
  bool shown_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A radio row: checked while value equals groupValue; a change or a tap on the row calls
// onChanged(value). Disabled without a handler.
class SettingRadio : public QWidget {
  Q_OBJECT
 public:
  SettingRadio(InstanceContext& ctx, const QString& value, const QString& groupValue, const QString& label,
               std::function<void(const QString&)> onChanged, QWidget* parent = nullptr);
  QRadioButton* radio() const { return radio_; }
  QLabel* label() const { return label_; }
  void tap();

 protected:
  void mousePressEvent(QMouseEvent* e) override;

 private:
  QString value_;
  std::function<void(const QString&)> onChanged_;
  QRadioButton* radio_ = nullptr;
  QLabel* label_ = nullptr;
};

// A titled group of rows, 540 wide (narrower on a narrower page).
QFrame* settingCard(InstanceContext& ctx, const QString& title, const std::vector<QWidget*>& rows);

struct SettingButtonOptions {
  bool enabled = true;
  QString tip;
  QString style;  // a style sheet replacing the button's look (a warning colour)
};
QPushButton* settingButton(InstanceContext& ctx, const QString& label, std::function<void()> onPressed,
                           SettingButtonOptions o = {});

// An indented row: the label, ": ", then the child.
QWidget* subLabeledWidget(InstanceContext& ctx, const QString& label, QWidget* child, bool enabled);

// A drop-down that shows `values` and reports `keys`. Choosing the shown text again does
// nothing; another text reports the key at that text's first index.
class ComboBox : public QComboBox {
  Q_OBJECT
 public:
  ComboBox(QStringList keys, QStringList values, const QString& initialKey,
           std::function<void(const QString&)> onChanged, bool enabled = true, QWidget* parent = nullptr);
  QString shownValue() const { return shown_; }
  // Chooses the entry at `index` as the user would.
  void choose(int index);

 private:
  QStringList keys_, values_;
  QString shown_;
  std::function<void(const QString&)> onChanged_;
};

// A check box row whose box and row taps are allowed apart. A tap asks onTap for the other
// value; the box itself changes only through setChecked (after the caller re-read it).
struct SettingCheckRowOptions {
  bool boxEnabled = true;
  bool rowEnabled = true;
  bool labelEnabled = true;
  QString tip;  // over the whole row
};
class SettingCheckRow : public QWidget {
  Q_OBJECT
 public:
  SettingCheckRow(InstanceContext& ctx, const QString& name, const QString& label, bool checked,
                  std::function<void(bool wanted)> onTap, SettingCheckRowOptions o = {}, QWidget* parent = nullptr);
  QCheckBox* box() const { return box_; }
  QLabel* label() const { return label_; }
  bool checked() const { return checked_; }
  void setChecked(bool on);
  bool rowEnabled() const { return o_.rowEnabled; }
  // A tap on the row (not the box).
  void tap();
  void setTapHandler(std::function<void(bool wanted)> onTap) { onTap_ = std::move(onTap); }
  // Puts `w` between the box and the label.
  void insertBeforeLabel(QWidget* w);

 protected:
  void mousePressEvent(QMouseEvent* e) override;

 private:
  std::function<void(bool)> onTap_;
  SettingCheckRowOptions o_;
  QCheckBox* box_ = nullptr;
  QLabel* label_ = nullptr;
  bool checked_ = false;
};

// The frame of a protected tab: the lock bar while locked, then `body`, which takes no
// pointer input and no keyboard focus while locked but stays visible.
void addLockedTabBody(InstanceContext& ctx, QVBoxLayout* column, bool locked, const QString& lockLabel,
                      std::function<void()> onUnlock, QWidget* body);

// The frame of a protected tab whose lock, once lifted, stays lifted for the life of the
// settings page (`locked` is shared with it): unlocking clears the flag and builds the tab
// again, unlocked, on the next turn of the event loop.
void addUnlockableTabBody(InstanceContext& ctx, SettingTabView* tab, QVBoxLayout* column,
                          std::shared_ptr<bool> locked, const QString& lockLabel, QWidget* body);
// Builds `tab` again on the next turn of the event loop, when it is still there; a row may
// ask for it from its own handler.
std::function<void()> queuedTabRebuild(SettingTabView* tab);

// The lock bar of a protected tab: nothing when not locked; else a button that unlocks
// with the unlock PIN when one is set and allowed, or with the administrator check.
QWidget* settingLockBar(InstanceContext& ctx, bool locked, const QString& label, std::function<void()> onUnlock);
// What the lock bar's button does.
QCoro::Task<> unlockSettings(InstanceContext& ctx, std::function<void()> onUnlock);

}  // namespace korvane
