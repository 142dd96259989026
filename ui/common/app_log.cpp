/*
 * Puts one sink in front of the process's logging for as long as an AppLog lives. start() reads
 * the filter, tries for a file logger, joins both with the error stream and swaps the result in;
 * the destructor flushes, then puts the displaced sink back, so overlapping logs must end in
 * reverse order of starting.
 */
#include "common/app_log.hpp"

#include <QDir>
#include <QString>

#include <log/file_logger.hpp>
#include <log/filter.hpp>
#include <log/init_log.hpp>
#include <log/log.hpp>

#include <chrono>
#include <mutex>
#include <string>

#include "consts/consts.hpp"

namespace korvane {

namespace {

// The file logger and stderr under one filter.
class TeeSink final : public klog::Sink {
 public:
  TeeSink(std::shared_ptr<klog::FileLogger> file, klog::Filter filter, std::FILE* err)
      : file_(std::move(file)), filter_(std::move(filter)), err_(err) {}

  bool enabled(klog::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  int max_level() const override { return filter_.max_level(); }
  void write(const klog::Record& r) override {
    // The file logger was given its own copy of the filter; the message check below decides only
    // for the error stream.
    if (file_) file_->write(r);
    if (!err_ || !filter_.message_passes(r.message)) return;
    std::string line = klog::format_line(r, std::chrono::system_clock::now());
    // Keeps lines of two threads from mixing on the error stream; the file logger is called
    // outside this lock.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fflush(err_);
  }
  void flush() override {
    if (file_) file_->flush();
  }

 private:
  std::shared_ptr<klog::FileLogger> file_;
  klog::Filter filter_;
  std::FILE* err_;
  std::mutex mutex_;
};

}  // namespace

std::filesystem::path appLogFolder() {
  QString home = qEnvironmentVariable("HOME");
  if (home.isEmpty()) home = QDir::homePath();
  return std::filesystem::path(home.toStdString()) / "Library/Logs" / QString(kProductName).toStdString() / "app";
}

std::unique_ptr<AppLog> AppLog::start(const std::filesystem::path& folder, std::FILE* err) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<AppLog> log(new AppLog);
  klog::Filter filter = klog::Filter::from_environment();
  klog::FileLoggerOptions o;
  o.folder = folder;
  o.stem = klog::program_stem();
  o.filter = filter;
  std::shared_ptr<klog::FileLogger> file = folder.empty() ? nullptr : klog::FileLogger::start(std::move(o));
  // Read before `file` is moved into the sink below, which leaves it null.
  if (file) log->file_ = file->current_path();
  log->sink_ = std::make_shared<TeeSink>(std::move(file), std::move(filter), err);
  log->previous_ = klog::set_sink(log->sink_);
  if (log->file_.empty())
    KLOG_WARN("app", "no log file in {}; logging to stderr only", folder.string());
  return log;
}

AppLog::~AppLog() {
  klog::flush();
  klog::set_sink(std::move(previous_));
}

}  // namespace korvane
