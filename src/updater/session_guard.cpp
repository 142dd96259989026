#include "updater/session_guard.hpp"

#include "ipc/client/requests.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>

// GCC 12 reports Asio's coroutine frame allocator as mismatched for some frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace updater {

bool no_active_user_sessions() {
  try {
    boost::asio::io_context runtime(1);
    bool idle = false;
    boost::asio::co_spawn(runtime, ipc::all_user_sessions_idle(),
                          [&](std::exception_ptr e, bool answer) { idle = !e && answer; });
    runtime.run();
    return idle;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace updater
