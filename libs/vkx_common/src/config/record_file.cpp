// Reading and atomically writing record files.
#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <thread>

namespace config {
namespace {

// Files whose load into memory failed for a reason other than their absence or their
// content (EACCES, EIO, EMFILE, not a regular file, too large, ...). Memory then holds
// defaults, and storing them would destroy what the file holds (device identity, key
// pair), so such a file is not written by this process until a load reads it. Only loads
// that fill memory set or clear the mark: a store's own read-back failing says nothing
// about the record in memory (reread_record).
struct UnreadableFiles {
  std::mutex m;
  std::map<std::string, ConfigFileError::Kind> files;
};

UnreadableFiles& unreadable() {
  static UnreadableFiles u;
  return u;
}

void mark_unreadable(const std::filesystem::path& path, ConfigFileError::Kind kind) {
  std::lock_guard lock(unreadable().m);
  unreadable().files.insert_or_assign(path.string(), kind);
}

void clear_unreadable(const std::filesystem::path& path) {
  std::lock_guard lock(unreadable().m);
  unreadable().files.erase(path.string());
}

std::optional<ConfigFileError::Kind> unreadable_kind(const std::filesystem::path& path) {
  std::lock_guard lock(unreadable().m);
  auto it = unreadable().files.find(path.string());
  if (it == unreadable().files.end()) return std::nullopt;
  return it->second;
}

std::atomic<std::uint64_t> g_stores{0};

std::string debug_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t mine = next.fetch_add(1);
  return mine;
}

// Creates the folder and its missing ancestors, each 0700; existing ones are kept as they are.
bool make_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return false;
    struct stat st{};
    if (::stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

std::string temp_name(std::uint64_t attempt) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::string stamp =
      since_epoch.count() >= 0
          ? std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count())
          : std::to_string(attempt);
  return std::to_string(::getpid()) + "_ThreadId(" + std::to_string(thread_number()) + ")_" +
         stamp;
}

// The shape temp_name gives: digits "_ThreadId(" digits ")_" digits.
bool is_temp_name(std::string_view name) {
  auto digits = [&name] {
    std::size_t n = 0;
    while (n < name.size() && std::isdigit(static_cast<unsigned char>(name[n]))) ++n;
    name.remove_prefix(n);
    return n > 0;
  };
  auto literal = [&name](std::string_view word) {
    if (!name.starts_with(word)) return false;
    name.remove_prefix(word.size());
    return true;
  };
  return digits() && literal("_ThreadId(") && digits() && literal(")_") && digits() &&
         name.empty();
}

// Every store holds a shared lock on its folder from before its temporary file exists
// until after the rename, and the kernel drops the lock of a process that dies. So
// whoever gets the exclusive lock knows that no store runs in any process, and every
// temporary file in the folder was left by a store that was killed (it holds a whole
// record, the secret key included). Pids in the names prove nothing: they are reused
// and may come from another pid namespace.
void remove_stale_temp_files(int folder_fd) {
  if (::flock(folder_fd, LOCK_EX | LOCK_NB) != 0) return;  // a store is running
  int list_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    ::close(list_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir))
    if (is_temp_name(entry->d_name)) ::unlinkat(folder_fd, entry->d_name, 0);
  ::closedir(dir);
}

int open_folder(const std::filesystem::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// At the first load of a record: the exclusive lock is only tried, then dropped.
void remove_stale_temp_files(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  if (int fd = open_folder(folder); fd >= 0) {
    remove_stale_temp_files(fd);
    ::close(fd);
  }
}

std::optional<ConfigFileError> write_file(const std::filesystem::path& path, std::string_view text) {
  using Kind = ConfigFileError::Kind;
  using Step = platform::AtomicWriteError::Step;
  std::filesystem::path folder = path.parent_path();
  if (!make_folders(folder)) return ConfigFileError(Kind::FolderCreationFailed);
  // Closed at the end of the store, which releases the lock. Where the file system has
  // no locks, the store goes on without: cleaning then never happens there.
  platform::UniqueFd folder_fd(open_folder(folder));
  if (folder_fd) {
    remove_stale_temp_files(folder_fd.get());
    // Turns an exclusive lock into a shared one; waits only while another process
    // removes stale files.
    while (::flock(folder_fd.get(), LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  // 0600 from the start: the file holds key material.
  if (auto failed = platform::write_file_atomically(path, text, 0600, temp_name)) {
    switch (failed->step) {
      case Step::Create: return ConfigFileError(Kind::CreateFailed);
      case Step::SetMode: return ConfigFileError(Kind::SetModeFailed);
      case Step::Write:
      case Step::Rename: return ConfigFileError(Kind::WriteFailed);
    }
  }
  g_stores.fetch_add(1);
  return std::nullopt;
}

// Reads the whole file: missing, its bytes, or an error.
struct FileRead {
  bool missing = false;
  bool may_exist = true;  // false when a folder on the way is a file: nothing to keep
  std::string bytes;
  std::optional<ConfigFileError> error;
};

// The largest record file that is read. The largest record, Config2 with a full
// trusted-device list (1 MiB of JSON, sealed and in Base64), is under 1.5 MiB; a file far
// above that is not a record, and reading it whole would only cost memory.
constexpr std::size_t kMaxRecordFile = 16 * 1024 * 1024;

FileRead read_file(const std::filesystem::path& path) {
  using Kind = ConfigFileError::Kind;
  FileRead out;
  // Not blocking: a FIFO in the record's place must not hang the load.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) out.missing = true;
    else out.error = ConfigFileError(Kind::OpenForReadFailed);
    out.may_exist = errno != ENOTDIR;
    return out;
  }
  platform::UniqueFd file(fd);
  struct stat st{};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxRecordFile) {
    out.error = ConfigFileError(Kind::ReadFailed);
    return out;
  }
  // Read in place, with a byte to spare so that a file grown since fstat is seen.
  std::string& bytes = out.bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got > kMaxRecordFile) {  // grew since fstat
        out.error = ConfigFileError(Kind::ReadFailed);
        return out;
      }
      bytes.resize(std::min(bytes.size() * 2, kMaxRecordFile + 1));
    }
    ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = ConfigFileError(Kind::ReadFailed);
      return out;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return out;
}

// The last bytes seen in each record file (read, or written by this process) with the
// record they hold. Every store reads its file back to keep what another process wrote;
// when the bytes are the ones seen last, their record is taken instead of parsing the
// whole file again (a trusted-device list makes that the bulk of a store's work).
template <class R>
class ReadBack {
 public:
  std::shared_ptr<const R> find(const std::string& path, std::string_view bytes) {
    std::lock_guard lock(m_);
    auto it = files_.find(path);
    if (it == files_.end() || it->second.bytes != bytes) return nullptr;
    return it->second.record;
  }
  void keep(const std::string& path, std::string bytes, std::shared_ptr<const R> record) {
    std::lock_guard lock(m_);
    files_.insert_or_assign(path, Entry{std::move(bytes), std::move(record)});
  }

 private:
  struct Entry {
    std::string bytes;
    std::shared_ptr<const R> record;
  };
  std::mutex m_;
  std::map<std::string, Entry> files_;
};

template <class R>
ReadBack<R>& read_back() {
  static ReadBack<R> cache;
  return cache;
}

// What a stored record reads back as: everything but the fields that are never written.
template <class R>
void keep_stored(const std::string& path, std::string text, const R& record) {
  auto written = std::make_shared<R>(record);
  if constexpr (std::is_same_v<R, Config>) written->id.clear();
  read_back<R>().keep(path, std::move(text), std::move(written));
}

// Reads and parses the file; `fills_memory` for the loads whose record is kept in memory
// (see UnreadableFiles).
template <class R>
std::shared_ptr<const R> read_record(std::string_view suffix, bool fills_memory) {
  std::filesystem::path path = config_file_path(suffix);
  if (fills_memory) remove_stale_temp_files(path.parent_path());
  FileRead file = read_file(path);
  if (fills_memory && !(file.error && file.may_exist)) clear_unreadable(path);
  if (file.missing) return std::make_shared<const R>();
  std::optional<ConfigFileError> error = file.error;
  if (error) {
    if (fills_memory && file.may_exist) mark_unreadable(path, error->kind());
  } else {
    if (auto seen = read_back<R>().find(path.string(), file.bytes)) return seen;
    ParsedRecord<R> parsed = parse_record<R>(file.bytes);
    if (!parsed.error) {
      auto record = std::make_shared<const R>(std::move(parsed.record));
      read_back<R>().keep(path.string(), std::move(file.bytes), record);
      return record;
    }
    error = parsed.error;
  }
  KLOG_ERROR(LOG_TARGET, "Failed to load config '{}': {}", path.string(), error->text());
  return std::make_shared<const R>();
}

}  // namespace

std::string ConfigFileError::text() const {
  switch (kind_) {
    case Kind::ParseFailed: return "Bad TOML data";
    case Kind::FolderCreationFailed: return "Failed to create directory";
    case Kind::OpenForReadFailed: return "Failed to load configuration file";
    case Kind::BadFolder:
      return "Bad configuration directory: " + debug_quoted(path_.string()) +
             " is a root or prefix";
    case Kind::SerializeFailed: return "Failed to serialize configuration data into TOML";
    case Kind::WriteFailed: return "Failed to write configuration file";
    case Kind::ReadFailed: return "Failed to read configuration file";
    case Kind::CreateFailed: return "Failed to open configuration file";
    case Kind::SetModeFailed: return "Failed to set configuration file permissions";
  }
  return "Failed to write configuration file";
}

template <class R>
R load_record(std::string_view suffix) {
  return *read_record<R>(suffix, true);
}

template <class R>
R reread_record(std::string_view suffix) {
  return *read_record<R>(suffix, false);
}

template <class R>
std::shared_ptr<const R> reread_record_shared(std::string_view suffix) {
  return read_record<R>(suffix, false);
}

namespace {

std::optional<ConfigFileError> store_at(const std::filesystem::path& path,
                                        std::string_view text) {
  // The same error that kept the file from being read (see UnreadableFiles).
  if (auto kind = unreadable_kind(path)) return ConfigFileError(*kind);
  return write_file(path, text);
}

bool has_folder(const std::filesystem::path& path) {
  return !path.empty() && path.has_parent_path() && path.has_filename();
}

}  // namespace

std::optional<ConfigFileError> store_record_text(std::string_view text, std::string_view suffix) {
  std::filesystem::path path = config_file_path(suffix);
  if (!has_folder(path)) return ConfigFileError(ConfigFileError::Kind::BadFolder, path);
  return store_at(path, text);
}

template <class R>
std::optional<ConfigFileError> store_record(const R& record, std::string_view suffix) {
  std::filesystem::path path = config_file_path(suffix);
  if (!has_folder(path)) return ConfigFileError(ConfigFileError::Kind::BadFolder, path);
  std::optional<std::string> text = serialize_record(record);
  if (!text) return ConfigFileError(ConfigFileError::Kind::SerializeFailed);
  std::optional<ConfigFileError> error = store_at(path, *text);
  if (!error) keep_stored(path.string(), std::move(*text), record);
  return error;
}

// ---- stores that failed for a cause of the disk -------------------------------------
//
// Memory keeps what a failed store was asked to write, so the file would silently lose it
// at the next start. The text stays pending for its file until a write of it lands: before
// every later logged store and on a timer thread that runs while anything is pending. One
// mutex is held across every logged write, so a retry never lands after a newer store of
// the same file.

namespace {

// Every ConfigFileError::Kind a store's own writing gives; the others (no folder, a
// record that cannot be written, a file this process may not store over) do not get
// better with time.
bool is_disk_failure(ConfigFileError::Kind kind) {
  using Kind = ConfigFileError::Kind;
  return kind == Kind::FolderCreationFailed || kind == Kind::CreateFailed || kind == Kind::SetModeFailed ||
         kind == Kind::WriteFailed;
}

constexpr std::chrono::milliseconds kRetryInterval{10000};

struct PendingStore {
  std::string suffix;
  std::string text;
  std::uint64_t failures = 0;
};

struct PendingStores {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, PendingStore> files;  // by path
  std::chrono::milliseconds interval = kRetryInterval;
  pid_t timer_pid = 0;  // the process whose timer thread runs; 0 when none
  bool exiting = false;
  bool exit_hook = false;
};

// Never destroyed: the timer thread may still hold it while the process ends. A fork
// waits for a retry under way, so the child never inherits the mutex held.
PendingStores& pending() {
  static auto* p = [] {
    auto* made = new PendingStores;
    ::pthread_atfork([] { pending().m.lock(); }, [] { pending().m.unlock(); }, [] { pending().m.unlock(); });
    return made;
  }();
  return *p;
}

void log_landed(const PendingStore& p) {
  KLOG_INFO(LOG_TARGET, "Stored {} config after {} failed {}", p.suffix, p.failures,
            p.failures == 1 ? "try" : "tries");
}

// Writes every pending text again, with the lock held; those that land are logged and
// forgotten. A path still refused keeps its pending text; it was logged when it failed.
void retry_pending(PendingStores& p, const std::string* except = nullptr) {
  for (auto it = p.files.begin(); it != p.files.end();) {
    if (except && it->first == *except) {
      ++it;
      continue;
    }
    if (store_at(it->first, it->second.text)) {
      ++it->second.failures;
      ++it;
      continue;
    }
    log_landed(it->second);
    it = p.files.erase(it);
  }
}

void run_timer(PendingStores* p) {
  std::unique_lock lock(p->m);
  while (!p->exiting && !p->files.empty() && p->timer_pid == ::getpid()) {
    p->cv.wait_for(lock, p->interval);
    if (p->exiting || p->timer_pid != ::getpid()) return;
    retry_pending(*p);
  }
  if (p->timer_pid == ::getpid()) p->timer_pid = 0;
}

// With the lock held. The thread is detached: at exit, a hook registered after the
// logger was in use keeps it from writing anything once static objects go.
void start_timer(PendingStores& p) {
  if (p.timer_pid == ::getpid()) return;  // one runs (a child of a fork has none)
  if (!p.exit_hook) {
    p.exit_hook = true;
    std::atexit([] {
      auto& q = pending();
      std::lock_guard lock(q.m);
      q.exiting = true;
      q.cv.notify_all();
    });
  }
  p.timer_pid = ::getpid();
  std::thread(run_timer, &p).detach();
}

}  // namespace

template <class R>
void store_record_logged(const R& record, std::string_view suffix) {
  std::filesystem::path path = config_file_path(suffix);
  std::optional<ConfigFileError> error;
  std::optional<std::string> text;
  if (!has_folder(path)) error = ConfigFileError(ConfigFileError::Kind::BadFolder, path);
  else if (!(text = serialize_record(record))) error = ConfigFileError(ConfigFileError::Kind::SerializeFailed);
  auto& p = pending();
  std::lock_guard lock(p.m);
  const std::string key = path.string();
  retry_pending(p, &key);
  if (text) error = store_at(path, *text);
  auto it = p.files.find(key);
  if (!error) {
    keep_stored(key, std::move(*text), record);
    if (it != p.files.end()) {
      log_landed(it->second);
      p.files.erase(it);
    }
    return;
  }
  if (!is_disk_failure(error->kind())) {
    KLOG_ERROR(LOG_TARGET, "Failed to store {} config: {}", suffix, error->text());
    return;
  }
  // The newest text is the one that must land; the failure is logged once until then.
  if (it == p.files.end()) {
    KLOG_ERROR(LOG_TARGET, "Failed to store {} config: {}", suffix, error->text());
    KLOG_INFO(LOG_TARGET, "The {} config stays pending and is stored again until it lands", suffix);
    it = p.files.emplace(key, PendingStore{std::string(suffix), {}, 0}).first;
  }
  it->second.text = std::move(*text);
  ++it->second.failures;
  start_timer(p);
}

template void store_record_logged<Config>(const Config&, std::string_view);
template void store_record_logged<Config2>(const Config2&, std::string_view);
template void store_record_logged<LocalConfig>(const LocalConfig&, std::string_view);

template Config load_record<Config>(std::string_view);
template Config2 load_record<Config2>(std::string_view);
template LocalConfig load_record<LocalConfig>(std::string_view);
template Config reread_record<Config>(std::string_view);
template Config2 reread_record<Config2>(std::string_view);
template LocalConfig reread_record<LocalConfig>(std::string_view);
template std::shared_ptr<const Config2> reread_record_shared<Config2>(std::string_view);
template std::optional<ConfigFileError> store_record<Config>(const Config&, std::string_view);
template std::optional<ConfigFileError> store_record<Config2>(const Config2&, std::string_view);
template std::optional<ConfigFileError> store_record<LocalConfig>(const LocalConfig&,
                                                                  std::string_view);

namespace detail {
void reset_unreadable_files() {
  std::lock_guard lock(unreadable().m);
  unreadable().files.clear();
}
}  // namespace detail

namespace detail {
std::uint64_t stores_written() { return g_stores.load(); }

std::size_t pending_stores() {
  auto& p = pending();
  std::lock_guard lock(p.m);
  return p.files.size();
}

void forget_pending_stores() {
  auto& p = pending();
  std::lock_guard lock(p.m);
  p.files.clear();
  p.interval = kRetryInterval;
  p.cv.notify_all();  // the timer ends with nothing left
}

void set_store_retry_interval(std::chrono::milliseconds interval) {
  auto& p = pending();
  std::lock_guard lock(p.m);
  p.interval = interval;
  p.cv.notify_all();
}
}  // namespace detail

}  // namespace config
