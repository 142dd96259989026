/*
 * Keeps the latest connection figures from core events and lays them out as label and value rows.
 * updateQualityStatus merges an event into data, so an absent or empty key leaves the earlier
 * value, and it reduces the fps object, keyed by display index, to the displays in view.
 * checkShowQualityMonitor separately brings show in line with the session's toggle.
 */
#include "models/session_model/quality_monitor_model.hpp"

#include "common/debug_log.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

// A frame rate as the core wrote it: numbers in their shortest form, texts as they are.
std::string rateText(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

std::vector<std::pair<std::string, std::string>> qualityMonitorRows(const QualityMonitorData& d) {
  auto orDash = [](const std::optional<std::string>& v) { return v.value_or("-"); };
  std::string delay = "-";
  if (d.delay) {
    std::string rates = d.fps.value_or("");
    // With blanks and zeros removed, "0 0" becomes empty and the delay reads "0", while "30 0"
    // leaves "3" and the reported delay is kept. A missing fps counts as empty too.
    std::erase_if(rates, [](char c) { return c == ' ' || c == '0'; });
    delay = rates.empty() ? "0" : *d.delay;
  }
  return {{"Speed", orDash(d.speed)},
          {"FPS", orDash(d.fps)},
          {"Delay", delay + "ms"},
          {"Target Bitrate", orDash(d.targetBitrate) + "kb"},
          {"Codec", orDash(d.codecFormat)},
          {"Chroma", orDash(d.chroma)}};
}

void QualityMonitorModel::updateQualityStatus(const Json& event) {
  auto p = parent_.lock();
  DebugLog* log = p ? p->log : nullptr;
  auto drop = [log](const std::string& why) { printTo(log, "update_quality_status: " + why + ", dropped"); };
  if (!event.is_object()) return drop("not an object");
  static constexpr const char* kKeys[] = {"speed", "fps", "delay", "target_bitrate", "codec_format", "chroma"};
  for (const char* key : kKeys) {
    auto it = event.find(key);
    if (it == event.end()) continue;
    if (!it->is_string()) return drop(std::string("\"") + key + "\" is not a text");
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty()) continue;
    const std::string k = key;
    if (k == "speed") data.speed = text;
    else if (k == "delay") data.delay = text;
    else if (k == "target_bitrate") data.targetBitrate = text;
    else if (k == "codec_format") data.codecFormat = text;
    else if (k == "chroma") data.chroma = text;
    else {
      if (text.size() > kMaxFpsText) return drop("\"fps\" is too long");
      // Parsing without exceptions turns malformed text into a discarded value, which the object
      // test refuses.
      Json rates = Json::parse(text, nullptr, false);
      if (!rates.is_object()) return drop("\"fps\" is not a JSON object");
      if (!p) {
        data.fps.reset();
        continue;
      }
      const PeerInfo& pi = p->ffiModel.pi;
      if (pi.currentDisplay == -1) {
        // An empty object keeps the earlier figure. Otherwise each display gets a rate in index
        // order: with two displays, {"1":30} gives "0 30".
        if (rates.empty()) continue;
        std::string joined;
        for (std::size_t i = 0; i < pi.displays.size(); ++i) {
          auto r = rates.find(std::to_string(i));
          if (i) joined += ' ';
          joined += r == rates.end() ? "0" : rateText(*r);
        }
        data.fps = joined;
      } else if (auto r = rates.find(std::to_string(pi.currentDisplay)); r != rates.end()) {
        data.fps = rateText(*r);
      }
    }
  }
  notifyListeners();
}

QCoro::Task<> QualityMonitorModel::checkShowQualityMonitor(QUuid sessionId) {
  auto p = parent_.lock();
  if (!p || !p->core) co_return;
  auto asked = p->core->ffiBind().sessionGetToggleOption(sessionId, "show-quality-monitor");
  std::weak_ptr<SessionParent> weak = parent_;
  // The strong reference is dropped so that the wait does not keep the session alive. The local
  // weak copy is tested afterwards because members may be gone by then.
  p.reset();
  std::optional<bool> on = co_await std::move(asked);
  if (weak.expired()) co_return;
  // No answer counts as off.
  const bool v = on.value_or(false);
  if (v == show) co_return;
  show = v;
  notifyListeners();
}

}  // namespace korvane
