// The API server's update document: an announcement names a newer version, an https URL
// and a 64-digit lower-case checksum, or nothing at all; the scheduler's download built
// from any announced URL is either refused or a single safe file in the temporary folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/software_update.hpp"
#include "updater/scheduler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto a = common::read_update_document(in, "1.5.0.5");
  if (!a) {
    if (a.error().empty()) std::abort();
    return 0;
  }
  if (a->version.empty()) {
    if (!a->url.empty() || !a->sha256.empty()) std::abort();
    return 0;
  }
  if (!a->url.starts_with("https://") || a->sha256.size() != 64) std::abort();
  for (char c : a->sha256)
    if (c >= 'A' && c <= 'Z') std::abort();
  if (!common::is_newer_version(a->version, "1.5.0.5") || common::is_newer_version("1.5.0.5", a->version))
    std::abort();
  auto target = updater::download_target(a->url);
  if (auto path = updater::check_update_url(target.url)) {
    std::filesystem::path p(*path);
    if (!updater::is_safe_file_name(p.filename().string()) || p.parent_path().empty()) std::abort();
  }
  return 0;
}
