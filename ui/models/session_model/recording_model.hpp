// Whether the core records the session's video, and the toolbar's toggle of it.
#pragma once

#include <qcoro/qcorotask.h>

#include <memory>

#include "common/observable.hpp"

namespace korvane {

struct SessionParent;

class RecordingModel : public Notifier {
 public:
  explicit RecordingModel(std::weak_ptr<SessionParent> parent) : parent_(std::move(parent)) {}
  // As the core reports it ("record_status").
  bool start = false;
  void updateStatus(bool value);
  // Asks the core for the opposite state; starting first refreshes every display shown.
  // `start` follows only the core's answer.
  QCoro::Task<> toggle();

 private:
  std::weak_ptr<SessionParent> parent_;
};

}  // namespace korvane
