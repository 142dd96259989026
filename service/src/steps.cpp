#include "steps.hpp"

#include "config/config.hpp"
#include "ipc/endpoint.hpp"
#include "ipc/server/server.hpp"
#include "config/init_log.hpp"
#include "updater/scheduler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>


// GCC 12 reports Asio's coroutine frame allocator as mismatched for some frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace service::steps {

bool daemon_answers() {
  boost::asio::io_context runtime(1);
  bool alive = false;
  boost::asio::co_spawn(runtime, ipc::is_server_alive("_service"), [&](std::exception_ptr e, bool answered) {
    alive = !e && answered;
  });
  runtime.run();
  return alive;
}

void load_records() {
  (void)config::Config::get();
  (void)config::Config2::get();
}

// The logger stays installed until the process ends; a failure to start it leaves the
// daemon without a file log.
void start_log() {
  static std::optional<klog::LogHandle> handle = klog::init_log(false, "service");
}

void run_update_scheduler() { updater::run_root_update_scheduler(); }

// Serves the protected channel on the main thread; returns only the error of a
// listener that cannot be prepared.
std::optional<std::string> serve_protected_ipc() { return ipc::start("_service").text; }

}  // namespace service::steps
