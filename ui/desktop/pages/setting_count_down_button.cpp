/*
 * Runs an action on a press and then blocks the button while a one-second timer counts down on its
 * face. A press calls the action first and starts the count only if it returns normally; each tick
 * lowers the number and redraws the face through build(), which derives text and enabled state
 * from the counting flag.
 */
#include "desktop/pages/setting_count_down_button.hpp"

#include <exception>

#include "main/instance_context.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

SettingCountDownButton::SettingCountDownButton(InstanceContext& ctx, QString label, std::function<void()> onPressed,
                                               int seconds, QWidget* parent)
    : QPushButton(parent), ctx_(ctx), label_(std::move(label)), onPressed_(std::move(onPressed)), seconds_(seconds) {
  setObjectName("SettingCountDownButton");
  connect(this, &QPushButton::clicked, this, [this] { press(); });
  // A window rebuild (a new language) re-applies the face without touching the count.
  bindView(this, [this] { build(); });
}

void SettingCountDownButton::build() {
  if (!countdownSeconds_) countdownSeconds_ = seconds_;
  setEnabled(!counting_);
  setText(counting_ ? QString::number(*countdownSeconds_) + " s" : ctx_.translator().translate(label_));
}

void SettingCountDownButton::press() {
  if (counting_) return;
  try {
    onPressed_();
  } catch (const std::exception& e) {
    // The action failed: no count starts and the button stays ready.
    ctx_.log().print(std::string("count-down button action failed: ") + e.what());
    return;
  }
  counting_ = true;
  countdownSeconds_ = seconds_;
  build();
  startCountdownTimer();
}

void SettingCountDownButton::startCountdownTimer() {
  timer_ = periodic(ctx_.timers(), 1000, [this] { tick(); });
}

void SettingCountDownButton::tick() {
  // Zero is shown for a full second too: with 3 seconds the face reads 3, 2, 1, 0 and the button
  // is ready on the fourth tick.
  if (countdownSeconds_ && *countdownSeconds_ > 0) {
    countdownSeconds_ = *countdownSeconds_ - 1;
    build();
    return;
  }
  counting_ = false;
  build();
  timer_.cancel();
}

}  // namespace korvane
