// The configuration store: per-user record files, the process-wide records and
// the option layers over them. Reading never fails towards the caller (defaults on
// any problem); writing replaces a file atomically and logs failures under the
// target "vkx_common::config".
#pragma once

#include "config/key_tables.hpp"
#include "config/lock_rank.hpp"
#include "config/records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <memory>
#include <type_traits>
#include <utility>

namespace config {

inline constexpr std::string_view LOG_TARGET = "vkx_common::config";

// ---------------------------------------------------------------------------------
// Product and organisation names, each a text behind its own reader-writer lock.

class LockedName {
 public:
  explicit constexpr LockedName(int slot) : slot_(slot) {}
  std::string get() const;        // a copy; the lock is released at once
  void set(std::string value) const;

 private:
  int slot_;
};

inline constexpr LockedName BUNDLE_ORG{0};    // initially "com.pellund"
inline constexpr LockedName PRODUCT_NAME{1};  // initially "Korvane"; "app-name" replaces it

// ---------------------------------------------------------------------------------
// Paths. All are built from the names current at the call.

// HOME when set and not empty, else the user database entry of the real uid.
std::optional<std::filesystem::path> home_dir();
// The preferences folder joined with `relative` (an absolute one replaces it, an empty
// one yields the folder with a trailing separator); the empty path without a home.
std::filesystem::path config_dir(const std::filesystem::path& relative = {});
// The record file PRODUCT_NAME + suffix + ".toml" in the preferences folder.
std::filesystem::path config_file_path(std::string_view suffix);
std::filesystem::path log_dir();
// "/tmp/<product>-service" for "_service" and "_uinput_*", else "/tmp/<product>-<uid>",
// under the root prefix (platform::rooted).
std::string ipc_dir(std::uint32_t uid, std::string_view postfix);
// ipc_dir(effective uid, postfix) + "/ipc" + postfix; "" when not valid UTF-8.
std::string ipc_path(std::string_view postfix);

// ---------------------------------------------------------------------------------
// Record files.

class ConfigFileError {
 public:
  enum class Kind {
    ParseFailed,
    FolderCreationFailed,
    OpenForReadFailed,
    BadFolder,
    SerializeFailed,
    WriteFailed,
    ReadFailed,
    CreateFailed,
    SetModeFailed,
  };
  explicit ConfigFileError(Kind kind, std::filesystem::path path = {})
      : kind_(kind), path_(std::move(path)) {}
  Kind kind() const { return kind_; }
  // The fixed text of the kind ("Bad TOML data", ...); BadFolder names the path.
  std::string text() const;
  friend bool operator==(const ConfigFileError& a, const ConfigFileError& b) {
    return a.kind_ == b.kind_ && a.path_ == b.path_;
  }

 private:
  Kind kind_;
  std::filesystem::path path_;  // BadFolder only
};

// The outcome of reading a record's text: the record (defaults on error) and the error.
template <class R>
struct ParsedRecord {
  R record;
  std::optional<ConfigFileError> error;
};

// The bytes of a record file to a record by the lenient reading rules (BOM skipped,
// non-UTF-8 is ReadFailed, not TOML or a repeated key is ParseFailed).
template <class R>
ParsedRecord<R> parse_record(std::string_view bytes);
// The record as TOML text in its fixed layout; nullopt when it cannot be written
// (a text that is not UTF-8).
template <class R>
std::optional<std::string> serialize_record(const R& record);
// The pieces of that layout for the other record texts of the folder: a key, bare
// when it can be, else quoted; a basic string with the short escapes and \u00XX
// (upper-case hex) for the other control characters and DEL. `text` is UTF-8.
void write_toml_key(std::string& out, std::string_view key);
void write_toml_string(std::string& out, std::string_view text);

// Reads the record file of `suffix`; never fails (defaults on any problem, logged
// unless the file is missing). For a record that is then kept in memory: a file that
// exists but cannot be read is not stored over by this process until a later load
// reads it, and temporary files left by killed stores are removed first.
template <class R>
R load_record(std::string_view suffix);
// The same read for a caller that keeps the result apart from the record in memory (a
// store reading back what it keeps from the file): whether the file may be stored over
// is left as the record's load found it.
template <class R>
R reread_record(std::string_view suffix);
// reread_record without the copy: a record file's bytes seen before give the record kept
// for them, shared.
template <class R>
std::shared_ptr<const R> reread_record_shared(std::string_view suffix);
// Writes the record to the file of `suffix` atomically; nullopt on success.
template <class R>
[[nodiscard]] std::optional<ConfigFileError> store_record(const R& record,
                                                          std::string_view suffix);
// Stores the record as store_record does and logs a failure as "Failed to store {}
// config: {}". A failure of the disk (folder, file, mode, write or rename) leaves the
// text pending for its file: it is written again before every later store that comes
// here and on a timer, until it lands (logged) or a newer text of the file replaces it.
// A pending failure is logged once.
template <class R>
void store_record_logged(const R& record, std::string_view suffix);
// The same for a record whose text the caller made (other records of the folder).
[[nodiscard]] std::optional<ConfigFileError> store_record_text(std::string_view text,
                                                               std::string_view suffix);

// ---------------------------------------------------------------------------------
// Process-wide records, loaded on first use and never re-read from their files.
// Field setters of other modules take the write lock through `write`, change the
// field, call the record's store while still holding it, and return.

namespace detail {
template <class R>
struct SharedCell {
  std::mutex init;
  std::atomic<bool> loaded{false};
  std::shared_mutex lock;
  R value;
};
template <class R>
SharedCell<R>& shared_cell();  // loaded (first-load steps done) before it returns
template <>
SharedCell<Config>& shared_cell<Config>();
template <>
SharedCell<Config2>& shared_cell<Config2>();
template <>
SharedCell<LocalConfig>& shared_cell<LocalConfig>();

// Debug-build check of the lock order for the records that have a rank (lock_rank.hpp).
template <class R>
struct RecordRank {
  RecordRank() {
    if constexpr (lock_rank::kChecked && ranked) lock_rank::acquire(rank());
  }
  ~RecordRank() {
    if constexpr (lock_rank::kChecked && ranked) lock_rank::release(rank());
  }
  RecordRank(const RecordRank&) = delete;
  RecordRank& operator=(const RecordRank&) = delete;
  static constexpr bool ranked = std::is_same_v<R, Config> || std::is_same_v<R, Config2>;
  static constexpr lock_rank::Rank rank() {
    return std::is_same_v<R, Config> ? lock_rank::Rank::Config : lock_rank::Rank::Config2;
  }
};
}  // namespace detail

template <class R>
class SharedRecord {
 public:
  constexpr SharedRecord() = default;
  R get() const {
    auto& c = detail::shared_cell<R>();
    detail::RecordRank<R> rank;
    std::shared_lock lock(c.lock);
    return c.value;
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    auto& c = detail::shared_cell<R>();
    detail::RecordRank<R> rank;
    std::shared_lock lock(c.lock);
    return std::forward<F>(f)(std::as_const(c.value));
  }
  template <class F>
  decltype(auto) write(F&& f) const {
    auto& c = detail::shared_cell<R>();
    detail::RecordRank<R> rank;
    std::unique_lock lock(c.lock);
    return std::forward<F>(f)(c.value);
  }
};

inline constexpr SharedRecord<Config> CONFIG{};
inline constexpr SharedRecord<Config2> CONFIG2{};
inline constexpr SharedRecord<LocalConfig> LOCAL_CONFIG{};

// ---------------------------------------------------------------------------------
// Option maps: text-to-text maps behind their own reader-writer locks, filled once at
// start-up from the custom client configuration.

class OptionMap {
 public:
  explicit constexpr OptionMap(int slot) : slot_(slot) {}
  std::optional<std::string> get(const std::string& key) const;
  bool contains(const std::string& key) const;
  StringMap snapshot() const;
  void insert(std::string key, std::string value) const;  // start-up only
  // For holding several maps' write locks together (apply_settings_section).
  std::shared_mutex& mutex() const;
  StringMap& unlocked() const;

 private:
  int slot_;
};

inline constexpr OptionMap OVERRIDE_OPTIONS{0};
inline constexpr OptionMap DEFAULT_OPTIONS{1};
inline constexpr OptionMap OVERRIDE_LOCAL_OPTIONS{2};
inline constexpr OptionMap DEFAULT_LOCAL_OPTIONS{3};
inline constexpr OptionMap OVERRIDE_DISPLAY_OPTIONS{4};
inline constexpr OptionMap DEFAULT_DISPLAY_OPTIONS{5};
inline constexpr OptionMap BUILTIN_OPTIONS{6};
inline constexpr OptionMap PRESET_SETTINGS{7};

// The first value for `key` in the override, the stored and the default map; a layer
// holding the key wins even with the empty text. The caller holds the stored map's lock.
std::optional<std::string> layered_lookup(const OptionMap& override_map, const StringMap& stored,
                                          const OptionMap& default_map, const std::string& key);
// False when the override map holds the key, or the default map holds it with `value`.
bool is_option_storable(const OptionMap& override_map, const std::string& key,
                        const OptionMap& default_map, const std::string& value);

// Built-in switches, compared as exact texts.
bool is_device_registration_off();    // "register-device" is exactly "N"
bool is_permanent_password_locked();  // "disable-change-permanent-password" is exactly "Y"
bool is_unlock_pin_disabled();        // "disable-unlock-pin" is exactly "Y"

// Routes one settings object ("default-settings" with override off, then
// "override-settings" with it on) into the display, local, general and built-in maps.
// Anything that is not an object is ignored, and so is every non-string value.
void apply_settings_section(const nlohmann::ordered_json& section, bool override_section);
// Every top-level string entry of the custom configuration into PRESET_SETTINGS.
void apply_preset_settings(const nlohmann::ordered_json& custom_config);

}  // namespace config
