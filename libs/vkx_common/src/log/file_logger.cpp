#include "log/file_logger.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace klog {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::size_t kPoolSize = 50;
constexpr std::size_t kBufferCapacity = 200;
// The daemon's log names users, peers and addresses: only its owner reads it.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

using detail::LocalSecond;

void fill_local(LocalSecond& out, long long sec) {
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm lt{};
  localtime_r(&tt, &lt);
  out.sec = sec;
  fmt::format_to_n(out.text, sizeof out.text - 1, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                   lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                   lt.tm_sec);
  long off = lt.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  fmt::format_to_n(out.offset, sizeof out.offset - 1, "{}{:02}:{:02}", sign, off / 3600,
                   (off % 3600) / 60);
  out.ymd = (lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday;
  out.valid = true;
}

// Whole seconds (floored) and the truncated microseconds within them.
std::pair<long long, int> split(system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  long long sec = us / 1'000'000;
  long long frac = us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --sec;
  }
  return {sec, static_cast<int>(frac)};
}

template <typename Out>
void append_line(Out& out, const LocalSecond& ls, int micros, const Record& r) {
  fmt::format_to(std::back_inserter(out), "[{}.{:06} {}] {} [{}:{}] {}\n", ls.text, micros,
                 ls.offset, level_name(r.level), r.file.empty() ? "<unnamed>" : r.file,
                 r.line > 0 ? r.line : 0, r.message);
}

std::string stamp_for_name(system_clock::time_point t) {
  LocalSecond ls;
  fill_local(ls, split(t).first);
  std::string s(ls.text);
  std::replace(s.begin(), s.end(), ' ', '_');
  std::replace(s.begin(), s.end(), ':', '-');
  return s;
}

// Birth time where the file system records it, else the modification time.
system_clock::time_point creation_time(const fs::path& p) {
  struct statx stx {};
  if (statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0)
    return system_clock::now();
  auto ts = (stx.stx_mask & STATX_BTIME) && stx.stx_btime.tv_sec != 0 ? stx.stx_btime
                                                                        : stx.stx_mtime;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found &&
         !(ec && ec != std::errc::no_such_file_or_directory);
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Creates the missing folders of `folder`, each owner-only whatever the file-creation
// mask; folders already there are left as they are.
void create_folders(const fs::path& folder) {
  fs::path p;
  for (const auto& part : folder) {
    p /= part;
    if (::mkdir(p.c_str(), kFolderMode) != 0) continue;
    platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) ::fchmod(fd.get(), kFolderMode);
  }
}

}  // namespace

void restrict_own_log_folder(const fs::path& folder) {
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 07777) != kFolderMode) ::fchmod(dir.get(), kFolderMode);
}

namespace {

// A folder made by an earlier version, or by hand, may be open to everyone: the
// process's own log folder and its log files become owner-only again. Links and
// anything of another owner are left alone.
void restrict_log_files(const fs::path& folder) {
  restrict_own_log_folder(folder);
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    platform::UniqueFd f(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if ((st.st_mode & 07777) != kFileMode) ::fchmod(f.get(), kFileMode);
  }
}

void name_thread(std::thread& t, const char* name) {
  pthread_setname_np(t.native_handle(), name);
}

}  // namespace

std::string format_local_time(system_clock::time_point t) {
  auto [sec, micros] = split(t);
  LocalSecond ls;
  fill_local(ls, sec);
  return fmt::format("{}.{:06} {}", ls.text, micros, ls.offset);
}

std::string format_line(const Record& r, system_clock::time_point t) {
  auto [sec, micros] = split(t);
  LocalSecond ls;
  fill_local(ls, sec);
  std::string out;
  append_line(out, ls, micros, r);
  return out;
}

std::vector<std::string> FileLogger::rotated_files(const fs::path& folder,
                                                   const std::string& stem) {
  std::vector<std::string> names;
  std::string prefix = stem + "_r";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.size() > prefix.size() && starts_with(n, prefix) && n[prefix.size()] >= '0' &&
        n[prefix.size()] <= '9')
      names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

FileLogger::FileLogger(Private, FileLoggerOptions o)
    : folder_(std::move(o.folder)),
      stem_(std::move(o.stem)),
      filter_(std::move(o.filter)),
      clock_(o.clock ? std::move(o.clock) : Clock([] { return system_clock::now(); })),
      async_(o.async) {}

std::shared_ptr<FileLogger> FileLogger::start(FileLoggerOptions options) {
  std::error_code ec;
  create_folders(options.folder);
  if (!fs::is_directory(options.folder, ec)) return nullptr;
  restrict_log_files(options.folder);

  auto logger = std::make_shared<FileLogger>(Private{}, std::move(options));
  {
    std::lock_guard lock(logger->mutex_);
    if (exists_nofollow(logger->current_path()) && !logger->join_live_file(logger->clock_()) &&
        !logger->rename_to_rotated(creation_time(logger->current_path())))
      return nullptr;
    if (!logger->joined_ && !logger->open_current(logger->clock_())) return nullptr;
  }
  logger->cleanup_now();

  logger->cleanup_thread_ = std::thread([l = logger.get()] { l->cleanup_loop(); });
  name_thread(logger->cleanup_thread_, "klog-cleanup");
  if (logger->async_) {
    logger->pool_.resize(kPoolSize);
    for (auto& b : logger->pool_) b.reserve(kBufferCapacity);
    logger->writer_thread_ = std::thread([l = logger.get()] { l->writer_loop(); });
    name_thread(logger->writer_thread_, "klog-writer");
  }
  return logger;
}

FileLogger::~FileLogger() {
  if (writer_thread_.joinable()) {
    {
      std::lock_guard lock(queue_mutex_);
      writer_stop_ = true;
    }
    queue_cv_.notify_all();
    writer_thread_.join();
  }
  if (cleanup_thread_.joinable()) {
    {
      std::lock_guard lock(cleanup_mutex_);
      stopping_ = true;
    }
    cleanup_cv_.notify_all();
    cleanup_thread_.join();
  }
}

bool FileLogger::enabled(Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

bool FileLogger::open_current(TimePoint now) {
  // Always a new file of our own: never through a link, never one someone else made.
  const auto create = [&] {
    return ::open(current_path().c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  };
  platform::UniqueFd fd(create());
  if (!fd && errno == EEXIST && ::unlink(current_path().c_str()) == 0) fd.reset(create());
  if (!fd) return false;
  ::fchmod(fd.get(), kFileMode);
  // Held while the file is written, so that another process's logger tells it from
  // a file left by an earlier run (the lock goes with the descriptor).
  ::flock(fd.get(), LOCK_EX | LOCK_NB);
  fd_ = std::move(fd);
  size_ = 0;
  created_ = now;
  created_ymd_ = local(split(now).first).ymd;
  return true;
}

bool FileLogger::join_live_file(TimePoint now) {
  platform::UniqueFd fd(
      ::open(current_path().c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  const bool live = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                    ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  // A file left by an earlier run closes here (its lock, if taken here, goes with it).
  if (!live) return false;
  fd_ = std::move(fd);
  joined_ = true;
  size_ = 0;
  created_ = now;
  created_ymd_ = local(split(now).first).ymd;
  return true;
}

bool FileLogger::rename_to_rotated(TimePoint created) {
  std::string base = stem_ + "_r" + stamp_for_name(created);
  fs::path target = folder_ / (base + ".log");
  if (exists_nofollow(target)) {
    // One above the highest counter present for this name, 0000 when there is none.
    std::string prefix = base + ".restart-";
    long next = 0;
    for (const auto& n : rotated_files(folder_, stem_)) {
      if (!starts_with(n, prefix) || n.size() < prefix.size() + 4 + 4 ||
          n.compare(n.size() - 4, 4, ".log") != 0)
        continue;
      std::string digits = n.substr(prefix.size(), n.size() - 4 - prefix.size());
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                         [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      next = std::max(next, std::strtol(digits.c_str(), nullptr, 10) + 1);
    }
    target = folder_ / fmt::format("{}{:04}.log", prefix, next);
  }
  return ::rename(current_path().c_str(), target.c_str()) == 0;
}

void FileLogger::rotate(TimePoint now) {
  if (joined_) {
    // The file belongs to the live process that holds it: only that one rotates it.
    size_ = 0;
    created_ = now;
    created_ymd_ = local(split(now).first).ymd;
    return;
  }
  if (!fd_) {
    // No current file since a failed open: nothing to move, only a new file to start.
    open_current(now);
    return;
  }
  if (rename_to_rotated(created_)) {
    // The renamed file takes no more lines; closing it first also frees the
    // descriptor the new file needs when the process has run out of them.
    fd_.reset();
    open_current(now);
  } else {
    // Keep writing where we are; try again at the next limit rather than on every line.
    size_ = 0;
    created_ = now;
    created_ymd_ = local(split(now).first).ymd;
  }
  {
    std::lock_guard lock(cleanup_mutex_);
    cleanup_pending_ = true;
  }
  cleanup_cv_.notify_all();
}

const LocalSecond& FileLogger::local(long long sec) {
  if (!cache_.valid || cache_.sec != sec) fill_local(cache_, sec);
  return cache_;
}

void FileLogger::write_line(std::string_view line, TimePoint now) {
  if (!fd_ || size_ > kRotateBytes || local(split(now).first).ymd != created_ymd_) rotate(now);
  if (!fd_) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // disk full or the like: the line is lost, the process goes on
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

void FileLogger::write(const Record& r) {
  if (!filter_.message_passes(r.message)) return;
  if (!async_) {
    std::lock_guard lock(mutex_);
    TimePoint now = clock_();
    auto [sec, micros] = split(now);
    fmt::memory_buffer line;  // inline storage covers ordinary lines
    append_line(line, local(sec), micros, r);
    write_line(std::string_view(line.data(), line.size()), now);
    return;
  }
  TimePoint now = clock_();
  auto [sec, micros] = split(now);
  LocalSecond ls;
  fill_local(ls, sec);
  std::string buf;
  {
    std::lock_guard lock(queue_mutex_);
    if (!pool_.empty()) {
      buf = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  buf.clear();
  append_line(buf, ls, micros, r);
  {
    std::lock_guard lock(queue_mutex_);
    queue_.emplace_back(now, std::move(buf));
  }
  queue_cv_.notify_one();
}

void FileLogger::writer_loop() {
  std::unique_lock lock(queue_mutex_);
  while (true) {
    queue_cv_.wait(lock, [&] { return writer_stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    auto item = std::move(queue_.front());
    queue_.pop_front();
    writer_busy_ = true;
    lock.unlock();
    {
      std::lock_guard file_lock(mutex_);
      write_line(item.second, clock_());
    }
    lock.lock();
    writer_busy_ = false;
    if (pool_.size() < kPoolSize) pool_.push_back(std::move(item.second));
    queue_cv_.notify_all();
  }
}

void FileLogger::flush() {
  if (!async_) return;
  std::unique_lock lock(queue_mutex_);
  queue_cv_.wait(lock, [&] { return queue_.empty() && !writer_busy_; });
}

void FileLogger::cleanup_now() {
  auto names = rotated_files(folder_, stem_);
  if (names.size() <= kRotatedFilesKept) return;
  std::error_code ec;
  for (std::size_t i = 0; i + kRotatedFilesKept < names.size(); ++i)
    fs::remove(folder_ / names[i], ec);
}

void FileLogger::cleanup_loop() {
  std::unique_lock lock(cleanup_mutex_);
  while (true) {
    cleanup_cv_.wait(lock, [&] { return stopping_ || cleanup_pending_; });
    if (stopping_) return;
    cleanup_pending_ = false;
    cleanup_running_ = true;
    lock.unlock();
    cleanup_now();
    lock.lock();
    cleanup_running_ = false;
    cleanup_cv_.notify_all();
  }
}

void FileLogger::wait_for_cleanup() {
  std::unique_lock lock(cleanup_mutex_);
  cleanup_cv_.wait(lock, [&] { return stopping_ || (!cleanup_pending_ && !cleanup_running_); });
}

}  // namespace klog
