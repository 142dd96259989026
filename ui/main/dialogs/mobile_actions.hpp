// The back, home and recent-apps buttons floating above the remote image of a mobile peer,
// and whether they are shown (the UI-local option "showMobileActions", "N" hides them).
#pragma once

#include <QPointF>
#include <QPointer>
#include <QSizeF>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "common/observable.hpp"

namespace korvane {

class InstanceContext;
class InputModel;
class OverlayEntry;
class OverlayLayer;

inline constexpr const char* kShowMobileActionsKey = "showMobileActions";
// The buttons box at scale 1, and its default distance of its top from the bottom edge.
inline constexpr double kMobileActionsWidth = 200, kMobileActionsHeight = 45, kMobileActionsBottom = 125;

// The overlay state a session's dialog manager keeps for the buttons.
class MobileActionsOverlay {
 public:
  explicit MobileActionsOverlay(InstanceContext& ctx) : ctx_(ctx) {}

  QPointer<OverlayEntry> entry;
  Rx<bool> visible{true};

  // With `store`, writes "Y" or "N" first; a flag gone meanwhile (its page closed) is left.
  QCoro::Task<> setMobileActionsOverlayVisible(bool v, bool store = true);
  // Shown unless the stored text is exactly "N".
  void loadMobileActionsOverlayVisible();
  // Removes the recorded entry and hides; nothing without an entry.
  QCoro::Task<> hideMobileActionsOverlay(bool store = true);

 private:
  InstanceContext& ctx_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Twice the canvas scale, at least 0.85.
double mobileActionsScale(double canvasScale);
// The box's top-left: centred 125 units (scaled) above the bottom when `position` is still
// unset, else `position` moved so the scaled box stays inside the window.
QPointF mobileActionsPosition(const std::optional<QPointF>& position, QSizeF window, double scale);

struct MobileActions {
  std::function<void()> back, home, apps, hide;
};
MobileActions mobileActionsOf(InputModel& input, std::function<void()> hide);

// The entry of the buttons on `layer`, sized by the canvas scale; `position` is the shared
// position of the buttons, updated here.
OverlayEntry* makeMobileActionsOverlayEntry(OverlayLayer& layer, MobileActions actions, double canvasScale,
                                            std::optional<QPointF>& position);

}  // namespace korvane
