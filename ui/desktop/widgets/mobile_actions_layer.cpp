/*
 * Keeps the on-screen buttons for an Android peer in step with the session. Each update() first
 * drops an entry the session no longer holds, then makes one if it is wanted and absent, and last
 * sets visibility and stacking. Turning the flag off hides the entry without destroying it, so it
 * can be shown again as it was.
 */
#include "desktop/widgets/mobile_actions_layer.hpp"

#include <optional>

#include "common/tasks.hpp"
#include "desktop/widgets/remote_overlays.hpp"
#include "main/dialogs/mobile_actions.hpp"
#include "main/instance_context.hpp"
#include "main/overlay_layer.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

MobileActionsLayer::MobileActionsLayer(InstanceContext& ctx, MobileActionsOverlay& flag, QWidget* host)
    : ctx_(ctx), flag_(flag), host_(host) {}

MobileActionsLayer::~MobileActionsLayer() { *alive_ = false; }

void MobileActionsLayer::update(FFI& ffi, bool showsFrames) {
  if (!host_) return;
  const bool wanted = showsFrames && ffi.ffiModel().isPeerAndroid();
  // The session took the buttons off (the page goes, or they were hidden for good).
  if (entry_ && flag_.entry.data() != entry_.data()) entry_ = nullptr;
  if (wanted && !entry_) {
    if (!layer_) layer_ = OverlayLayer::install(host_);
    std::weak_ptr<bool> alive = alive_;
    InstanceContext* c = &ctx_;
    MobileActionsOverlay* flag = &flag_;
    // Their own hide button turns the flag off and stores the choice.
    MobileActions actions = mobileActionsOf(ffi.inputModel(), [alive, c, flag] {
      // The weak pointer expires with this layer, so a late press does not reach the captured
      // flag.
      if (!alive.expired()) detach(flag->setMobileActionsOverlayVisible(false), &c->log(), "mobile actions");
    });
    DraggableKeyPosition& shared = draggablePositions(ctx_).mobile;
    std::optional<QPointF> position;
    if (!shared.isInvalid()) position = shared.pos();
    entry_ = makeMobileActionsOverlayEntry(*layer_, std::move(actions), ffi.canvasModel().scale, position);
    // Written back when the position differs from the shared one after the entry is made.
    if (position && (shared.isInvalid() || *position != shared.pos())) shared.update(*position);
    flag_.entry = entry_;
  }
  if (!entry_) return;
  entry_->setVisible(wanted && flag_.visible());
  if (entry_->isVisible()) entry_->raise();
}

}  // namespace korvane
