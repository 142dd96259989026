// The software-update check: the API server's update document, the version
// comparison, and the two announced values that the update scheduler reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "net_common/asio.hpp"
#include "net_common/result.hpp"

namespace common {

// A process-wide text behind its own mutex, empty at start.
class AnnouncedText {
 public:
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// The download URL and the lower-case SHA-256 of the newer version announced by the
// last check that got a document; both empty when it announced none.
extern AnnouncedText ANNOUNCED_UPDATE_URL;
extern AnnouncedText ANNOUNCED_UPDATE_SHA256;

// The running version: the product version, ".", the build number.
std::string current_client_version();

// Pieces split at ".", each trimmed and read as an unsigned 64-bit number with an
// optional "+" (anything else reads 0), compared position by position.
bool is_newer_version(std::string_view candidate, std::string_view current);

// What an update document announces: the version, the https download URL and the
// lower-case SHA-256 of a version newer than the running one; all empty otherwise.
struct UpdateAnnouncement {
  std::string version;
  std::string url;
  std::string sha256;
};

// Reads the API server's update document against the running version; fails with the
// JSON parser's text when the body is no JSON.
net::Result<UpdateAnnouncement, std::string> read_update_document(std::string_view body,
                                                                   std::string_view current);

// The check's bounds: a server that never answers, or sends without end, cannot hold
// up the scheduler's thread.
struct UpdateCheckLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::size_t max_body = 1 << 20;
};

// GET of the API server's "/api/quillmar/config" (never over plain http), then the
// announced values are set (newer version, https URL, 64-character checksum) or
// cleared, and a newer version is pushed as "check_software_update_finish" to the
// channel "main". A request, body or parse failure leaves the values as they were.
net::Task<net::Status<std::string>> fetch_client_update(UpdateCheckLimits limits = {});

// The same on a runtime of its own on the calling thread, for one call.
net::Status<std::string> check_client_update(UpdateCheckLimits limits = {});

}  // namespace common
