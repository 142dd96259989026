#include "steps.hpp"

#include "config/config.hpp"
#include "ipc/endpoint.hpp"
#include "ipc/server/server.hpp"
#include "config/init_log.hpp"
#include "updater/scheduler.hpp"
#include "platform/root.hpp"

#include <unistd.h>

#include <cstdlib>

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

void restart_from_installed_bundle(const std::vector<std::string>& command_line) {
  klog::flush();
  const std::string program =
      platform::rooted("/Applications/" + config::PRODUCT_NAME.get() + ".app/Contents/MacOS/service");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::size_t i = 1; i < command_line.size(); ++i) argv.push_back(const_cast<char*>(command_line[i].c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  std::_Exit(0);
}

void run_update_scheduler() { updater::run_root_update_scheduler(); }

// Serves the protected channel on the main thread; returns only the error of a
// listener that cannot be prepared.
std::optional<std::string> serve_protected_ipc() { return ipc::start("_service").text; }

}  // namespace service::steps
