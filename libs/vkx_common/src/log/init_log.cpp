#include "log/init_log.hpp"

#include "config/config.hpp"

#include <fstream>
#include <iterator>
#include <mutex>

namespace klog {

LogHandle::LogHandle(std::shared_ptr<FileLogger> logger, std::shared_ptr<Sink> previous)
    : logger_(std::move(logger)), previous_(std::move(previous)) {}

LogHandle::~LogHandle() {
  if (!logger_) return;  // moved from
  set_sink(std::move(previous_));
  logger_->flush();
}

std::filesystem::path log_folder(const std::filesystem::path& log_dir, std::string_view name) {
  if (name.empty()) return log_dir;
  return log_dir / std::filesystem::path(name);
}

std::string program_stem() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  std::string stem = std::filesystem::path(first).stem().string();
  return stem.empty() ? "korvane" : stem;
}

std::optional<LogHandle> init_log(bool is_async, std::string_view name) {
  static std::once_flag once;
  std::optional<LogHandle> handle;
  std::call_once(once, [&] {
    FileLoggerOptions o;
    o.folder = log_folder(config::log_dir(), name);
    o.stem = program_stem();
    o.filter = Filter::from_environment();
    o.async = is_async;
    if (auto logger = FileLogger::start(std::move(o))) {
      auto previous = set_sink(logger);
      handle.emplace(std::move(logger), std::move(previous));
    }
  });
  return handle;
}

}  // namespace klog
