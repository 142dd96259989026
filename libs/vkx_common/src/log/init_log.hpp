// Process start-up of the file logger: run once, filter from the environment,
// files in a log folder joined with the caller's name. The store's log folder is
// chosen one layer up, by klog::init_log (config/init_log.hpp).
#pragma once

#include "log/file_logger.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace klog {

// Keeps the file logger installed as the process sink while it lives.
class LogHandle {
 public:
  LogHandle(std::shared_ptr<FileLogger> logger, std::shared_ptr<Sink> previous);
  LogHandle(LogHandle&&) noexcept = default;
  LogHandle& operator=(LogHandle&&) noexcept = default;
  ~LogHandle();
  FileLogger& logger() const { return *logger_; }

 private:
  std::shared_ptr<FileLogger> logger_;
  std::shared_ptr<Sink> previous_;
};

// The first call in a process starts the logger in `log_dir` joined with `name` and
// returns its handle; it returns nothing when starting fails. Every later call
// (concurrent ones wait for the first) does nothing and returns nothing.
std::optional<LogHandle> init_log_in(const std::filesystem::path& log_dir, bool is_async,
                                     std::string_view name);

// `log_dir` joined with `name` as a path: empty leaves it, absolute replaces it.
std::filesystem::path log_folder(const std::filesystem::path& log_dir, std::string_view name);
// The file name of the program's first command-line argument without its last
// extension; "korvane" when there is none.
std::string program_stem();

}  // namespace klog
