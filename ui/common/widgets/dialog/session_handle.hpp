// A running session as its dialogs reach it: the ids, the session's dialog manager, its
// models (peer information, reconnect) and the input model's trackpad speed. Session
// pages hand one out; a tab's page is found as a SessionPage.
#pragma once

#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <memory>

namespace korvane {

class OverlayDialogManager;
class PlatformFFI;
struct SessionParent;

// The trackpad speed of a session's input model: an integer percent and its factor.
struct TrackpadSpeed {
  int percent = 100;
  double factor = 1.0;
  // Reads the speed back from the core; none, or one outside 10..1000, gives 100.
  QCoro::Task<> update(PlatformFFI& core, QUuid sessionId);
};

struct SessionHandle {
  QUuid sessionId;
  QString peerId;
  OverlayDialogManager* dialogManager = nullptr;
  std::weak_ptr<SessionParent> parent;
  std::shared_ptr<TrackpadSpeed> trackpadSpeed = std::make_shared<TrackpadSpeed>();
};

// Implemented by the page of a session tab.
class SessionPage {
 public:
  virtual ~SessionPage() = default;
  virtual const SessionHandle* sessionHandle() const = 0;
};

}  // namespace korvane
