// The geometry a remote window hands to another while a pan or drag crosses into it: its
// frame, a canvas snapshot, its cursor reference point and the rectangle of its displays,
// as JSON with fixed key orders.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/session_model/canvas_model.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

class CursorModel;
class DebugLog;

// A record with a missing key or a value of another type.
struct CoordsParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CanvasCoords {
  double x = 0, y = 0;
  double scale = 1;
  double scrollX = 0, scrollY = 0;
  ScrollStyle scrollStyle = ScrollStyle::scrollauto;
  double width = 0, height = 0;

  nlohmann::ordered_json toJson() const;
  static CanvasCoords fromJson(const nlohmann::ordered_json& j);
  static CanvasCoords fromCanvasModel(const CanvasModel& m);
};

struct CursorCoords {
  double offsetX = 0, offsetY = 0;

  nlohmann::ordered_json toJson() const;
  static CursorCoords fromJson(const nlohmann::ordered_json& j);
  static CursorCoords fromCursorModel(const CursorModel& m);
};

struct RemoteWindowCoords {
  RemoteRect windowRect;
  CanvasCoords canvas;
  CursorCoords cursor;
  RemoteRect remoteRect;
  // windowRect's top-left less the asking window's frame top-left; set by the asking side.
  double relativeOffsetX = 0, relativeOffsetY = 0;

  nlohmann::ordered_json toJson() const;
  static RemoteWindowCoords fromJson(const nlohmann::ordered_json& j);
  static nlohmann::ordered_json rectToJson(const RemoteRect& r);
  static RemoteRect rectFromJson(const nlohmann::ordered_json& j);
};

// The first record whose window, placed at its relative offset, holds the point (edges
// included).
const RemoteWindowCoords* findRemoteCoords(double x, double y, const std::vector<RemoteWindowCoords>& list);

// This window's answer to "remote_window_coords": none while its session shows no displays
// or its frame cannot be read. Moves the cursor model to the view's top-left first.
std::optional<std::string> answerRemoteWindowCoords(SessionParent& session, std::optional<RemoteRect> windowFrame,
                                                    int windowId, DebugLog* log);

}  // namespace korvane
