// The App process's log: every record of the process (each window's debug console, the
// bridge, the shell) goes to stderr and to the rotating file of the App's log folder,
// beside the daemon's, in the daemon's line form.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>

namespace klog {
class Sink;
}

namespace korvane {

// The home folder + "Library/Logs/" + the product name + "/app" (the daemon's is
// ".../service").
std::filesystem::path appLogFolder();

// Installed as the process's log sink while it lives; the sink it replaced comes back
// when it goes.
class AppLog {
 public:
  // Lines go to `err`, and to a file in `folder` when the file logger can start there
  // (otherwise to `err` alone). The filter is the logging filter variable or the default.
  static std::unique_ptr<AppLog> start(const std::filesystem::path& folder, std::FILE* err = stderr);
  ~AppLog();
  AppLog(const AppLog&) = delete;
  AppLog& operator=(const AppLog&) = delete;

  // The current log file; empty when only `err` is written.
  std::filesystem::path filePath() const { return file_; }

 private:
  AppLog() = default;
  std::shared_ptr<klog::Sink> previous_;
  std::shared_ptr<klog::Sink> sink_;
  std::filesystem::path file_;
};

}  // namespace korvane
