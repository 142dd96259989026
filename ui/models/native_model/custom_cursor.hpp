// The window's custom mouse cursors: each raster is made into a cursor once, under a key,
// and afterwards named by that key only.
#pragma once

#include <QCursor>
#include <QImage>

#include <optional>
#include <string>
#include <unordered_map>

namespace korvane {

class CursorData;
class CursorModel;
class DebugLog;

class CustomCursors {
 public:
  // Makes a cursor of the raster itself; false when it is null or not width x height.
  bool registerCursor(const std::string& key, const QImage& raster, int width, int height, double hotx,
                      double hoty);
  void deleteCursor(const std::string& key) { cursors_.erase(key); }
  std::optional<QCursor> cursor(const std::string& key) const;
  std::size_t size() const { return cursors_.size(); }
  bool has(const std::string& key) const { return cursors_.count(key) != 0; }

 private:
  std::unordered_map<std::string, QCursor> cursors_;
};

// The mouse cursor to show over the remote view for `cursor` at `scale`: its platform
// cursor, registered on first use. Without a cursor, or while its raster is being fetched
// again, the cursor shown last; none: the view underneath decides.
std::optional<QCursor> buildCursorOfCache(CursorModel& model, CursorData* cursor, double scale,
                                          DebugLog* log = nullptr);

}  // namespace korvane
