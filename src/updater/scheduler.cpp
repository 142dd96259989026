/*
 * Runs the root process's update loop: wait out an earlier failure, then repeat cycles that check
 * for a release, download it, verify it and hand it to the installer. run_cycle first looks for
 * active sessions, then run_cycle_body takes the lock file, tests the settings, asks for the
 * announced release and derives its address, and download_and_install does the rest. The lock is
 * held from there through the installation. Each step that fails ends the cycle with a text, and
 * the outcome alone decides how long run_cycle sleeps. Network, session and installation work
 * comes in through SchedulerServices.
 */
#include "updater/scheduler.hpp"

#include "common/software_update.hpp"
#include "config/config.hpp"
#include "config/stock_product.hpp"
#include "log/log.hpp"
#include "platform/clock.hpp"
#include "platform/macos/update_install.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/root.hpp"
#include "platform/unique_fd.hpp"
#include "text/utf8.hpp"
#include "tls/cache.hpp"
#include "updater/session_guard.hpp"
#include "url/url.hpp"
#include "vkxs_http/http_client.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#ifndef KORVANE_UPDATE_HOST
// Used only when the build does not define a host; update_parent_domain is derived from it too.
#define KORVANE_UPDATE_HOST "updates.korvane.test"
#endif

namespace updater {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr seconds kStartDelay{30};
// Serves three purposes: the pause after a failed or handed-over update, the wait counted from the
// failure marker's time, and the least age of a folder that remove_stale_folders deletes. Changing
// it changes all three.
constexpr seconds kRetry{1800};
constexpr seconds kBusy{600};
constexpr seconds kIdle{86400};

std::string os_text(int err) { return platform::os_error_text(err); }

// Rounds up to whole milliseconds so that a wait is not cut short: 1.2 ms becomes 2 ms.
void sleep_for(std::chrono::nanoseconds d) {
  platform::clock().sleep_for(std::chrono::ceil<std::chrono::milliseconds>(d));
}

// Time since `mtime` by the process clock; none when it lies in the future.
std::optional<std::chrono::nanoseconds> age_of(const struct timespec& mtime) {
  auto at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds(mtime.tv_sec) +
                                                                      std::chrono::nanoseconds(mtime.tv_nsec)));
  auto now = platform::clock().now();
  // A file time ahead of the clock has no usable age. The stale clean-up then leaves the folder
  // alone, and the failure marker is waited on for the full interval.
  if (at > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - at);
}

// Without warn a failed removal goes unreported; the download passes false where it already
// returns a failure text of its own.
void remove_folder(const std::string& folder, bool warn) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec && warn) KLOG_WARN(LOG_TARGET, "[root-update] Failed to remove temp dir {}: {}", folder, os_text(ec.value()));
}

// Clears folders that earlier runs left in the temporary directory. The names are read to the end
// before anything is deleted, so the listing is not changed while it is being walked.
void remove_stale_folders() {
  const std::string tmp = platform::rooted("/tmp");
  DIR* dir = ::opendir(tmp.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) break;  // the end, or an error that ends the clean-up
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const auto& raw : names) {
    if (raw == "." || raw == "..") continue;
    // Invalid bytes are replaced here, so such a name normally no longer matches its entry and the
    // lstat below skips it.
    const std::string name = text::utf8::lossy(raw);
    if (!name.starts_with(".korvaneupdate-root-") && !name.starts_with(".korvanedownload-")) continue;
    const std::string path = tmp + "/" + name;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is judged as a link and fails the folder
    // test below.
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto age = age_of(st.st_mtim);
    if (!age) continue;
    // The age is cut to whole seconds: 1799.9 s counts as 1799 and the folder stays, 1800 s lets
    // it go.
    if (std::chrono::duration_cast<seconds>(*age) < kRetry) continue;
    // The whole mode is compared, so only a root-owned directory with exactly 0700 passes; one
    // with 0755 is left in place.
    if (st.st_mode != (S_IFDIR | 0700) || st.st_uid != 0) continue;
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) KLOG_WARN(LOG_TARGET, "[root-update] Failed to remove stale temp dir {}: {}", path, os_text(ec.value()));
  }
}

// Gives 64 lower-case hex digits, or an empty string with error filled in. error is not cleared on
// success, so it must be empty on entry. Reading in blocks keeps memory use the same for any image
// size.
std::string hex_sha256_of_file(const std::string& path, std::string& error) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error = os_text(errno);
    return "";
  }
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal has taken nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = os_text(errno);
      return "";
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first: the byte 0xAF becomes "af".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A write may take only part of the bytes, so the loop goes on with the rest. One that takes none
// is turned into EIO, as repeating it could go on forever.
bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      return false;
    }
    if (n == 0) {
      err = EIO;  // a write that takes nothing
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Steps 14 to 19 of the cycle, once the announced image is known and allowed.
CycleResult download_and_install(const SchedulerServices& services, const DownloadTarget& target,
                                 const std::string& checksum) {
  auto fail = [](std::string text) { return CycleResult{CycleOutcome::Failed, std::move(text)}; };
  // The download client: certificate checks always on, a settled TLS choice reused.
  auto parsed = url::parse(target.url);
  if (!parsed) return fail(std::string(url::error_text(parsed.error())));
  // Tested again here although check_update_url already asks for https, so the function does not
  // depend on its caller for it.
  if (parsed->scheme != "https") return fail("Strict HTTP client requires HTTPS: " + target.url);
  (void)config::Config::get_socks();  // the TLS URL is the download URL for https
  const auto cached = tls::cached_backend_for(target.url);
  const auto cached_invalid = tls::cached_accept_invalid_for(target.url);
  // A remembered TLS choice is reused only if it was made with certificate checks on. With either
  // value missing, or invalid certificates accepted, the client starts from StandaloneTls as
  // unsettled.
  const bool settled = cached && cached_invalid && !*cached_invalid;
  auto client = http_client::connect_with_tls_fallback(target.url, target.url,
                                                       settled ? *cached : tls::TlsType::StandaloneTls, settled,
                                                       false, false);

  // mktemp creates a new folder with an unused name. The prefix is one that remove_stale_folders
  // looks for, so a folder left behind is collected by a later cycle.
  auto made = platform::macos::run_tool(platform::macos::kMktemp, {"-d", platform::rooted("/tmp/.korvanedownload-XXXXXX")});
  if (!made.ran()) return fail(made.error);
  if (!made.status.success())
    return fail("[root-update] Failed to create private download directory: " +
                std::string(text::utf8::trim_space(text::utf8::lossy(made.err))));
  if (!text::utf8::valid(made.out)) return fail("[root-update] mktemp output error: invalid utf-8 sequence");
  // Trimming drops the newline that mktemp prints after the name.
  const std::string folder(text::utf8::trim_space(made.out));
  // With an empty name the image path would start at the root directory.
  if (folder.empty()) return fail("[root-update] mktemp returned an empty download directory");
  // Besides keeping other users out, exactly this mode is what the stale clean-up demands before
  // it deletes a folder.
  if (::chmod(folder.c_str(), 0700) != 0) return fail(os_text(errno));

  // The last URL segment becomes the file name. run_cycle_body has put the URL through
  // check_update_url, so the segment has no separators and is not "." or "..".
  const std::string image = folder + "/" + target.url.substr(target.url.rfind('/') + 1);
  platform::UniqueFd file;
  std::uint16_t status = 0;
  std::uint64_t written = 0;
  std::optional<std::string> stop;  // why the download was stopped
  // Called at the first piece of a 2xx body, so an error response creates no file. O_EXCL and
  // O_NOFOLLOW make the open fail on an existing name or link instead of writing through it.
  auto open_file = [&]() -> bool {
    file = platform::UniqueFd(::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) stop = os_text(errno);
    return static_cast<bool>(file);
  };
  http_client::Request get;
  get.url = target.url;
  get.timeout = std::chrono::milliseconds::zero();
  get.connect_timeout = services.limits.connect_timeout;
  get.low_speed_bytes = services.limits.low_speed_bytes;
  get.low_speed_time = services.limits.low_speed_time;
  get.buffer_size = 8192;
  get.connect_to = services.connect_to;
  // Measured on the steady clock: the rate is the transfer's own, whatever the
  // process clock does.
  const auto began = std::chrono::steady_clock::now();
  const auto& limits = services.limits;
  // Returning false stops the transfer. stop then holds the reason, except for a status outside
  // 2xx, which is kept in status and reported from there.
  get.write = [&](std::uint16_t code, std::string_view piece) {
    status = code;
    if (code < 200 || code > 299) return false;
    if (!file && !open_file()) return false;
    // Counted before the write, so the piece that would pass the limit never reaches the disk.
    written += piece.size();
    if (written > limits.max_bytes) {
      stop = "[root-update] download is larger than " + std::to_string(limits.max_bytes) + " bytes";
      return false;
    }
    const auto elapsed = std::chrono::steady_clock::now() - began;
    // A floor of zero turns the rate test off, and before min_rate_after the average is not
    // judged, so a slow start is tolerated.
    if (limits.min_average_bytes_per_second > 0 && elapsed >= limits.min_rate_after) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      // written / seconds < floor, without dividing.
      if (static_cast<long double>(written) * 1000 <
          static_cast<long double>(limits.min_average_bytes_per_second) * static_cast<long double>(ms)) {
        stop = "[root-update] download slower than " + std::to_string(limits.min_average_bytes_per_second) +
               " bytes/s on average";
        return false;
      }
    }
    int err = 0;
    if (!write_all(file.get(), piece, err)) {
      stop = os_text(err);
      return false;
    }
    return true;
  };
  auto sent = client.send(get);
  // A completed response sets the status even if no body piece came; after a stopped transfer the
  // value noted by the callback remains.
  if (sent) status = sent.value().status;
  // Tested before the transfer error, because the callback itself breaks off a response outside
  // 2xx and the status explains more than the broken transfer.
  if (status != 0 && (status < 200 || status > 299)) {
    remove_folder(folder, false);
    return fail("[root-update] Failed to download: " + status_text(status));
  }
  if (!sent) {
    // A connection that never answered leaves the empty folder for the stale clean-up.
    if (!stop && !file && status == 0) return fail(sent.error().text());
    remove_folder(folder, false);
    // The reason noted by the callback comes first; the client's own error is used only when there
    // is none.
    return fail(stop.value_or(sent.error().text()));
  }
  // A 2xx answer without a body never reached the callback, so the empty file is made here and the
  // checksum step has something to read.
  if (!file && !open_file()) {
    remove_folder(folder, false);
    return fail(*stop);
  }
  // Closed by hand because close can still report a write error. release gives up ownership first,
  // so the descriptor is not closed a second time.
  if (::close(file.release()) != 0) {
    int err = errno;
    remove_folder(folder, false);
    return fail(os_text(err));
  }

  KLOG_INFO(LOG_TARGET, "[root-update] Downloaded to {}", image);
  std::string error;
  // Hashes the file read back from disk, which is what the installer gets, not the bytes as they
  // arrived.
  const std::string digest = hex_sha256_of_file(image, error);
  if (!error.empty()) {
    remove_folder(folder, false);
    return fail(error);
  }
  // A plain text comparison: the announced checksum must be lower-case hex without extra
  // characters to match.
  if (digest != checksum) {
    remove_folder(folder, false);
    return fail("[root-update] SHA-256 of the download does not match: expected " + checksum + ", found " + digest);
  }
  // A session may have begun during a long download, so the test from the start of the cycle is
  // repeated right before installing.
  if (!services.no_active_user_sessions()) {
    remove_folder(folder, true);
    return fail("[root-update] Active session started during download, deferring update.");
  }
  // Returns an error text, or nothing on success. The image must exist until this call is back, so
  // the folder is removed after it, whatever the result.
  auto installed = services.install(image, target.version);
  remove_folder(folder, true);
  if (installed) return fail(*installed);
  return {CycleOutcome::Handed, {}};
}

}  // namespace

std::string_view update_host() { return KORVANE_UPDATE_HOST; }

// Drops the first label: updates.korvane.test gives korvane.test. For a host without a dot, find
// gives npos, adding 1 wraps to 0 and the whole host comes back.
std::string_view update_parent_domain() {
  auto host = update_host();
  return host.substr(host.find('.') + 1);
}

// The download passes only codes outside 2xx, so the table has no success codes. A code that is
// not listed, such as 418, gives "418 <unknown status code>".
std::string status_text(std::uint16_t status) {
  static const std::pair<std::uint16_t, std::string_view> kReasons[] = {
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"}, {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}};
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  return std::to_string(status) + " <unknown status code>";
}

bool is_safe_file_name(std::string_view name) {
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  return !name.empty() && name != "." && name != "..";
}

// Returns the path the file would have in the temporary directory, or none if any rule is broken.
// run_cycle_body uses only whether there is a value; the download goes to its own private folder.
std::optional<std::string> check_update_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || !parsed->host) return std::nullopt;
  if (parsed->host_kind != url::HostKind::Domain) return std::nullopt;
  // The host must equal one of the two names in full, so another subdomain of the parent is
  // refused.
  if (*parsed->host != update_host() && *parsed->host != update_parent_domain()) return std::nullopt;
  if (parsed->scheme != "https") return std::nullopt;
  // Credentials, a port, a query or a fragment each rule the URL out, so only scheme, host and
  // path can vary.
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->port || parsed->query || parsed->fragment)
    return std::nullopt;
  if (!parsed->path.starts_with("/")) return std::nullopt;
  const std::string segment = parsed->path.substr(parsed->path.rfind('/') + 1);
  if (!segment.starts_with(std::string(config::STOCK_PRODUCT_NAME) + "-") || !is_safe_file_name(segment))
    return std::nullopt;
  const char* tmp = std::getenv("TMPDIR");
  return (fs::path(tmp ? tmp : "/tmp") / segment).string();
}

// A URL ending in /releases/tag/1.2.3 becomes /releases/download/1.2.3, the version is 1.2.3, and
// the file added to it is the product name followed by -1.2.3-x86_64.dmg. The scan runs over the
// input, not the result, so replaced text is not searched again.
DownloadTarget download_target(std::string_view announced) {
  std::string rewritten;
  for (std::size_t at = 0;;) {
    auto found = announced.find("tag", at);
    if (found == std::string_view::npos) {
      rewritten.append(announced.substr(at));
      break;
    }
    rewritten.append(announced.substr(at, found - at)).append("download");
    at = found + 3;
  }
  const auto slash = rewritten.rfind('/');
  // The version is what follows the last slash, or the whole text if there is none.
  std::string version = slash == std::string::npos ? rewritten : rewritten.substr(slash + 1);
  std::string url = rewritten + "/" + std::string(config::STOCK_PRODUCT_NAME) + "-" + version + "-x86_64.dmg";
  return {std::move(version), std::move(url)};
}

// The order goes from cheap to costly: lock, local settings, clean-up, network check, URL and
// version tests, then the download. The lock descriptor lives until the function returns, which
// lets the lock go on each path.
CycleResult run_cycle_body(const SchedulerServices& services) {
  auto fail = [](std::string text) { return CycleResult{CycleOutcome::Failed, std::move(text)}; };
  const std::string lock_path = platform::rooted("/var/run/korvane-update.lock");
  platform::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!lock) return fail(os_text(errno));
  struct stat st {};
  // Looks at the opened descriptor, not the path, so the file that is examined is the one that
  // gets locked.
  if (::fstat(lock.get(), &st) != 0) return fail(os_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != 0) return fail("[root-update] update lock is not a root-owned regular file");
  // The file may be new with a mode shaped by the umask, or old with another one; either way it
  // ends as 0600.
  while (::fchmod(lock.get(), 0600) != 0) {
    if (errno != EINTR) return fail(os_text(errno));
  }
  // LOCK_NB makes a held lock fail at once instead of blocking the thread; the cycle then counts
  // as failed and comes back after kRetry.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("[root-update] another update is already running");
    return fail(os_text(errno));
  }

  // Only the exact value "Y" turns updates on. This and the product test come before the clean-up
  // and any request.
  if (config::Config::get_option("allow-auto-update") != "Y") {
    KLOG_INFO(LOG_TARGET, "[root-update] Auto update is disabled, skipping.");
    return {};
  }
  if (config::PRODUCT_NAME.get() != config::STOCK_PRODUCT_NAME) {
    KLOG_INFO(LOG_TARGET, "[root-update] Custom client detected, skipping stock update.");
    return {};
  }
  remove_stale_folders();
  auto checked = services.check_client_update();
  if (!checked) return fail("[root-update] Failed to check for software update: " + checked.error());
  // The check leaves its result in two process-wide values, so they are read only after it
  // succeeded. The local copies stay the same for the rest of this cycle even if another check
  // replaces the originals.
  const std::string announced = common::ANNOUNCED_UPDATE_URL.get();
  const std::string checksum = common::ANNOUNCED_UPDATE_SHA256.get();
  if (announced.empty()) {
    KLOG_INFO(LOG_TARGET, "[root-update] No update available.");
    return {};
  }
  const auto target = download_target(announced);
  KLOG_INFO(LOG_TARGET, "[root-update] New version: {}, downloading from {}", target.version, target.url);
  // Tests the derived download URL, the one really fetched, not the announced one.
  if (!check_update_url(target.url)) return fail("[root-update] URL failed allowlist check: " + target.url);
  // The installation checks that the staged bundle carries exactly this version.
  const std::string running = services.running_version();
  if (!common::is_newer_version(target.version, running))
    return fail("[root-update] version " + target.version + " is not newer than the running " + running);
  return download_and_install(services, target, checksum);
}

SchedulerServices SchedulerServices::real() {
  SchedulerServices s;
  s.no_active_user_sessions = updater::no_active_user_sessions;
  s.check_client_update = [] { return common::check_client_update(); };
  // The session test is handed to the installer as well, in addition to the calls made by the
  // cycle itself.
  s.install = [](const fs::path& image, const std::string& version) {
    return platform::macos::update_from_dmg_as_root(image, version, {updater::no_active_user_sessions});
  };
  s.running_version = common::current_client_version;
  return s;
}

void start_and_back_off() {
  KLOG_INFO(LOG_TARGET, "[root-update] Auto-update scheduler thread started.");
  platform::clock().sleep_for(kStartDelay);
  const std::string marker = platform::rooted("/var/root/.korvaneupdate_failed");
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) return;
  // The full interval stands when the marker's age cannot be told. A marker 600 s old leaves 1200
  // s, and one of 1800 s or more leaves nothing.
  std::chrono::nanoseconds left = kRetry;
  if (::stat(marker.c_str(), &st) == 0) {
    if (auto age = age_of(st.st_mtim)) left = *age >= kRetry ? std::chrono::nanoseconds(0) : kRetry - *age;
  }
  if (left.count() > 0) {
    KLOG_INFO(LOG_TARGET, "[root-update] Previous update failed; retrying in {} seconds.",
              std::chrono::duration_cast<seconds>(left).count());
    sleep_for(left);
  }
  // Removed only after the wait, so a process restarted in the middle still finds the marker and
  // waits for the remainder. A marker that is already gone is no error.
  if (::unlink(marker.c_str()) == 0)
    KLOG_INFO(LOG_TARGET, "[root-update] Previous update retry interval elapsed.");
  else if (errno != ENOENT)
    KLOG_WARN(LOG_TARGET, "[root-update] Failed to clear failure marker: {}", os_text(errno));
}

// Each way through ends in a sleep, so the endless loop in run_root_update_scheduler cannot spin:
// 10 minutes when a session is active, 30 after a failure or a handed-over image, a day when there
// is no update.
void run_cycle(const SchedulerServices& services) {
  KLOG_INFO(LOG_TARGET, "[root-update] Running scheduled update check...");
  if (!services.no_active_user_sessions()) {
    KLOG_INFO(LOG_TARGET, "[root-update] Active session in progress, retrying in 10 min.");
    platform::clock().sleep_for(kBusy);
    return;
  }
  auto result = run_cycle_body(services);
  switch (result.outcome) {
    case CycleOutcome::Failed:
      KLOG_ERROR(LOG_TARGET, "[root-update] Update check failed: {}", result.failure);
      platform::clock().sleep_for(kRetry);
      break;
    case CycleOutcome::Handed: platform::clock().sleep_for(kRetry); break;
    case CycleOutcome::NoUpdate: platform::clock().sleep_for(kIdle); break;
  }
}

// The bounded form of the loop below; with 0 cycles only the start delay and back-off run.
void run_scheduler(const SchedulerServices& services, std::size_t cycles) {
  start_and_back_off();
  for (std::size_t i = 0; i < cycles; ++i) run_cycle(services);
}

// Does not return, so it needs a thread of its own. The back-off runs once, ahead of the first
// cycle.
void run_root_update_scheduler() {
  const auto services = SchedulerServices::real();
  start_and_back_off();
  for (;;) run_cycle(services);
}

}  // namespace updater
