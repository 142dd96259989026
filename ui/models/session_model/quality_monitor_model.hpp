// The connection figures of a remote-desktop or view-camera session (transfer speed, frame
// rates, delay, target bit rate, codec and chroma) as the core reports them, and whether
// the overlay that shows them is on.
#pragma once

#include <QUuid>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/observable.hpp"

namespace korvane {

struct SessionParent;

struct QualityMonitorData {
  std::optional<std::string> speed, fps, delay, targetBitrate, codecFormat, chroma;
};

// The overlay's rows, label and value, in order: "Speed", "FPS", "Delay" (with "ms"),
// "Target Bitrate" (with "kb"), "Codec", "Chroma"; "-" stands for a missing value. The
// delay reads "0" while every frame rate is zero or there is none.
std::vector<std::pair<std::string, std::string>> qualityMonitorRows(const QualityMonitorData& data);

class QualityMonitorModel : public Notifier {
 public:
  // An "fps" text longer than this is refused as a whole.
  static constexpr std::size_t kMaxFpsText = 64 * 1024;

  explicit QualityMonitorModel(std::weak_ptr<SessionParent> parent) : parent_(std::move(parent)) {}
  bool show = false;
  QualityMonitorData data;

  // The session event "update_quality_status": every present, non-empty text is taken in
  // the order speed, fps, delay, target_bitrate, codec_format, chroma; a malformed value
  // ends the update there (what came before stays) without notifying.
  void updateQualityStatus(const nlohmann::ordered_json& event);
  // Follows the session toggle "show-quality-monitor"; notifies only on a change.
  QCoro::Task<> checkShowQualityMonitor(QUuid sessionId);

 private:
  std::weak_ptr<SessionParent> parent_;
};

}  // namespace korvane
