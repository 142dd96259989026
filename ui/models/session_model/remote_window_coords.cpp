/*
 * Turns a window's geometry into JSON text and back, and finds which of several windows lies under
 * a point. answerRemoteWindowCoords gathers the frame, canvas, cursor and display rectangle and
 * writes them through the toJson methods; the fromJson methods read the same keys and throw
 * CoordsParseError for a missing one. The relative offset is not part of the JSON, so it stays
 * zero after parsing until the asking side sets it, which has to happen before findRemoteCoords
 * can place the windows.
 */
#include "models/session_model/remote_window_coords.hpp"

#include "common/debug_log.hpp"
#include "models/session_model/cursor_model.hpp"

namespace korvane {

using json = nlohmann::ordered_json;

namespace {

const json& member(const json& j, const char* key) {
  if (!j.is_object()) throw CoordsParseError(std::string("not an object where \"") + key + "\" was expected");
  auto it = j.find(key);
  if (it == j.end()) throw CoordsParseError(std::string("missing \"") + key + "\"");
  return *it;
}

// Integers pass as well as reals, so 5 reads as 5.0; a null is not a number and throws.
double real(const json& j, const char* key) {
  const json& v = member(j, key);
  if (!v.is_number()) throw CoordsParseError(std::string("\"") + key + "\" is not a number");
  return v.get<double>();
}

}  // namespace

json CanvasCoords::toJson() const {
  return json{{"x", x},
              {"y", y},
              {"scale", scale},
              {"scrollX", scrollX},
              {"scrollY", scrollY},
              {"scrollStyle", scrollStyleText(scrollStyle)},
              {"size", json{{"w", width}, {"h", height}}}};
}

CanvasCoords CanvasCoords::fromJson(const json& j) {
  CanvasCoords c;
  c.x = real(j, "x");
  c.y = real(j, "y");
  c.scale = real(j, "scale");
  c.scrollX = real(j, "scrollX");
  c.scrollY = real(j, "scrollY");
  const json& style = member(j, "scrollStyle");
  if (!style.is_string()) throw CoordsParseError("\"scrollStyle\" is not a text");
  try {
    // A style name refused with invalid_argument falls back to scrollauto, so it does not void the
    // whole record; a missing or non-text style still does.
    c.scrollStyle = scrollStyleFromString(style.get<std::string>());
  } catch (const std::invalid_argument&) {
    c.scrollStyle = ScrollStyle::scrollauto;
  }
  const json& size = member(j, "size");
  c.width = real(size, "w");
  c.height = real(size, "h");
  return c;
}

CanvasCoords CanvasCoords::fromCanvasModel(const CanvasModel& m) {
  return {m.x, m.y, m.scale, m.scrollX, m.scrollY, m.scrollStyle, m.size.width(), m.size.height()};
}

json CursorCoords::toJson() const { return json{{"offset_x", offsetX}, {"offset_y", offsetY}}; }

CursorCoords CursorCoords::fromJson(const json& j) { return {real(j, "offset_x"), real(j, "offset_y")}; }

CursorCoords CursorCoords::fromCursorModel(const CursorModel& m) { return {m.x, m.y}; }

json RemoteWindowCoords::rectToJson(const RemoteRect& r) {
  return json{{"l", r.left}, {"t", r.top}, {"w", r.width()}, {"h", r.height()}};
}

RemoteRect RemoteWindowCoords::rectFromJson(const json& j) {
  double l = real(j, "l"), t = real(j, "t");
  // RemoteRect takes edges while the JSON holds sizes: l 10 and w 100 give a right edge of 110.
  return {l, t, l + real(j, "w"), t + real(j, "h")};
}

json RemoteWindowCoords::toJson() const {
  return json{{"canvas", canvas.toJson()},
              {"cursor", cursor.toJson()},
              {"windowRect", rectToJson(windowRect)},
              {"remoteRect", rectToJson(remoteRect)}};
}

RemoteWindowCoords RemoteWindowCoords::fromJson(const json& j) {
  RemoteWindowCoords r;
  r.windowRect = rectFromJson(member(j, "windowRect"));
  r.canvas = CanvasCoords::fromJson(member(j, "canvas"));
  r.cursor = CursorCoords::fromJson(member(j, "cursor"));
  r.remoteRect = rectFromJson(member(j, "remoteRect"));
  return r;
}

const RemoteWindowCoords* findRemoteCoords(double x, double y, const std::vector<RemoteWindowCoords>& list) {
  for (const auto& c : list) {
    // A window 800 wide at offset 1920 covers x from 1920 to 2720. Where windows overlap, the
    // order of the list decides. The pointer returned leads into the list and is good only while
    // the list is unchanged.
    RemoteRect placed{c.relativeOffsetX, c.relativeOffsetY, c.relativeOffsetX + c.windowRect.width(),
                      c.relativeOffsetY + c.windowRect.height()};
    if (placed.contains(x, y)) return &c;
  }
  return nullptr;
}

std::optional<std::string> answerRemoteWindowCoords(SessionParent& session, std::optional<RemoteRect> windowFrame,
                                                    int windowId, DebugLog* log) {
  auto remote = session.ffiModel.displaysRect();
  if (!remote) return std::nullopt;
  if (!windowFrame) {
    if (log) log->print("Failed to get frame of window " + std::to_string(windowId) + ", it may be hidden");
    return std::nullopt;
  }
  if (!session.canvasModel || !session.cursorModel) return std::nullopt;
  // Has to come before the snapshot below, which copies the x and y of the cursor model.
  session.cursorModel->moveLocal();
  RemoteWindowCoords r{*windowFrame, CanvasCoords::fromCanvasModel(*session.canvasModel),
                       CursorCoords::fromCursorModel(*session.cursorModel), *remote};
  // Not-a-number reals would be written as null and fail to read: every value is finite
  // or the answer is none.
  std::string text = r.toJson().dump();
  // Searching the whole text works because none of the fixed keys contains these letters; one NaN
  // or infinite coordinate is enough to drop the answer.
  if (text.find("null") != std::string::npos) return std::nullopt;
  return text;
}

}  // namespace korvane
