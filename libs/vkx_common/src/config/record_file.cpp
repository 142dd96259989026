// Reading and atomically writing record files.
#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

namespace config {
namespace {

// Files this process could not read for a reason other than their absence or their
// content (EACCES, EIO, EMFILE, ...). Storing defaults over them would destroy what
// they hold (device identity, key pair), so they are never written by this process.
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
  unreadable().files.emplace(path.string(), kind);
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

std::optional<ConfigFileError> write_file(const std::filesystem::path& path, std::string_view text) {
  using Kind = ConfigFileError::Kind;
  using Step = platform::AtomicWriteError::Step;
  if (!make_folders(path.parent_path())) return ConfigFileError(Kind::FolderCreationFailed);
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

FileRead read_file(const std::filesystem::path& path) {
  using Kind = ConfigFileError::Kind;
  FileRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) out.missing = true;
    else out.error = ConfigFileError(Kind::OpenForReadFailed);
    out.may_exist = errno != ENOTDIR;
    return out;
  }
  platform::UniqueFd file(fd);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = ConfigFileError(Kind::ReadFailed);
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return out;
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
  std::filesystem::path path = config_file_path(suffix);
  FileRead file = read_file(path);
  if (file.missing) return R{};
  std::optional<ConfigFileError> error = file.error;
  if (error) {
    if (file.may_exist) mark_unreadable(path, error->kind());
  } else {
    ParsedRecord<R> parsed = parse_record<R>(file.bytes);
    if (!parsed.error) return std::move(parsed.record);
    error = parsed.error;
  }
  KLOG_ERROR(LOG_TARGET, "Failed to load config '{}': {}", path.string(), error->text());
  return R{};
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
  return store_at(path, *text);
}

template Config load_record<Config>(std::string_view);
template Config2 load_record<Config2>(std::string_view);
template LocalConfig load_record<LocalConfig>(std::string_view);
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
}  // namespace detail

}  // namespace config
