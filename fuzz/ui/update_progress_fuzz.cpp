// The core's progress text of an update download: any text reads without a crash into
// sizes that are never negative, the same way every time, and an "error:" text is the
// download's error and nothing else.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/widgets/update_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvane::DownloadProgress;
  const std::string text(reinterpret_cast<const char*>(data), size);
  DownloadProgress a, b;
  const auto first = korvane::readDownloadProgress(text, a);
  const auto second = korvane::readDownloadProgress(text, b);
  if (a.downloadedSize < 0 || (a.totalSize && *a.totalSize < 0)) std::abort();
  if (a.totalSize != b.totalSize || a.downloadedSize != b.downloadedSize || first.error != second.error ||
      first.failure != second.failure)
    std::abort();
  if (text.rfind("error:", 0) == 0 && (first.failure || first.error != text.substr(6))) std::abort();
  return 0;
}
