#include "pixtrell/common/hwcodec/probe.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "config/config.hpp"
#include "log/log.hpp"
#include "pixtrell/common/hwcodec/hwcodec.hpp"
#include "platform/clock.hpp"
#include "platform/host.hpp"

extern char** environ;

namespace hwcodec {

namespace {

constexpr std::string_view kTarget = "pixtrell::common::hwcodec";

std::atomic<bool>& probe_once() {
  static std::atomic<bool> started{false};
  return started;
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

// A non-blocking check: the status once the child has ended, none while it runs,
// or the errno of a failed check.
struct Check {
  std::optional<int> status;
  int error = 0;
};
Check check(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r < 0) return {std::nullopt, errno};
  if (r == 0) return {};
  return {status, 0};
}

}  // namespace

void start_hwcodec_probe() {
  if (config::Config::get_option("enable-hwcodec") == "N") return;
  if (config_received()) return;
  if (probe_once().exchange(true)) return;
  try {
    std::thread(run_hwcodec_probe_child).detach();
  } catch (const std::system_error& e) {
    // The guard stays set: a process that cannot make threads does not retry.
    KLOG_ERROR(kTarget, "Check hwcodec config, failed to spawn thread: {}", e.what());
  }
}

void run_hwcodec_probe_child() {
  auto exe = platform::host().executable_path();
  if (!exe || !exe->has_filename()) return;
  std::string path = exe->string();
  char* argv[] = {path.data(), const_cast<char*>(kProbeArgument), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return;

  std::optional<int> status;
  for (int i = 0; i < kProbePolls; ++i) {
    platform::clock().sleep_for(kProbePollInterval);
    auto c = check(pid);
    if (c.status) {
      status = c.status;
      break;
    }
  }
  if (!status && ::kill(pid, SIGKILL) != 0)
    KLOG_DEBUG(kTarget, "Failed to kill hwcodec check process: {} ({}:{})", std::strerror(errno), __FILE__,
               __LINE__);
  platform::clock().sleep_for(kProbeReapPause);
  if (status) {
    KLOG_INFO(kTarget, "Check hwcodec config, exit with: {}", status_text(*status));
    return;
  }
  auto c = check(pid);
  if (c.error) {
    KLOG_ERROR(kTarget, "Check hwcodec config, error attempting to wait: {}", std::strerror(c.error));
  } else if (c.status) {
    KLOG_INFO(kTarget, "Check hwcodec config, exit with: {}", status_text(*c.status));
  } else {
    KLOG_INFO(kTarget, "Check hwcodec config, status not ready yet, let's really wait");
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid, &st, 0);
    while (r < 0 && errno == EINTR);
    KLOG_INFO(kTarget, "Check hwcodec config, wait result: {}",
              r < 0 ? std::string(std::strerror(errno)) : status_text(st));
  }
}

namespace detail {

void forget_probe_start() { probe_once() = false; }

}  // namespace detail

}  // namespace hwcodec
