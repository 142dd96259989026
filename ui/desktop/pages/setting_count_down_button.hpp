// The settings page's button that runs its action and then counts seconds down on its
// face, disabled, before it can be pressed again ("Test" beside the wallpaper option).
// Not the message boxes' count-down button: this one counts only after a press and never
// presses itself.
#pragma once

#include <QPushButton>
#include <QString>

#include <functional>
#include <optional>

#include "common/timer_service.hpp"

namespace korvane {

class InstanceContext;

class SettingCountDownButton : public QPushButton {
  Q_OBJECT
 public:
  SettingCountDownButton(InstanceContext& ctx, QString label, std::function<void()> onPressed, int seconds,
                         QWidget* parent = nullptr);

  bool counting() const { return counting_; }
  // The seconds still to count; unset until the first read of the face.
  std::optional<int> countdownSeconds() const { return countdownSeconds_; }

 private:
  void press();
  void startCountdownTimer();
  void tick();
  // The face for the present state.
  void build();

  InstanceContext& ctx_;
  QString label_;
  std::function<void()> onPressed_;
  int seconds_;
  bool counting_ = false;
  std::optional<int> countdownSeconds_;
  Timer timer_;
};

}  // namespace korvane
