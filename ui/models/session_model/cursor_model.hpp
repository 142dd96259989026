// The remote cursor of a session. Where it is, in the remote machine's coordinates, and how
// a view point maps to a remote point: touch moves, pan steps that may cross into another
// remote window of the program, and the window in which the peer's own pointer moves hold
// local ones back. And what it looks like: a decoded image per cursor id for painting and a
// raster per id for the platform cursor, both bounded; pixels the platform already holds
// are dropped and fetched again from the core when they are needed once more.
#pragma once

#include <QImage>
#include <QSizeF>

#include <qcoro/qcorotask.h>

#include "common/source_location.hpp"
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "generated_bridge/bridge_types.hpp"
#include "models/native_model/custom_cursor.hpp"
#include "models/session_model/cursor_data.hpp"
#include "models/session_model/indexed_list.hpp"
#include "models/session_model/remote_window_coords.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

struct RemotePoint {
  double x = 0, y = 0;
  bool operator==(const RemotePoint&) const = default;
};

class DebugLog;

// What the cursor model reaches outside its session.
struct CursorEnv {
  DebugLog* log = nullptr;
  // The core's copy of a cursor it still keeps (session_get_cursor_shape); none when the
  // session has gone. Unset: none.
  std::function<QCoro::Task<std::optional<bridge::CursorShape>>(const std::string& id)> fetchShape;
  // The peer's show-remote-cursor state; unset or not registered: false.
  std::function<bool(const std::string& peerId)> showsRemoteCursor;
  // Sets the peer's remote-cursor-moved state.
  std::function<void(const std::string& peerId)> setRemoteCursorMoved;
  // The window's count of cursor models, raised for each one made; unset: the model is the
  // only one of its kind and counts 1.
  std::function<uint64_t()> nextModelNumber;
};

struct CursorImage {
  std::string id;
  QImage image;
  double hotx = 0, hoty = 0;
};

struct CursorImageId {
  const std::string& operator()(const CursorImage& c) const { return c.id; }
};

class CursorModel : public Notifier {
 public:
  // Fills `list` with the other remote windows' geometry and answers this window's frame.
  using FetchCoords = std::function<QCoro::Task<std::optional<RemoteRect>>(std::vector<RemoteWindowCoords>& list)>;

  CursorModel(std::weak_ptr<SessionParent> parent, TimerService& timers, std::function<QSizeF()> windowSize = {},
              CursorEnv env = {});
  ~CursorModel() override;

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

  // Position events.
  // "cursor_position" {"x", "y"} (texts): a move of the peer's own pointer.
  void updateCursorPosition(const nlohmann::ordered_json& event, const std::string& peerId);
  // True while the first position event of the connection is less than 2 s old (the
  // first call starts the count).
  bool isConnIn2Secs();
  void updateDisplayOrigin(double x, double y, bool updateCursorPos = true);
  void updateDisplayOriginWithCursor(double originX, double originY, double cursorX, double cursorY);

  // The image half.
  std::string peerId;
  const std::string& id() const { return id_; }
  // A different id clears the unavailable one.
  void setId(const std::string& id);
  // The current cursor's image for painting (null when none); asks the core again when
  // only its raster record is left.
  QImage image();
  const QImage& currentImage() const { return currentImage_; }
  double hotx = 0, hoty = 0;
  std::shared_ptr<CursorData> currentData() const { return currentData_; }
  const std::optional<std::string>& unavailableId() const { return unavailableId_; }

  // A cursor from the stream or fetched again: false when it cannot be used.
  bool updateCursorData(const std::string& id, int64_t hotx, int64_t hoty, int64_t width, int64_t height,
                        const std::vector<uint8_t>& rgba);
  // After a "cursor_id" event: makes the current id's cache current or fetches it.
  void updateCursorId();
  bool showsRemoteCursor() const;
  int imageLimit() const { return showsRemoteCursor() ? kCursorCacheLimit : 1; }
  QCoro::Task<> restorePixels(const std::string& id);
  void clear();

  // Platform bookkeeping of the cursor builder.
  std::string nativeKey(CursorData& record, double scale);
  void addKey(const std::string& key);
  void registered(const CursorData& record);
  void shown(const CursorData& record, const std::string& key);
  // The platform cursors' keys, each with its place in the order of registration.
  const std::unordered_map<std::string, uint64_t>& registeredKeys() const { return registeredKeys_; }
  const std::optional<std::string>& shownKey() const { return shownKey_; }
  CustomCursors& platformCursors() { return platform_; }

  // Introspection for the views and tests.
  const std::list<CursorImage>& images() const { return images_.items(); }
  const std::map<std::string, std::shared_ptr<CursorData>>& dataById() const { return dataById_; }
  const std::list<std::string>& switchedAwayIds() const { return switchedAwayIds_.items(); }
  const std::set<std::string>& registeredIds() const { return registeredIds_; }
  std::size_t pendingFetches() const { return pendingFetches_.size(); }
  // Counts the clears: cursor data fetched for an older epoch is dropped.
  uint64_t cacheEpoch() const { return cacheEpoch_; }
  // First part of the platform cursor keys: the number of this model among the cursor
  // models of its window.
  const uint64_t generation;

  // Images, switched-away rasters, raster records and platform cursors kept at most.
  static constexpr std::size_t kCursorCacheLimit = 64;

 private:
  QCoro::Task<> sendMove(double rx, double ry);
  void print(const std::string& line, SourceLocation where = SourceLocation::current()) const;
  bool updateCache(uint64_t g, const QImage& image, const std::string& id, int width, double hotx, double hoty,
                   int height);
  bool updateCurData();
  void evictImages();
  void switchedAway(const std::shared_ptr<CursorData>& record);
  void markUnavailable(uint64_t g, const std::string& id);
  void touchRecord(const std::string& id);
  void boundRecords();
  void boundPlatformCursors();

  CursorEnv env_;
  std::optional<int64_t> firstPositionMs_;
  std::string id_ = "-1";
  QImage currentImage_;
  IndexedList<CursorImage, CursorImageId> images_;  // oldest first
  std::shared_ptr<CursorData> currentData_;
  std::map<std::string, std::shared_ptr<CursorData>> dataById_;
  IndexedList<std::string> recordOrder_;  // ids of dataById_, least recently used first
  // With the order they were registered in (the order `clear` deletes them in).
  std::unordered_map<std::string, uint64_t> registeredKeys_;
  uint64_t registrations_ = 0;
  IndexedList<std::string> shownOrder_;  // registered keys, least recently shown first
  std::set<std::string> registeredIds_;
  IndexedList<std::string> switchedAwayIds_;
  std::set<std::string> pendingFetches_;
  std::optional<std::string> unavailableId_;
  uint64_t cacheEpoch_ = 0;
  std::optional<std::string> shownKey_;
  CustomCursors platform_;

  std::weak_ptr<SessionParent> parent_;
  TimerService& timers_;
  std::function<QSizeF()> windowSize_;
  // Bumped by every clear, so a fetch that answers late fills nothing.
  uint64_t coordsGeneration_ = 0;
};

}  // namespace korvane
