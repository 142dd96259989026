/*
 * Holds the recording state the core reports and asks the core for the opposite one, refreshing
 * the displays in view before a start.
 */
#include "models/session_model/recording_model.hpp"
#include <algorithm>

#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

void RecordingModel::updateStatus(bool value) {
  start = value;
  notifyListeners();
}

QCoro::Task<> RecordingModel::toggle() {
  auto p = parent_.lock();
  if (!p || !p->core) co_return;
  const bool wanted = !start;
  const QUuid sid = p->sessionId;
  std::weak_ptr<SessionParent> weak = parent_;
  if (wanted) {
    const PeerInfo& pi = p->ffiModel.pi;
    std::vector<uint64_t> shown;
    if (pi.currentDisplay == -1)
      for (std::size_t i = 0; i < pi.displays.size(); ++i) shown.push_back(i);
    else
      shown.push_back(static_cast<uint64_t>(std::max(0, pi.currentDisplay)));
    for (uint64_t d : shown) {
      auto refresh = p->core->ffiBind().sessionRefresh(sid, d);
      // The strong reference is released during each wait and taken again after it, so a pending
      // refresh does not keep the session alive and the toggle ends if the session is gone.
      p.reset();
      co_await refresh;
      p = weak.lock();
      if (!p || !p->core) co_return;
    }
  }
  auto recording = p->core->ffiBind().sessionRecordScreen(sid, wanted);
  p.reset();
  co_await recording;
}

}  // namespace korvane
