/*
 * Turns cursor images into QCursor objects, keeps them by key and picks the one to show.
 * buildCursorOfCache asks the model for the key of a cursor at a scale; a key not yet registered
 * gets its cursor built from the raster and is then added to the model. Where no new cursor can be
 * made, the key last shown is looked up in the same store instead.
 */
#include "models/native_model/custom_cursor.hpp"

#include <QImage>
#include <QPixmap>

#include <algorithm>
#include <cmath>

#include <log/log.hpp>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "models/session_model/cursor_model.hpp"

namespace korvane {

bool CustomCursors::registerCursor(const std::string& key, const QImage& raster, int width, int height,
                                   double hotx, double hoty) {
  if (raster.isNull() || raster.width() != width || raster.height() != height) return false;
  // A hotspot outside the raster would make the cursor point beside itself. Clamped while
  // still a real: a far-out value does not fit an int.
  auto inside = [](double v, int side) {
    // std::clamp would let NaN through, and casting that to int is undefined. For a side of 32,
    // 40.7 gives 31, -3 gives 0 and 12.9 is cut to 12.
    return std::isnan(v) ? 0 : static_cast<int>(std::clamp(v, 0.0, static_cast<double>(std::max(side - 1, 0))));
  };
  const int hx = inside(hotx, width), hy = inside(hoty, height);
  cursors_.insert_or_assign(key, QCursor(QPixmap::fromImage(raster), hx, hy));
  return true;
}

std::optional<QCursor> CustomCursors::cursor(const std::string& key) const {
  auto it = cursors_.find(key);
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}

namespace {
std::optional<QCursor> shownCursor(CursorModel& model) {
  if (!model.shownKey()) return std::nullopt;
  return model.platformCursors().cursor(*model.shownKey());
}
}  // namespace

std::optional<QCursor> buildCursorOfCache(CursorModel& model, CursorData* cursor, double scale, DebugLog* log) {
  if (!cursor) return shownCursor(model);
  const std::string key = model.nativeKey(*cursor, scale);
  if (!model.registeredKeys().count(key)) {
    if (!cursor->raster) {
      // Not awaited: the key stays unregistered, so a later call that finds the raster registers
      // it then.
      detach(model.restorePixels(cursor->id), log, "restorePixels");
      return shownCursor(model);
    }
    std::string line = "Register custom cursor with key " + key + " (" + realText(cursor->hotx) + "," +
                       realText(cursor->hoty) + ")";
    printTo(log, line);
    // The key reaches the model only after success, so a refused raster is tried again on the next
    // call.
    if (!model.platformCursors().registerCursor(key, *cursor->raster, cursor->scaledWidth, cursor->scaledHeight,
                                                cursor->hotx, cursor->hoty))
      return shownCursor(model);
    model.addKey(key);
    model.registered(*cursor);
  }
  model.shown(*cursor, key);
  return model.platformCursors().cursor(key);
}

}  // namespace korvane
