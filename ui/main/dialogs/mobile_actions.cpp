/*
 * Keeps the shown state of the floating buttons in a local option and builds their box on an
 * overlay layer. Hiding takes the entry off the layer first and then goes through the same setter
 * as every other change of the stored option here. The position given to
 * makeMobileActionsOverlayEntry is read, corrected for the current window and written back, so the
 * next box starts where this one was placed.
 */
#include "main/dialogs/mobile_actions.hpp"

#include <QHBoxLayout>
#include <QToolButton>

#include <algorithm>
#include <cmath>

#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/instance_context.hpp"
#include "main/overlay_layer.hpp"
#include "models/session_model/input_model.hpp"

namespace korvane {

QCoro::Task<> MobileActionsOverlay::setMobileActionsOverlayVisible(bool v, bool store) {
  if (store) {
    // Taken before the wait: this object can be destroyed while the write is pending, and
    // `visible` must not be touched then.
    std::weak_ptr<bool> alive = alive_;
    auto pending = ctx_.bind().setLocalVantileOption(kShowMobileActionsKey, v ? "Y" : "N");
    co_await std::move(pending);
    if (alive.expired()) co_return;
  }
  visible.set(v);
}

void MobileActionsOverlay::loadMobileActionsOverlayVisible() {
  visible.set(ctx_.bind().getLocalVantileOption(kShowMobileActionsKey) != "N");
}

QCoro::Task<> MobileActionsOverlay::hideMobileActionsOverlay(bool store) {
  if (!entry) co_return;
  // The pointer is cleared before the coroutine can suspend, so a second call during the wait
  // finds no entry and returns.
  entry->remove();
  entry = nullptr;
  co_await setMobileActionsOverlayVisible(false, store);
}

double mobileActionsScale(double canvasScale) {
  const double s = canvasScale * 2;
  // The finite test is needed because std::max would let a NaN through. A canvas scale of 0.3
  // gives 0.6 and is raised to 0.85; 1 gives 2.
  return std::isfinite(s) ? std::max(s, 0.85) : 0.85;
}

QPointF mobileActionsPosition(const std::optional<QPointF>& position, QSizeF window, double scale) {
  const double w = kMobileActionsWidth * scale, h = kMobileActionsHeight * scale;
  // At scale 1 an 800 by 600 window gives (300, 475).
  if (!position) return {(window.width() - w) / 2, window.height() - kMobileActionsBottom * scale};
  // The inner max keeps the upper bound at 0 or more when the window is smaller than the box, as
  // std::clamp needs.
  return {std::clamp(position->x(), 0.0, std::max(0.0, window.width() - w)),
          std::clamp(position->y(), 0.0, std::max(0.0, window.height() - h))};
}

MobileActions mobileActionsOf(InputModel& input, std::function<void()> hide) {
  // The callbacks hold `input` by reference, so it must outlive the buttons.
  return {[&input] { input.onMobileBack(); }, [&input] { detach(input.onMobileHome()); },
          [&input] { detach(input.onMobileApps()); }, std::move(hide)};
}

OverlayEntry* makeMobileActionsOverlayEntry(OverlayLayer& layer, MobileActions actions, double canvasScale,
                                            std::optional<QPointF>& position) {
  const double scale = mobileActionsScale(canvasScale);
  auto* box = new QWidget;
  box->setObjectName("mobileActions");
  box->setFixedSize(int(std::lround(kMobileActionsWidth * scale)), int(std::lround(kMobileActionsHeight * scale)));
  box->setStyleSheet("#mobileActions { background: rgba(0, 0, 0, 160); border-radius: 8px; }"
                     "QToolButton { color: white; border: none; }");
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  struct Button {
    const char* name;
    const char* glyph;
    std::function<void()> action;
  };
  for (const Button& b : {Button{"back", "\u25C0", actions.back}, Button{"home", "\u25CF", actions.home},
                          Button{"apps", "\u25A0", actions.apps}, Button{"hide", "\u2715", actions.hide}}) {
    auto* button = new QToolButton(box);
    button->setObjectName(b.name);
    button->setText(QString::fromUtf8(b.glyph));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    QObject::connect(button, &QToolButton::clicked, box, [action = b.action] {
      if (action) action();
    });
    row->addWidget(button);
  }
  position = mobileActionsPosition(position, layer.host()->size(), scale);
  return layer.insertDraggable(box, position->toPoint());
}

}  // namespace korvane
