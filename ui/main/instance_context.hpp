// Everything one UI instance (one window) keeps instance-wide: what the system calls the
// process globals of a window. Two contexts in one process share none of it; calls
// between windows go through the window manager with copied values.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/debug_log.hpp"
#include "common/registry.hpp"
#include "common/timer_service.hpp"
#include "consts/consts.hpp"
#include "generated_bridge/ui_instance.hpp"

namespace korvane {

class PlatformFFI;
class FFI;
class StateGlobal;
class Options;
class Translator;
class WakelockManager;
namespace bridge {
class KorvaneImpl;
}

struct InstanceSeams {
  // Timers and clocks; real Qt timers when null.
  std::unique_ptr<TimerService> timers;
  // The platform's locale name ("en_US"); QLocale::system().name() when empty.
  std::function<QString()> localeName;
  // Takes or releases the platform's wake lock (display stays on).
  std::function<void(bool)> wakelock;
};

class InstanceContext : public QObject {
  Q_OBJECT
 public:
  explicit InstanceContext(StartArguments start = {},
                           PlatformServices services = defaultPlatformServices(),
                           bridge::LookupFn lookup = bridge::processImageLookup(),
                           InstanceSeams seams = {}, QObject* parent = nullptr);
  ~InstanceContext() override;

  // Ends the calls this instance still waits for, and the waits on its timers and
  // dialogs: their coroutines resume with Cancelled and unwind while the window's views
  // and this context still exist.
  // Runs before the window's views go, and again (doing nothing) in the destructor.
  void endCalls();

  // ---- process globals of this window ----
  QStringList kBootArgs;
  std::optional<int> kWindowId;  // session windows only
  std::optional<WindowType> kWindowType;  // session windows only
  std::optional<DesktopType> desktopType;  // unset on the install page

  // The bridge side: binding, ports, global handler table, frame read function.
  UiInstance& ui() { return *ui_; }
  PlatformFFI& platformFFI();
  // The instance's core binding; throws while PlatformFFI.init has not built it.
  bridge::KorvaneImpl& bind();

  // The process-wide FFI without a session id; also registered permanently under its type.
  std::shared_ptr<FFI> globalFFI() const { return globalFFI_; }
  void setGlobalFFI(std::shared_ptr<FFI> ffi);

  Registry& registry() { return registry_; }
  TimerService& timers() { return *timers_; }
  DebugLog& log() { return log_; }
  const InstanceSeams& seams() const { return seams_; }

  // Per-instance singletons, created on first use.
  StateGlobal& stateGlobal();
  Options& options();
  Translator& translator();
  WakelockManager& wakelock();

  // Any other per-instance object T, made as T(InstanceContext&) on first use. It lives
  // in the instance's one store (UiInstance::single) and goes with the context, newest
  // first, before the context's own parts above.
  template <typename T>
  T& single() {
    return ui_->single<T>(*this);
  }
  template <typename T>
  bool hasSingle() const {
    return ui_->findSingle<T>() != nullptr;
  }

 private:
  InstanceSeams seams_;
  std::unique_ptr<UiInstance> ui_;
  std::unique_ptr<TimerService> timers_;
  DebugLog log_;
  Registry registry_;
  std::shared_ptr<FFI> globalFFI_;
  std::unique_ptr<StateGlobal> state_;
  std::unique_ptr<Options> options_;
  std::unique_ptr<Translator> translator_;
  std::unique_ptr<WakelockManager> wakelock_;
  // The store's objects the bridge made with the instance (the core binding); the rest
  // are the context's.
  std::size_t bridgeSingles_ = 0;
};

}  // namespace korvane
