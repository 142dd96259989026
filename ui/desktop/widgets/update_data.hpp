// The core's progress text of an update download, read into the dialog's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvane {

struct DownloadProgress {
  // Absent until the core reports a whole, non-negative number of bytes.
  std::optional<int64_t> totalSize;
  int64_t downloadedSize = 0;
};

struct DownloadRead {
  // The download's own error: "error:" + text, or a non-null "error" member.
  std::optional<std::string> error;
  // Why the text could not be read (not JSON, no object, a "downloaded_size" that is no
  // size); the members before the failing one have been taken.
  std::optional<std::string> failure;
};

// Reads one progress text: "error:" followed by the error, or a JSON object with
// "total_size", "downloaded_size" and "error", walked in order.
DownloadRead readDownloadProgress(const std::string& text, DownloadProgress& progress);

}  // namespace korvane
