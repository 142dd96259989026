/*
 * Runs the daemon's service steps and answers a few questions about the process through the
 * current host object. start_os_service hands the scheduler to a detached thread and then blocks
 * in the IPC server; a scheduler that cannot start is logged and the server runs anyway. Starting
 * a thread passes one heap object from creator to thread, so ownership changes hands when
 * pthread_create succeeds. The launch flags share one cached pair of values for the whole process.
 */
#include "platform/macos/service_entry.hpp"

#include "log/log.hpp"
#include "platform/host.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

#include <pthread.h>

#include <exception>
#include <memory>
#include <mutex>

namespace platform::macos {
namespace {

constexpr std::string_view kTarget = "zidizezaro::platform::macos";

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // Linux keeps 15 bytes of a thread's name; the rest is cut, as other runtimes do.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

std::optional<std::string> start_detached_thread(const std::string& name, std::function<void()> body,
                                                 std::size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // The thread can outlive this call, so its name and body go on the heap: thread_main frees them
  // after a successful start, the delete below after a failed one.
  auto* start = new ThreadStart{name, std::move(body)};
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return os_error_text(rc);
  }
  return std::nullopt;
}

void start_os_service(const ServiceSteps& steps) {
  // The level is tested first so that the account lookup is skipped when Info is off.
  if (klog::enabled(klog::Level::Info, kTarget)) KLOG_INFO(kTarget, "Username: {}", active_username());
  if (auto error = start_detached_thread("korvane-auto-update", steps.update_scheduler, steps.scheduler_stack))
    KLOG_ERROR("zidizezaro::updater", "[root-update] Failed to start scheduler thread: {}", *error);
  if (auto error = steps.ipc_server()) KLOG_ERROR(kTarget, "Failed to start ipc_service: {}", *error);
}

std::string active_username() {
  auto name = host().account_name(host().effective_uid());
  // NUL is valid UTF-8, so this check can come before the trimming: "ana\0\0" passes and becomes
  // "ana".
  if (!name || !text::utf8::valid(*name)) return "Unknown";
  while (!name->empty() && name->back() == '\0') name->pop_back();
  return *name;
}

void quit_app() {
  try {
    host().terminate_application();
  } catch (const std::exception& e) {
    KLOG_ERROR(kTarget, "Failed to terminate the application: {}", e.what());
  } catch (...) {
    KLOG_ERROR(kTarget, "Failed to terminate the application: unknown exception");
  }
}

bool plain_launch_of(const std::vector<std::string>& command_line) {
  return command_line.size() < 2 || command_line[1].rfind("--", 0) != 0;
}

bool server_launch_of(const std::vector<std::string>& command_line) {
  return command_line.size() >= 2 && command_line[1] == "--server";
}

bool LaunchFlag::get() const {
  // Shared by all LaunchFlag objects and indexed by which_, which must therefore be 0 or 1.
  static std::once_flag once[2];
  static bool value[2];
  std::call_once(once[which_], [&] {
    auto args = host().command_line();
    value[which_] = which_ == 0 ? plain_launch_of(args) : server_launch_of(args);
  });
  return value[which_];
}

}  // namespace platform::macos
