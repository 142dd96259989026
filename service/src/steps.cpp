#include "steps.hpp"

#include "log/init_log.hpp"
#include "platform/clock.hpp"

#include <unistd.h>

#include <chrono>

namespace service::steps {

// The logger stays installed until the process ends; a failure to start it leaves the
// daemon without a file log.
void start_log() {
  static std::optional<klog::LogHandle> handle = klog::init_log(false, "service");
}

// The scheduler's thread is in place with its name and stack; the update cycle
// itself comes with the updater, and until then the thread only waits.
void run_update_scheduler() {
  for (;;) platform::clock().sleep_for(std::chrono::hours(24));
}

// The protected IPC server is not part of this build yet. The daemon then holds its
// main thread here until the launch manager (or a signal) ends the process, as it
// would while serving.
std::optional<std::string> serve_protected_ipc() {
  for (;;) pause();
}

}  // namespace service::steps
