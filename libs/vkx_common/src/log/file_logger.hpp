// The daemon's file logger: one current file "<stem>_rCURRENT.log" in the log
// folder, rotated to "<stem>_r<YYYY-MM-DD_HH-MM-SS>[.restart-NNNN].log" (its
// creation time, local) when it holds more than 16 MiB or the local date changed,
// with the 90 newest rotated files kept. Lines read
// "[YYYY-MM-DD HH:MM:SS.ffffff +HH:MM] LEVEL [file:line] message\n".
#pragma once

#include "log/filter.hpp"
#include "log/log.hpp"
#include "platform/unique_fd.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace klog {

inline constexpr std::uint64_t kRotateBytes = 16'777'216;
inline constexpr std::size_t kRotatedFilesKept = 90;

namespace detail {
struct LocalSecond {
  long long sec = 0;
  char text[20] = {};   // "YYYY-MM-DD HH:MM:SS"
  char offset[8] = {};  // "+HH:MM"
  int ymd = 0;          // year*10000 + month*100 + day
  bool valid = false;
};
}  // namespace detail

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "YYYY-MM-DD HH:MM:SS.ffffff +HH:MM" in local time (fraction truncated).
std::string format_local_time(std::chrono::system_clock::time_point t);
// One complete line, line feed included.
std::string format_line(const Record& r, std::chrono::system_clock::time_point t);

// Sets a log folder of the process's own user, found with a wider mode, to 0700; a
// link or a folder of another owner is left as it is. FileLogger::start does this
// for its folder (and its log files become 0600).
void restrict_own_log_folder(const std::filesystem::path& folder);

struct FileLoggerOptions {
  std::filesystem::path folder;
  std::string stem;
  Filter filter = Filter::builtin_default();
  bool async = false;
  Clock clock;  // empty: the system clock
};

class FileLogger final : public Sink {
 public:
  // Creates the folder, rotates a current file left by an earlier run, opens a
  // fresh one and cleans up. nullptr when any of it fails. A current file that a
  // live process's logger holds is neither moved nor emptied: lines are added to
  // it and this logger never rotates it.
  static std::shared_ptr<FileLogger> start(FileLoggerOptions options);
  ~FileLogger() override;

  bool enabled(Level level, std::string_view target) const override;
  int max_level() const override { return filter_.max_level(); }
  void write(const Record& record) override;
  // Asynchronous mode: returns once every queued line is written.
  void flush() override;

  std::filesystem::path current_path() const { return folder_ / (stem_ + "_rCURRENT.log"); }
  // Returns once no background clean-up is pending or running.
  void wait_for_cleanup();

  // Rotated files of `stem` in `folder`, oldest first.
  static std::vector<std::string> rotated_files(const std::filesystem::path& folder,
                                                const std::string& stem);

 private:
  struct Private {};

 public:
  FileLogger(Private, FileLoggerOptions options);

 private:
  using TimePoint = std::chrono::system_clock::time_point;

  bool open_current(TimePoint now);
  void rotate(TimePoint now);                      // under mutex_
  void write_line(std::string_view line, TimePoint now);  // under mutex_
  const detail::LocalSecond& local(long long sec);        // under mutex_
  bool join_live_file(TimePoint now);  // under mutex_
  bool rename_to_rotated(TimePoint created);
  void cleanup_now();
  void cleanup_loop();
  void writer_loop();

  std::filesystem::path folder_;
  std::string stem_;
  Filter filter_;
  Clock clock_;

  std::mutex mutex_;  // file, size, creation date
  platform::UniqueFd fd_;
  std::uint64_t size_ = 0;
  TimePoint created_{};
  int created_ymd_ = 0;
  bool joined_ = false;  // writing the current file of another live process
  detail::LocalSecond cache_;  // the local time of the last second seen

  std::mutex cleanup_mutex_;
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool stopping_ = false;
  std::thread cleanup_thread_;

  // Asynchronous mode only.
  bool async_ = false;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::pair<TimePoint, std::string>> queue_;
  std::vector<std::string> pool_;
  bool writer_busy_ = false;
  bool writer_stop_ = false;
  std::thread writer_thread_;
};

}  // namespace klog
