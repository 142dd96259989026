#include "desktop/widgets/update_data.hpp"

#include <nlohmann/json.hpp>

namespace korvane {

namespace {

// A whole number of bytes that fits a signed 64-bit size.
std::optional<int64_t> sizeOf(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(v.get<uint64_t>());
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

DownloadRead readDownloadProgress(const std::string& text, DownloadProgress& progress) {
  DownloadRead out;
  if (text.rfind("error:", 0) == 0) {
    out.error = text.substr(6);
    return out;
  }
  const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    out.failure = "not a JSON text";
    return out;
  }
  if (!j.is_object()) {
    out.failure = "not a JSON object";
    return out;
  }
  for (auto& [key, value] : j.items()) {
    if (key == "total_size") {
      // A size that is no whole number of bytes (or a negative one) says nothing.
      if (auto s = sizeOf(value)) progress.totalSize = *s;
    } else if (key == "downloaded_size") {
      auto s = sizeOf(value);
      if (!s) {
        out.failure = "\"downloaded_size\" is not a size: " + value.dump();
        return out;
      }
      progress.downloadedSize = *s;
    } else if (key == "error" && !value.is_null()) {
      out.error = value.is_string() ? value.get<std::string>() : value.dump();
    }
  }
  return out;
}

}  // namespace korvane
