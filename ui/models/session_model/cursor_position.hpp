// Where the remote cursor is, in the remote machine's coordinates, and how a view point
// maps to a remote point: touch moves, pan steps that may cross into another remote window
// of the program, and the window in which the peer's own pointer moves hold local ones back.
#pragma once

#include <QSizeF>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "models/session_model/remote_window_coords.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

struct RemotePoint {
  double x = 0, y = 0;
  bool operator==(const RemotePoint&) const = default;
};

class CursorPosition : public Notifier {
 public:
  // Fills `list` with the other remote windows' geometry and answers this window's frame.
  using FetchCoords = std::function<QCoro::Task<std::optional<RemoteRect>>(std::vector<RemoteWindowCoords>& list)>;

  CursorPosition(std::weak_ptr<SessionParent> parent, TimerService& timers,
                 std::function<QSizeF()> windowSize = {});

  double x = -10000, y = -10000;
  double displayOriginX = 0, displayOriginY = 0;
  std::optional<RemoteRect> windowRect;
  std::vector<RemoteWindowCoords> remoteWindowCoords;
  int64_t lastPeerMouseMs;
  // The local user has the mouse; false once the peer's user moved it.
  bool gotMouseControl = true;

  double scale() const;
  double devicePixelRatio() const;
  RemotePoint offset() const { return {x, y}; }
  RemotePoint remotePoint(double viewX, double viewY) const;
  RemoteRect getVisibleRect() const;
  std::optional<RemotePoint> getRemotePosInRect(double viewX, double viewY) const;
  bool isInRemoteRect(double viewX, double viewY) const { return getRemotePosInRect(viewX, viewY).has_value(); }

  QCoro::Task<bool> move(double viewX, double viewY);
  void moveLocal();
  QCoro::Task<> updatePan(double deltaX, double deltaY, double viewX, double viewY, bool touchMode = true);
  void trySetRemoteWindowCoords(FetchCoords fetch);
  void clearRemoteWindowCoords();
  bool isPeerControlProtected() const;
  bool shouldBlock(double, double) const { return false; }

 private:
  QCoro::Task<> sendMove(double rx, double ry);

  std::weak_ptr<SessionParent> parent_;
  TimerService& timers_;
  std::function<QSizeF()> windowSize_;
  // Bumped by every clear, so a fetch that answers late fills nothing.
  uint64_t coordsGeneration_ = 0;
};

}  // namespace korvane
