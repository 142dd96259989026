#include "main/instance_context.hpp"

#include "common/helpers.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/options.hpp"
#include "main/shell_helpers.hpp"
#include "main/translate.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/platform_model/platform_model.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"

namespace korvane {

InstanceContext::InstanceContext(StartArguments start, PlatformServices services,
                                 bridge::LookupFn lookup, InstanceSeams seams, QObject* parent)
    : QObject(parent),
      seams_(std::move(seams)),
      ui_(std::make_unique<UiInstance>(start, std::move(services), std::move(lookup))),
      timers_(seams_.timers ? std::move(seams_.timers) : std::make_unique<QtTimerService>()) {
  // The core binding is the oldest object of the store, so that everything built on it
  // goes before it.
  korvane::platformFFI(*ui_);
  bridgeSingles_ = ui_->singleCount();
}

void InstanceContext::endCalls() {
  ui_->ports()->shutdown();
  // The tasks that wait on a timer or a dialog end the same way: nothing would resume
  // them once the window is gone, and their frames would stay for good.
  timers_->endSleeps();
  if (hasSingle<OverlayDialogManager>()) single<OverlayDialogManager>().endWaits();
}

InstanceContext::~InstanceContext() {
  // Before anything goes: coroutines awaiting the core resume with CallCancelled and
  // unwind while every object of this window they may touch still exists.
  endCalls();
  // Newest first: what was built on the others goes before them.
  ui_->releaseSingles(bridgeSingles_);
  wakelock_.reset();
  registry_.clear();
  globalFFI_.reset();
  translator_.reset();
  options_.reset();
  state_.reset();
  ui_.reset();
}

PlatformFFI& InstanceContext::platformFFI() { return korvane::platformFFI(*ui_); }

bridge::KorvaneImpl& InstanceContext::bind() { return platformFFI().ffiBind(); }

void InstanceContext::setGlobalFFI(std::shared_ptr<FFI> ffi) {
  globalFFI_ = ffi;
  registry_.remove<FFI>({}, true);
  if (ffi) registry_.put<FFI>(std::move(ffi), {}, true);
}

StateGlobal& InstanceContext::stateGlobal() {
  if (!state_) state_ = std::make_unique<StateGlobal>(platformFFI(), log_);
  return *state_;
}

Options& InstanceContext::options() {
  if (!options_) options_ = std::make_unique<Options>(*this);
  return *options_;
}

Translator& InstanceContext::translator() {
  if (!translator_) translator_ = std::make_unique<Translator>(*this);
  return *translator_;
}

WakelockManager& InstanceContext::wakelock() {
  if (!wakelock_) wakelock_ = std::make_unique<WakelockManager>(*this);
  return *wakelock_;
}

}  // namespace korvane
