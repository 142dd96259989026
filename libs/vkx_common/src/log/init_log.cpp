/*
 * Starts the file logger at most once per process and ties it to a handle. The first call gathers
 * the options, starts the logger and installs it as the process sink; the handle it returns also
 * keeps the sink that was replaced. Destroying the handle puts that earlier sink back.
 */
#include "log/init_log.hpp"

#include "platform/host.hpp"

#include <mutex>
#include <vector>

namespace klog {

LogHandle::LogHandle(std::shared_ptr<FileLogger> logger, std::shared_ptr<Sink> previous)
    : logger_(std::move(logger)), previous_(std::move(previous)) {}

LogHandle::~LogHandle() {
  if (!logger_) return;  // moved from
  // The earlier sink goes back before the flush, so statements that look up the sink from here on
  // no longer reach this logger.
  set_sink(std::move(previous_));
  logger_->flush();
}

std::filesystem::path log_folder(const std::filesystem::path& log_dir, std::string_view name) {
  if (name.empty()) return log_dir;
  return log_dir / std::filesystem::path(name);
}

std::string program_stem() {
  const std::vector<std::string> args = platform::host().command_line();
  const std::string first = args.empty() ? std::string() : args[0];
  std::string stem = std::filesystem::path(first).stem().string();
  return stem.empty() ? "korvane" : stem;
}

std::optional<LogHandle> init_log_in(const std::filesystem::path& log_dir, bool is_async,
                                     std::string_view name) {
  static std::once_flag once;
  std::optional<LogHandle> handle;
  std::call_once(once, [&] {
    FileLoggerOptions o;
    o.folder = log_folder(log_dir, name);
    // The product's log folder above the named one is the process's too.
    if (o.folder != log_dir && o.folder.parent_path() == log_dir) restrict_own_log_folder(log_dir);
    o.stem = program_stem();
    o.filter = Filter::from_environment();
    o.async = is_async;
    // A failed start leaves the lambda normally, so call_once counts it as done and later calls do
    // not retry.
    if (auto logger = FileLogger::start(std::move(o))) {
      auto previous = set_sink(logger);
      handle.emplace(std::move(logger), std::move(previous));
    }
  });
  return handle;
}

}  // namespace klog
