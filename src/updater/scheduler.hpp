// The root update scheduler: on the daemon's thread "korvane-auto-update" it checks
// for a newer release, downloads the announced disk image from the update host into a
// private folder, verifies its digest and hands it to the installation. One cycle at a
// time per machine (a root-owned lock file), none while a user has an active session,
// no retry within 30 minutes of a failed update. Fixed paths resolve under the root
// prefix; all waits are sleeps of the process clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net_common/result.hpp"

namespace updater {

inline constexpr std::string_view LOG_TARGET = "zidizezaro::updater";

// The download's bounds. A slow link may take long for a large image, so the whole
// transfer has no fixed time limit; it is bounded by the time to connect, by idling
// (fewer than `low_speed_bytes` a second for `low_speed_time`), by the size, and by
// its average rate: once `min_rate_after` has passed since the request began, fewer
// than `min_average_bytes_per_second` received on average over the whole transfer
// stops it, so a server that drips keeps the updater's thread for no longer than that.
struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  long low_speed_bytes = 256;
  std::chrono::seconds low_speed_time{120};
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
  std::uint64_t min_average_bytes_per_second = 2048;
  std::chrono::milliseconds min_rate_after{std::chrono::seconds(120)};
};

// What a cycle asks of the rest of the daemon; the defaults are the real ones.
struct SchedulerServices {
  std::function<bool()> no_active_user_sessions;
  std::function<net::Status<std::string>()> check_client_update;
  // The installation of the image at the path, whose bundle must carry the version;
  // the error text, or none when the update script was started.
  std::function<std::optional<std::string>(const std::filesystem::path&, const std::string&)> install;
  // The running version that an announced one must be newer than.
  std::function<std::string()> running_version;
  DownloadLimits limits;
  // Where the update host is reached (curl's connect-to form); empty in production.
  std::vector<std::string> connect_to;

  static SchedulerServices real();
};

enum class CycleOutcome { Failed, NoUpdate, Handed };

struct CycleResult {
  CycleOutcome outcome = CycleOutcome::NoUpdate;
  std::string failure;  // the failure text when Failed
};

// The thread's body; never returns.
[[noreturn]] void run_root_update_scheduler();

// The same with `services`, ending after `cycles` cycles (for tests).
void run_scheduler(const SchedulerServices& services, std::size_t cycles);

// The start delay and the back-off after a failed update.
void start_and_back_off();
// One cycle: the session check, the body, its log line and its wait.
void run_cycle(const SchedulerServices& services);
// The cycle body under the lock file.
CycleResult run_cycle_body(const SchedulerServices& services);

// The local path for a download URL that passes the allowlist: the update host (or
// the domain above it) over https, no user information, port, query or fragment, and
// a last path segment that begins with the stock product's name and a hyphen and is
// a single safe file name. The path lies in TMPDIR (else "/tmp").
std::optional<std::string> check_update_url(std::string_view url);
// One ordinary path component without "/", "\" or ":".
bool is_safe_file_name(std::string_view name);

// The announced URL with every "tag" made "download", the version (its last segment)
// and the download URL (rewritten URL, "/", the stock download file name).
struct DownloadTarget {
  std::string version;
  std::string url;
};
DownloadTarget download_target(std::string_view announced_url);

// The two hosts the allowlist admits.
std::string_view update_host();
std::string_view update_parent_domain();

// "404 Not Found": the code and its reason phrase.
std::string status_text(std::uint16_t status);

}  // namespace updater
